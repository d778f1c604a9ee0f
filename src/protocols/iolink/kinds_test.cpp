// The IO-Link kind table: each fault of a master's JSON interface over HTTP, through the client
// and the driver, with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <chrono>

#include "protocols/iolink/driver.hpp"
#include "support/emitted.hpp"
#include "support/http_peer.hpp"
#include "support/kind_table.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::HttpPeer;
using tarveloquin::testing::PeerReply;

TEST(IolinkKinds, EachFaultTellsItsKind) {
  const std::string image = R"({"getData":{"iolink":{"valid":true,"value":[18,52]}}})";
  HttpPeer peer;
  peer.SetFallback({.body = image});  // a port status and a process data answer alike
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 300);
  const project::Tag tag = tarveloquin::testing::PolledTag("in", "byte 0", "uint16");
  project::Project project;
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewDriver(IolinkKind(), project, {d});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](PeerReply reply) { return [&peer, reply] { peer.SetFallback(reply); }; };
  // The held answer goes, and every later one at once.
  const auto release = [&] {
    peer.Release();
    peer.SetFallback({.body = image});
  };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set({.body = image}), Heard::kAnswered, tags::kGood},
          {"refused (no device)",
           set({.status = 404, .body = R"({"code":404,"message":"no device"})"}), Heard::kAnswered,
           tags::kBad},
          {"fails in its own words", set({.status = 500, .body = "busy"}), Heard::kAnswered,
           tags::kBad},
          {"process data invalid",
           set({.body = R"({"getData":{"iolink":{"valid":false,"value":[]}}})"}), Heard::kAnswered,
           tags::kBad},
          // Bytes that do not read as the answer asked for prove no more than silence.
          {"answer not JSON", set({.body = "<html>gateway</html>"}), Heard::kSilent,
           tags::kTimeout},
          {"answer of another shape", set({.body = "[1,2]"}), Heard::kSilent, tags::kTimeout},
          {"answers again", set({.body = image}), Heard::kAnswered, tags::kGood},
          {"silent", set({.body = image, .hold = true}), Heard::kLinkDown, tags::kDisconnected},
          {"answers after all", release, Heard::kAnswered, tags::kGood},
          {"answer cut off", set({.body = image, .cutBody = true}), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers at last", set({.body = image}), Heard::kAnswered, tags::kGood},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::iolink
