#include "protocols/opcuaclient/address.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

constexpr std::string_view kExpected = "(expected ns=2;s=Pump.Speed or ns=3;i=1001)";

const re2::RE2& NodeIdPattern() {
  // Latin-1, so that "." takes any byte but a line break, whatever the text's encoding.
  static const re2::RE2* pattern = [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    return new re2::RE2(R"(^(?:ns=\d+;)?(?:i=\d+|s=.+|g=[0-9a-fA-F-]{36}|b=.+)$)", options);
  }();
  return *pattern;
}

// Decimal digits as an unsigned 64-bit number; nothing when they do not fit.
std::optional<std::uint64_t> DecimalOf(std::string_view digits) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The GUID's 32 hexadecimal digits with the hyphens where the text form puts them; nothing when
// the identifier holds another number of digits.
std::optional<std::string> CanonicalGuid(std::string_view id) {
  std::string digits;
  for (char c : id) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32) return std::nullopt;
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                     digits.substr(12, 4), digits.substr(16, 4), digits.substr(20));
}

// The matched, trimmed text as a node id; the errors name the trimmed text.
base::Result<uastack::NodeId> ParseMatched(std::string_view text) {
  std::uint64_t ns = 0;
  std::string_view id = text;
  if (std::size_t semi = text.find(';'); semi != std::string_view::npos) {
    std::string_view first = text.substr(0, semi);
    if (!first.starts_with("ns=")) return base::Failf("invalid node id: {}", text);
    auto n = DecimalOf(first.substr(3));
    if (!n) return base::Failf("invalid namespace id: {}", text);
    if (*n > 65535) return base::Failf("namespace id out of range (0..65535): {}", text);
    ns = *n;
    id = text.substr(semi + 1);
  }
  std::string canonical = fmt::format("ns={};", ns);
  std::string_view value = id.substr(2);
  switch (id[0]) {
    case 'i': {
      auto n = DecimalOf(value);
      if (!n) return base::Failf("invalid numeric id: {}", text);
      if (*n > 0xFFFFFFFFu) return base::Failf("numeric id out of range (0..2^32-1): {}", text);
      canonical += fmt::format("i={}", *n);
      break;
    }
    case 'g': {
      auto guid = CanonicalGuid(value);
      if (!guid) return base::Failf("invalid guid node id: {}", text);
      canonical += "g=" + *guid;
      break;
    }
    default:
      canonical += id;
      break;
  }
  auto parsed = uastack::ParseNodeId(canonical);
  if (!parsed) {
    if (id[0] == 'b') return base::Failf("invalid opaque node id: {}", text);
    return base::Failf("invalid node id: {}", text);
  }
  return parsed;
}

}  // namespace

base::Result<uastack::NodeId> ParseAddress(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail("empty OPC UA node id");
  if (!re2::RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), NodeIdPattern())) {
    return base::Failf("{} is not a node id {}", base::Quote(text), kExpected);
  }
  auto id = ParseMatched(trimmed);
  if (!id) {
    return base::Fail(
        base::Wrapf(std::move(id.error()), "{} is not a node id {}", base::Quote(text), kExpected));
  }
  return id;
}

std::string EndpointURL(std::string_view host, std::int64_t port, std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return fmt::format("opc.tcp://{}:{}{}", h, port, p);
}

}  // namespace tarveloquin::protocols::opcuaclient
