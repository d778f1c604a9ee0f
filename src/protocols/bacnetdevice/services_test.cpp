// The device's answers as bytes: every request goes through HandleFrame as a datagram, and the
// answers and traffic records are compared with golden values.
#include "protocols/bacnetdevice/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <random>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "protocols/bacnetdevice/destination.hpp"
#include "protocols/bacnetdevice/test_support.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::bacnetdevice {
namespace {

using tarveloquin::testing::BytesFromHex;

class BacnetDeviceServices : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::Deps deps{.traffic = [this](const adapter::TrafficEvent& e) { records_.push_back(e); },
                       .name = "bms",
                       .clock = &clock_};
    auto d =
        NewDestination(base::Json::parse(R"({"deviceInstance":260001,"deviceName":"GW"})"), deps);
    ASSERT_TRUE(d);
    dest_ = std::move(*d);
    dest_->Configure({{.id = "temp", .name = "Temp", .device = "Line1", .dataType = "number"},
                      {.id = "run", .name = "Run", .device = "Line1", .dataType = "bool"}});
    dest_->Update({.tagId = "temp", .value = 21.5, .quality = "GOOD"});
  }

  // The answer APDU of one request APDU sent as an Original-Unicast-NPDU from 10.0.0.1:47808,
  // in spaced hex, or "none".
  std::string Ask(std::string_view apduHex) {
    Bytes frame = UnicastFrame(BytesFromHex(apduHex));
    auto reply = dest_->HandleFrame(frame, sender_);
    if (!reply) return "none";
    EXPECT_EQ(reply->to.ToString(), "10.0.0.1:47808");
    const Bytes& d = reply->datagram;
    EXPECT_EQ(base::HexSpaced(d), base::HexSpaced(UnicastFrame(Bytes(d.begin() + 6, d.end()))));
    return base::HexSpaced(ByteView(reply->datagram).subspan(6));
  }

  static Bytes UnicastFrame(const Bytes& apdu) {
    Bytes f{0x81, 0x0A, 0, 0, 0x01, 0x00};
    f.insert(f.end(), apdu.begin(), apdu.end());
    f[2] = static_cast<std::uint8_t>(f.size() >> 8);
    f[3] = static_cast<std::uint8_t>(f.size());
    return f;
  }

  const platform::UdpPeer sender_ = Ipv4Peer("10.0.0.1", 47808);
  base::FakeClock clock_;
  std::vector<adapter::TrafficEvent> records_;
  std::unique_ptr<Destination> dest_;
};

