#include "cmd/console/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/helper.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/terminal.hpp"
#include "service/service.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

constexpr auto kGoneWait = std::chrono::seconds(30);
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr int kRemoveTries = 20;
constexpr std::string_view kMakerFolder = "tarveloquin";

constexpr std::string_view kDataMarkers[] = {"console.json", "gateway.db", "secrets.enc",
                                             "master.key",   "logs",       "designs"};

bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsMakerFolder(const fs::path& p) {
  std::string name = p.filename().string();
  name = base::AsciiLower(name);
  return name == kMakerFolder;
}

// Removes an empty folder, then the maker's folder above it when that is empty too; errors are
// passed over.
void RemoveEmptyFolders(const fs::path& dir) {
  if (::rmdir(dir.c_str()) != 0) return;
  if (IsMakerFolder(dir.parent_path())) (void)::rmdir(dir.parent_path().c_str());
}

// Deletes one file (a link as a link), `kRemoveTries` times `kRetryPause` apart; a missing file
// counts as deleted.
// Why the file could not be removed (the system's reason), or empty once it is gone.
std::string RemoveFileRetrying(const fs::path& p, base::Clock& clock) {
  int err = 0;
  for (int i = 0; i < kRemoveTries; i++) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
    err = errno;
    if (i + 1 < kRemoveTries) clock.Sleep(base::Context::Background(), kRetryPause);
  }
  return std::strerror(err);
}

// Everything inside the open folder `fd` (closed here), never following a link.
base::Status RemoveInside(int fd, const fs::path& shown) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(fmt::format("open {}", shown.string()), err));
  }
  base::Status result;
  while (result) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = base::Fail(base::ErrnoError("read " + shown.string(), errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = base::Fail(base::ErrnoError("stat " + (shown / name).string(), errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub =
          ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = base::Fail(base::ErrnoError("open " + (shown / name).string(), errno));
        break;
      }
      result = RemoveInside(sub, shown / name);
      if (result && ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
        result = base::Fail(base::ErrnoError("remove " + (shown / name).string(), errno));
      }
    } else if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno != ENOENT) {
      result = base::Fail(base::ErrnoError("remove " + (shown / name).string(), errno));
    }
  }
  ::closedir(d);
  return result;
}

std::string HomeOf(const char* uidText) {
  if (uidText == nullptr || *uidText == '\0') return {};
  char* end = nullptr;
  const unsigned long uid = std::strtoul(uidText, &end, 10);
  if (end == nullptr || *end != '\0') return {};
  const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : std::string();
}

// The home folders a data directory must never be: this user's, and that of the user who asked
// for the rights (sudo, pkexec).
std::vector<fs::path> HomeFolders() {
  std::vector<fs::path> out;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') out.emplace_back(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    out.emplace_back(pw->pw_dir);
  }
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    if (std::string home = HomeOf(std::getenv(var)); !home.empty()) out.emplace_back(home);
  }
  for (fs::path& p : out) {
    p = p.lexically_normal();
    if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
  }
  return out;
}

bool LooksLikeDataDir(const std::string& dir) {
  fs::path p = fs::path(dir).lexically_normal();
  if (!p.is_absolute()) return false;
  // "/a/b/" reads as "/a/b".
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  if (p == p.root_path() || p.parent_path() == p) return false;
  int folders = 0;
  for (const auto& part : p.relative_path()) {
    if (!part.empty()) folders++;
  }
  if (folders < 2) return false;
  struct stat st {};
  // The folder itself must not be a link: its target would be left, and the link reported gone.
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  // A link higher up can make a deep path name a home folder or the root: compared as folders
  // on disk, not only as text.
  const bool there = ::stat(p.c_str(), &st) == 0;
  auto same = [&](const fs::path& other) {
    struct stat ost {};
    return there && ::stat(other.c_str(), &ost) == 0 && ost.st_dev == st.st_dev &&
           ost.st_ino == st.st_ino;
  };
  if (same("/")) return false;
  return std::ranges::none_of(HomeFolders(),
                              [&](const fs::path& home) { return p == home || same(home); });
}

void Say(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

bool DirExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

void WaitServiceGone(service::ServiceManager& manager, base::Duration limit, base::Clock& clock) {
  const base::Instant start = clock.Steady();
  for (;;) {
    const service::State s = manager.Query();
    if (!s.installed && !s.running) return;
    if (clock.Steady() - start >= limit) return;
    clock.Sleep(base::Context::Background(), kRetryPause);
  }
}

base::Status RemoveRuntime(const std::string& runtime, base::Clock& clock) {
  const fs::path program(runtime);
  const fs::path dir = program.parent_path();
  std::vector<fs::path> files = {program};
  for (std::string_view suffix : {".old", ".new", ".prev", ".failed"}) {
    files.emplace_back(runtime + std::string(suffix));
  }
  // The self-update's downloads: "edge-update-" with a version and ".new".
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("edge-update-") && name.ends_with(".new")) files.push_back(entry.path());
  }
  for (const fs::path& f : files) {
    if (auto why = RemoveFileRetrying(f, clock); !why.empty()) {
      return base::Failf("cannot remove {}: {}", f.string(), why);
    }
  }
  RemoveEmptyFolders(dir);
  return {};
}

