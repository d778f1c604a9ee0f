#include "iotag/iotag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "project/catalogue.hpp"
#include "project/normalize.hpp"

namespace tarveloquin::iotag {
namespace {

using base::Json;
using project::Device;
using project::Project;
using project::Tag;

const base::Time kNow = base::Time::FromUnix(1797195900);  // 2026-12-13T21:05:00Z

Tag RegisterTag(std::string id, std::string name, std::string device, std::string registerType,
                std::int64_t address, std::string dataType) {
  Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.source = {.deviceId = std::move(device),
              .registerType = std::move(registerType),
              .address = address,
              .quantity = 1};
  t.dataType = std::move(dataType);
  t.byteOrder = "ABCD";
  t.scale = 1;
  return t;
}

// A TCP and a serial Modbus device, an S7 device, and tags that show what is and is not exported.
Project Plant() {
  Project p = project::New("plant", kNow);
  Device tcp{.id = "D1",
             .name = "Pump",
             .enabled = true,
             .protocol = "modbus-tcp",
             .host = "10.0.0.5",
             .port = 502,
             .unitId = 3};
  tcp.limits = project::kDefaultDeviceLimits;
  Device rtu{.id = "D2",
             .name = "pump",
             .description = "serial",
             .protocol = "modbus-rtu",
             .serialPort = "/dev/ttyUSB0",
             .baud = 19200,
             .dataBits = 8,
             .stopBits = 2,
             .parity = "even",
             .unitId = 7};
  rtu.limits = project::kDefaultDeviceLimits;
  rtu.limits.timeoutMs = 1500;
  Device s7{.id = "D3",
            .name = "Boiler #2",
            .enabled = true,
            .protocol = "siemens-s7",
            .host = "10.0.0.9",
            .unitId = 0};
  p.devices = {tcp, rtu, s7};

  Tag flow = RegisterTag("T1", "flow", "D1", "holding", 10, "float32");
  flow.source.quantity = 2;
  flow.byteOrder = "CDAB";
  flow.scale = 0.5;
  flow.offset = -3;
  flow.unit = "m3/h";
  flow.group = "line";
  flow.pollGroupId = p.pollGroups[1].id;  // Normal, 1000 ms
  Tag serial = RegisterTag("T2", "serial", "D1", "holding", 20, "hex");
  serial.source.quantity = 4;
  serial.pollIntervalMs = 250;
  Tag alarm = RegisterTag("T3", "alarm bit", "D2", "input", 5, "bit");
  alarm.bit = 0;
  alarm.enabled = false;
  Tag run = RegisterTag("T4", "running", "D2", "coil", 0, "bool");
  Tag s7tag = RegisterTag("T5", "pressure", "D3", "", 0, "float32");
  s7tag.source.path = "DB1.DBD0";
  Tag calc = RegisterTag("T6", "sum", "", "", 0, "float64");
  calc.expression = "flow + 1";
  Tag orphan = RegisterTag("T7", "orphan", "D-gone", "holding", 1, "int16");
  p.tags = {flow, serial, alarm, run, s7tag, calc, orphan};
  return p;
}

TEST(IoTag, Slug) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Pump", "pump"},
      {"  Boiler #2\t", "boiler-2"},
      {"Line 1 -- Tank_A", "line-1-tank-a"},
      {"#!/", "device"},
      {"", "device"},
      {"Öl-Pumpe", "l-pumpe"},  // non-ASCII letters are separators
      {"--a--", "a"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to k
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Slug(name), want) << name;
}

TEST(IoTag, ExportDeviceIdentifiers) {
  Project p = Plant();
  p.devices.push_back({.id = "D4", .name = "%%%"});
  p.devices.push_back({.id = "D5", .name = "pump 2"});  // its slug is what the second pump got
  p.devices.push_back({.id = "D6", .name = "PUMP"});
  IoTagFile f = ExportIoTag(p, kNow);
  std::vector<std::string> ids;
  for (const IoTagDevice& d : f.devices) ids.push_back(d.deviceId);
  EXPECT_EQ(ids, (std::vector<std::string>{"pump", "pump-2", "boiler-2", "device", "pump-2-2",
                                           "pump-3"}));
}

TEST(IoTag, Export) {
  IoTagFile f = ExportIoTag(Plant(), kNow);
  Json j = ToJson(f);
  EXPECT_EQ(j["schema"], "tarveloquin.io-tag");
  EXPECT_EQ(j["version"], "1.0");
  EXPECT_EQ(j["generator"], "Veltrane");
  EXPECT_EQ(j["generatedAt"], "2026-12-13T21:05:00Z");
  EXPECT_EQ(j["addressing"], "zero-based-protocol-offset");

  ASSERT_EQ(j["devices"].size(), 3u);
  EXPECT_EQ(base::WriteJson(j["devices"][0]),
            R"({"deviceId":"pump","name":"Pump","vendor":"","model":"","description":"",)"
            R"("protocol":"modbus-tcp","connection":{"unitId":3,"timeoutMs":1000,)"
            R"("host":"10.0.0.5","port":502}})");
  EXPECT_EQ(base::WriteJson(j["devices"][1]["connection"]),
            R"({"unitId":7,"timeoutMs":1500,"serialPort":"/dev/ttyUSB0","baudRate":19200,)"
            R"("dataBits":8,"stopBits":2,"parity":"even"})");

  // The calculated tag and the tag of a deleted device are left out; the disabled one is not.
  std::vector<std::string> names;
  for (const IoTagEntry& e : f.tags) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"flow", "serial", "alarm bit", "running", "pressure"}));

  EXPECT_EQ(base::WriteJson(j["tags"][0]),
            R"({"tagId":"T1","name":"flow","description":"","protocol":"modbus-tcp",)"
            R"("device":"pump","registerType":"holding-register","functionCode":3,"address":10,)"
            R"("quantity":2,"dataType":"FLOAT32","byteOrder":"CDAB","scale":0.5,"offset":-3,)"
            R"("unit":"m3/h","pollInterval":1000,"readWrite":"R","group":"line"})");
  EXPECT_EQ(j["tags"][1]["dataType"], "HEX");
  EXPECT_EQ(j["tags"][1]["pollInterval"], 250);
  EXPECT_EQ(j["tags"][2]["device"], "pump-2");
  EXPECT_EQ(j["tags"][2]["registerType"], "input-register");
  EXPECT_EQ(j["tags"][2]["functionCode"], 4);
  EXPECT_EQ(j["tags"][2]["bit"], 0);  // a bit tag carries its bit, 0 included
  EXPECT_FALSE(j["tags"][3].contains("bit"));
  EXPECT_EQ(j["tags"][3]["functionCode"], 1);
  EXPECT_EQ(j["tags"][4]["registerType"], "");
  EXPECT_EQ(j["tags"][4]["functionCode"], 0);
  EXPECT_EQ(j["tags"][4]["protocol"], "siemens-s7");
  for (const Json& t : j["tags"]) EXPECT_EQ(t["readWrite"], "R");
}

