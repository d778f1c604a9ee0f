#include "protocols/egd/frames.hpp"

#include <fmt/format.h>

namespace tarveloquin::protocols::egd {
namespace {

std::uint64_t EgdLe(ByteView b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

base::Result<Exchange> Decode(ByteView datagram, std::string_view source) {
  if (datagram.size() < kHeaderSize) {
    return base::Failf("egd: datagram too short ({} bytes)", datagram.size());
  }
  Exchange x;
  x.type = datagram[0];
  x.version = datagram[1];
  x.requestId = static_cast<std::uint16_t>(EgdLe(datagram, 2, 2));
  x.producerId = fmt::format("{}.{}.{}.{}", datagram[4], datagram[5], datagram[6], datagram[7]);
  x.exchangeId = static_cast<std::uint32_t>(EgdLe(datagram, 8, 4));
  x.timestamp = EgdLe(datagram, 12, 8);
  x.status = static_cast<std::uint32_t>(EgdLe(datagram, 20, 4));
  x.statusText = std::string(StatusText(x.status));
  x.configSignature = static_cast<std::uint32_t>(EgdLe(datagram, 24, 4));
  x.data.assign(datagram.begin() + kHeaderSize, datagram.end());
  x.source = std::string(source);
  return x;
}

std::string_view StatusText(std::uint32_t status) {
  switch (status) {
    case 0:
      return "no new data";
    case 1:
      return "ok";
    case 2:
      return "consumed";
    case 3:
      return "SNTP/time error";
    case 4:
      return "exchange definition error";
    case 6:
      return "refresh error";
    case 10:
      return "IP error";
    case 30:
      return "exchange deleted";
    default:
      return "see EGD status table";
  }
}

void FuzzDatagrams(ByteView input) {
  auto x = Decode(input, "127.0.0.1:18246");
  if (x.has_value() != (input.size() >= kHeaderSize)) __builtin_trap();
  if (x && x->data.size() != input.size() - kHeaderSize) __builtin_trap();
}

}  // namespace tarveloquin::protocols::egd
