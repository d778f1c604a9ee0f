#include "protocols/mtconnect/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "protocols/mtconnect/fixtures_test.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The flattened record of one observation, for exact comparison.
Observation Obs(std::string device, std::string component, std::string componentId,
                std::string category, std::string type, std::string id, std::int64_t sequence,
                std::string timestamp, std::string value) {
  Observation o;
  o.device = std::move(device);
  o.component = std::move(component);
  o.componentId = std::move(componentId);
  o.category = std::move(category);
  o.type = std::move(type);
  o.dataItemId = std::move(id);
  o.sequence = sequence;
  o.timestamp = std::move(timestamp);
  o.value = std::move(value);
  return o;
}

// Samples before events before conditions within each component stream, components and devices
// in document order; a device stream without a name is named by its uuid.
TEST(MtconnectDocuments, CurrentFlattensIntoExactObservations) {
  auto doc = ParseStreams(fixtures::Document("current.xml"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->header.nextSequence, 1203);
  EXPECT_EQ(doc->header.instanceId, 1765792800);
  EXPECT_EQ(doc->header.lastSequence, 1202);
  EXPECT_EQ(doc->header.sender, "agent1");
  ASSERT_EQ(doc->devices.size(), 2u);
  EXPECT_EQ(doc->devices[0].components[1].nativeName, "X-axis");

  Observation xabs = Obs("VMC-3Axis", "Linear", "x1", "SAMPLE", "Position", "Xabs", 1190,
                         "2026-12-15T10:00:00.123456Z", " 12.5 ");
  xabs.name = "Xabs";
  xabs.subType = "ACTUAL";
  Observation vars = Obs("VMC-3Axis", "Path", "pth", "EVENT", "VariableDataSet", "vars", 1202,
                         "2026-12-15T10:00:00.6Z", "");
  vars.entries = {{.key = "a", .value = "1"}, {.key = "b", .removed = true}};
  Observation normal = Obs("VMC-3Axis", "Path", "pth", "CONDITION", "Normal", "path_system", 1150,
                           "2026-12-15T09:50:00Z", "");
  normal.conditionType = "SYSTEM";
  Observation fault = Obs("VMC-3Axis", "Path", "pth", "CONDITION", "Fault", "path_system", 1180,
                          "2026-12-15T09:58:00Z", "Spindle overload");
  fault.conditionType = "SYSTEM";
  fault.nativeCode = "E401";
  fault.qualifier = "HIGH";

  EXPECT_THAT(doc->Observations(),
              ElementsAre(Obs("VMC-3Axis", "Device", "d1", "EVENT", "Availability", "avail", 1,
                              "2026-12-15T09:59:00.000000Z", "AVAILABLE"),
                          xabs,
                          Obs("VMC-3Axis", "Linear", "x1", "SAMPLE", "Load", "Xload", 1191,
                              "2026-12-15T10:00:00.2+01:00", "UNAVAILABLE"),
                          Obs("VMC-3Axis", "Linear", "x1", "EVENT", "AxisState", "xstate", 5,
                              "2026-12-15T09:59:30Z", "HOME"),
                          Obs("VMC-3Axis", "Path", "pth", "EVENT", "Execution", "execution", 1200,
                              "2026-12-15T10:00:00.5Z", "ACTIVE"),
                          Obs("VMC-3Axis", "Path", "pth", "EVENT", "LineNumber", "linenumber", 1201,
                              "not a time", "42"),
                          vars, normal, fault,
                          Obs("lathe-uuid", "Device", "d2", "EVENT", "Availability", "lathe_avail",
                              3, "2026-12-15T09:00:00Z", "unavailable")));
}

// Elements and attributes are matched by local name whatever the prefix; CDATA is text.
TEST(MtconnectDocuments, SampleWithNamespacePrefixReads) {
  auto doc = ParseStreams(fixtures::Document("sample.xml"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->header.nextSequence, 1206);
  EXPECT_THAT(doc->Observations(),
              ElementsAre(Obs("VMC-3Axis", "Linear", "x1", "SAMPLE", "Position", "Xabs", 1203,
                              "2026-12-15T10:00:01.5Z", "13.25"),
                          Obs("VMC-3Axis", "Linear", "x1", "SAMPLE", "Position", "Xabs", 1205,
                              "2026-12-15T10:00:01.9Z", "-1e-3"),
                          Obs("VMC-3Axis", "Path", "pth", "EVENT", "Execution", "execution", 1204,
                              "2026-12-15T10:00:01.7Z", "READY")));
}

DataItem Item(std::string device, std::string component, std::string componentId, std::string id,
              std::string type, std::string category) {
  return {.id = std::move(id),
          .type = std::move(type),
          .category = std::move(category),
          .component = std::move(component),
          .componentId = std::move(componentId),
          .device = std::move(device)};
}

// Depth first: the device's own items, then each component's own before its children's.
TEST(MtconnectDocuments, ProbeFlattensNestedComponents) {
  auto doc = ParseDevices(fixtures::Document("probe.xml"));
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->header.bufferSize, 131072);
  ASSERT_EQ(doc->devices.size(), 2u);
  EXPECT_EQ(doc->devices[0].components[0].components[0].kind, "Linear");

  DataItem speed =
      Item("VMC-3Axis", "Axes", "a1", "spindle_speed_limit", "ROTARY_VELOCITY", "SAMPLE");
  speed.subType = "PROGRAMMED";
  speed.units = "REVOLUTION/MINUTE";
  DataItem xabs = Item("VMC-3Axis", "Linear", "x1", "Xabs", "POSITION", "SAMPLE");
  xabs.name = "Xabs";
  xabs.subType = "ACTUAL";
  xabs.units = "MILLIMETER";
  xabs.nativeUnits = "MILLIMETER";
  DataItem xload = Item("VMC-3Axis", "Linear", "x1", "Xload", "LOAD", "SAMPLE");
  xload.units = "PERCENT";
  xload.representation = "VALUE";
  DataItem yabs = Item("VMC-3Axis", "Linear", "y1", "Yabs", "POSITION", "SAMPLE");
  yabs.subType = "ACTUAL";
  yabs.units = "MILLIMETER";
  DataItem estop = Item("VMC-3Axis", "Controller", "cn1", "estop", "EMERGENCY_STOP", "EVENT");
  estop.discrete = true;
  DataItem line = Item("VMC-3Axis", "Path", "pth", "linenumber", "LINE_NUMBER", "EVENT");
  line.subType = "ABSOLUTE";

  EXPECT_THAT(
      doc->DataItems(),
      ElementsAre(Item("VMC-3Axis", "Device", "d1", "avail", "AVAILABILITY", "EVENT"), speed, xabs,
                  xload, yabs, estop,
                  Item("VMC-3Axis", "Path", "pth", "execution", "EXECUTION", "EVENT"), line,
                  Item("VMC-3Axis", "Path", "pth", "path_system", "SYSTEM", "CONDITION"),
                  Item("lathe-uuid", "Device", "d2", "lathe_avail", "AVAILABILITY", "EVENT")));
}

TEST(MtconnectDocuments, ErrorDocuments) {
  const std::string twoErrors = fixtures::Document("error.xml");
  EXPECT_EQ(ParseErrorDoc(twoErrors).Message(),
            "mtconnect: agent error: OUT_OF_RANGE: 'from' must be greater than 1205; "
            "INVALID_REQUEST: The request was not understood");
  // Either document reader gives the agent's error for it.
  auto streams = ParseStreams(twoErrors);
  ASSERT_FALSE(streams.has_value());
  EXPECT_EQ(streams.error().Message(), ParseErrorDoc(twoErrors).Message());
  auto devices = ParseDevices(twoErrors);
  ASSERT_FALSE(devices.has_value());
  EXPECT_EQ(devices.error().Message(), ParseErrorDoc(twoErrors).Message());

  EXPECT_EQ(ParseErrorDoc("<MTConnectError><Errors/></MTConnectError>").Message(),
            "mtconnect: agent returned an error document with no details");
  EXPECT_THAT(ParseErrorDoc("<MTConnectError><Errors>").Message(),
              StartsWith("mtconnect: agent returned an error document that could not be parsed: "));
}

// What makes a document unreadable, with the reader's sentence.
TEST(MtconnectDocuments, UnreadableDocuments) {
  const struct {
    const char* name;
    std::string body;
    bool streams;
    std::string want;
  } kCases[] = {
      {"bad integer attribute",
       R"(<MTConnectStreams><Streams><DeviceStream><ComponentStream><Samples>)"
       R"(<Position dataItemId="x" sequence="12x">1</Position></Samples></ComponentStream>)"
       R"(</DeviceStream></Streams></MTConnectStreams>)",
       true,
       "mtconnect: parsing streams document: attribute sequence of <Position>: \"12x\" is not a "
       "decimal integer"},
      {"integer beyond 64 bits",
       R"(<MTConnectStreams><Header nextSequence="9223372036854775808"/></MTConnectStreams>)", true,
       "mtconnect: parsing streams document: attribute nextSequence of <Header>: "
       "\"9223372036854775808\" is not a decimal integer"},
      {"two signs", R"(<MTConnectStreams><Header nextSequence="+-5"/></MTConnectStreams>)", true,
       "mtconnect: parsing streams document: attribute nextSequence of <Header>: \"+-5\" is not "
       "a decimal integer"},
      {"bad boolean attribute",
       R"(<MTConnectDevices><Devices><Device><DataItems><DataItem id="a" discrete="yes"/>)"
       R"(</DataItems></Device></Devices></MTConnectDevices>)",
       false,
       "mtconnect: parsing devices document: attribute discrete of <DataItem>: \"yes\" is not a "
       "boolean"},
      {"wrong root", "<MTConnectDevices/>", true,
       "mtconnect: parsing streams document: expected element <MTConnectStreams> but have "
       "<MTConnectDevices>"},
      {"not XML", "HTTP/1.1 200 OK", false,
       "mtconnect: parsing devices document: No document element found at offset 15"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.streams) {
      auto doc = ParseStreams(c.body);
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().Message(), c.want);
    } else {
      auto doc = ParseDevices(c.body);
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().Message(), c.want);
    }
  }
  auto broken = ParseStreams("<MTConnectStreams><Header>");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), StartsWith("mtconnect: parsing streams document: "));
  // Empty integer attributes count as 0, signs are read.
  auto lenient = ParseStreams(
      R"(<MTConnectStreams><Header nextSequence="" lastSequence="+7" firstSequence="-2"/></MTConnectStreams>)");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
  EXPECT_EQ(lenient->header.nextSequence, 0);
  EXPECT_EQ(lenient->header.lastSequence, 7);
  EXPECT_EQ(lenient->header.firstSequence, -2);
}