TEST_F(BacnetDeviceServices, Answers) {
  struct Case {
    const char* name;
    const char* request;
    const char* answer;
    const char* note;  // the traffic record's; nullptr: no record
  };
  const Case cases[] = {
      {"who-is", "10 08", kIAm, "answered with I-Am"},
      {"who-is 0..4194303", "10 08 09 00 1B 3F FF FF", kIAm, "answered with I-Am"},
      {"who-is 260001 alone", "10 08 0B 03 F7 A1 1B 03 F7 A1", kIAm, "answered with I-Am"},
      {"who-is low limit only", "10 08 09 00", "none", nullptr},
      {"who-is excluding", "10 08 09 01 19 02", "none", nullptr},
      {"who-is unreadable", "10 08 0D", "none", nullptr},
      {"other unconfirmed", "10 02", "none", nullptr},
      {"who-has by name", "10 07 3D 0B 00 4C 69 6E 65 31 2E 54 65 6D 70",
       "10 01 C4 02 03 F7 A1 C4 00 00 00 01 75 0B 00 4C 69 6E 65 31 2E 54 65 6D 70", nullptr},
      {"who-has by identifier in limits", "10 07 09 00 1B 3F FF FF 2C 00 C0 00 01",
       "10 01 C4 02 03 F7 A1 C4 00 C0 00 01 75 0A 00 4C 69 6E 65 31 2E 52 75 6E", nullptr},
      {"who-has device name", "10 07 3D 03 00 47 57", "none", nullptr},
      {"who-has device identifier", "10 07 2C 02 03 F7 A1", "none", nullptr},
      {"who-has empty name", "10 07 39 00", "none", nullptr},
      {"who-has limits exclude", "10 07 09 01 19 02 3D 0B 00 4C 69 6E 65 31 2E 54 65 6D 70", "none",
       nullptr},
      {"read present-value", "00 05 01 0C 0C 00 00 00 01 19 55",
       "30 01 0C 0C 00 00 00 01 19 55 3E 44 41 AC 00 00 3F", "analog-input:1 property 85"},
      {"read wildcard name", "00 05 02 0C 0C 02 3F FF FF 19 4D",
       "30 02 0C 0C 02 03 F7 A1 19 4D 3E 73 00 47 57 3F", "device:4194303 property 77"},
      {"read object-list entry 2", "00 05 03 0C 0C 02 03 F7 A1 19 4C 29 02",
       "30 03 0C 0C 02 03 F7 A1 19 4C 29 02 3E C4 00 00 00 01 3F", "device:260001 property 76"},
      {"read unknown property", "00 05 04 0C 0C 00 00 00 01 1A 27 0F", "50 04 0C 91 02 91 20",
       "analog-input:1 property 9999 (error)"},
      {"read unknown object", "00 05 04 0C 0C 00 00 00 09 19 55", "50 04 0C 91 01 91 1F",
       "analog-input:9 property 85 (error)"},
      {"read without property", "00 05 05 0C 0C 00 00 00 01", "60 05 04", "malformed request"},
      {"read cut identifier", "00 05 05 0C 0C 00 00", "60 05 04", "malformed request"},
      {"write", "00 05 06 0F 0C 00 00 00 01 19 55 3E 44 3F C0 00 00 3F", "50 06 0F 91 02 91 28",
       "write refused: the gateway is read-only"},
      {"write multiple", "00 05 07 10 0C 00 00 00 01", "50 07 10 91 02 91 28",
       "write refused: the gateway is read-only"},
      {"subscribe-cov", "00 05 08 05 09 01 1C 00 00 00 01", "60 08 09",
       "service 5 is not supported"},
      {"segmented", "08 05 09 0C 00 04 0C 00 00 00 01", "71 09 04", nullptr},
      {"short confirmed", "00 05 09", "none", nullptr},
      {"simple ack", "20 09 0C", "none", nullptr},
      {"rpm empty", "00 05 0A 0E", "30 0A 0E", "0 properties"},
      {"rpm all of an unknown object", "00 05 0B 0E 0C 00 00 00 63 1E 09 08 1F",
       "30 0B 0E 0C 00 00 00 63 1E 29 08 5E 91 01 91 1F 5F 1F", "1 properties"},
      {"rpm optional of the device", "00 05 0C 0E 0C 02 03 F7 A1 1E 09 50 1F",
       "30 0C 0E 0C 02 03 F7 A1 1E 29 3A 4E 71 00 4F 29 1C 4E 71 00 4F 1F", "2 properties"},
      {"rpm required of analog-input 1", "00 05 0D 0E 0C 00 00 00 01 1E 09 69 1F",
       "30 0D 0E 0C 00 00 00 01 1E 29 4B 4E C4 00 00 00 01 4F "
       "29 4D 4E 75 0B 00 4C 69 6E 65 31 2E 54 65 6D 70 4F 29 4F 4E 91 00 4F "
       "29 55 4E 44 41 AC 00 00 4F 29 6F 4E 82 04 00 4F 29 24 4E 91 00 4F 29 51 4E 10 4F "
       "29 75 4E 91 5F 4F 1F",
       "8 properties"},
      {"rpm two objects", "00 05 0E 0E 0C 00 00 00 01 1E 09 55 1F 0C 02 3F FF FF 1E 09 4D 1F",
       "30 0E 0E 0C 00 00 00 01 1E 29 55 4E 44 41 AC 00 00 4F 1F "
       "0C 02 03 F7 A1 1E 29 4D 4E 73 00 47 57 4F 1F",
       "2 properties"},
      {"rpm without opening tag", "00 05 0F 0E 0C 00 00 00 01 09 55", "60 0F 04",
       "malformed request"},
      {"rpm not closed", "00 05 0F 0E 0C 00 00 00 01 1E 09 55", "60 0F 04", "malformed request"},
      {"rpm reference without property", "00 05 0F 0E 0C 00 00 00 01 1E 19 02 1F", "60 0F 04",
       "malformed request"},
      {"rpm cut index", "00 05 0F 0E 0C 00 00 00 01 1E 09 55 1A 00 1F", "60 0F 04",
       "malformed request"},
  };
  for (const Case& c : cases) {
    records_.clear();
    EXPECT_EQ(Ask(c.request), c.answer) << c.name;
    if (c.note == nullptr) {
      EXPECT_TRUE(records_.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(records_.size(), 1U) << c.name;
    EXPECT_EQ(records_[0].note, c.note) << c.name;
  }
}

TEST_F(BacnetDeviceServices, TrafficRecords) {
  ASSERT_NE(Ask("00 05 01 0C 0C 00 00 00 01 19 55"), "none");
  ASSERT_NE(Ask("00 05 02 05 09 01"), "none");
  ASSERT_NE(Ask("10 08"), "none");
  ASSERT_EQ(records_.size(), 3U);
  EXPECT_EQ(base::Json(adapter::ToJson(records_[0])).dump(),
            base::Json(adapter::ToJson(adapter::TrafficEvent{.time = clock_.Now(),
                                                             .protocol = "bacnet",
                                                             .destination = "bms",
                                                             .action = "ReadProperty",
                                                             .target = "10.0.0.1:47808",
                                                             .bytes = 11 + 17,
                                                             .status = "ok",
                                                             .note = "analog-input:1 property 85"}))
                .dump());
  EXPECT_EQ(records_[1].action, "service 5");
  EXPECT_EQ(records_[1].status, "error");
  EXPECT_EQ(records_[1].bytes, 6 + 3);
  EXPECT_EQ(records_[2].action, "Who-Is");
  EXPECT_EQ(records_[2].bytes, 2);
  EXPECT_EQ(records_[2].note, "answered with I-Am");
  // Each action name.
  EXPECT_EQ(ServiceAction(14), "ReadPropertyMultiple");
  EXPECT_EQ(ServiceAction(15), "WriteProperty");
  EXPECT_EQ(ServiceAction(16), "WritePropertyMultiple");
  EXPECT_EQ(ServiceAction(255), "service 255");
}

TEST_F(BacnetDeviceServices, AllWithAnIndex) {
  // Every property of analog-input 1 answers property-is-not-an-array, each with the index.
  std::string want = "30 10 0E 0C 00 00 00 01 1E";
  for (std::uint32_t p : PropertyList(kTypeAnalogInput)) {
    want += fmt::format(" 29 {:02X} 39 02 5E 91 02 91 32 5F", p);
  }
  want += " 1F";
  EXPECT_EQ(Ask("00 05 10 0E 0C 00 00 00 01 1E 09 08 19 02 1F"), want);
  EXPECT_EQ(records_.back().note, "10 properties");
}

TEST_F(BacnetDeviceServices, ObjectListLimit) {
  const std::string readList = "00 05 11 0C 0C 02 03 F7 A1 19 4C";
  std::vector<adapter::TagInfo> tags;
  for (int i = 0; i < 292; ++i) {
    tags.push_back({.id = std::to_string(i), .name = "T", .dataType = "number"});
  }
  dest_->Configure(std::vector<adapter::TagInfo>(tags.begin(), tags.end() - 1));
  std::string fits = Ask(readList);
  EXPECT_EQ(BytesFromHex(fits).size(), 1472U);
  dest_->Configure(tags);
  EXPECT_EQ(Ask(readList), "71 11 04");
  EXPECT_EQ(records_.back().note, "device:260001 property 76 (too large; read it by array index)");
  EXPECT_EQ(records_.back().status, "error");
  // Still readable by index: entry 293 is the last served object.
  EXPECT_EQ(Ask(readList + " 29 00"), "30 11 0C 0C 02 03 F7 A1 19 4C 29 00 3E 22 01 25 3F");
  EXPECT_EQ(Ask(readList + " 2A 01 25"),
            "30 11 0C 0C 02 03 F7 A1 19 4C 2A 01 25 3E C4 00 00 01 24 3F");
  // An RPM of all of the device (the list among them) is too large as well.
  EXPECT_EQ(Ask("00 05 12 0E 0C 02 03 F7 A1 1E 09 08 1F"), "71 12 04");
  EXPECT_EQ(records_.back().note, "response too large; request fewer properties");
}

TEST_F(BacnetDeviceServices, Datagrams) {
  struct Case {
    const char* name;
    const char* frame;
    std::string reply;  // the whole answer datagram, or "none"
    const char* to;
  };
  const std::string iAm = kIAm;
  const std::string unicastIAm = "81 0A 00 14 01 00 " + iAm;
  const Case cases[] = {
      {"unicast", "81 0A 00 08 01 00 10 08", unicastIAm, "10.0.0.1:47808"},
      {"broadcast", "81 0B 00 08 01 00 10 08", unicastIAm, "10.0.0.1:47808"},
      {"global broadcast destination", "81 0B 00 0C 01 20 FF FF 00 FF 10 08", unicastIAm,
       "10.0.0.1:47808"},
      {"BVLC length one more", "81 0A 00 09 01 00 10 08", "none", ""},
      {"BVLC length one less", "81 0A 00 07 01 00 10 08", "none", ""},
      {"not BACnet/IP", "82 0A 00 08 01 00 10 08", "none", ""},
      {"BVLC function 0x09", "81 09 00 08 01 00 10 08", "none", ""},
      {"NPDU version 2", "81 0A 00 08 02 00 10 08", "none", ""},
      {"DNET 5", "81 0A 00 0E 01 20 00 05 01 07 FF 10 08", "none", ""},
      {"DADR past the end", "81 0A 00 09 01 20 FF FF 06", "none", ""},
      {"network-layer message", "81 0A 00 07 01 80 00", "none", ""},
      {"nothing behind the hop count", "81 0A 00 0A 01 20 FF FF 00 FF", "none", ""},
      {"cut source", "81 0A 00 09 01 08 00 05 02", "none", ""},
      {"too short", "81 0A 00 05 01", "none", ""},
      {"SNET 5 SADR 07", "81 0A 00 0C 01 08 00 05 01 07 10 08",
       "81 0A 00 19 01 20 00 05 01 07 FF " + iAm, "10.0.0.1:47808"},
      {"forwarded", "81 04 00 17 0A 00 01 05 BA C0 01 04 00 05 01 0C 0C 00 00 00 01 19 55",
       "81 0A 00 17 01 00 30 01 0C 0C 00 00 00 01 19 55 3E 44 41 AC 00 00 3F", "10.0.1.5:47808"},
      {"forwarded without NPDU", "81 04 00 0A 0A 00 01 05 BA C0", "none", ""},
      // An original source that is no single remote device is not answered.
      {"forwarded to port 0", "81 04 00 0E 0A 00 01 05 00 00 01 00 10 08", "none", ""},
      {"forwarded to 0.0.0.0", "81 04 00 0E 00 00 00 00 BA C0 01 00 10 08", "none", ""},
      {"forwarded to 255.255.255.255", "81 04 00 0E FF FF FF FF BA C0 01 00 10 08", "none", ""},
      {"forwarded to multicast", "81 04 00 0E E0 00 00 01 BA C0 01 00 10 08", "none", ""},
      {"forwarded to this host", "81 04 00 0E 7F 00 00 01 BA C0 01 00 10 08", "none", ""},
  };
  for (const Case& c : cases) {
    records_.clear();
    auto reply = dest_->HandleFrame(BytesFromHex(c.frame), sender_);
    if (c.reply == "none") {
      EXPECT_FALSE(reply) << c.name;
      EXPECT_TRUE(records_.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(base::HexSpaced(reply->datagram), c.reply) << c.name;
    EXPECT_EQ(reply->to.ToString(), c.to) << c.name;
    // The record names the datagram's sender, the forwarding device for a forwarded one.
    ASSERT_EQ(records_.size(), 1U) << c.name;
    EXPECT_EQ(records_[0].target, "10.0.0.1:47808") << c.name;
  }
  // A forwarding device on this host may name a source on this host.
  auto local = dest_->HandleFrame(BytesFromHex("81 04 00 0E 7F 00 00 01 BA C0 01 00 10 08"),
                                  Ipv4Peer("127.0.0.1", 47809));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->to.ToString(), "127.0.0.1:47808");
}

TEST_F(BacnetDeviceServices, IAmAndAnnouncement) {
  EXPECT_EQ(base::HexSpaced(dest_->IAm()), kIAm);
  EXPECT_EQ(base::HexSpaced(dest_->Announcement()), std::string("81 0B 00 14 01 00 ") + kIAm);
  auto vendor = NewDestination(base::Json::parse(R"({"deviceInstance":7,"vendorId":260})"), {});
  ASSERT_TRUE(vendor);
  EXPECT_EQ(base::HexSpaced((*vendor)->IAm()), "10 00 C4 02 00 00 07 22 05 C4 91 03 22 01 04");
}

// The announcement goes out only when asked for and not on a loopback host (so never in tests).
TEST(BacnetDeviceAnnouncement, OnlyOffLoopback) {
  struct Case {
    const char* config;
    bool announces;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"host":"192.168.1.10"})", true},
      {R"({"host":"127.0.0.1"})", false},
      {R"({"host":"LocalHost"})", false},
      {R"({"announce":false})", false},
  };
  for (const Case& c : cases) {
    auto d = NewDestination(base::Json::parse(c.config), {});
    ASSERT_TRUE(d) << c.config;
    EXPECT_EQ((*d)->Announces(), c.announces) << c.config;
  }
}

TEST(BacnetDeviceReaders, Tags) {
  struct Case {
    const char* hex;
    const char* want;  // number/context/opening/closing/length/header, or the error
  };
  const Case cases[] = {
      {"", "bacnet: truncated data"},
      {"09", "0 c - - 1 1"},
      {"1E", "1 c o - 0 1"},
      {"1F", "1 c - c 0 1"},
      {"26", "2 a - - 6 1"},
      {"27", "2 a - - 7 1"},
      {"F9 20", "32 c - - 1 2"},
      {"F9", "bacnet: truncated data"},
      {"75 FD", "7 a - - 253 2"},
      {"75", "bacnet: truncated data"},
      {"75 FE 01 00", "7 a - - 256 4"},
      {"75 FE 01", "bacnet: truncated data"},
      {"75 FF 00 01 00 00", "unsupported BACnet length"},
      {"3D 0B", "3 c - - 11 2"},
      {"FD 20 FE 01 00", "32 c - - 256 5"},  // the longest header the device reads
  };
  for (const Case& c : cases) {
    auto t = ReadTag(BytesFromHex(c.hex));
    std::string got =
        t ? fmt::format("{} {} {} {} {} {}", t->number, t->context ? "c" : "a",
                        t->opening ? "o" : "-", t->closing ? "c" : "-", t->length, t->headerSize)
          : t.error().Message();
    EXPECT_EQ(got, c.want) << c.hex;
  }
}

TEST(BacnetDeviceReaders, ContextUnsigned) {
  struct Case {
    const char* hex;
    std::uint8_t tag;
    const char* want;  // value/consumed, "absent" or the error
  };
  const Case cases[] = {
      {"", 0, "absent"},
      {"09 05", 0, "5 2"},
      {"0C 00 00 00 01", 0, "1 5"},
      {"1C 02 03 F7 A1", 1, "33814433 5"},
      {"09 05", 1, "absent"},
      {"1E", 1, "absent"},
      {"21 05", 2, "absent"},  // an application tag 2
      {"08", 0, "bacnet: truncated data"},
      {"0D 05 00 00 00 00 01", 0, "bacnet: truncated data"},
      {"0A 01", 0, "bacnet: truncated data"},
      {"F9", 0, "bacnet: truncated data"},
      {"0D FF", 0, "unsupported BACnet length"},
  };
  for (const Case& c : cases) {
    auto r = ReadContextUnsigned(BytesFromHex(c.hex), c.tag);
    std::string got = !r           ? r.error().Message()
                      : r->present ? fmt::format("{} {}", r->value, r->consumed)
                                   : "absent";
    EXPECT_EQ(got, c.want) << c.hex;
    if (r && !r->present) {
      EXPECT_EQ(r->consumed, 0U) << c.hex;
    }
  }
  EXPECT_EQ(base::HexSpaced(ErrorPDU(3, 12, 1, 31)), "50 03 0C 91 01 91 1F");
}

// tshark reads the requests and the device's answers with no expert note.
TEST_F(BacnetDeviceServices, TsharkDecodesTheConversation) {
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (const char* apdu :
       {"10 08", "10 07 3D 0B 00 4C 69 6E 65 31 2E 54 65 6D 70", "00 05 01 0C 0C 00 00 00 01 19 55",
        "00 05 02 0C 0C 02 3F FF FF 19 4D", "00 05 04 0C 0C 00 00 00 01 1A 27 0F",
        "00 05 05 0C 0C 00 00 00 01", "00 05 06 0F 0C 00 00 00 01 19 55 3E 44 3F C0 00 00 3F",
        "00 05 08 05 09 01 1C 00 00 00 01", "08 05 09 0C 00 04 0C 00 00 00 01",
        "00 05 0D 0E 0C 00 00 00 01 1E 09 69 1F", "00 05 10 0E 0C 00 00 00 01 1E 09 08 19 02 1F",
        "00 05 0B 0E 0C 00 00 00 63 1E 09 08 1F", "00 05 0C 0E 0C 02 03 F7 A1 1E 09 08 1F"}) {
    Bytes frame = UnicastFrame(BytesFromHex(apdu));
    auto reply = dest_->HandleFrame(frame, sender_);
    ASSERT_TRUE(reply) << apdu;
    frames.push_back({frame, true});
    frames.push_back({reply->datagram, false});
  }
  // The SNET answer and the announcement.
  auto snet = dest_->HandleFrame(BytesFromHex("81 0A 00 0C 01 08 00 05 01 07 10 08"), sender_);
  ASSERT_TRUE(snet);
  frames.push_back({snet->datagram, false});
  frames.push_back({dest_->Announcement(), false});
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      frames, 47808, dir.Path(), {.transport = tarveloquin::testing::TsharkTransport::kUdp});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  if (decoded.text.find("BACnet Virtual Link Control") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no BACnet dissector";
  }
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field :
       {"Service Choice: i-Am (0)", "Service Choice: i-Have (1)", "present-value", "21.5",
        "unknown-property", "invalid-tag", "write-access-denied", "unrecognized-service",
        "segmentation-not-supported", "property-is-not-an-array", "unknown-object",
        "Destination Network Address: 5", "Line1.Temp",
        "Function: Original-Broadcast-NPDU (0x0b)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

// The mutation pass starts from requests that are all answered.
TEST_F(BacnetDeviceServices, SeedsAreAnswered) {
  for (const char* hex : RequestSeeds())
    EXPECT_TRUE(dest_->HandleFrame(BytesFromHex(hex), sender_)) << hex;
}

// NPDU control bits, APDU first octets, tag octets and length forms.
constexpr std::uint8_t kDeviceBoundaryBytes[] = {0x00, 0x04, 0x05, 0x07, 0x08, 0x0A, 0x0B, 0x0C,
                                                 0x0E, 0x10, 0x1E, 0x1F, 0x20, 0x29, 0x3D, 0x3E,
                                                 0x3F, 0x75, 0x80, 0x81, 0xF9, 0xFD, 0xFE, 0xFF};

// The request seeds mutated with a fixed seed: the device answers or drops each, never reads past
// its input (the sanitizers watch), and every answer is a well-formed datagram within the limit.
TEST(BacnetDeviceMutation, RequestsSurvive) {
  std::vector<Bytes> seeds;
  for (const char* hex : RequestSeeds()) seeds.push_back(BytesFromHex(hex));
  for (const Bytes& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  const Bytes longestHeader = BytesFromHex("FD 20 FE 01 00");
  LLVMFuzzerTestOneInput(longestHeader.data(), longestHeader.size());
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kDeviceBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
