#include "api/inbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "api/bundle_install.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tarveloquin::api {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kInboxDirMode = 0700;
constexpr mode_t kInboxFileMode = 0600;

constexpr std::string_view kInboxReadmeText =
    "Veltrane inbox\n"
    "==============\n"
    "\n"
    "Copy a design bundle (the .zip downloaded from the design portal) into this folder.\n"
    "The gateway looks here every 10 seconds, installs the bundle and moves it to done/ or\n"
    "failed/ with a .log file beside it that says what happened. The same line is written to\n"
    "logs/gateway.log.\n";

// Creates `dir` (and its parents) and leaves it open to its owner alone.
base::Status MakeInboxDir(const fs::path& dir) {
  if (auto st = base::MakeDirs(dir, kInboxDirMode); !st) return st;
  if (::chmod(dir.c_str(), kInboxDirMode) != 0) {
    return base::Failf("cannot protect {}: {}", dir.string(),
                       std::generic_category().message(errno));
  }
  return {};
}

// At most `cap` + 1 bytes of the file.
base::Result<std::string> ReadInboxFile(const fs::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(std::generic_category().message(errno));
  std::string data(cap + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return base::Fail("the read failed");
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// Moves the file to `to`, or copies it there and removes it; the error of the move otherwise.
base::Status FileInboxBundle(const fs::path& from, const fs::path& to) {
  std::error_code moveEc;
  fs::rename(from, to, moveEc);
  if (!moveEc) {
    ::chmod(to.c_str(), kInboxFileMode);
    return {};
  }
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, static_cast<fs::perms>(kInboxFileMode), ec);
  if (!ec) fs::remove(from, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(to, ignored);
    return base::Fail(moveEc.message());
  }
  return {};
}

}  // namespace

bool InboxCandidate(std::string_view name) {
  return !name.starts_with('.') && base::AsciiLower(name).ends_with(".zip");
}

std::string InboxStampedName(base::Time t, std::string_view name) {
  const base::Time::Civil c = t.Utc().Fields();
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, name);
}

Inbox::Inbox(Server& server, fs::path dir) : server_(server), dir_(std::move(dir)) {}

Inbox::~Inbox() {
  if (task_) task_->Stop();
}

base::Status Inbox::Prepare() {
  for (const fs::path& d : {dir_, dir_ / kInboxDone, dir_ / kInboxFailed}) {
    if (auto st = MakeInboxDir(d); !st) return st;
  }
  const fs::path readme = dir_ / kInboxReadme;
  std::error_code ec;
  if (!fs::exists(readme, ec) && !ec) {
    (void)base::WriteFileAtomic(readme, kInboxReadmeText, kInboxFileMode, ".new");
  }
  return {};
}

void Inbox::Start() {
  task_.emplace(
      "inbox",
      [this](const base::Context& ctx) {
        while (server_.clock_.Sleep(ctx, kInboxScanEvery) == base::Wake::kElapsed) {
          if (ctx.Done()) return;
          Scan();
        }
      },
      [log = server_.log_](std::string_view level, std::string_view message) {
        diag::Logf(log, level, "{}", message);
      });
}

void Inbox::Scan() {
  struct Entry {
    std::string name;
    Seen seen;
  };
  std::vector<Entry> entries;
  {
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code one;
      const std::string name = it->path().filename().string();
      if (it->is_directory(one) || !InboxCandidate(name)) continue;
      Seen s;
      s.size = it->file_size(one);
      if (one) continue;
      s.modified = it->last_write_time(one);
      if (one) continue;
      entries.push_back({name, s});
    }
    if (ec) {
      ++scans_;
      return;  // tried again at the next tick
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::lock_guard lock(mu_);
  std::set<std::string> present;
  for (const Entry& e : entries) {
    present.insert(e.name);
    if (auto it = stuck_.find(e.name); it != stuck_.end()) {
      if (it->second == e.seen) continue;
      stuck_.erase(it);
    }
    auto it = seen_.find(e.name);
    if (it != seen_.end() && it->second == e.seen) {
      seen_.erase(it);
      if (!Process(e.name, e.seen.size)) stuck_[e.name] = e.seen;
    } else {
      seen_[e.name] = e.seen;
    }
  }
  std::erase_if(seen_, [&](const auto& kv) { return !present.contains(kv.first); });
  std::erase_if(stuck_, [&](const auto& kv) { return !present.contains(kv.first); });
  ++scans_;
}

bool Inbox::Process(const std::string& name, std::uintmax_t size) {
  const fs::path from = dir_ / name;
  auto result = Install(from, size);
  const bool ok = result.has_value();
  const std::string text = ok ? *result : result.error().Message();
  const std::string_view folder = ok ? kInboxDone : kInboxFailed;
  const std::string stamped = InboxStampedName(server_.clock_.Now(), name);
  const fs::path to = dir_ / folder / stamped;
  bool filed = true;
  if (auto st = FileInboxBundle(from, to); !st) {
    filed = false;
    diag::Logf(server_.log_, "warning", "inbox: {} could not be moved to {}/: {}", name, folder,
               st.error().Message());
  }
  const std::string report =
      fmt::format("{}  {}  {}\n", base::FormatRfc3339(server_.clock_.Now().Local()), name, text);
  (void)base::WriteFileAtomic(to.string() + ".log", report, kInboxFileMode, ".new");
  diag::Logf(server_.log_, ok ? "info" : "error", "inbox: {}: {} (filed under inbox/{}/)", name,
             text, folder);
  return filed;
}

base::Result<std::string> Inbox::Install(const fs::path& path, std::uintmax_t size) {
  const std::string tooLarge = fmt::format("refused: {}", kBundleTooLarge);
  if (size > kMaxBundleBytes) return base::Fail(tooLarge);
  // The file may have grown since it was listed: no more than one byte past the cap is read.
  auto data = ReadInboxFile(path, kMaxBundleBytes);
  if (!data) return base::Failf("refused: cannot read the file: {}", data.error().Message());
  if (data->size() > kMaxBundleBytes) return base::Fail(tooLarge);

  std::lock_guard lock(server_.installMu_);
  BundleView view;
  auto opened = server_.OpenBundle(*data, view);
  if (!opened) return base::Failf("refused: {}", opened.error().Message());
  if (auto st = server_.InstallBundle(kInboxUser, *opened, view); !st) {
    return base::Failf("not installed: {}", st.error().Message());
  }
  server_.updater_->InstalledFromBundle(*opened);
  return fmt::format("installed: {}, flow version {}", view.design, view.flowVersion);
}

void Server::StartInbox() {
  if (opt_.dataDir.empty()) return;
  auto inbox = std::make_unique<Inbox>(*this, fs::path(opt_.dataDir) / kInboxFolder);
  if (auto st = inbox->Prepare(); !st) {
    diag::Logf(log_, "warning",
               "inbox: {} (bundles can still be installed from the web view or the console)",
               st.error().Message());
    return;
  }
  inbox->Start();
  inbox_ = std::move(inbox);
}

}  // namespace tarveloquin::api