// No DTD is read and no entity of its own is expanded: a document that declares one is read
// without it, never by fetching or inflating anything.
TEST(MtconnectDocuments, EntitiesOfADoctypeAreNotExpanded) {
  auto doc = ParseStreams(
      R"(<?xml version="1.0"?><!DOCTYPE MTConnectStreams [<!ENTITY big "ABCDEFGHIJ">]>)"
      R"(<MTConnectStreams><Streams><DeviceStream name="d"><ComponentStream><Events>)"
      R"(<Message dataItemId="m">&big;&amp;</Message></Events></ComponentStream>)"
      R"(</DeviceStream></Streams></MTConnectStreams>)");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  auto obs = doc->Observations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_THAT(obs[0].value, ::testing::Not(HasSubstr("ABCDEFGHIJ")));
  EXPECT_THAT(obs[0].value, HasSubstr("&"));
}

TEST(MtconnectDocuments, ComponentsNestedBeyondTheLimitAreRefused) {
  std::string body = "<MTConnectDevices><Devices><Device id=\"d\">";
  for (int i = 0; i < 100; ++i) body += "<Components><Axes>";
  for (int i = 0; i < 100; ++i) body += "</Axes></Components>";
  body += "</Device></Devices></MTConnectDevices>";
  auto doc = ParseDevices(body);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(),
            "mtconnect: parsing devices document: components nested deeper than 64 levels");
}

