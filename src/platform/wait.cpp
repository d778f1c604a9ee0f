#include "platform/wait.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace tarveloquin::platform {

namespace {

// Runs on the stopping thread: one write ends the poll of the waiting one.
struct WriteWakeFd {
  int fd;
  void operator()() const noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// Long waits are cut into slices of this many milliseconds.
constexpr long long kLongestPollMs = 1'000'000;

}  // namespace

Waiter::Waiter(Waiter&& other) noexcept : wakeFd_(std::exchange(other.wakeFd_, -1)) {}

Waiter& Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    Close();
    wakeFd_ = std::exchange(other.wakeFd_, -1);
  }
  return *this;
}

void Waiter::Close() {
  if (wakeFd_ >= 0) ::close(std::exchange(wakeFd_, -1));
}

base::Result<Waiter> Waiter::Open() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  return Waiter(fd);
}

WaitResult Waiter::Wait(const base::Context& ctx, int fd, short events,
                        base::SteadyTime deadline) const {
  const std::stop_token& token = ctx.Token();
  if (token.stop_requested()) return {.end = WaitEnd::kStopped};
  auto now = std::chrono::steady_clock::now();
  bool contextFirst = false;
  if (auto own = ctx.Deadline()) {
    if (now >= *own) return {.end = WaitEnd::kStopped};
    if (*own < deadline) {
      deadline = *own;
      contextFirst = true;
    }
  }
  std::optional<std::stop_callback<WriteWakeFd>> onStop;
  if (wakeFd_ >= 0 && token.stop_possible()) onStop.emplace(token, WriteWakeFd{wakeFd_});
  for (bool first = true;; first = false) {
    if (!first) now = std::chrono::steady_clock::now();
    if (now >= deadline) return {.end = contextFirst ? WaitEnd::kStopped : WaitEnd::kDeadline};
    // ppoll keeps the deadline to the microsecond: a wait of 1.75 ms (the silence between two
    // serial frames) must not become 2.
    const auto left = std::min<std::chrono::nanoseconds>(deadline - now,
                                                         std::chrono::milliseconds(kLongestPollMs));
    const timespec ts{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                      .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
    pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = ::ppoll(fds, wakeFd_ >= 0 ? 2 : 1, &ts, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {.end = WaitEnd::kFailed, .errnum = errno};
    }
    // A stop wins over a descriptor that became ready at the same time.
    if (token.stop_requested()) return {.end = WaitEnd::kStopped};
    if (fds[1].revents != 0) {
      // A wake-up left over from an earlier, stopped wait: take it and wait on. A stop that
      // came since the look above may have had its own wake-up taken with it: look again, and
      // leave one behind for a wait on this waiter from another thread under the same context
      // (a connection's reader and writer).
      std::uint64_t stale = 0;
      [[maybe_unused]] auto n = ::read(wakeFd_, &stale, sizeof stale);
      if (token.stop_requested()) {
        WriteWakeFd{wakeFd_}();
        return {.end = WaitEnd::kStopped};
      }
    }
    if (fds[0].revents != 0) return {.end = WaitEnd::kReady, .revents = fds[0].revents};
  }
}

base::Error StoppedError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Error(std::string(base::kCanceled.name), &base::kCanceled);
}

}  // namespace tarveloquin::platform
