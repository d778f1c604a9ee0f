#include "cmd/console/guards.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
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
// The runtime's log file name (a rotated one has its number after it).
constexpr std::string_view kGatewayLog = "gateway.log";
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

// Whether process `pid` holds a whole-file lock on the file (`dev`, `inode`) through one of its
// descriptors: the descriptor names that very file and its fdinfo lists the lock. A process that
// only has the file open (a second runtime refused the lock, a reader) holds nothing. False when
// its descriptors cannot be read (another user's process to a console without the rights).
bool HoldsLockOn(std::int64_t pid, std::uint64_t dev, std::uint64_t inode) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != inode) continue;
    // "lock:\t1: FLOCK  ADVISORY  WRITE 4242 00:2f:257 0 EOF" for a lock taken through it.
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, fd.path().filename().string()));
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos) return true;
    }
  }
  return false;
}

// A runtime that ended before it wrote anything else (a design it refused at its start, say)
// leaves only its log folder: a "logs" folder holding the gateway's log files, and at least one,
// is a gateway's.
bool HoldsOnlyGatewayLogs(const fs::path& logs) {
  struct stat st {};
  if (::lstat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  bool any = false;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kGatewayLog)) return false;
    any = true;
  }
  return any && !ec;
}

}  // namespace

std::optional<std::int64_t> LockTableHolder(std::string_view table, std::uint64_t dev,
                                            std::uint64_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 4242 08:02:131090 0 EOF": the holder's process and the file's
  // device (major:minor in hexadecimal) and inode. A btrfs subvolume's files show the
  // filesystem's device there, not the one stat gives: an entry with the inode alone counts when
  // its process has the very file open.
  std::optional<std::int64_t> sameInode;
  for (std::string_view rest = table; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::istringstream in(std::string(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string number, kind, mode, access, id;
    std::int64_t pid = 0;
    if (!(in >> number >> kind)) continue;
    if (kind == "->") continue;  // a waiter: "1: -> FLOCK ..."
    if (!(in >> mode >> access >> pid >> id) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long fileInode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &fileInode) != 3) continue;
    if (fileInode != inode) continue;
    if (major == ::major(dev) && minor == ::minor(dev)) return pid;
    if (!sameInode && HoldsLockOn(pid, dev, inode)) sameInode = pid;
  }
  return sameInode;
}

std::optional<LockHolder> HoldsDataDir(const std::string& dataDir) {
  struct stat lock {};
  const std::string path = (fs::path(dataDir) / kRunLockFile).string();
  if (::lstat(path.c_str(), &lock) != 0 || !S_ISREG(lock.st_mode)) return std::nullopt;
  std::ifstream in("/proc/locks");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto pid = LockTableHolder(table, lock.st_dev, lock.st_ino);
  if (!pid) return std::nullopt;
  LockHolder h;
  h.pid = *pid;
  h.command = LockHolderCommand(*pid);
  h.service = HasArgument(h.command, "--service");
  return h;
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
  return HoldsOnlyGatewayLogs(fs::path(dataDir) / "logs");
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
  std::error_code ec;
  fs::directory_iterator it(dataDir, ec);
  if (ec) {
    return base::Failf("cannot read the data folder {}: {}; nothing was installed", dataDir,
                       ec.message());
  }
  const bool empty = it == fs::directory_iterator();
  // Another user's folder stays theirs, empty or not: its owner could change the gateway's files
  // in it at any time, and marks of a gateway's folder in it may be theirs. (Taken while empty, it
  // would also be refused at the next install, holding the gateway's files by then.)
  if (st.st_uid != ::geteuid()) {
    return base::Failf(
        "the data folder {} belongs to another user (uid {}); nothing was installed. Give the "
        "gateway a folder of its own with --data-dir",
        dataDir, st.st_uid);
  }
  // This gateway's own folder is taken whatever its mode: the install closes it to others.
  if (IsGatewayDataDir(dataDir)) return {};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Failf(
        "the data folder {} can be written by other users (mode {:o}); nothing was installed. "
        "Give the gateway a folder of its own with --data-dir",
        dataDir, mode);
  }
  if (empty) return {};
  return base::Failf(
      "the data folder {} holds files that are not a gateway's (such as {}); nothing was "
      "installed. Give an empty folder, or this gateway's data folder, with --data-dir",
      dataDir, base::Quote(it->path().filename().string()));
}

}  // namespace tarveloquin::cmd::console