TEST(IoTag, Migrate) {
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"schema":"tarveloquin.io-tag","version":"1.0"})", ""},
      {R"({"schema":"tarveloquin.io-tag","version":"0.9"})", ""},
      {R"({"schema":"tarveloquin.io-tag","version":"1.7"})", ""},
      {R"({"schema":"tarveloquin.io-tag","version":""})", ""},
      {R"({"schema":"tarveloquin.io-tag"})", ""},
      {R"({"schema":"tarveloquin.io-tag","version":".5"})", ""},
      {R"({"schema":"tarveloquin.io-tag","version":"2.0"})",
       "io-tag.json version 2.0 is newer than this gateway understands (1.0); update the gateway"},
      {R"({"schema":"tarveloquin.io-tag","version":"10"})",
       "io-tag.json version 10 is newer than this gateway understands (1.0); update the gateway"},
      {R"({"schema":"Tarveloquin.io-tag","version":"1.0"})",
       R"(not an io-tag.json file (schema "Tarveloquin.io-tag"))"},
      {R"({"tags":[]})", R"(not an io-tag.json file (schema ""))"},
      {"{\"schema\": ", "not valid JSON: "},
      {R"([1,2])", "not valid JSON: document must be an object, not array"},
      {R"({"schema":"tarveloquin.io-tag","version":1})",
       R"(not valid JSON: field "version" must be a string, not number)"},
      {R"({"schema":"tarveloquin.io-tag","tags":[{"name":"a"},{"address":1.5}]})",
       R"(field "tags[1].address" must be a whole number)"},
      {R"({"schema":"tarveloquin.io-tag","devices":[{"connection":"tcp"}]})",
       R"(field "devices[0].connection" must be an object, not string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto f = MigrateIoTag(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      EXPECT_EQ(f->version, "1.0");
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message().rfind(c.error, 0), 0u) << f.error().Message();
    }
  }
}

