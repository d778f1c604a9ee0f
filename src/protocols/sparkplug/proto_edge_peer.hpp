// The edge node written from the protocol's own text on protobufjs and mqtt
// (tests/sparkplug_peer/proto_edge.js), as the host and source tests drive it: node Plant/Edge1
// on the broker of `port`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {

inline std::filesystem::path ProtoEdgeDir() {
  return tarveloquin::testing::SourceDir() / "tests" / "sparkplug_peer";
}

inline bool ProtoEdgeInstalled() {
  return std::filesystem::exists(ProtoEdgeDir() / "node_modules" / "protobufjs") &&
         std::filesystem::exists(ProtoEdgeDir() / "node_modules" / "mqtt");
}

class ProtoEdge {
 public:
  explicit ProtoEdge(int port)
      : proc_({"node", (ProtoEdgeDir() / "proto_edge.js").string(),
               "tcp://127.0.0.1:" + std::to_string(port), "Plant", "Edge1"}) {}
  void Send(const base::Json& request) { ASSERT_TRUE(proc_.WriteLine(request.dump())); }
  // The next event of that name, skipping others; null when none came in time.
  base::Json Next(std::string_view event,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto line = proc_.ReadLine(left);
      if (!line) return nullptr;
      auto j = base::Json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) return j;
    }
  }
  std::string Stderr() const { return proc_.Stderr(); }

 private:
  tarveloquin::testing::PeerProcess proc_;
};

}  // namespace tarveloquin::protocols::sparkplug