// A streams document of `observations` short samples, padded with blanks to `size` bytes.
std::string StreamsOf(std::size_t observations, std::size_t size = 0) {
  std::string body =
      R"(<MTConnectStreams><Header nextSequence="9"/><Streams><DeviceStream name="m">)"
      R"(<ComponentStream component="Linear"><Samples>)";
  for (std::size_t i = 0; i < observations; ++i) body += R"(<Position dataItemId="x">1</Position>)";
  body += "</Samples></ComponentStream></DeviceStream></Streams>";
  if (body.size() < size) body.resize(size - std::string_view("</MTConnectStreams>").size(), ' ');
  return body + "</MTConnectStreams>";
}

// Documents beyond what any agent answers are refused with a sentence, the largest before the
// parser sees them; those at the bounds read.
TEST(MtconnectDocuments, DocumentsBeyondTheBoundsAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"as many observations as a document may hold", StreamsOf(kMaxObservations), ""},
      {"one observation more", StreamsOf(kMaxObservations + 1),
       "mtconnect: parsing streams document: 100001 observations, more than the 100000 a "
       "document may hold"},
      {"as large as a document may be", StreamsOf(1, kMaxDocument), ""},
      {"one byte larger", StreamsOf(1, kMaxDocument + 1),
       "mtconnect: parsing streams document: the document of 16777217 bytes is larger than 16 "
       "MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseStreams(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(doc.has_value()) << doc.error().Message();
      EXPECT_EQ(doc->header.nextSequence, 9);
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().Message(), c.error);
    }
  }
  std::string devices = R"(<MTConnectDevices><Devices/>)";
  devices.resize(kMaxDocument + 1, ' ');
  auto probe = ParseDevices(devices + "</MTConnectDevices>");
  ASSERT_FALSE(probe.has_value());
  EXPECT_THAT(probe.error().Message(),
              StartsWith("mtconnect: parsing devices document: the document of "));
}

