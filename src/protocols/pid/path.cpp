#include "protocols/pid/path.hpp"

#include "base/text.hpp"

namespace tarveloquin::protocols::pid {

base::Result<std::string> ParsePath(std::string_view path) {
  std::string key = base::AsciiLower(base::TrimSpace(path));
  if (key == kKeyCv || key == kKeyStatus || key == kKeyError) return key;
  return base::Failf("a PID loop's tag is cv, status or error, not {}", base::Quote(path));
}

}  // namespace tarveloquin::protocols::pid
