// Cost of answering ReadPropertyMultiple "all" through the device's datagram handling, for 100
// served analog inputs (one request per object: the answers of all 100 together would exceed the
// 1476-octet limit), beside a baseline in the same run: the same answers' values encoded straight
// by the wire layer's encoder from values prepared beforehand (no request to read, no look-up,
// no lock).
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocols/bacnet/tags.hpp"
#include "protocols/bacnet/value.hpp"
#include "protocols/bacnetdevice/destination.hpp"

namespace tarveloquin::protocols::bacnetdevice {
namespace {

constexpr int kObjects = 100;

platform::UdpPeer Sender() {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(47808);
  sin.sin_addr.s_addr = htonl(0x0A000001);
  platform::UdpPeer p;
  std::memcpy(&p.addr, &sin, sizeof sin);
  p.len = sizeof sin;
  return p;
}

std::unique_ptr<Destination> Device() {
  auto d = NewDestination(base::Json{{"deviceInstance", 260001}}, {.name = "bench"});
  std::vector<adapter::TagInfo> tags;
  for (int i = 0; i < kObjects; ++i) {
    tags.push_back({.id = "tag-" + std::to_string(i),
                    .name = "Value " + std::to_string(i),
                    .device = "Line1",
                    .unit = "bar",
                    .dataType = "float64"});
  }
  (*d)->Configure(tags);
  for (int i = 0; i < kObjects; ++i) {
    (*d)->Update({.tagId = "tag-" + std::to_string(i), .value = 20.5 + i, .quality = "GOOD"});
  }
  return std::move(*d);
}

// Original-Unicast-NPDU datagrams, one RPM of "all" per analog input 1..100.
std::vector<Bytes> Requests() {
  std::vector<Bytes> out;
  for (std::uint32_t i = 1; i <= kObjects; ++i) {
    Bytes f{0x81, 0x0A, 0x00, 0x13, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0E, 0x0C};
    bacnet::Writer(f).U32(ObjectId(kTypeAnalogInput, i));
    f.insert(f.end(), {0x1E, 0x09, 0x08, 0x1F});
    out.push_back(std::move(f));
  }
  return out;
}

void RpmAllThroughHandleFrame(benchmark::State& state) {
  auto d = Device();
  const auto requests = Requests();
  const auto sender = Sender();
  std::size_t octets = 0;
  for (auto _ : state) {
    for (const Bytes& r : requests) {
      auto reply = d->HandleFrame(r, sender);
      octets += reply->datagram.size();
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.counters["octets/answer"] =
      static_cast<double>(octets) / static_cast<double>(state.iterations() * kObjects);
}
BENCHMARK(RpmAllThroughHandleFrame);

void RpmAllBaselineCodec(benchmark::State& state) {
  using bacnet::AppTag;
  using bacnet::Value;
  struct Prepared {
    std::uint32_t id;
    std::vector<std::pair<std::uint32_t, Value>> props;
  };
  std::vector<Prepared> objects;
  for (std::uint32_t i = 1; i <= kObjects; ++i) {
    Prepared p{ObjectId(kTypeAnalogInput, i), {}};
    const std::uint32_t id = p.id;
    p.props = {
        {kPropObjectIdentifier,
         Value{.tag = AppTag::kObjectIdentifier, .objectId = bacnet::ObjectID::Decode(id)}},
        {kPropObjectName,
         Value{.tag = AppTag::kCharacterString, .str = "Line1.Value " + std::to_string(i - 1)}},
        {kPropObjectType, Value{.tag = AppTag::kEnumerated, .uintValue = 0}},
        {kPropPresentValue, Value{.tag = AppTag::kReal, .realValue = static_cast<float>(19.5 + i)}},
        {kPropDescription, Value{.tag = AppTag::kCharacterString}},
        {kPropStatusFlags, Value{.tag = AppTag::kBitString, .bytes = {0x00}}},
        {kPropEventState, Value{.tag = AppTag::kEnumerated, .uintValue = 0}},
        {kPropReliability, Value{.tag = AppTag::kEnumerated, .uintValue = 0}},
        {kPropOutOfService, Value{.tag = AppTag::kBoolean, .boolValue = false}},
        {kPropUnits, Value{.tag = AppTag::kEnumerated, .uintValue = 55}},
    };
    objects.push_back(std::move(p));
  }
  std::size_t octets = 0;
  for (auto _ : state) {
    for (const Prepared& p : objects) {
      Bytes out{0x81, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x30, 0x01, 0x0E, 0x0C};
      bacnet::Writer(out).U32(p.id);
      out.push_back(0x1E);
      for (const auto& [prop, value] : p.props) {
        bacnet::EncodeContextUnsigned(out, 2, prop);
        out.push_back(0x4E);
        (void)bacnet::EncodeValue(out, value);
        out.push_back(0x4F);
      }
      out.push_back(0x1F);
      out[2] = static_cast<std::uint8_t>(out.size() >> 8);
      out[3] = static_cast<std::uint8_t>(out.size());
      octets += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  state.counters["octets/answer"] =
      static_cast<double>(octets) / static_cast<double>(state.iterations() * kObjects);
}
BENCHMARK(RpmAllBaselineCodec);

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice

BENCHMARK_MAIN();
