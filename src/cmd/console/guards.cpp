#include "cmd/console/guards.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

// The run lock's file name in a data directory (the runtime's own constant lives in the gateway
// program, which the console does not link).
constexpr std::string_view kRunLockFile = "gateway.lock";
// What only a gateway's data directory holds.
constexpr std::string_view kGatewayMarks[] = {kRunLockFile, "console.json", "designs",
                                              "serving.json", "current-design.json"};
// The most of a command line shown.
constexpr std::size_t kCommandShown = 200;

std::string LockHolderCommand(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!out.empty()) out += ' ';
    out.append(raw, start, end - start);
    start = end + 1;
  }
  return out;
}

bool HasArgument(const std::string& commandLine, std::string_view word) {
  std::istringstream words(commandLine);
  for (std::string w; words >> w;) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

std::optional<LockHolder> HoldsDataDir(const std::string& dataDir) {
  struct stat lock {};
  const std::string path = (fs::path(dataDir) / kRunLockFile).string();
  if (::lstat(path.c_str(), &lock) != 0 || !S_ISREG(lock.st_mode)) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:02:131090 0 EOF": the holder's process and the file's
  // device (major:minor in hexadecimal) and inode.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, kind, mode, access, id;
    std::int64_t pid = 0;
    if (!(in >> number >> kind)) continue;
    if (kind == "->") {  // a waiter: "1: -> FLOCK ..."
      continue;
    }
    if (!(in >> mode >> access >> pid >> id) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != lock.st_ino || major != ::major(lock.st_dev) || minor != ::minor(lock.st_dev)) {
      continue;
    }
    LockHolder h;
    h.pid = pid;
    h.command = LockHolderCommand(pid);
    h.service = HasArgument(h.command, "--service");
    return h;
  }
  return std::nullopt;
}

base::Status RefuseHandRun(const std::string& dataDir, std::string_view nothingDone) {
  const auto holder = HoldsDataDir(dataDir);
  if (!holder || holder->service) return {};
  std::string command = holder->command;
  if (command.size() > kCommandShown)
    command = std::string(base::CutUtf8(command, kCommandShown)) + "…";
  const std::string shown =
      command.empty() ? std::string() : fmt::format(": {}", base::Quote(command));
  return base::Failf(
      "the data folder {} is in use by a gateway run by hand (process {}{}); {}. Stop it first: "
      "the service cannot run on a folder another gateway holds",
      dataDir, holder->pid, shown, nothingDone);
}

bool IsGatewayDataDir(const std::string& dataDir) {
  for (std::string_view mark : kGatewayMarks) {
    struct stat st {};
    if (::lstat((fs::path(dataDir) / mark).c_str(), &st) == 0) return true;
  }
  return false;
}

base::Status CheckDataDir(const std::string& dataDir) {
  struct stat st {};
  if (::stat(dataDir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(
        base::ErrnoError(fmt::format("cannot look at the data folder {}", dataDir), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Failf("the data folder {} is not a folder; nothing was installed", dataDir);
  }
  const unsigned mode = st.st_mode & 07777;
  // The sticky bit marks a folder shared by every user (the system's temporary folder): never a
  // gateway's, whatever it holds, since any user may have put the marks there.
  if ((st.st_mode & S_ISVTX) != 0) {
    return base::Failf(
        "the data folder {} is shared by every user (mode {:o}); nothing was installed. Give the "
        "gateway a folder of its own with --data-dir",
        dataDir, mode);
  }
  if (IsGatewayDataDir(dataDir)) return {};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Failf(
        "the data folder {} can be written by other users (mode {:o}); nothing was installed. "
        "Give the gateway a folder of its own with --data-dir",
        dataDir, mode);
  }
  std::error_code ec;
  fs::directory_iterator it(dataDir, ec);
  if (ec) {
    return base::Failf("cannot read the data folder {}: {}; nothing was installed", dataDir,
                       ec.message());
  }
  if (it != fs::directory_iterator()) {
    return base::Failf(
        "the data folder {} holds files that are not a gateway's (such as {}); nothing was "
        "installed. Give an empty folder, or this gateway's data folder, with --data-dir",
        dataDir, base::Quote(it->path().filename().string()));
  }
  return {};
}

}  // namespace tarveloquin::cmd::console
