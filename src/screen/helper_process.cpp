#include "screen/helper_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/files.hpp"

namespace tarveloquin::screen {

namespace {

// The log file a fatal signal is reported to (one per process).
std::atomic<int> gCrashFd{-1};

void ReportCrash(int sig) {
  int fd = gCrashFd.load();
  if (fd >= 0) {
    char line[] = "screen helper crashed: signal 00\n";
    line[30] = static_cast<char>('0' + (sig / 10) % 10);
    line[31] = static_cast<char>('0' + sig % 10);
    (void)!::write(fd, line, sizeof line - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void ReportCrashesTo(int fd) {
  int expected = -1;
  if (!gCrashFd.compare_exchange_strong(expected, fd)) return;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = ReportCrash;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

std::string SessionName() {
  char* s = nullptr;
  if (sd_pid_get_session(0, &s) >= 0 && s != nullptr) {
    std::string id(s);
    std::free(s);
    return id;
  }
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') return id;
  if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') {
    return std::string("display") + d;
  }
  return "none";
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<InstanceLock> SingleInstance(bool* anotherRuns) {
  *anotherRuns = false;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // The session's name comes from outside: it only ever forms one file name in the folder.
  std::string name = fmt::format("tarveloquin-screen-helper-{}.lock", SessionName());
  for (char& c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  if (dir == nullptr || *dir == '\0' || !base::SafePathComponent(name)) {
    return std::make_unique<InstanceLock>(-1);
  }
  std::string path = fmt::format("{}/{}", dir, name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::make_unique<InstanceLock>(-1);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    if (errno != EWOULDBLOCK) return std::make_unique<InstanceLock>(-1);
    *anotherRuns = true;
    return nullptr;
  }
  return std::make_unique<InstanceLock>(fd);
}

std::string HelperLogPath(std::string_view cacheFolder) {
  return (std::filesystem::path(cacheFolder) / "Tarveloquin" / "screen-helper.log").string();
}

HelperLog::HelperLog() {
  std::string cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c != nullptr && *c == '/') {
    cache = c;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
    cache = std::string(h) + "/.cache";
  } else {
    return;
  }
  std::string path = HelperLogPath(cache);
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kHelperLogLimit) {
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  path_ = path;
  ReportCrashesTo(fd_);
}

HelperLog::~HelperLog() {
  // The handlers stay; without a file they only end the process as before.
  int fd = fd_;
  gCrashFd.compare_exchange_strong(fd, -1);
  if (fd_ >= 0) ::close(fd_);
}

void HelperLog::operator()(std::string_view message) {
  std::string line = std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && message != previous_) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    std::string out = stamp + line;
    (void)!::write(fd_, out.data(), out.size());
  }
  previous_ = std::string(message);
}

}  // namespace tarveloquin::screen
