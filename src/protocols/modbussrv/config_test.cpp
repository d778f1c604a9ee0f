#include "protocols/modbussrv/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "protocols/modbussrv/destination.hpp"
#include "protocols/modbussrv/regmap.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbussrv {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

base::Json J(std::string_view text) { return base::Json::parse(text); }

TEST(ModbusServerConfig, ParseFillsDefaultsAndFoldsCase) {
  auto c = Parse(J(R"({"transport":"RTU","numberType":"Int16","byteOrder":"cdab",
                       "badQuality":"HOLD","parity":"None","maxClients":0,"other":1})"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->transport, "rtu");
  EXPECT_EQ(c->numberType, "int16");
  EXPECT_EQ(c->byteOrder, "CDAB");
  EXPECT_EQ(c->badQuality, "hold");
  EXPECT_EQ(c->parity, "None");  // kept as written: validation refuses it
  EXPECT_EQ(c->maxClients, 8);
  EXPECT_EQ(c->listen, "0.0.0.0:502");
  EXPECT_EQ(c->unitId, 1);

  auto negative = Parse(J(R"({"maxClients":-3})"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->maxClients, 8);
  auto empty = Parse(base::Json());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->numberType, "float32");
}

struct ValidationCase {
  const char* name;
  const char* config;
  std::vector<std::pair<std::string, std::string>> issues;  // field, message
};

TEST(ModbusServerConfig, ValidationFindings) {
  const ValidationCase cases[] = {
      {"defaults", "{}", {}},
      {"blank listen",
       R"({"listen":"  "})",
       {{"listen", "a listen address is required, e.g. 0.0.0.0:502"}}},
      {"serial without port, parity in capitals",
       R"({"transport":"ascii","parity":"None"})",
       {{"serialPort", "a serial port is required for ascii"},
        {"parity", "parity must be none, even or odd"}}},
      {"unknown transport",
       R"({"transport":"udp"})",
       {{"transport", "transport must be tcp, rtu or ascii"}}},
      {"every scalar out of range",
       R"({"unitId":248,"startAddress":65536,"numberType":"int64","byteOrder":"ABDC",
           "badQuality":"last"})",
       {{"unitId", "unit ID must be 0-247"},
        {"startAddress", "the first address must be 0-65535"},
        {"numberType",
         "numbers must be served as float32, float64, int16, uint16, int32 or uint32"},
        {"byteOrder", "byte order must be ABCD, BADC, CDAB or DCBA"},
        {"badQuality", "badQuality must be exception, hold or zero"}}},
      {"map entries",
       R"({"map":[{"tag":" ","space":"holding","address":1},
                  {"tag":"A","space":"register","address":1},
                  {"tag":"B","space":"coil","address":70000},
                  {"tag":"C","space":"Holding","address":10},
                  {"tag":"D","space":"holding","address":11},
                  {"tag":"E","space":"input","address":11},
                  {"tag":"F","space":"coil","address":10},
                  {"tag":"G","space":"COIL","address":10}]})",
       {{"map[0]", "a map entry needs a tag name"},
        {"map[1]", "A: space must be holding, input, coil or discrete"},
        {"map[2]", "B: address must be 0-65535"},
        {"map[4]", "D and C both occupy holding:11"},
        {"map[7]", "G and F both occupy coil:10"}}},
      {"one word per entry when the number type is unknown",
       R"({"numberType":"bcd","map":[{"tag":"C","space":"holding","address":10},
                                     {"tag":"D","space":"holding","address":11}]})",
       {{"numberType",
         "numbers must be served as float32, float64, int16, uint16, int32 or uint32"}}},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<adapter::Issue> want;
    for (const auto& [field, message] : c.issues) {
      want.push_back(
          {.level = "error", .scope = "destination", .field = field, .message = message});
    }
    EXPECT_THAT(adapter::ValidateDestination("modbus-server", J(c.config)), ElementsAreArray(want));
  }
}

TEST(ModbusServerConfig, UndecodableConfigurationIsOneIssue) {
  auto issues = adapter::ValidateDestination("modbus-server", J(R"({"unitId":"one"})"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].field, "config");
  EXPECT_THAT(issues[0].message, HasSubstr("configuration is not valid JSON: "));
  auto made = adapter::NewDestination("modbus-server", J(R"({"map":[{"address":"x"}]})"), {});
  EXPECT_FALSE(made);
}

TEST(ModbusServerConfig, Descriptor) {
  auto d = adapter::Lookup("modbus-server");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Modbus Server (TCP / RTU / ASCII)");
  EXPECT_EQ(d->model, "server");
  EXPECT_TRUE(d->capabilities.read);
  EXPECT_FALSE(d->capabilities.write);
  std::vector<std::string> keys;
  for (const auto& f : d->configSchema) keys.push_back(f.key + "|" + f.group + "|" + f.showIf);
  EXPECT_THAT(keys,
              ElementsAreArray<std::string>(
                  {"transport|Server|", "listen|Server|transport=tcp",
                   "maxClients|Server|transport=tcp", "serialPort|Server|transport=rtu|ascii",
                   "baud|Server|transport=rtu|ascii", "dataBits|Server|transport=rtu|ascii",
                   "stopBits|Server|transport=rtu|ascii", "parity|Server|transport=rtu|ascii",
                   "unitId|Server|", "startAddress|Register map|", "numberType|Register map|",
                   "byteOrder|Register map|", "badQuality|Register map|", "map|Register map|"}));
}