TEST(IoTag, ExportReadsBackAsWritten) {
  IoTagFile f = ExportIoTag(Plant(), kNow);
  f.tags[0].scaling = Scaling{.multiplier = 1, .divider = 10, .offset = 5};
  auto back = MigrateIoTag(base::WriteJson(ToJson(f)));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, f);
}

TEST(IoTag, OwnExportImportsAsAlreadyMapped) {
  Project p = Plant();
  // Names are matched ignoring case with the last match taken, so "Pump" and "pump" would both
  // map to "pump"; here every device has a name of its own.
  p.devices[1].name = "Meter";
  std::string file = base::WriteJson(ToJson(ExportIoTag(p, kNow)));
  Project before = p;
  base::Time later = kNow.Add(base::hours(1));
  auto r = ImportIoTag(p, file, "", later);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->devices, 0);
  EXPECT_EQ(r->tags, 0);
  EXPECT_EQ(r->skipped,
            (std::vector<std::string>{"flow: already mapped", "serial: already mapped",
                                      "alarm bit: already mapped", "running: already mapped",
                                      "pressure: unknown register type or device"}));
  EXPECT_EQ(p.updatedAt, later);
  p.updatedAt = before.updatedAt;
  EXPECT_EQ(p, before);
}

TEST(IoTag, MalformedFileChangesNothing) {
  Project p = Plant();
  Project before = p;
  for (std::string file :
       {std::string("not json"), std::string(R"({"schema":"other","tags":[{"name":"x"}]})"),
        std::string(R"({"schema":"tarveloquin.io-tag","version":"3.1"})"),
        std::string(R"({"schema":"tarveloquin.io-tag","devices":[{"name":"n"}],)"
                    R"("tags":[{"name":"x","quantity":"two"}]})")}) {
    auto r = ImportIoTag(p, file, "", kNow.Add(base::hours(1)));
    EXPECT_FALSE(r.has_value()) << file;
    EXPECT_EQ(p, before) << file;
  }
}

TEST(IoTag, ImportCreatesDevices) {
  Project p = Plant();
  std::size_t existing = p.devices.size();
  const std::string file = R"({"schema":"tarveloquin.io-tag","version":"1.0","devices":[
    {"deviceId":"plc","name":"Plant PLC","description":"hall 3","protocol":"siemens-s7",
     "connection":{"host":"10.1.1.1","unitId":4.9,"timeoutMs":"fast"}},
    {"deviceId":"meter","name":"Meter","protocol":"modbus-ascii",
     "connection":{"serialPort":"/dev/ttyS1","baudRate":38400,"parity":7,"stopBits":2}},
    {"deviceId":"plc2","name":"plant plc","protocol":"modbus-tcp","connection":{"port":1502}},
    {"deviceId":"boiler","name":"BOILER #2","protocol":"modbus-tcp","connection":{}}],
   "tags":[
    {"name":"a","device":"plc","registerType":"holding-register","address":1,"dataType":"INT16"},
    {"name":"b","device":"plc2","registerType":"holding-register","address":2,"dataType":"int16"},
    {"name":"c","device":"boiler","registerType":"coil","address":3,"dataType":"bool"},
    {"name":"d","device":"nowhere","registerType":"coil","address":3,"dataType":"bool"}]})";
  auto r = ImportIoTag(p, file, "", kNow);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->devices, 2);
  EXPECT_EQ(r->tags, 3);
  EXPECT_EQ(r->skipped, std::vector<std::string>{"d: unknown register type or device"});
  ASSERT_EQ(p.devices.size(), existing + 2);

  const Device& plc = p.devices[existing];
  EXPECT_EQ(plc.name, "Plant PLC");
  EXPECT_EQ(plc.description, "hall 3");
  EXPECT_TRUE(plc.enabled);
  EXPECT_TRUE(base::IsUuid(plc.id));
  EXPECT_EQ(plc.protocol, "modbus-tcp");
  EXPECT_EQ(plc.host, "10.1.1.1");
  EXPECT_EQ(plc.port, 502);
  EXPECT_EQ(plc.unitId, 4);                              // the fraction is cut off
  EXPECT_EQ(plc.limits, project::kDefaultDeviceLimits);  // a text timeout counts as missing

  const Device& meter = p.devices[existing + 1];
  EXPECT_EQ(meter.protocol, "modbus-ascii");
  EXPECT_EQ(meter.serialPort, "/dev/ttyS1");
  EXPECT_EQ(meter.baud, 38400);
  EXPECT_EQ(meter.dataBits, 8);
  EXPECT_EQ(meter.stopBits, 2);
  EXPECT_EQ(meter.parity, "");  // not a text
  EXPECT_EQ(meter.unitId, 1);
  EXPECT_EQ(meter.host, "");

  // "plant plc" matched the device the first file device created; "BOILER #2" the project's.
  const std::size_t first = p.tags.size() - 3;
  EXPECT_EQ(p.tags[first].source.deviceId, plc.id);
  EXPECT_EQ(p.tags[first].dataType, "int16");
  EXPECT_EQ(p.tags[first + 1].source.deviceId, plc.id);
  EXPECT_EQ(p.tags[first + 2].source.deviceId, "D3");
}

