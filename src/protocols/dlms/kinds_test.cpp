// The DLMS/COSEM kind table: each fault of a meter over the TCP wrapper, through the client and
// the driver, with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <chrono>

#include "protocols/dlms/driver.hpp"
#include "protocols/dlms/test_hex.hpp"
#include "support/dlms_meter.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::DlmsMeter;

TEST(DlmsKinds, EachFaultTellsItsKind) {
  DlmsMeter meter;
  const DlmsMeter::ObisBytes energy{1, 0, 1, 8, 0, 255};
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, meter.Port(), 1000);
  const project::Tag tag = tarveloquin::testing::PolledTag("energy", "1.0.1.8.0.255", "float64");
  project::Project project;
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewDriver(DlmsKind(), project, {d});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](DlmsMeter::Attribute a) {
    return [&meter, &energy, a] { meter.Set(energy, 2, a); };
  };
  const auto data = [](std::string_view hex) {
    return DlmsMeter::Attribute{.reply = DlmsMeter::Reply::kData, .data = Hex(hex)};
  };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(data("12 30 39")), Heard::kAnswered, tags::kGood},
          {"answered in blocks",
           set({.reply = DlmsMeter::Reply::kBlocks, .data = Hex("06 00 00 30 39"), .blockSize = 2}),
           Heard::kAnswered, tags::kGood},
          {"refused (object undefined)", set({.reply = DlmsMeter::Reply::kRefuse, .result = 4}),
           Heard::kAnswered, tags::kBad},
          // A whole value of a type the register cannot hold: the meter's answer.
          {"not a number", set(data("09 02 41 42")), Heard::kAnswered, tags::kBad},
          // Bytes that do not read as the answer asked for prove no more than silence.
          {"value cut short", set(data("12 30")), Heard::kSilent, tags::kTimeout},
          {"structure cut short", set(data("02 02 12 30 39")), Heard::kSilent, tags::kTimeout},
          {"answers again", set(data("12 30 39")), Heard::kAnswered, tags::kGood},
          {"answers another request",
           set({.reply = DlmsMeter::Reply::kWrongInvoke, .data = Hex("12 30 39")}),
           Heard::kLinkDown, tags::kDisconnected},
          {"answers after all", set(data("12 30 39")), Heard::kAnswered, tags::kGood},
          // Last: the meter holds the silent connection, and takes no other, for seconds.
          {"silent", set({.reply = DlmsMeter::Reply::kSilence}), Heard::kLinkDown,
           tags::kDisconnected},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::dlms
