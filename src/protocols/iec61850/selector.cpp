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

}  // namespace tarveloquin::protocols::iec61850
