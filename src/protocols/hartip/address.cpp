#include "protocols/hartip/address.hpp"

#include <charconv>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

// A decimal integer, a leading plus sign allowed; false for anything else or one past `most`.
bool SmallInt(std::string_view word, int most, int& out) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  // Digits only: from_chars would take a minus sign ("-0"); a run too long for int is out of
  // range there.
  if (word.empty() || word.front() < '0' || word.front() > '9') return false;
  int value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || value < 0 || value > most)
    return false;
  out = value;
  return true;
}

}  // namespace

base::Result<Ref> ParseRef(std::string_view address) {
  const std::string quoted = base::Quote(address);
  const std::string lowered = base::AsciiLower(base::TrimSpace(address));
  const std::vector<std::string_view> words = base::Fields(lowered);
  if (words.empty())
    return base::Fail("hartip: no address (try variable 0, pv, current or longTag)");
  const std::string_view first = words[0];
  Ref ref;
  std::size_t used = 1;
  if (first == "pv") {
    ref.kind = "pv";
  } else if (first == "sv" || first == "tv" || first == "qv") {
    ref.kind = "dynamic";
    ref.index = first == "sv" ? 1 : first == "tv" ? 2 : 3;
  } else if (first == "dynamic") {
    ref.kind = "dynamic";
    if (words.size() > 1) {
      if (!SmallInt(words[1], 3, ref.index)) {
        return base::Failf("hartip: {}: the dynamic variables are 0 (PV) to 3 (QV)", quoted);
      }
      used = 2;
    }
  } else if (first == "current" || first == "loopcurrent") {
    ref.kind = "current";
  } else if (first == "percent" || first == "percentofrange") {
    ref.kind = "percent";
  } else if (first == "variable" || first == "var" || first == "dv" || first == "devicevariable") {
    ref.kind = "variable";
    if (words.size() < 2) {
      return base::Failf("hartip: {}: a device variable needs its code (variable 0)", quoted);
    }
    int code = 0;
    if (!SmallInt(words[1], 255, code)) {
      return base::Failf("hartip: {}: device variable codes are 0-255", quoted);
    }
    ref.code = static_cast<std::uint8_t>(code);
    used = 2;
  } else if (first == "longtag" || first == "message" || first == "tag" || first == "descriptor") {
    ref.kind = first;
  } else {
    return base::Failf(
        "hartip: {} is not a HART read (variable N, pv, current, percent, dynamic N, longTag, "
        "message, tag, descriptor)",
        quoted);
  }
  if (words.size() > used) {
    return base::Failf("hartip: {}: unexpected {}", quoted, base::Quote(words[used]));
  }
  return ref;
}

}  // namespace tarveloquin::protocols::hartip
