// The Fetch/Write kind table: each fault of a CP, through the client and the driver, with what
// the fault rules are told and what the tag shows. An answer names no request, so a CP left
// silent loses its link: a late answer must never pass for the next request's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/fetchwrite/driver.hpp"
#include "protocols/fetchwrite/test_cp.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

using namespace std::chrono_literals;
using sources::Heard;

TEST(FetchWriteKinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kRefuse, kSilent, kSpoiled, kOtherId };
  std::atomic<Play> play{Play::kAnswer};
  ScriptedCp cp([&](const Bytes&) -> Bytes {
    switch (play.load()) {
      case Play::kAnswer:
        return FwAck(kOpFetchAck, 0, {0x00, 0x07});
      case Play::kRefuse:  // no data / area does not exist
        return FwAck(kOpFetchAck, 0x01);
      case Play::kSilent:
        return {};
      case Play::kSpoiled:  // shorter than any acknowledgement
        return Bytes(15, 0x53);
      case Play::kOtherId: {  // not a Fetch/Write reply at all
        Bytes b = FwAck(kOpFetchAck, 0, {0x00, 0x07});
        b[1] = '7';
        return b;
      }
    }
    return {};
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, cp.Port(), 400);
  const project::Tag tag = tarveloquin::testing::PolledTag("count", "DB1.DW10", "uint16");
  project::Project project;
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledFetchWrite(), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"refused (no data)", set(Play::kRefuse), Heard::kAnswered, tags::kBad},
          {"silent (the client ends its link)", set(Play::kSilent), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"spoiled answer", set(Play::kSpoiled), Heard::kLinkDown, tags::kDisconnected},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"another protocol's answer", set(Play::kOtherId), Heard::kLinkDown, tags::kDisconnected},
          {"answers after all", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
