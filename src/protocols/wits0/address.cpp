#include "protocols/wits0/address.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

// "name=" then a decimal number at `at`; the number's end goes to `at`. Digit runs too long for
// two digits give 100, which the range check refuses.
bool WitsNumberAfter(std::string_view s, std::string_view name, std::size_t& at, int& out) {
  if (s.substr(at, name.size()) != name) return false;
  at += name.size();
  const std::size_t start = at;
  int v = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    v = std::min(100, v * 10 + (s[at] - '0'));
    ++at;
  }
  if (at == start) return false;
  out = v;
  return true;
}

}  // namespace

base::Result<std::string> Key(std::string_view address) {
  const std::string a = base::AsciiLower(base::TrimSpace(address));
  if (a.empty()) return base::Fail("wits0: no code, e.g. 0108 or record=1 item=8");
  if (a.find("record") == std::string::npos) {
    if (a.size() != 4) {
      return base::Failf("wits0: {} is not a 4-digit code, e.g. 0108", base::Quote(address));
    }
    return a;
  }
  std::string s;
  for (char c : a) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') s.push_back(c);
  }
  std::size_t at = 0;
  int record = 0;
  int item = 0;
  if (!WitsNumberAfter(s, "record=", at, record) || !WitsNumberAfter(s, "item=", at, item)) {
    return base::Failf("wits0: {} is not record=N item=M", base::Quote(address));
  }
  if (record < 1 || record > 99 || item < 1 || item > 99) {
    return base::Fail("wits0: record and item are two digits each, 1-99");
  }
  return fmt::format("{:02d}{:02d}", record, item);
}

}  // namespace tarveloquin::protocols::wits0
