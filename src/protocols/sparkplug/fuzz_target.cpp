#include "protocols/sparkplug/fuzz_target.hpp"

#include <cstdlib>
#include <string_view>

#include "protocols/sparkplug/codec.hpp"
#include "protocols/sparkplug/topic.hpp"

namespace tarveloquin::protocols::sparkplug::fuzz {
namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void RequireCodecError(const base::Error& err) {
  Require(std::string_view(err.Message()).starts_with("sparkplug: "));
}

// What survives a second trip through the codec whatever the first held: the payload's own
// fields and each metric's identity and flags. (Values need not: a NaN differs from itself and a
// value of a type without a scalar field is not written.)
void RequireSameShape(const Payload& a, const Payload& b) {
  Require(a.hasTimestamp == b.hasTimestamp && a.hasSeq == b.hasSeq && a.seq == b.seq &&
          a.uuid == b.uuid && a.body == b.body && a.metrics.size() == b.metrics.size());
  if (a.hasTimestamp) Require(UnixMillis(a.timestamp) == UnixMillis(b.timestamp));
  for (std::size_t i = 0; i < a.metrics.size(); ++i) {
    const Metric& x = a.metrics[i];
    const Metric& y = b.metrics[i];
    Require(x.name == y.name && x.hasAlias == y.hasAlias && x.alias == y.alias &&
            x.hasTimestamp == y.hasTimestamp && x.type == y.type &&
            x.isHistorical == y.isHistorical && x.isTransient == y.isTransient &&
            x.properties.size() == y.properties.size());
    for (std::size_t j = 0; j < x.properties.size(); ++j) {
      Require(x.properties[j].key == y.properties[j].key &&
              x.properties[j].type == y.properties[j].type);
    }
    // A null metric stays null.
    if (x.isNull) Require(y.isNull);
  }
}

}  // namespace

void DecodeEverything(ByteView data) {
  // A buffer of exactly the input's size, so a read past it is caught.
  const Bytes input(data.begin(), data.end());

  if (auto p = Decode(input)) {
    const Bytes again = Encode(*p);
    auto q = Decode(again);
    Require(q.has_value());
    RequireSameShape(*p, *q);
  } else {
    RequireCodecError(p.error());
  }

  Metric m;
  if (auto st = DecodeMetric(input, m); !st) RequireCodecError(st.error());
  if (auto props = DecodePropertySet(input); !props) RequireCodecError(props.error());
  const Property prop = DecodePropertyValue(input);
  Require(prop.key.empty());

  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // A parsed topic built again reads back the same (a trailing empty level is not written).
  if (auto t = ParseTopic(text)) Require(ParseTopic(t->String()) == t);
}

std::vector<Bytes> SeedCorpus() {
  const base::Time at = TimeFromUnixMillis(1'765'000'000'123);
  Payload birth{.timestamp = at, .hasTimestamp = true, .seq = 0, .hasSeq = true};
  const std::pair<DataType, Value> kScalars[] = {
      {DataType::kInt8, -5},
      {DataType::kInt16, -300},
      {DataType::kInt32, -70000},
      {DataType::kInt64, std::int64_t{-1}},
      {DataType::kUInt8, 200},
      {DataType::kUInt16, 60000},
      {DataType::kUInt32, 4000000000u},
      {DataType::kUInt64, ~std::uint64_t{0}},
      {DataType::kFloat, 1.5F},
      {DataType::kDouble, -2.25},
      {DataType::kBoolean, true},
      {DataType::kString, "running"},
      {DataType::kDateTime, at},
      {DataType::kText, "a longer text"},
      {DataType::kUuid, "0b0c"},
      {DataType::kBytes, Bytes{1, 2, 3}},
  };
  std::uint64_t alias = 1;
  for (const auto& [type, value] : kScalars) {
    birth.metrics.push_back(Metric{.name = "m/" + String(type),
                                   .alias = alias++,
                                   .hasAlias = true,
                                   .timestamp = at,
                                   .hasTimestamp = true,
                                   .type = type,
                                   .value = value});
  }
  birth.metrics[0].properties = {{.key = "engUnit", .type = DataType::kString, .value = "m/s"},
                                 {.key = "max", .type = DataType::kDouble, .value = 10.0},
                                 {.key = "nothing", .type = DataType::kInt32}};
  birth.metrics.push_back(
      Metric{.name = "Node Control/Rebirth", .type = DataType::kBoolean, .value = false});
  birth.metrics.push_back(Metric{.name = "gone", .type = DataType::kInt32, .isNull = true});

  Payload data{.timestamp = at, .hasTimestamp = true, .seq = 200, .hasSeq = true};
  data.metrics.push_back(
      Metric{.alias = 3, .hasAlias = true, .type = DataType::kInt32, .value = 7});
  data.metrics.push_back(Metric{.alias = 11,
                                .hasAlias = true,
                                .type = DataType::kBoolean,
                                .isHistorical = true,
                                .isTransient = true,
                                .value = false});

  Payload other{.uuid = "other-uuid", .body = Bytes{0xDE, 0xAD}};

  std::vector<Bytes> seeds = {Encode(birth), Encode(data), Encode(other), Bytes{}};
  // A metric with metadata (8) and a data set (17) that the codec skips, a payload field 6, and a
  // property set whose values outnumber its keys.
  seeds.push_back(Bytes{0x12, 0x0E, 0x0A, 0x01, 'x', 0x42, 0x02, 0x08, 0x01, 0x8A, 0x01, 0x02, 0x08,
                        0x01, 0x50, 0x07, 0x30, 0x01});
  seeds.push_back(
      Bytes{0x12, 0x0C, 0x4A, 0x0A, 0x0A, 0x01, 'k', 0x12, 0x02, 0x08, 0x03, 0x12, 0x01, 0x08});
  // Topics, for the topic parser.
  for (std::string_view t :
       {"spBv1.0/Plant/DDATA/Edge1/Pump", "spBv1.0/STATE/scada", "spBv1.0/Plant/NBIRTH/Edge1"}) {
    seeds.emplace_back(t.begin(), t.end());
  }
  return seeds;
}

}  // namespace tarveloquin::protocols::sparkplug::fuzz
