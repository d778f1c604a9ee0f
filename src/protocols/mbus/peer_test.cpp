// The decoder against a second M-Bus master (node-mbus, libmbus, from tests/mbus_peer): it reads
// a scripted meter over TCP, and for the same telegram its records (value, unit, storage,
// function) equal ours.
#include "support/peer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "base/json.hpp"
#include "protocols/mbus/test_meter.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

using namespace std::chrono_literals;

// Integers of every width, BCD (negative too), a float, dates, DIFE storage, the maximum
// function, a text, idle fillers and manufacturer data after 0Fh.
constexpr std::string_view kPeerRecords =
    "04 13 10 27 00 00 02 5A FB FF 0C 06 78 56 34 F1 42 6C 1F 34 C4 03 13 01 00 00 00 05 2E 00 00 "
    "C0 3F 0D 78 03 43 42 41 04 6D 05 0D 1E 34 14 2B 10 00 00 00 01 7A 05 0B 3B 50 12 00 0A 5E 45 "
    "02 02 22 05 00 84 10 06 39 30 00 00 0E 13 01 00 00 00 00 10 03 03 FF FF FF 2F 0F 01 02";

struct PeerUnit {
  std::string unit;  // ours
  double factor;     // the peer's raw value times this is ours
};

// libmbus names a unit with its decimal prefix; ours carry the exponent in the value.
const std::map<std::string, PeerUnit>& PeerUnits() {
  static const std::map<std::string, PeerUnit> kUnits = {
      {"Volume (m m^3)", {"m3", 1e-3}},
      {"Flow temperature (1e-1 deg C)", {"degC", 0.1}},
      {"Return temperature (1e-1 deg C)", {"degC", 0.1}},
      {"Energy (kWh)", {"Wh", 1e3}},
      {"Energy (Wh)", {"Wh", 1}},
      {"Power (kW)", {"W", 1e3}},
      {"Power (W)", {"W", 1}},
      {"Volume flow (m m^3/h)", {"m3/h", 1e-3}},
      {"On time (hours)", {"h", 1}},
      {"Bus Address", {"", 1}},
      {"Time Point (date)", {"", 0}},
      {"Time Point (time & date)", {"", 0}},
      {"Fabrication number", {"", 0}},
  };
  return kUnits;
}

std::filesystem::path PeerDir() {
  return tarveloquin::testing::SourceDir() / "tests" / "mbus_peer";
}

bool PeerBuilt() {
  return std::filesystem::exists(PeerDir() / "node_modules" / "node-mbus" / "build" / "Release" /
                                 "mbus.node");
}

// The records node-mbus reads from a scripted meter at address 1 that answers with `userData`.
base::Json PeerRecords(const Bytes& userData) {
  const std::string reply = testmeter::Reply(1, userData);
  tarveloquin::testing::ScriptedPeer meter([&](tarveloquin::testing::PeerSession& s) {
    while (auto f = testmeter::ReadFrom(s, 5s)) {
      if (f->size() == 5 && (*f)[1] == kSndNke) {
        s.Send(Bytes{kAck});
      } else {
        s.Send(Bytes(reply.begin(), reply.end()));
      }
    }
  });
  tarveloquin::testing::PeerProcess master(
      {"node", (PeerDir() / "peer.js").string(), "127.0.0.1", std::to_string(meter.Port()), "1"});
  auto line = master.ReadLine();
  EXPECT_TRUE(line) << master.Stderr();
  if (!line) return {};
  auto got = base::ParseJson(*line);
  EXPECT_TRUE(got) << *line;
  if (!got) return {};
  EXPECT_FALSE(got->contains("error")) << *line;
  return (*got)["records"];
}

TEST(MbusPeer, SecondMasterReadsTheSameRecords) {
  if (!PeerBuilt()) GTEST_SKIP() << "node-mbus is not built (scripts/setup.sh builds it)";
  const Bytes userData = testmeter::UserData(kPeerRecords);
  const base::Json theirs = PeerRecords(userData);
  ASSERT_TRUE(theirs.is_array());
  const std::string line = theirs.dump();
  auto ours = ParseVariableData(userData);
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->records.size(), 16u);
  // libmbus lists the manufacturer data after 0Fh as a record of its own; ours stop there.
  ASSERT_EQ(theirs.size(), ours->records.size() + 1) << line;
  for (std::size_t i = 0; i < ours->records.size(); ++i) {
    const Record& r = ours->records[i];
    const auto& t = theirs[i];
    SCOPED_TRACE(RecordString(r));
    const std::string unit = t["unit"].get<std::string>();
    auto known = PeerUnits().find(unit);
    ASSERT_NE(known, PeerUnits().end()) << unit;
    EXPECT_EQ(r.unit, known->second.unit);
    EXPECT_EQ(r.storageNumber, t["storage"].get<std::uint32_t>());
    const std::string function = t["function"].get<std::string>();
    EXPECT_EQ(function, r.function == "maximum" ? "Maximum value" : "Instantaneous value");
    const std::string value = t["value"].get<std::string>();
    if (r.numeric) {
      const double want = std::stod(value) * known->second.factor;
      EXPECT_NEAR(r.value, want, std::abs(want) * 1e-12) << value;
    } else {
      // libmbus adds the seconds to a type F time; the rest is the same text.
      EXPECT_TRUE(value.starts_with(r.text)) << value << " vs " << r.text;
      EXPECT_FALSE(r.text.empty());
    }
  }
}

// Units outside the tables sent as text after the VIF: both masters read the text as the unit
// and the data after it, and frame the records that follow alike.
TEST(MbusPeer, SecondMasterReadsPlainTextUnits) {
  if (!PeerBuilt()) GTEST_SKIP() << "node-mbus is not built (scripts/setup.sh builds it)";
  const Bytes userData = testmeter::UserData(
      "04 7C 03 68 57 6B 4D 00 00 00 0D 7C 08 44 49 20 2E 74 73 75 63 03 43 42 41 "
      "02 7C 09 65 6D 69 74 20 2E 74 61 62 4A 14 0D 78 03 43 42 41 04 13 10 27 00 00 01 7A 05");
  const base::Json theirs = PeerRecords(userData);
  ASSERT_TRUE(theirs.is_array());
  auto ours = ParseVariableData(userData);
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->records.size(), 6u);
  ASSERT_EQ(theirs.size(), ours->records.size()) << theirs.dump();
  for (std::size_t i = 0; i < 3; ++i) {
    const Record& r = ours->records[i];
    SCOPED_TRACE(RecordString(r));
    EXPECT_EQ(r.unit, theirs[i]["unit"].get<std::string>());
    const std::string value = theirs[i]["value"].get<std::string>();
    if (r.numeric) {
      EXPECT_EQ(r.value, std::stod(value));
    } else {
      EXPECT_EQ(r.text, value);
    }
  }
  EXPECT_EQ(ours->records[3].quantity, "fabricationNumber");
  EXPECT_EQ(theirs[3]["value"].get<std::string>(), ours->records[3].text);
  EXPECT_EQ(ours->records[4].value, 10);
  EXPECT_EQ(theirs[4]["unit"].get<std::string>(), "Volume (m m^3)");
  EXPECT_DOUBLE_EQ(std::stod(theirs[4]["value"].get<std::string>()) * 1e-3, ours->records[4].value);
  EXPECT_EQ(ours->records[5].value, 5);
  EXPECT_EQ(theirs[5]["value"].get<std::string>(), "5");
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus
