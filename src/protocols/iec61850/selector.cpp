#include "protocols/iec61850/selector.hpp"

#include "base/text.hpp"

namespace tarveloquin::protocols::iec61850 {

base::Result<std::vector<std::uint8_t>> Tsap(std::string_view text, std::string_view key) {
  const std::string_view t = base::TrimSpace(text);
  std::vector<std::uint8_t> out;
  const auto refused = [&] {
    return base::Failf("iec61850: {} {} is not hex (0001)", key, base::Quote(t));
  };
  if (t.size() % 2 != 0) return refused();
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = base::HexDigit(t[i]);
    const int lo = base::HexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return refused();
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

base::Status CheckSelectors(std::string_view calling, std::string_view called) {
  auto a = Tsap(calling, "callingTsap");
  if (!a) return base::Fail(std::move(a.error()));
  auto b = Tsap(called, "calledTsap");
  if (!b) return base::Fail(std::move(b.error()));
  // A blank selector dials as the client's default, 00 01.
  const std::size_t callingSize = a->empty() ? 2 : a->size();
  const std::size_t calledSize = b->empty() ? 2 : b->size();
  if (callingSize + calledSize > kMaxSelectorOctets) {
    return base::Failf("iec61850: selectors of {} and {} bytes do not fit a connection request",
                       callingSize, calledSize);
  }
  return {};
}

}  // namespace tarveloquin::protocols::iec61850
