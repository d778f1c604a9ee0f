#include "validation/validate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::validation {
namespace {

project::Tag TagOf(std::string id, std::string deviceId, bool enabled) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = enabled;
  t.source.deviceId = std::move(deviceId);
  return t;
}

TEST(Discovering, OnlyTaglessLocalApiAndWildcardMqttDevicesLearnTheirTags) {
  struct Case {
    std::string what;
    std::string protocol;
    std::string topic;
    bool enabled;
    std::vector<project::Tag> tags;
    bool discovering;    // the rule without the enabled test
    bool selectedByAll;  // a route with selector.all
  };
  const std::vector<Case> cases = {
      {"mqtt-in with a + level and no tags", "mqtt-in", "plant/+/temp", true, {}, true, true},
      {"mqtt-in with #", "mqtt-in", "cmd/#", true, {}, true, true},
      {"mqtt-in with one enabled tag",
       "mqtt-in",
       "plant/+/temp",
       true,
       {TagOf("t1", "dev", true)},
       false,
       false},
      {"mqtt-in with a disabled tag only",
       "mqtt-in",
       "plant/+/temp",
       true,
       {TagOf("t1", "dev", false)},
       true,
       true},
      {"mqtt-in without wildcards", "mqtt-in", "plant/temp", true, {}, false, false},
      {"disabled mqtt-in", "mqtt-in", "plant/+/temp", false, {}, true, false},
      {"local-api with only disabled tags",
       "local-api",
       "",
       true,
       {TagOf("t1", "dev", false), TagOf("t2", "dev", false)},
       true,
       true},
      {"local-api whose enabled tags belong to others",
       "local-api",
       "",
       true,
       {TagOf("t1", "other", true)},
       true,
       true},
      {"another protocol with a wildcard topic", "sparkplug", "spBv1.0/#", true, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    project::Project p;
    project::Device d;
    d.id = "dev";
    d.name = "Dev";
    d.protocol = c.protocol;
    d.topic = c.topic;
    d.enabled = c.enabled;
    p.devices.push_back(d);
    for (const project::Tag& t : c.tags) p.tags.push_back(t);

    EXPECT_EQ(Discovering(p, p.devices[0]), c.discovering);
    project::Route all;
    all.selector.all = true;
    EXPECT_EQ(SelectsDiscovering(p, all), c.selectedByAll);
    project::Route byDevice;
    byDevice.selector.deviceIds.push_back("dev");
    EXPECT_EQ(SelectsDiscovering(p, byDevice), c.selectedByAll);
    // Selecting by group or by tag never selects a device that is still learning its tags.
    project::Route other;
    other.selector.deviceIds.push_back("elsewhere");
    other.selector.groups.push_back("");
    other.selector.tagIds.push_back("dev");
    EXPECT_FALSE(SelectsDiscovering(p, other));
  }
}

// Lookups by identifier go through indexes: a route naming each of many tags, one alarm per tag
// and many routes beside many discovering devices take time in proportion to the design. Scanning
// the lists for each lookup took minutes here; the bound leaves room for a loaded machine and the
// sanitizers (bench/validation_bench.cpp measures the release build).
// A serial protocol that comes as its own folder gets the shared serial line's checks from its
// description alone: one line setting per port, and the warning on a short request interval.
TEST(SharedSerialLine, FollowsTheProtocolsDescription) {
  auto described = project::ReplaceProtocolForTest(
      {.name = "toy-serial", .sharesSerialLine = true, .linkKey = project::SerialLink});
  project::Project p;
  for (int baud : {9600, 19200}) {
    project::Device d;
    d.id = fmt::format("d{}", baud);
    d.name = d.id;
    d.protocol = "toy-serial";
    d.serialPort = "/dev/ttyS3";
    d.baud = baud;
    d.parity = "none";
    d.dataBits = 8;
    d.stopBits = 1;
    d.unitId = 1;
    d.limits.timeoutMs = 1000;
    d.limits.minRequestIntervalMs = baud == 9600 ? 0 : 5;
    p.devices.push_back(d);
  }
  std::vector<std::string> found;
  for (const adapter::Issue& i : Validate(p).issues) {
    if (i.scope == "device" && i.field != "protocol") {
      found.push_back(fmt::format("{} {} {}: {}", i.level, i.id, i.field, i.message));
    }
  }
  EXPECT_EQ(found,
            (std::vector<std::string>{
                "warning d9600 limits.minRequestIntervalMs: a request interval below 5 ms is "
                "aggressive for a serial device",
                "error d19200 serialPort: devices on /dev/ttyS3 must share one line setting "
                "(9600/none/8/1 vs 19200/none/8/1)",
                "warning d19200 unitId: same link and Unit ID as device \"d9600\""}));
}

// Devices of different protocols on one port open it as one line: the line settings both set
// must agree, whatever the protocols; what only one sets (its protocol's default) is left to the
// line at run time. Settings written as letters or words compare alike.
TEST(SharedSerialLine, DevicesOfAnyProtocolOnOnePortAgreeOnItsSettings) {
  auto first = project::ReplaceProtocolForTest({.name = "toy-one", .opensSerialPort = true});
  auto second = project::ReplaceProtocolForTest({.name = "toy-two", .opensSerialPort = true});
  auto modbus = project::ReplaceProtocolForTest(
      {.name = "toy-bus", .sharesSerialLine = true, .opensSerialPort = true});
  auto tcp = project::ReplaceProtocolForTest({.name = "toy-tcp"});
  struct Side {
    std::string protocol;
    std::int64_t baud;
    std::string parity;
    std::int64_t dataBits;
    std::string port;
  };
  struct Case {
    std::string name;
    Side a, b;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"other baud, data bits and parity",
       {"toy-one", 19200, "even", 8, "/dev/ttyS5"},
       {"toy-two", 9600, "E", 7, "/dev/ttyS5"},
       {"devices on /dev/ttyS5 must share one line setting: baud 9600 on \"b\", 19200 on \"a\"",
        "devices on /dev/ttyS5 must share one line setting: data bits 7 on \"b\", 8 on \"a\""}},
      {"parity as a letter and a word",
       {"toy-one", 9600, "O", 0, "/dev/ttyS5"},
       {"toy-bus", 9600, "none", 0, "/dev/ttyS5"},
       {"devices on /dev/ttyS5 must share one line setting: parity none on \"b\", odd on \"a\""}},
      {"defaults left to each protocol",
       {"toy-one", 0, "", 0, "/dev/ttyS5"},
       {"toy-two", 19200, "even", 8, "/dev/ttyS5"},
       {}},
      {"other ports",
       {"toy-one", 9600, "", 0, "/dev/ttyS5"},
       {"toy-two", 19200, "", 0, "/dev/ttyS6"},
       {}},
      {"a protocol that opens no port",
       {"toy-one", 9600, "", 0, "/dev/ttyS5"},
       {"toy-tcp", 19200, "", 0, "/dev/ttyS5"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::Project p;
    for (const auto& [id, side] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
      project::Device d;
      d.id = d.name = id;
      d.protocol = side.protocol;
      d.serialPort = side.port;
      d.baud = side.baud;
      d.parity = side.parity;
      d.dataBits = side.dataBits;
      d.unitId = std::string_view(id) == "a" ? 1 : 2;
      p.devices.push_back(d);
    }
    std::vector<std::string> found;
    for (const adapter::Issue& i : Validate(p).issues) {
      if (i.scope == "device" && i.field == "serialPort") found.push_back(i.message);
    }
    EXPECT_EQ(found, c.errors);
  }
}

// The protocols' own rules on one port: what a protocol fixes or defaults counts as much as what a
// device sets, since the line refuses at run time a device whose settings differ from those the
// port was opened with. Each error names both devices and where each setting comes from.
TEST(SharedSerialLine, ProtocolsOnOnePortAgreeOnTheSettingsTheyOpenItWith) {
  struct Side {
    std::string protocol;
    std::int64_t baud;
    std::string parity;
    std::int64_t dataBits;
  };
  struct Case {
    Side a, b;
    std::vector<std::string> errors;  // after "devices on /dev/ttyS7 must share one line setting: "
  };
  const Case cases[] = {
      {{"omron-hostlink", 9600, "even", 0},
       {"yaskawa-memobus", 9600, "even", 0},
       {"data bits 8 on \"b\" (fixed by yaskawa-memobus), 7 on \"a\" (fixed by omron-hostlink)",
        "stop bits 1 on \"b\" (fixed by yaskawa-memobus), 2 on \"a\" (fixed by omron-hostlink)"}},
      {{"mitsubishi-fx", 0, "", 0},
       {"yaskawa-memobus", 19200, "even", 0},
       {"baud 19200 on \"b\", 9600 on \"a\" (default of mitsubishi-fx)",
        "data bits 8 on \"b\" (fixed by yaskawa-memobus), 7 on \"a\" (default of mitsubishi-fx)"}},
      {{"mitsubishi-fx", 9600, "E", 8},
       {"yaskawa-memobus", 0, "", 0},
       {"baud 19200 on \"b\" (default of yaskawa-memobus), 9600 on \"a\""}},
      {{"mitsubishi-fx", 19200, "E", 8}, {"yaskawa-memobus", 0, "", 0}, {}},
      {{"automationdirect-directnet", 0, "", 0},
       {"dnp3", 9600, "", 0},
       {"parity none on \"b\" (default of dnp3), odd on \"a\" (default of "
        "automationdirect-directnet)"}},
      {{"dnp3", 9600, "none", 0}, {"emerson-roc", 0, "", 0}, {}},
      {{"mbus", 2400, "", 0}, {"siemens-rk512", 2400, "even", 8}, {}},
      {{"mbus", 2400, "none", 0},
       {"yokogawa-recorder", 2400, "", 0},
       {"parity none on \"b\" (fixed by yokogawa-recorder), even on \"a\" (fixed by mbus)"}},
      {{"modbus-rtu", 9600, "none", 8},
       {"yaskawa-memobus", 9600, "even", 0},
       {"parity even on \"b\", none on \"a\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.protocol + " and " + c.b.protocol);
    project::Project p;
    for (const auto& [id, side] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
      project::Device d;
      d.id = d.name = id;
      d.protocol = side.protocol;
      d.serialPort = "/dev/ttyS7";
      d.baud = side.baud;
      d.parity = side.parity;
      d.dataBits = side.dataBits;
      d.unitId = std::string_view(id) == "a" ? 1 : 2;
      p.devices.push_back(d);
    }
    std::vector<std::string> found;
    for (const adapter::Issue& i : Validate(p).issues) {
      if (i.scope == "device" && i.field == "serialPort") found.push_back(i.message);
    }
    std::vector<std::string> want;
    for (const std::string& e : c.errors) {
      want.push_back("devices on /dev/ttyS7 must share one line setting: " + e);
    }
    EXPECT_EQ(found, want);
  }
}

// Each protocol reads a device's parity as its driver does, so a word that runs as another parity
// is compared as the parity it runs with: a letter is even on Host Link and FX, odd on DirectNET,
// and ROC and WITS read no parity at all.
TEST(SharedSerialLine, ParityIsReadAsTheProtocolRunsIt) {
  auto probe = project::ReplaceProtocolForTest({.name = "toy-probe", .opensSerialPort = true});
  const std::vector<std::string> words = {"none", "even", "odd",  "N",   "E",    "O", "n",
                                          "e",    "o",    "Even", "ODD", "None", "",  "mark"};
  struct Case {
    std::string protocol;
    std::string runs;  // the parity each word runs with, in the order of `words`
  };
  const Case cases[] = {
      {"omron-hostlink", "NEOEEEEEEEEEEE"},    {"mitsubishi-fx", "NEOEEEEEEEEEEE"},
      {"siemens-rk512", "NEOEEEEEEEONEE"},     {"automationdirect-directnet", "NEOOOOOOOEONOO"},
      {"yaskawa-memobus", "NEONEONEOEONEE"},   {"dnp3", "NEONEONEOEONNN"},
      {"emerson-roc", "NNNNNNNNNNNNNN"},       {"wits0", "NNNNNNNNNNNNNN"},
      {"yokogawa-recorder", "NNNNNNNNNNNNNN"}, {"mbus", "EEEEEEEEEEEEEE"},
  };
  // The parity validation takes the device to run with: the one a device that sets only its
  // parity can share the port with.
  auto validated = [&](const std::string& protocol, const std::string& word) {
    std::string found;
    for (const auto& [letter, probeWord] : {std::pair{'N', "none"}, {'E', "even"}, {'O', "odd"}}) {
      project::Project p;
      project::Device d;
      d.id = d.name = "a";
      d.protocol = protocol;
      d.serialPort = "/dev/ttyS9";
      d.parity = word;
      d.unitId = 1;
      p.devices.push_back(d);
      d.id = d.name = "b";
      d.protocol = "toy-probe";
      d.parity = probeWord;
      p.devices.push_back(d);
      bool differs = false;
      for (const adapter::Issue& i : Validate(p).issues) {
        differs =
            differs || (i.field == "serialPort" && i.message.find("parity") != std::string::npos);
      }
      if (!differs) found.push_back(letter);
    }
    return found;
  };
  ASSERT_EQ(words.size(), 14u);
  for (const Case& c : cases) {
    ASSERT_TRUE(project::FindProtocol(c.protocol) && project::FindProtocol(c.protocol)->line)
        << c.protocol;
    for (std::size_t w = 0; w < words.size(); ++w) {
      EXPECT_EQ(validated(c.protocol, words[w]), std::string(1, c.runs[w]))
          << c.protocol << " " << base::Quote(words[w]);
    }
  }
}

// A line setting a protocol's driver refuses is refused here, with the driver's own text; what
// the protocol fixes, set to another value, is refused as a line that would not run as written.
TEST(ValidateDevices, LineSettingsTheDriverCannotRun) {
  struct Case {
    std::string protocol;
    std::int64_t baud, dataBits, stopBits;
    std::vector<std::string> issues;  // "<field>: <message>"
    std::string serialPort = "/dev/ttyS8";
  };
  const Case cases[] = {
      {"yaskawa-memobus", 4'000'000, 0, 0, {}},
      {"yaskawa-memobus", 4'000'001, 0, 0, {"baud: baud rate must be 1-4000000"}},
      {"omron-hostlink", -1, 0, 0, {"baud: baud rate must be 1-4000000"}},
      {"siemens-rk512", 0, 0, 2, {}},
      {"siemens-rk512", 0, 0, 3, {"stopBits: stop bits must be 1 or 2"}},
      {"siemens-rk512",
       0,
       4,
       -1,
       {"dataBits: data bits must be 5-8", "stopBits: stop bits must be 1 or 2"}},
      {"mitsubishi-fx", 0, 6, 0, {"dataBits: data bits must be 7 or 8"}},
      // 7 data bits and 2 stop bits whatever is set: refused, naming what runs.
      {"omron-hostlink",
       0,
       6,
       3,
       {"dataBits: data bits are always 7 on this line; 6 would run as 7 (the line runs 9600 7E2)",
        "stopBits: stop bits are always 2 on this line; 3 would run as 2 (the line runs 9600 "
        "7E2)"}},
      {"dnp3",
       0,
       0,
       5,
       {"stopBits: stop bits are always 1 on this line; 5 would run as 1 (the line runs 9600 "
        "8N1)"}},
      // A TCP link runs at no rate: its baud rate is never refused, its framing still is.
      {"yaskawa-memobus", 9'000'000, 0, 0, {}, ""},
      {"dnp3", -1, 0, 5, {}, ""},
      {"wits0", 4'000'001, 0, 0, {}, " "},
      {"mitsubishi-fx", 5'000'000, 6, 0, {"dataBits: data bits must be 7 or 8"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} on \"{}\"", c.protocol, c.baud, c.dataBits, c.stopBits,
                             c.serialPort));
    project::Project p;
    project::Device d;
    d.id = d.name = "a";
    d.protocol = c.protocol;
    d.serialPort = c.serialPort;
    d.host = "10.0.0.5";
    d.baud = c.baud;
    d.dataBits = c.dataBits;
    d.stopBits = c.stopBits;
    d.unitId = 1;
    p.devices.push_back(d);
    std::vector<std::string> found;
    for (const adapter::Issue& i : Validate(p).issues) {
      if (i.field == "baud" || i.field == "dataBits" || i.field == "stopBits") {
        EXPECT_EQ(i.level, "error");
        found.push_back(fmt::format("{}: {}", i.field, i.message));
      }
    }
    EXPECT_EQ(found, c.issues);
  }
}

// Settings the run refuses are refused here first: a BACnet instance outside what a device may
// be (the wildcard included), a TCP port outside 1-65535 (0 is each protocol's default port),
// reported once where the protocol checks the port itself.
TEST(ValidateDevices, SettingsTheRunRefuses) {
  struct Case {
    std::string name;
    std::string protocol;
    std::int64_t unitId, port;
    std::vector<std::string> issues;  // "<level> <field>: <message>" of the second device
  };
  const std::string instance =
      "error unitId: device instance must be 0-4194302 (4194303 is the wildcard any device "
      "answers)";
  const Case cases[] = {
      {"own instance", "bacnet-client", 4194302, 0, {}},
      {"wildcard", "bacnet-client", 4194303, 0, {instance}},
      {"above the range", "bacnet-client", 5000000, 0, {instance}},
      {"negative", "bacnet-client", -5, 0, {instance}},
      {"port above the range", "dnp3", 3, 70000, {"error port: port must be 1-65535"}},
      {"negative port", "omron-fins", 3, -1, {"error port: port must be 1-65535"}},
      {"default port", "dnp3", 3, 0, {}},
      {"a protocol's own port check only",
       "modbus-tcp",
       3,
       70000,
       {"error port: port must be 1-65535"}},
      {"same unit on one link",
       "modbus-tcp",
       1,
       502,
       {"warning unitId: same link and Unit ID as device \"first\""}},
      {"another port is another link", "snmp", 1, 161, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::Project p;
    for (const std::string id : {"first", "second"}) {
      project::Device d;
      d.id = d.name = id;
      d.protocol = c.protocol;
      d.host = "10.0.0.9";
      d.unitId = id == "first" ? 1 : c.unitId;
      d.port = id == "first" ? 502 : c.port;
      d.limits.timeoutMs = 1000;
      if (id == "first" && c.protocol == "bacnet-client") d.host = "10.0.0.8";
      p.devices.push_back(d);
    }
    std::vector<std::string> found;
    for (const adapter::Issue& i : Validate(p).issues) {
      if (i.scope == "device" && i.id == "second" && i.field != "name") {
        found.push_back(fmt::format("{} {}: {}", i.level, i.field, i.message));
      }
    }
    EXPECT_EQ(found, c.issues);
  }
}

TEST(ValidateScale, LookupsByIdentifierDoNotGrowWithTheSquareOfTheDesign) {
  constexpr int kTags = 20000;
  constexpr int kApis = 300;
  project::Project p;
  p.id = "p";
  p.name = "Plant";
  project::Destination queue;
  queue.id = "queue";
  queue.name = "Queue";
  queue.type = "queue";
  p.destinations.push_back(queue);
  project::Route byId;
  byId.id = "by-id";
  byId.name = "By id";
  byId.enabled = true;
  byId.destinationId = "queue";
  byId.publishMode = "on-change";
  byId.payloadMode = "individual";
  project::Device plc;
  plc.id = "plc";
  plc.name = "PLC";
  plc.protocol = "modbus-tcp";
  plc.enabled = true;
  plc.host = "127.0.0.1";
  plc.port = 502;
  plc.limits = project::kDefaultDeviceLimits;
  p.devices.push_back(plc);
  for (int k = 0; k < kTags; ++k) {
    project::Tag t = TagOf("t" + std::to_string(k), "plc", true);
    t.dataType = "int16";
    t.byteOrder = "ABCD";
    t.pollIntervalMs = 1000;
    t.source.registerType = "holding";
    t.source.address = k;
    t.source.quantity = 1;
    p.tags.push_back(std::move(t));
    byId.selector.tagIds.push_back(p.tags.back().tagId);
    project::Alarm a;
    a.id = "a" + std::to_string(k);
    a.name = a.id;
    a.type = "high";
    a.severity = "warning";
    a.tagId = p.tags.back().tagId;
    p.alarms.push_back(std::move(a));
  }
  p.routes.push_back(std::move(byId));
  for (int k = 0; k < kApis; ++k) {
    project::Device d;
    d.id = "api" + std::to_string(k);
    d.name = d.id;
    d.protocol = "local-api";
    d.enabled = true;
    d.limits = project::kDefaultDeviceLimits;
    p.devices.push_back(std::move(d));
    project::Route empty;
    empty.id = "empty" + std::to_string(k);
    empty.name = empty.id;
    empty.destinationId = "queue";
    empty.publishMode = "on-change";
    empty.payloadMode = "individual";
    empty.selector.deviceIds.push_back("elsewhere");
    p.routes.push_back(std::move(empty));
  }

  auto start = std::chrono::steady_clock::now();
  Report report = Validate(p);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The tags and alarms are sound: what is reported is each empty route (a device it names that
  // does not exist, and that it selects no tags) and the protocols no driver serves in this test.
  auto count = [&](std::string_view field) {
    return std::count_if(report.issues.begin(), report.issues.end(),
                         [&](const adapter::Issue& i) { return i.field == field; });
  };
  EXPECT_EQ(count("selector"), kApis);
  EXPECT_EQ(count("selector.deviceIds"), kApis);
  EXPECT_LE(report.issues.size(), std::size_t{3 * kApis + 10});
}

// A tag is stored with the data type as its author wrote it. Whatever spelling validation passes,
// the run's readers (the Modbus source's DataTypeNamed, the polled drivers' DecodeWords) decode the
// tag by the same type, to the value its canonical name gives.
TEST(DataTypeSpellings, WhatValidatesDecodesAsItsCanonicalType) {
  sources::HiddenForTest linked(sources::Protocols());
  sources::TestEntry modbus(
      [](const project::Project&, const std::vector<project::Device>&,
         const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
        return base::Fail("not made in this test");
      },
      sources::Addressing::kRegister, {"modbus-tcp"});
  struct Case {
    std::string_view written;
    std::string_view canonical;
    std::vector<std::uint16_t> words;
  };
  const Case cases[] = {
      {"float", "float32", {0x4148, 0x0000}},
      {"FLOAT32", "float32", {0x4148, 0x0000}},
      {"real", "float32", {0xC2F6, 0xE979}},
      {" Float ", "float32", {0x3DCC, 0xCCCD}},
      {"double", "float64", {0x4029, 0x0000, 0x0000, 0x0000}},
      {"Float64", "float64", {0xC029, 0x0000, 0x0000, 0x0000}},
      {"INT16", "int16", {0xFFFE}},
      {"UInt32", "uint32", {0x0001, 0x0002}},
      {"Int64", "int64", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"Boolean", "bool", {0x0001}},
      {"String", "ascii", {0x4142, 0x4300}},
      {"binary", "hex", {0xBEEF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    auto canonical = tags::DataTypeNamed(c.canonical);
    ASSERT_TRUE(canonical.has_value());
    project::Project p;
    project::Device d;
    d.id = "mb";
    d.name = "MB";
    d.enabled = true;
    d.protocol = "modbus-tcp";
    d.host = "10.0.0.2";
    d.port = 502;
    d.unitId = 1;
    d.limits = project::kDefaultDeviceLimits;
    p.devices.push_back(d);
    project::Tag t = TagOf("t", "mb", true);
    t.source.registerType = "holding";
    t.source.quantity = tags::Words(*canonical, static_cast<std::int64_t>(c.words.size()));
    t.dataType = std::string(c.written);
    t.byteOrder = "ABCD";
    t.pollIntervalMs = 1000;
    p.tags.push_back(t);
    for (const adapter::Issue& i : Validate(p).issues) {
      EXPECT_FALSE(i.level == "error" && i.scope == "tag") << i.field << ": " << i.message;
    }

    const int bit = static_cast<int>(t.bit);
    auto want = tags::Decode(c.words, *canonical, tags::ByteOrder::kABCD, bit);
    ASSERT_TRUE(want.has_value()) << want.error().Message();
    auto named = tags::DataTypeNamed(t.dataType);
    ASSERT_TRUE(named.has_value()) << named.error().Message();
    auto viaNamed = tags::Decode(c.words, *named, tags::ParseByteOrder(t.byteOrder), bit);
    ASSERT_TRUE(viaNamed.has_value()) << viaNamed.error().Message();
    EXPECT_EQ(*viaNamed, *want);
    auto viaPolled = sources::DecodeWords(t, c.words);
    ASSERT_TRUE(viaPolled.has_value()) << viaPolled.error().Message();
    EXPECT_EQ(*viaPolled, *want);
  }
}

// What a device on a serial line sets that its protocol would not run as written is refused,
// naming what the line runs instead; what it runs as written, or leaves unset, passes, and a
// device on TCP is not asked.
TEST(ValidateDevices, LineSettingsThatWouldNotRunAsWritten) {
  struct Case {
    std::string protocol;
    std::string parity;
    std::int64_t dataBits, stopBits;
    std::vector<std::string> issues;  // "<field>: <message>"
    std::string serialPort = "/dev/ttyS8";
  };
  const Case cases[] = {
      {"omron-hostlink",
       "ODD",
       0,
       0,
       {"parity: parity \"ODD\" is not one this line reads (none, even or odd, written in lower "
        "case); it would run as even (the line runs 9600 7E2)"}},
      {"omron-hostlink",
       "xyz",
       8,
       0,
       {"dataBits: data bits are always 7 on this line; 8 would run as 7 (the line runs 9600 7E2)",
        "parity: parity \"xyz\" is not one this line reads (none, even or odd, written in lower "
        "case); it would run as even (the line runs 9600 7E2)"}},
      {"omron-hostlink", "odd", 7, 2, {}},
      {"mitsubishi-fx",
       "ODD",
       0,
       0,
       {"parity: parity \"ODD\" is not one this line reads (none, even or odd, written in lower "
        "case); it would run as even (the line runs 9600 7E1)"}},
      {"mitsubishi-fx",
       "none",
       8,
       2,
       {"stopBits: stop bits are always 1 on this line; 2 would run as 1 (the line runs 9600 "
        "8N1)"}},
      {"yaskawa-memobus",
       "",
       0,
       3,
       {"stopBits: stop bits are always 1 on this line; 3 would run as 1 (the line runs 19200 "
        "8E1)"}},
      {"yaskawa-memobus",
       "xyz",
       8,
       1,
       {"parity: parity \"xyz\" is not one this line reads (none, even, odd or their first "
        "letter); it would run as even (the line runs 19200 8E1)"}},
      {"yaskawa-memobus", "O", 0, 0, {}},
      {"automationdirect-directnet", "Even", 8, 1, {}},
      {"automationdirect-directnet",
       "E",
       7,
       0,
       {"dataBits: data bits are always 8 on this line; 7 would run as 8 (the line runs 9600 8O1)",
        "parity: parity \"E\" is not one this line reads (none, even or odd); it would run as "
        "odd (the line runs 9600 8O1)"}},
      {"mbus",
       "none",
       0,
       2,
       {"parity: parity is always even on this line; \"none\" would run as even (the line runs "
        "2400 8E1)",
        "stopBits: stop bits are always 1 on this line; 2 would run as 1 (the line runs 2400 "
        "8E1)"}},
      {"mbus", "even", 8, 1, {}},
      {"siemens-rk512", "odd", 7, 2, {}},
      // A TCP link has no line settings to run.
      {"omron-hostlink", "ODD", 8, 1, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} on \"{}\"", c.protocol, c.parity, c.dataBits, c.stopBits,
                             c.serialPort));
    project::Project p;
    project::Device d;
    d.id = d.name = "a";
    d.protocol = c.protocol;
    d.serialPort = c.serialPort;
    d.host = "10.0.0.5";
    d.parity = c.parity;
    d.dataBits = c.dataBits;
    d.stopBits = c.stopBits;
    d.unitId = 1;
    p.devices.push_back(d);
    std::vector<std::string> found;
    for (const adapter::Issue& i : Validate(p).issues) {
      if (i.field == "parity" || i.field == "dataBits" || i.field == "stopBits") {
        EXPECT_EQ(i.level, "error");
        found.push_back(fmt::format("{}: {}", i.field, i.message));
      }
    }
    EXPECT_EQ(found, c.issues);
  }
}

}  // namespace
}  // namespace tarveloquin::validation
