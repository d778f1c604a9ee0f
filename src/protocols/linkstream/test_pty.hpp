// A pseudo terminal for the serial clients' tests: the test plays the controller on the master
// side while the client opens the terminal's path as its serial line. A second descriptor of the
// terminal shows the line settings the client put on it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::protocols::linkstream {

class TestPty {
 public:
  TestPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = name;
    // Held open so the master never sees a hang-up between the client's opens.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave_ >= 0 && ::tcgetattr(slave_, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(slave_, TCSANOW, &raw);
    }
  }
  ~TestPty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;

  bool Ready() const { return slave_ >= 0 && !path_.empty(); }
  const std::string& Path() const { return path_; }

  // The line settings of the terminal as the client left them.
  termios Settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  // Bytes the controller sent that no reader of the terminal has taken yet.
  std::size_t Pending() const {
    int n = 0;
    return ::ioctl(slave_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Writes bytes as the controller.
  bool Send(std::string_view bytes) const {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // The controller's end goes away (a USB adapter pulled out): the client's reads and writes
  // fail from here on.
  void Hang() {
    if (const int fd = master_.exchange(-1); fd >= 0) ::close(fd);
  }
  // Reads exactly `n` bytes the client sent, waiting up to `wait`; what came on time-out.
  std::string Read(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char c;
      if (::read(master_, &c, 1) == 1) got.push_back(c);
    }
    return got;
  }
  // Reads what the client sent up to and including `end`, waiting up to `wait`; empty on time-out.
  std::string ReadUntil(char end, std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char c;
      if (::read(master_, &c, 1) != 1) continue;
      got.push_back(c);
      if (c == end) return got;
    }
    return {};
  }

 private:
  std::atomic<int> master_{-1};  // Hang may end it while the station's task reads it
  int slave_ = -1;
  std::string path_;
};

}  // namespace tarveloquin::protocols::linkstream