Removal RemoveShortcuts(const Existing& e, const std::string& menuDir, base::Clock& clock) {
  Removal out;
  const fs::path entry = fs::path(menuDir) / kMenuEntryName;
  if (Exists(entry)) {
    if (::unlink(entry.c_str()) == 0) {
      out.removed.push_back(entry.string());
    } else if (errno != ENOENT) {
      out.failed.emplace_back(entry.string(), std::strerror(errno));
    }
  }
  const fs::path copy = fs::path(e.runtime).parent_path() / kConsoleCopyName;
  // A reinstall moves the earlier copy aside to ".old" (and a cut-short one leaves ".new"): both
  // are the install's as much as the copy is.
  for (const fs::path& file :
       {copy, fs::path(copy.string() + ".old"), fs::path(copy.string() + ".new")}) {
    if (!Exists(file)) continue;
    // A running copy (the uninstaller started from it) goes the same way: the system keeps its
    // file open until it ends.
    if (auto why = RemoveFileRetrying(file, clock); !why.empty()) {
      out.failed.emplace_back(file.string(), why);
      continue;
    }
    out.removed.push_back(file.string());
  }
  RemoveEmptyFolders(copy.parent_path());
  return out;
}

std::vector<std::string> ConsoleLogFolders() {
  std::vector<std::string> out;
  if (std::string here = ConsoleLogFolder(); !here.empty()) out.push_back(std::move(here));
  // An uninstall made root by pkexec or sudo: the log of the user who started it.
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(v, &end, 10);
    if (end == nullptr || *end != '\0') continue;
    const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') continue;
    std::string theirs = (fs::path(pw->pw_dir) / ".local/state" / kConsoleLogFolder).string();
    if (std::ranges::find(out, theirs) == out.end()) out.push_back(std::move(theirs));
  }
  return out;
}

Removal RemoveConsoleLogs(const std::vector<std::string>& folders, base::Clock& clock) {
  Removal out;
  for (const std::string& folder : folders) {
    for (std::string_view name : {kConsoleLogName, kConsoleLogOld}) {
      const fs::path file = fs::path(folder) / std::string(name);
      if (!Exists(file)) continue;
      if (auto why = RemoveFileRetrying(file, clock); !why.empty()) {
        out.failed.emplace_back(file.string(), why);
      } else {
        out.removed.push_back(file.string());
      }
    }
    (void)::rmdir(folder.c_str());
  }
  return out;
}

std::vector<std::string> LeftIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

