#include "protocols/iec61850/address.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "protocols/iec61850/basic_types.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// A letter, then letters, digits or underscores, from `at`; the position after it, or npos.
std::size_t NameEnd(std::string_view s, std::size_t at) {
  if (at >= s.size() || !IsAsciiLetter(s[at])) return std::string_view::npos;
  while (++at < s.size() && IsNameChar(s[at])) {
  }
  return at;
}

// LD "/" LN, then one or more of ("." or "$") and a run of name characters, then optionally
// "[" two letters "]", and nothing else.
bool IsObjectReference(std::string_view s) {
  std::size_t at = NameEnd(s, 0);
  if (at == std::string_view::npos || at >= s.size() || s[at] != '/') return false;
  at = NameEnd(s, at + 1);
  if (at == std::string_view::npos) return false;
  int groups = 0;
  while (at < s.size() && (s[at] == '.' || s[at] == '$')) {
    const std::size_t start = ++at;
    while (at < s.size() && IsNameChar(s[at])) ++at;
    if (at == start) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (at == s.size()) return true;
  return s.size() - at == 4 && s[at] == '[' && IsAsciiLetter(s[at + 1]) &&
         IsAsciiLetter(s[at + 2]) && s[at + 3] == ']';
}

std::vector<std::string_view> Parts(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

base::Result<Ref> ParseRef(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty())
    return base::Fail("iec61850: no object reference (try SIMIED1/MMXU1.TotW.mag.f[MX])");
  const std::vector<std::string_view> words = base::Fields(trimmed);
  Ref r;
  if (words.size() >= 3) {
    return base::Failf(
        "iec61850: {} is not an object reference and a type (LD/LN.DO.DA[FC] INT16U)",
        base::Quote(text));
  }
  if (words.size() == 2) {
    auto basic = LookupBasicType(words[1]);
    if (!basic) {
      return base::Failf("iec61850: {} is not an IEC 61850 basic type ({})", base::Quote(words[1]),
                         fmt::join(BasicTypeNames(), ", "));
    }
    r.type = basic->name;
  }
  const std::string_view ref = words[0];
  if (!IsObjectReference(ref)) {
    return base::Failf(
        "iec61850: {} is not an object reference (LD/LN.DO.DA[FC], or LD/LN$FC$DO$DA)",
        base::Quote(text));
  }
  r.raw = std::string(ref);
  const std::size_t slash = ref.find('/');
  const std::string_view device = ref.substr(0, slash);
  std::string_view rest = ref.substr(slash + 1);
  if (rest.find('$') == std::string_view::npos) {
    if (!rest.ends_with(']')) {
      return base::Failf("iec61850: {} needs a functional constraint, as LD/LN.DO.DA[MX]",
                         base::Quote(ref));
    }
    r.fc = base::AsciiUpper(rest.substr(rest.size() - 3, 2));
    const auto parts = Parts(rest.substr(0, rest.size() - 4), '.');
    if (r.fc == "CO") r.control = fmt::format("{}/{}.{}", device, parts[0], parts[1]);
    return r;
  }
  const auto parts = Parts(rest, '$');
  if (parts.size() < 3)
    return base::Failf("iec61850: {} needs LN$FC$DO at least", base::Quote(ref));
  r.fc = base::AsciiUpper(parts[1]);
  if (r.fc == "CO") r.control = fmt::format("{}/{}.{}", device, parts[0], parts[2]);
  return r;
}

}  // namespace tarveloquin::protocols::iec61850
