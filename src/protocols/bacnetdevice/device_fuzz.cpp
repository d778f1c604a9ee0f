// libFuzzer entry point over the device's datagram handling: every request reader runs on the
// input, and an answer is a well-formed Original-Unicast-NPDU datagram within the APDU limit.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "protocols/bacnetdevice/destination.hpp"
#include "protocols/bacnetdevice/services.hpp"
#include "protocols/bacnetdevice/test_support.hpp"

namespace {

using tarveloquin::protocols::bacnetdevice::Destination;

Destination& FuzzDevice() {
  static std::unique_ptr<Destination> d = [] {
    auto made = tarveloquin::protocols::bacnetdevice::NewDestination(
        tarveloquin::base::Json{{"deviceInstance", 260001}}, {.name = "fuzz"});
    if (!made) std::abort();
    (*made)->Configure({{.id = "temp", .name = "Temp", .device = "Line1", .dataType = "number"},
                        {.id = "run", .name = "Run", .device = "Line1", .dataType = "bool"},
                        {.id = "text", .name = "Text", .dataType = "string"}});
    (*made)->Update({.tagId = "temp", .value = 21.5, .quality = "GOOD"});
    return std::move(*made);
  }();
  return *d;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dev = tarveloquin::protocols::bacnetdevice;
  const std::span<const std::uint8_t> in(data, size);
  static const auto kSender = dev::Ipv4Peer("10.0.0.1", 47808);
  if (auto reply = FuzzDevice().HandleFrame(in, kSender)) {
    const auto& d = reply->datagram;
    Check(d.size() >= 7 && d[0] == 0x81 && d[1] == 0x0A);
    Check(static_cast<std::size_t>(d[2] << 8 | d[3]) == d.size());
    Check(d.size() <= 4 + 2 + 3 + 255 + 1 + dev::kMaxAnswerApdu);
  }
  if (auto t = dev::ReadTag(in)) Check(t->headerSize <= 5 && t->headerSize <= size);
  if (auto u = dev::ReadContextUnsigned(in, 0); u && u->present) Check(u->consumed <= size);
  return 0;
}