// Whether an imported device keeps its protocol, and how its link reads, is the protocol's
// description's to say, whatever its link.
TEST(IoTag, ImportAsksTheProtocolDescription) {
  auto kept = project::ReplaceProtocolForTest({.name = "acme-net", .ioTagKeepsProtocol = true});
  auto serialOnly = project::ReplaceProtocolForTest(
      {.name = "acme-serial", .ioTagLink = project::IoTagLink::kSerial});
  Project p;
  const std::string file = R"({"schema":"tarveloquin.io-tag","version":"1.0","devices":[
    {"deviceId":"n","name":"Net","protocol":"acme-net",
     "connection":{"host":"10.2.2.2","port":7000,"serialPort":"/dev/ttyS0"}},
    {"deviceId":"s","name":"Ser","protocol":"acme-serial",
     "connection":{"host":"10.3.3.3","serialPort":"/dev/ttyS1"}}],"tags":[]})";
  auto r = ImportIoTag(p, file, "", kNow);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(p.devices.size(), 2u);
  EXPECT_EQ(p.devices[0].protocol, "acme-net");
  EXPECT_EQ(p.devices[0].host, "10.2.2.2");
  EXPECT_EQ(p.devices[0].port, 7000);
  EXPECT_EQ(p.devices[0].serialPort, "");
  // Not kept: a Modbus TCP device, whatever link the file carried.
  EXPECT_EQ(p.devices[1].protocol, "modbus-tcp");
  EXPECT_EQ(p.devices[1].host, "10.3.3.3");
  EXPECT_EQ(p.devices[1].port, 502);
  EXPECT_EQ(p.devices[1].serialPort, "");
}

TEST(IoTag, ImportLastNameMatchWins) {
  Project p = Plant();  // "Pump" (D1) and "pump" (D2)
  auto r = ImportIoTag(p, R"({"schema":"tarveloquin.io-tag","devices":[
      {"deviceId":"x","name":"PUMP"}],"tags":[
      {"name":"t","device":"x","registerType":"holding-register","address":99,"dataType":"int16"}]})",
                       "", kNow);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->devices, 0);
  EXPECT_EQ(p.tags.back().source.deviceId, "D2");
}