TEST(MtconnectDocuments, ObservationValues) {
  const struct {
    const char* text;
    bool unavailable;
    std::optional<double> number;
  } kCases[] = {
      {"UNAVAILABLE", true, std::nullopt},
      {"  UNAVAILABLE\n", true, std::nullopt},
      {"unavailable", false, std::nullopt},
      {"12.5", false, 12.5},
      {" -3 ", false, -3.0},
      {"1e3", false, 1000.0},
      {"ACTIVE", false, std::nullopt},
      {"", false, std::nullopt},
      {"12.5 mm", false, std::nullopt},
      {"Inf", false, HUGE_VAL},
      {" -infinity ", false, -HUGE_VAL},
      {"0x1p-2", false, 0.25},
      {"1e999", false, std::nullopt},
      {"--1", false, std::nullopt},
      {"+-1", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {"nan(1)", false, std::nullopt},
      {".", false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Observation o;
    o.value = c.text;
    EXPECT_EQ(o.IsUnavailable(), c.unavailable);
    EXPECT_EQ(o.Float(), c.number);
  }
  // NaN is a 64-bit float like any other number.
  Observation nan;
  nan.value = " NaN ";
  ASSERT_TRUE(nan.Float().has_value());
  EXPECT_TRUE(std::isnan(*nan.Float()));

  Observation o;
  o.timestamp = "2026-12-15T10:00:00.25+01:00";
  auto t = o.Time();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->UnixMilli(), base::Time::FromUnix(1'797'325'200, 250'000'000).UnixMilli());
  o.timestamp = "2026-12-15 10:00:00";
  EXPECT_FALSE(o.Time().has_value());
}

}  // namespace
}  // namespace tarveloquin::protocols::mtconnect
