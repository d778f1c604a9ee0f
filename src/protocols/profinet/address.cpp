#include "protocols/profinet/address.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A whole number 0-32767, a leading plus sign allowed.
std::optional<int> WholeNumber(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 5) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > 32767) return std::nullopt;
  return n;
}

}  // namespace

base::Result<Ref> ParseRef(std::string_view address, std::string_view dataType, int words) {
  const std::string written(address);
  const std::vector<std::string> ws = Words(base::AsciiLower(base::TrimSpace(address)));
  if (ws.empty()) return base::Fail("profinet: no address (try slot 1 subslot 1 byte 0)");
  Ref r;
  // By the canonical name where validation accepts the text, so every spelling of a type agrees.
  const auto parsed = tags::ParseDataType(dataType);
  const std::string type = parsed ? std::string(tags::Name(*parsed)) : base::AsciiLower(dataType);
  r.bytes = type == "bit" || type == "bool" || type == "boolean" ? 1 : 2 * words;
  bool slot = false, subslot = false;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    const std::string& w = ws[i];
    if (w == "in" || w == "input" || w == "inputs") continue;
    if (w == "out" || w == "output" || w == "outputs") {
      r.outputs = true;
      continue;
    }
    if (i + 1 == ws.size()) {
      return base::Failf("profinet: {}: {} needs a value", base::Quote(written), w);
    }
    const std::string& value = ws[++i];
    auto n = WholeNumber(value);
    if (!n) {
      return base::Failf("profinet: {}: {} {} is not a whole number", base::Quote(written), w,
                         base::Quote(value));
    }
    if (w == "slot") {
      r.slot = static_cast<std::uint16_t>(*n);
      slot = true;
    } else if (w == "subslot") {
      r.subslot = static_cast<std::uint16_t>(*n);
      subslot = true;
    } else if (w == "byte" || w == "offset") {
      r.byte = *n;
    } else {
      return base::Failf("profinet: {}: unknown word {} (slot, subslot, byte, outputs)",
                         base::Quote(written), base::Quote(w));
    }
  }
  if (!slot || !subslot) {
    return base::Failf("profinet: {} needs slot and subslot (slot 1 subslot 1 byte 0)",
                       base::Quote(written));
  }
  return r;
}

}  // namespace tarveloquin::protocols::profinet
