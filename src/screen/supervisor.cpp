#include "screen/supervisor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace tarveloquin::screen {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kQuickExit = 30s;
constexpr std::string_view kHelperLogName = "Tarveloquin/screen-helper.log";

std::string UserOrDefault(const std::string& user) { return user.empty() ? "its user" : user; }

}  // namespace

Supervisor::Supervisor(SupervisorOptions options)
    : o_(std::move(options)), clock_(o_.clock != nullptr ? *o_.clock : base::SystemClock()) {
  if (o_.every <= base::Duration::zero()) o_.every = 5s;
  if (o_.minBackoff <= base::Duration::zero()) o_.minBackoff = 5s;
  if (o_.maxBackoff <= base::Duration::zero()) o_.maxBackoff = 300s;
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Log(std::string_view level, std::string_view message) {
  if (o_.logf) o_.logf(level, message);
}

base::Duration Supervisor::Pause() const {
  if (failures_ == 0) return base::Duration::zero();
  base::Duration pause = o_.minBackoff;
  for (int i = 1; i < failures_ && pause < o_.maxBackoff; ++i) pause *= 2;
  return std::min(pause, o_.maxBackoff);
}

void Supervisor::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    Pass();
    clock_.Sleep(ctx, o_.every);
  }
  Stop();
}

void Supervisor::Stop() {
  if (current_) current_->proc->Kill();
  current_.reset();
}

void Supervisor::Pass() {
  std::optional<DesktopSession> active = o_.sessions->Active();
  bool allowed = !o_.allowed || o_.allowed();
  if (current_) {
    if (auto code = current_->proc->Exited()) {
      std::string user = UserOrDefault(current_->session.user);
      if (clock_.Steady() - current_->started < kQuickExit) {
        ++failures_;
        std::string text = fmt::format("exit code {}", *code);
        if (*code != 0 && text != lastFailure_) {
          Log("warning", fmt::format("screen: the helper started in the desktop session of {} "
                                     "ended at once (exit code {}); its own log is {} in that "
                                     "user's folder",
                                     user, *code, kHelperLogName));
          lastFailure_ = text;
        }
      } else {
        Log("info", fmt::format("screen: the helper in the desktop session of {} ended (exit "
                                "code {})",
                                user, *code));
        failures_ = 0;
        lastFailure_.clear();
      }
      current_.reset();
    } else if (!active || !allowed || active->id != current_->session.id) {
      current_->proc->Kill();
      current_.reset();
      failures_ = 0;
    }
  }
  if (current_ || !active || !allowed) return;
  if (o_.connected && o_.connected()) return;
  auto now = clock_.Steady();
  if (lastAttempt_ && now - *lastAttempt_ < Pause()) return;
  lastAttempt_ = now;
  auto proc = o_.sessions->Start(*active);
  if (!proc) {
    std::string text = proc.error().Message();
    if (text != lastFailure_) {
      Log("warning", fmt::format("screen: the helper cannot be started in the desktop session "
                                 "of {}: {}",
                                 UserOrDefault(active->user), text));
      lastFailure_ = text;
    }
    ++failures_;
    return;
  }
  current_ = Current{std::move(*proc), *active, now};
  if (failures_ == 0) {
    Log("info", fmt::format("screen: the helper was started in the desktop session of {}",
                            UserOrDefault(active->user)));
  }
}

}  // namespace tarveloquin::screen
