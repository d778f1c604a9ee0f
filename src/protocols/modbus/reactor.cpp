#include "protocols/modbus/reactor.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace tarveloquin::protocols::modbus {

base::Status Reactor::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (running_ || stopped_) return base::Fail("the reactor was started before");
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return base::Fail(base::ErrnoError("epoll_create1", errno));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int e = errno;
    ::close(epoll_);
    epoll_ = -1;
    return base::Fail(base::ErrnoError("eventfd", e));
  }
  timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_event tick{};
  tick.events = EPOLLIN;
  tick.data.ptr = &timer_;
  if (timer_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0 ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &tick) != 0) {
    const int e = errno;
    for (int* fd : {&timer_, &wake_, &epoll_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return base::Fail(base::ErrnoError("reactor", e));
  }
  running_ = true;
  task_ = std::make_unique<base::Task>(
      "modbus reactor", [this](const base::Context& c) { Loop(c); }, report_, ctx);
  return {};
}

bool Reactor::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Reactor::Wake() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop.
  (void)!::write(wake_, &one, sizeof one);
}

void Reactor::Stop() {
  std::unique_ptr<base::Task> task;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    running_ = false;  // nothing more is watched or armed
    task = std::move(task_);
  }
  if (task) {
    Wake();
    task->Stop();
  }
  {
    std::lock_guard lock(mu_);
    deadlines_.clear();
  }
  for (int* fd : {&timer_, &wake_, &epoll_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool Reactor::Watch(int fd, Watched* w) {
  std::lock_guard lock(mu_);
  if (!running_ || fd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = w;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (errno != EEXIST || ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  }
  return true;
}

bool Reactor::Arm(Watched* w, Time at, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  // A request a second on each of a thousand links: no allocation per deadline.
  if (spare_.empty()) {
    deadlines_.emplace(at, seq, w);
  } else {
    Deadlines::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.value() = {at, seq, w};
    deadlines_.insert(std::move(node));
  }
  if (at < timerAt_) SetTimerLocked(at);
  return true;
}

void Reactor::SetTimerLocked(Time at) {
  timerAt_ = at;
  itimerspec spec{};
  if (at != Time::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    // Zero would disarm the timer: a deadline at the clock's origin is long past anyway.
    const auto count = std::max<std::int64_t>(ns.count(), 1);
    spec.it_value.tv_sec = static_cast<time_t>(count / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(count % 1'000'000'000);
  }
  (void)::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Reactor::Disarm(Watched* w, Time at, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (auto node = deadlines_.extract({at, seq, w}); !node.empty()) {
    spare_.push_back(std::move(node));
  }
}

void Reactor::Loop(const base::Context& ctx) {
  std::stop_callback onStop(ctx.Token(), [this] { Wake(); });
  std::array<epoll_event, 256> events{};
  std::vector<std::tuple<Time, std::uint64_t, Watched*>> due;
  while (!ctx.Done()) {
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) {
      diag::Logf(report_, "error", "modbus reactor: {}",
                 base::ErrnoError("epoll_wait", errno).Message());
      return;
    }
    bool ticked = false;
    for (int i = 0; i < n; ++i) {
      void* what = events[static_cast<std::size_t>(i)].data.ptr;
      if (what == nullptr || what == &timer_) {
        std::uint64_t count = 0;
        (void)!::read(what == nullptr ? wake_ : timer_, &count, sizeof count);
        ticked = ticked || what == &timer_;
        continue;
      }
      static_cast<Watched*>(what)->OnReadable();
    }
    if (!ticked) continue;
    const Time now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      while (!deadlines_.empty() && std::get<0>(*deadlines_.begin()) <= now) {
        due.push_back(*deadlines_.begin());
        deadlines_.erase(deadlines_.begin());
      }
      SetTimerLocked(deadlines_.empty() ? Time::max() : std::get<0>(*deadlines_.begin()));
    }
    for (const auto& [at, seq, w] : due) w->OnDeadline(seq);
    due.clear();
  }
}

}  // namespace tarveloquin::protocols::modbus