// --- placement ---------------------------------------------------------------------------------

adapter::TagInfo Tag(std::string id, std::string device, std::string name, std::string type) {
  return {.id = std::move(id),
          .name = std::move(name),
          .device = std::move(device),
          .dataType = std::move(type)};
}

// The design's tags in its order.
std::vector<adapter::TagInfo> MeterTags() {
  return {Tag("t1", "Meter", "Volts", "number"), Tag("t2", "Meter", "Amps", "number"),
          Tag("t3", "Meter", "Running", "bool"), Tag("t4", "Meter", "Label", "string"),
          Tag("t5", "Meter", "Power", "number"), Tag("t6", "Pump", "Volts", "number")};
}

struct PlacementCase {
  const char* name;
  const char* config;
  std::vector<std::string> tagIds;  // which of MeterTags, in design order
  std::vector<std::string> slots;
  std::vector<std::string> warnings;
};

TEST(ModbusServerPlacement, Cases) {
  const std::string kString =
      "tag Meter/Label is a string and is not served — Modbus has no register form for it";
  const PlacementCase cases[] = {
      {"defaults, no map",
       "{}",
       {"t1", "t2", "t3"},
       {"Meter/Volts -> holding 0..1 (float32)", "Meter/Amps -> holding 2..3 (float32)",
        "Meter/Running -> coil 0"},
       {}},
      {"float64 from 100",
       R"({"startAddress":100,"numberType":"float64"})",
       {"t1", "t2"},
       {"Meter/Volts -> holding 100..103 (float64)", "Meter/Amps -> holding 104..107 (float64)"},
       {}},
      {"input entry raises the shared register cursor, not the bit cursor",
       R"({"startAddress":3,"map":[{"tag":"Meter/Volts","space":"input","address":10}]})",
       {"t1", "t2", "t3"},
       {"Meter/Volts -> input 10..11 (float32)", "Meter/Amps -> holding 12..13 (float32)",
        "Meter/Running -> coil 3"},
       {}},
      {"device/tag entry wins over tag alone, whatever the order",
       R"({"map":[{"tag":"Meter/Volts","space":"holding","address":20},
                  {"tag":"Volts","space":"holding","address":40}]})",
       {"t1", "t6"},
       {"Meter/Volts -> holding 20..21 (float32)", "Pump/Volts -> holding 40..41 (float32)"},
       {}},
      {"the later of two entries for one tag",
       R"({"map":[{"tag":"Meter/Volts","space":"holding","address":20},
                  {"tag":"Meter/Volts","space":"holding","address":30}]})",
       {"t1"},
       {"Meter/Volts -> holding 30..31 (float32)"},
       {}},
      {"second tag at a taken address goes after the mapped ones",
       R"({"map":[{"tag":"Volts","space":"holding","address":10},
                  {"tag":"Meter/Amps","space":"holding","address":10}]})",
       {"t1", "t2", "t5"},
       {"Meter/Volts -> holding 10..11 (float32)", "Meter/Amps -> holding 12..13 (float32)",
        "Meter/Power -> holding 14..15 (float32)"},
       {"tag Meter/Amps cannot be served at holding:10 (the address is already taken); it is "
        "placed after the mapped tags instead"}},
      {"a mapped tag below the first address leaves the cursor there",
       R"({"startAddress":10,"map":[{"tag":"Meter/Amps","space":"holding","address":1}]})",
       {"t1", "t2", "t5"},
       {"Meter/Amps -> holding 1..2 (float32)", "Meter/Volts -> holding 10..11 (float32)",
        "Meter/Power -> holding 12..13 (float32)"},
       {}},
      {"number at a coil, boolean at a holding register, unknown space",
       R"({"map":[{"tag":"Meter/Volts","space":"coil","address":5},
                  {"tag":"Meter/Running","space":"Holding","address":7},
                  {"tag":"Meter/Amps","space":"register","address":1}]})",
       {"t1", "t2", "t3"},
       {"Meter/Running -> holding 7..7 (uint16)", "Meter/Volts -> holding 8..9 (float32)",
        "Meter/Amps -> holding 10..11 (float32)"},
       {"tag Meter/Volts cannot be served at coil:5 (a number cannot be served as one bit); it is "
        "placed after the mapped tags instead",
        "tag Meter/Amps cannot be served at register:1 (no such space); it is placed after the "
        "mapped tags instead"}},
      {"a string is not served and moves no cursor",
       R"({"map":[{"tag":"Meter/Label","space":"holding","address":0}]})",
       {"t4", "t1"},
       {"Meter/Volts -> holding 0..1 (float32)"},
       {kString}},
      {"a mapped value whose last word would pass 65535",
       R"({"map":[{"tag":"Meter/Volts","space":"holding","address":65535}]})",
       {"t1"},
       {"Meter/Volts -> holding 0..1 (float32)"},
       {"tag Meter/Volts cannot be served at holding:65535 (the address is outside 0-65535); it "
        "is placed after the mapped tags instead"}},
      {"no room left at the end of the space",
       R"({"startAddress":65534,"numberType":"int32"})",
       {"t1", "t2", "t3"},
       {"Meter/Volts -> holding 65534..65535 (int32)", "Meter/Running -> coil 65534"},
       {"tag Meter/Amps is not served: no holding address is free after 65534"}},
  };
  const auto all = MeterTags();
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Parse(J(c.config));
    ASSERT_TRUE(cfg);
    std::vector<adapter::TagInfo> tags;
    for (const std::string& id : c.tagIds) {
      for (const auto& t : all) {
        if (t.id == id) tags.push_back(t);
      }
    }
    RegisterMap map;
    EXPECT_THAT(map.Configure(tags, *cfg), ElementsAreArray(c.warnings));
    std::vector<std::string> slots;
    for (const Slot& s : map.Order()) slots.push_back(ToString(s));
    EXPECT_THAT(slots, ElementsAreArray(c.slots));
  }
}

