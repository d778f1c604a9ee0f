#include "protocols/sequence/interlock.hpp"

namespace tarveloquin::protocols::sequence {

bool Interlock::Acquire(const base::Context& ctx, const std::vector<std::string>& devices,
                        std::string_view name, const OnWait& onWait) {
  bool reported = false;
  for (;;) {
    std::string holder;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      auto taken = devices.end();
      for (auto d = devices.begin(); d != devices.end() && taken == devices.end(); ++d) {
        if (auto it = held_.find(*d); it != held_.end()) {
          taken = d;
          holder = it->second;
        }
      }
      if (taken == devices.end()) {
        for (const std::string& d : devices) held_.insert_or_assign(d, std::string(name));
        return true;
      }
      seen = releases_;
    }
    // Reported before the context is looked at, so that a caller whose time is already up
    // still learns who holds its devices.
    if (!reported) {
      reported = true;
      if (onWait) onWait(holder);
    }
    if (ctx.Done()) return false;
    std::unique_lock lock(mu_);
    auto released = [&] { return releases_ != seen; };
    if (auto deadline = ctx.Deadline()) {
      changed_.wait_until(lock, ctx.Token(), *deadline, released);
    } else {
      changed_.wait(lock, ctx.Token(), released);
    }
    if (ctx.Done()) return false;
  }
}

std::string Interlock::Holder(const std::vector<std::string>& devices) const {
  std::lock_guard lock(mu_);
  for (const std::string& d : devices) {
    if (auto it = held_.find(d); it != held_.end()) return it->second;
  }
  return {};
}

void Interlock::Release(const std::vector<std::string>& devices) {
  {
    std::lock_guard lock(mu_);
    for (const std::string& d : devices) held_.erase(d);
    ++releases_;
  }
  changed_.notify_all();
}

std::shared_ptr<Interlock> NewInterlock() { return std::make_shared<Interlock>(); }

}  // namespace tarveloquin::protocols::sequence