// Entries imported into one chosen device, each alone into a fresh project.
TEST(IoTag, ImportEntries) {
  struct Case {
    std::string entry;    // the members of one tag entry, without braces
    std::string skipped;  // the message, or empty when imported
    std::string want;     // expected tag fields as JSON (compared key by key), when imported
  };
  const std::vector<Case> cases = {
      {R"("name":"r","registerType":"holding-register","dataType":" Real ","quantity":1)", "",
       R"({"dataType":"float32","source":{"registerType":"holding","quantity":2}})"},
      {R"("name":"c","registerType":"coil","dataType":"int16","quantity":4)", "",
       R"({"dataType":"bool","source":{"registerType":"coil","quantity":1}})"},
      {R"("name":"d","registerType":"discrete-input","dataType":"float64")", "",
       R"({"dataType":"bool","source":{"registerType":"discrete","quantity":1}})"},
      {R"("name":"s","registerType":"input-register","dataType":"ascii","quantity":200)", "",
       R"({"dataType":"ascii","source":{"registerType":"input","quantity":125}})"},
      {R"("name":"h","registerType":"input-register","dataType":"binary","quantity":-3)", "",
       R"({"dataType":"hex","source":{"quantity":1}})"},
      {R"("name":"u","registerType":"holding-register","dataType":"UINT64","quantity":1)", "",
       R"({"dataType":"uint64","source":{"quantity":4}})"},
      {R"("name":"b","registerType":"holding-register","dataType":"bit","bit":12,"quantity":9)", "",
       R"({"dataType":"bit","bit":12,"source":{"quantity":1}})"},
      {R"("name":"x","registerType":"holding","dataType":"int16")",
       "x: unknown register type or device", ""},
      {R"("name":"y","registerType":"holding-register","dataType":"word")",
       "y: unknown data type word", ""},
      {R"("name":"z","registerType":"","dataType":"int16")", "z: unknown register type or device",
       ""},
      {R"("name":"s0","registerType":"holding-register","dataType":"int16","scale":0,"offset":2)",
       "", R"({"scale":1,"offset":2})"},
      {R"("name":"s1","registerType":"holding-register","dataType":"int16","scale":3,"offset":2,
          "scaling":{"multiplier":1,"divider":10,"offset":5})",
       "", R"({"scale":0.1,"offset":5})"},
      {R"("name":"s2","registerType":"holding-register","dataType":"int16","scale":3,"offset":2,
          "scaling":{"multiplier":1,"divider":0,"offset":5})",
       "", R"({"scale":3,"offset":2})"},
      {R"("name":"s3","registerType":"holding-register","dataType":"int16","scale":3,
          "scaling":{"divider":4})",
       "", R"({"scale":1,"offset":0})"},
      {R"("name":"p1","registerType":"holding-register","dataType":"int16","pollInterval":1000)",
       "", R"({"pollGroupId":"G-normal","pollIntervalMs":0})"},
      {R"("name":"p2","registerType":"holding-register","dataType":"int16","pollInterval":750)", "",
       R"({"pollGroupId":"","pollIntervalMs":750})"},
      {R"("name":"o","registerType":"holding-register","dataType":"int32","byteOrder":"",
          "tagId":"ignored","group":"g","unit":"bar","description":"text","address":40001,
          "readWrite":"RW")",
       "",
       R"({"name":"o","description":"text","group":"g","enabled":true,"unit":"bar",
           "byteOrder":"ABCD","bit":0,"transforms":[],"trend":false,
           "source":{"deviceId":"D-target","registerType":"holding","address":40001,
           "quantity":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Project p = project::New("p", kNow);
    p.pollGroups[1].id = "G-normal";
    std::string file = R"({"schema":"tarveloquin.io-tag","version":"1.0","devices":[
        {"deviceId":"a","name":"New"}],"tags":[{)" +
                       c.entry + "}]}";
    auto r = ImportIoTag(p, file, "D-target", kNow);  // the target is not checked
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->devices, 0);
    EXPECT_TRUE(p.devices.empty());
    if (!c.skipped.empty()) {
      EXPECT_EQ(r->skipped, std::vector<std::string>{c.skipped});
      EXPECT_EQ(r->tags, 0);
      EXPECT_TRUE(p.tags.empty());
      continue;
    }
    EXPECT_TRUE(r->skipped.empty());
    ASSERT_EQ(p.tags.size(), 1u);
    const Tag& t = p.tags[0];
    EXPECT_TRUE(base::IsUuid(t.tagId));
    EXPECT_TRUE(t.expression.empty());
    EXPECT_TRUE(t.access.empty());
    Json got = project::ToJson(t);
    Json want = Json::parse(c.want);
    for (const auto& item : want.items()) {
      if (item.value().is_object()) {
        for (const auto& sub : item.value().items()) {
          EXPECT_EQ(got[item.key()][sub.key()], sub.value()) << item.key() << "." << sub.key();
        }
      } else {
        EXPECT_EQ(got[item.key()], item.value()) << item.key();
      }
    }
  }
}

TEST(IoTag, SecondIdenticalEntryIsAlreadyMapped) {
  Project p = project::New("p", kNow);
  const std::string entry =
      R"({"name":"t","device":"m","registerType":"holding-register","address":1,"dataType":"float"})";
  auto r = ImportIoTag(p,
                       R"({"schema":"tarveloquin.io-tag","devices":[{"deviceId":"m","name":"M"}],)"
                       R"("tags":[)" +
                           entry + "," + entry + "]}",
                       "", kNow);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->devices, 1);
  EXPECT_EQ(r->tags, 1);
  EXPECT_EQ(r->skipped, std::vector<std::string>{"t: already mapped"});
  EXPECT_EQ(base::WriteJson(ToJson(*r)),
            R"({"devices":1,"tags":1,"skipped":["t: already mapped"]})");
}

TEST(IoTag, ImportResultWritesEmptySkippedAsList) {
  EXPECT_EQ(base::WriteJson(ToJson(ImportResult{})), R"({"devices":0,"tags":0,"skipped":[]})");
}

}  // namespace
}  // namespace tarveloquin::iotag
