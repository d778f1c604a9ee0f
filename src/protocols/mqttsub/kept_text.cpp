#include "protocols/mqttsub/kept_text.hpp"

#include <algorithm>

namespace tarveloquin::protocols::mqttsub {

std::size_t LongestText(const project::Device& device) {
  std::int64_t kib = project::OwnInteger(device, kTextKiBKey);
  if (kib < 1) kib = kDefaultTextKiB;
  const auto most = static_cast<std::int64_t>(kDeviceText >> 10);
  return static_cast<std::size_t>(std::min(kib, most)) << 10;
}

bool RunText::Move(std::size_t less, std::size_t more) {
  std::lock_guard lock(mu_);
  const std::size_t after = used_ - std::min(less, used_) + more;
  if (more > less && after > limit_) return false;
  used_ = after;
  return true;
}

std::size_t RunText::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

KeptText::~KeptText() {
  if (run_) run_->Move(used_, 0);
}

KeptText::Verdict KeptText::Take(const std::string& key, std::optional<std::size_t> bytes) {
  if (bytes && *bytes > longest_) return Verdict::kTooLong;
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  const std::size_t before = it == byKey_.end() ? 0 : it->second;
  const std::size_t after = bytes.value_or(0);
  if (after > before) {
    if (used_ - before + after > limit_) return Verdict::kDeviceFull;
    if (run_ && !run_->Move(before, after)) return Verdict::kRunFull;
  } else if (run_) {
    run_->Move(before, after);
  }
  used_ = used_ - before + after;
  if (after == 0) {
    if (it != byKey_.end()) byKey_.erase(it);
  } else if (it != byKey_.end()) {
    it->second = after;
  } else {
    byKey_.emplace(key, after);
  }
  return Verdict::kKept;
}

std::size_t KeptText::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace tarveloquin::protocols::mqttsub