TEST(ModbusServerPlacement, ConfigureStartsOverAndUpdatesKeepTheGoodValue) {
  auto cfg = Parse(J("{}"));
  RegisterMap map;
  map.Configure(MeterTags(), *cfg);
  map.Configure({Tag("t2", "Meter", "Amps", "number")}, *cfg);
  ASSERT_EQ(map.Order().size(), 1u);
  EXPECT_EQ(ToString(map.Order()[0]), "Meter/Amps -> holding 0..1 (float32)");
  EXPECT_EQ(map.Table("holding")->size(), 2u);
  EXPECT_TRUE(map.Table("coil")->empty());

  const base::Time t0 = base::Time::FromUnix(100, 0);
  const base::Time t1 = base::Time::FromUnix(200, 0);
  map.Update({.tagId = "t1", .value = base::Json(1.0), .quality = "GOOD"});  // not served
  map.Update({.tagId = "t2",
              .value = base::Json(5.5),
              .quality = "GOOD",
              .sourceTimestamp = t0,
              .gatewayTimestamp = t0});
  map.Update({.tagId = "t2",
              .value = base::Json(),
              .quality = "UNCERTAIN",
              .error = "clamped",
              .sourceTimestamp = t1,
              .gatewayTimestamp = t1});
  const TagState* st = map.Table("holding")->at(0);
  ASSERT_TRUE(st->last);
  EXPECT_EQ(st->last->value, base::Json(5.5));
  EXPECT_EQ(st->last->quality, "UNCERTAIN");
  EXPECT_EQ(st->last->error, "clamped");
  EXPECT_EQ(st->last->sourceTimestamp, t0);
  EXPECT_EQ(st->last->gatewayTimestamp, t1);
}

// --- the map file ------------------------------------------------------------------------------

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ModbusServerMapFile, GoldenFileWrittenInPlace) {
  tarveloquin::testing::TempDir dir;
  EXPECT_EQ(MapFileName("Line 1/Modbus"), "Line-1-Modbus-modbus-map.json");
  EXPECT_EQ(MapFileName("Kühl_2"), "K-hl_2-modbus-map.json");
  const auto path = dir / "Line-1-Modbus-modbus-map.json";
  {
    std::ofstream old(path);
    old << std::string(5000, 'x');  // an older, longer file is cut, not left behind
  }
  ::chmod(path.c_str(), 0600);
  std::vector<std::string> log;
  adapter::Deps deps{.logf =
                         [&](std::string_view level, std::string_view msg) {
                           log.push_back(std::string(level) + " " + std::string(msg));
                         },
                     .name = "Line 1/Modbus",
                     .dataDir = dir.Path().string()};
  auto cfg = Parse(J(R"({"unitId":3,"byteOrder":"CDAB",
                         "map":[{"tag":"Running","space":"discrete","address":4}]})"));
  Destination d(*cfg, deps);
  auto tags = MeterTags();
  tags[0].unit = "V";
  d.Configure(tags);
  EXPECT_EQ(ReadFile(path), ReadFile(tarveloquin::testing::SourceDir() /
                                     "src/protocols/modbussrv/testdata/golden-modbus-map.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(log, ElementsAreArray<std::string>(
                       {"warning destination Line 1/Modbus: tag Meter/Label is a string and is not "
                        "served — Modbus has no register form for it",
                        "info destination Line 1/Modbus: 5 tags mapped (8 holding, 0 input, 0 "
                        "coils, 1 discrete); map written to " +
                            path.string()}));

  // Nothing served: slots is null. A folder that cannot be written is a warning only.
  d.Configure({});
  EXPECT_THAT(ReadFile(path), HasSubstr("\"slots\": null"));
  log.clear();
  deps.dataDir = (dir / "missing").string();
  Destination lost(*cfg, deps);
  lost.Configure(tags);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[1], HasSubstr("could not write the register map: "));
  EXPECT_EQ(lost.Map().size(), 5u);
}

}  // namespace
}  // namespace tarveloquin::protocols::modbussrv
