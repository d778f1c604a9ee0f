#include "platform/secret_prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <string>

namespace tarveloquin::platform {

namespace {

void WriteErr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal settings to put back when a signal ends the process while echo is off (Ctrl-C at
// the prompt); a signal handler can reach nothing else. Set before the handlers are installed.
termios echoRestore{};

extern "C" void RestoreEchoAndRaise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &echoRestore);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Switches the terminal's echo off for its lifetime when standard input is a terminal, so a
// typed secret does not stay on screen or in the scroll-back. Piped input is left alone. A signal
// that ends the process meanwhile puts echo back on first.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    echoRestore = saved_;
    struct sigaction action {};
    action.sa_handler = RestoreEchoAndRaise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); i++) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    handlers_ = true;
  }
  ~EchoOff() {
    if (active_) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
      // The line break the user typed was not echoed either.
      WriteErr("\n");
    }
    if (!handlers_) return;
    for (std::size_t i = 0; i < std::size(kEndingSignals); i++) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool active_ = false;
  bool handlers_ = false;
};

}  // namespace

std::string ReadSecret(std::string_view prompt, bool* ended, std::size_t max, bool* tooLong) {
  WriteErr(prompt);
  std::string line;
  bool lineFeed = false;
  if (tooLong != nullptr) *tooLong = false;
  {
    EchoOff echoOff;
    // One byte at a time, so nothing after the line is taken from the input.
    for (;;) {
      char c = 0;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line += c;
      if (c == '\n') {
        lineFeed = true;
        break;
      }
      if (max != 0 && line.size() > max) {
        if (tooLong != nullptr) *tooLong = true;
        line.clear();
        break;
      }
    }
  }
  if (ended != nullptr) *ended = !lineFeed;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace tarveloquin::platform