base::Status RemoveDataDir(const std::string& dir) {
  if (!LooksLikeDataDir(dir)) {
    return base::Failf(
        "{} does not look like a gateway data directory; delete it by hand if it "
        "is one",
        dir);
  }
  fs::path p = fs::path(dir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  const bool marked = std::ranges::any_of(
      kDataMarkers, [&](std::string_view m) { return Exists(p / std::string(m)); });
  if (!marked) return base::Failf("{} holds nothing the gateway writes; it was left alone", dir);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  base::Status st = fd < 0 ? base::Status(base::Fail(base::ErrnoError("open " + p.string(), errno)))
                           : RemoveInside(fd, p);
  if (st && ::rmdir(p.c_str()) != 0)
    st = base::Fail(base::ErrnoError("remove " + p.string(), errno));
  if (!st) return base::Failf("cannot delete {}: {}", dir, st.error().Message());
  if (IsMakerFolder(p.parent_path())) (void)::rmdir(p.parent_path().c_str());
  return {};
}

UninstallEnv DefaultUninstallEnv() {
  UninstallEnv env;
  env.manager = service::NewSystemd();
  env.elevated = [] { return ::geteuid() == 0; };
  env.runElevated = [](const std::vector<std::string>& args) -> base::Result<int> {
    // The copy shares this terminal: this process waits for it, so the shell does not take the
    // terminal back while the copy asks its questions.
    auto ended = std::make_shared<std::promise<int>>();
    std::future<int> status = ended->get_future();
    if (auto st = RunElevated(args, [ended](int s) { ended->set_value(s); }); !st) {
      return base::Fail(st.error());
    }
    return status.get();
  };
  env.interactive = [] { return IsTerminal(stdin); };
  env.logFolders = ConsoleLogFolders();
  return env;
}

int Uninstall(const std::vector<std::string>& args, const Options& o, const UninstallEnv& env) {
  SetPauseOnFailure();
  if (!env.elevated()) {
    auto ran = env.runElevated(args);
    std::optional<std::string> why;
    if (!ran) {
      why = ran.error().Message();
    } else if (*ran == 126 || *ran == 127) {
      // pkexec's own statuses: the rights were not given, and the copy never ran.
      why = fmt::format("they were not given ({})", EndedText("pkexec", *ran));
    }
    if (why) {
      Say(stderr, fmt::format("Administrator rights are needed to uninstall: {}; run it again "
                              "with sudo\n",
                              *why));
      Pause(env.in, env.out);
      return kExitFailure;
    }
    // The copy did the work; its status is the uninstall's.
    return *ran;
  }
  CurrentUi().Banner(fmt::format("{} {}: uninstall", kTitle, base::kReleaseVersion));

  Step("What is installed");
  std::optional<Existing> e = FindExisting(o, ExistingEnv{.manager = env.manager});
  if (!e) {
    Note("Veltrane is not installed on this machine. Nothing to do.");
    Pause(env.in, env.out);
    return kExitOk;
  }
  Describe(*e);

  const bool interactive = env.interactive();
  if (!o.yes) {
    if (!interactive) Fail("run again with --yes to uninstall without a person to confirm it");
    if (!Confirm("\n  Uninstall Veltrane from this machine? [y/N] ", false, env.in, env.out)) {
      Note("Nothing was changed.");
      Pause(env.in, env.out);
      return kExitOk;
    }
  }

  bool deleteData = o.purge;
  if (!deleteData && !o.keepData && interactive && DirExists(e->dataDir)) {
    Note("");
    Note("{} holds the design, the broker passwords and the logs.", e->dataDir);
    Note("Keep it and a later reinstall finds them again; delete it to leave nothing behind.");
    deleteData = Confirm("  Delete the data directory too? [y/N] ", false, env.in, env.out);
  }

  Step("Stopping and removing the service");
  if (e->service) {
    if (auto st = env.manager->Control("uninstall", {}); !st) Fail("{}", st.error().Message());
    WaitServiceGone(*env.manager, kGoneWait, *env.clock);
    Note("removed");
  } else {
    Note("no service was installed");
  }

  Step("Removing the program files");
  if (e->runtimeFound) {
    if (auto st = RemoveRuntime(e->runtime, *env.clock); !st) Fail("{}", st.error().Message());
    Note("{} removed", e->runtime);
  }
  Removal removal = RemoveShortcuts(*e, env.menuDir, *env.clock);
  Removal logs = RemoveConsoleLogs(env.logFolders, *env.clock);
  removal.removed.insert(removal.removed.end(), logs.removed.begin(), logs.removed.end());
  removal.failed.insert(removal.failed.end(), logs.failed.begin(), logs.failed.end());
  for (const std::string& path : removal.removed) Note("{} removed", path);
  // What could not be removed is named with the reason the system gave.
  for (const auto& [path, why] : removal.failed) Note("left: {}: cannot remove it ({})", path, why);
  // The install folder goes with the last file the installs made; what else keeps it is named.
  const std::string installFolder = fs::path(e->runtime).parent_path().string();
  std::vector<std::string> left;
  if (!installFolder.empty() && DirExists(installFolder)) left = LeftIn(installFolder);
  std::string foreign;
  for (const std::string& name : left) {
    const std::string path = (fs::path(installFolder) / name).string();
    const bool failed =
        std::ranges::any_of(removal.failed, [&](const auto& f) { return f.first == path; });
    if (!failed) foreign += (foreign.empty() ? "" : ", ") + name;
  }
  if (!foreign.empty()) {
    Note("left: {}: it still holds {}, which no install of Veltrane made", installFolder, foreign);
  }

  Step("The data directory");
  if (!DirExists(e->dataDir)) {
    Note("none");
  } else if (deleteData) {
    if (auto st = RemoveDataDir(e->dataDir); !st) Fail("{}", st.error().Message());
    Note("{} deleted", e->dataDir);
  } else {
    // Without it a later run finds no installation; a reinstall finds the design, the
    // credentials and the logs again.
    std::error_code ec;
    fs::remove(fs::path(e->dataDir) / kStateFileName, ec);
    Note("kept: {}", e->dataDir);
    Note("Deleting it by hand removes the design and the passwords as well.");
  }

  Step("Done");
  if (left.empty() && removal.failed.empty()) {
    Note("Veltrane is uninstalled from this machine.");
  } else {
    if (!left.empty()) {
      Note("Veltrane is uninstalled from this machine; {} was left for the files named above.",
           installFolder);
    } else {
      Note("Veltrane is uninstalled from this machine; the files named above were left.");
    }
  }
  Pause(env.in, env.out);
  return kExitOk;
}

}  // namespace tarveloquin::cmd::console
