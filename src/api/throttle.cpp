#include "api/throttle.hpp"

#include <algorithm>

namespace tarveloquin::api {

void LoginThrottle::Forget(base::Instant now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    std::erase_if(e.failures, [&](base::Instant t) { return now - t > window_; });
    if (e.lockedUntil && now >= *e.lockedUntil) e.lockedUntil.reset();
    bool idle = e.failures.empty() && !e.lockedUntil && e.running == 0;
    it = idle ? entries_.erase(it) : std::next(it);
  }
}

LoginAdmission LoginThrottle::Begin(const std::string& address) {
  base::Instant now = clock_.Steady();
  std::lock_guard lock(mu_);
  Forget(now);
  Entry& e = entries_[address];
  if (e.lockedUntil || static_cast<int>(e.failures.size()) + e.running >= limit_) {
    if (e.refusalRecorded) return LoginAdmission::kRefuse;
    e.refusalRecorded = true;
    return LoginAdmission::kRecord;
  }
  e.refusalRecorded = false;
  ++e.running;
  return LoginAdmission::kCheck;
}

void LoginThrottle::End(const std::string& address, bool ok) {
  base::Instant now = clock_.Steady();
  std::lock_guard lock(mu_);
  Entry& e = entries_[address];
  if (e.running > 0) --e.running;
  if (ok || e.lockedUntil) return;
  e.failures.push_back(now);
  if (static_cast<int>(e.failures.size()) >= limit_) {
    e.lockedUntil = now + lockout_;
    e.failures.clear();
  }
}

}  // namespace tarveloquin::api
