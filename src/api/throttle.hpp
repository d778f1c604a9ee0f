#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace tarveloquin::api {

// What becomes of one sign-in attempt.
enum class LoginAdmission {
  kCheck,   // checked; counts as running until End
  kRecord,  // refused unchecked, the first refusal since the address was last let through
  kRefuse,  // refused unchecked, like the refusal before it
};

// Counts failed sign-ins per address. An attempt is let through only while the address's recent
// failures plus its attempts still being checked stay below the limit, so a burst of parallel
// attempts gets no more guesses than one attempt after another would. Of a run of refusals only
// the first says so (kRecord), so a flood from a locked-out address leaves one trace, not one per
// attempt.
class LoginThrottle {
 public:
  LoginThrottle(base::Clock& clock, int limit, base::Duration window, base::Duration lockout)
      : clock_(clock), limit_(limit), window_(window), lockout_(lockout) {}

  LoginAdmission Begin(const std::string& address);
  // Ends an attempt that Begin let through; a failure counts towards the lock-out.
  void End(const std::string& address, bool ok);

 private:
  struct Entry {
    std::vector<base::Instant> failures;  // within the window
    std::optional<base::Instant> lockedUntil;
    int running = 0;
    bool refusalRecorded = false;  // since the address was last let through
  };
  void Forget(base::Instant now);  // with mu_ held

  base::Clock& clock_;
  const int limit_;
  const base::Duration window_;
  const base::Duration lockout_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tarveloquin::api
