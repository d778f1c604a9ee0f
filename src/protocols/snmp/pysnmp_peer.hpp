// Debian's pysnmp as an SNMP agent for the client's tests (testdata/pysnmp_agent.py): version 2c
// with the community "public" and the three version 3 users of SnmpdPeer, on 127.0.0.1 and a port
// of its own choosing. Its engine clock can be moved on without waiting, so a test that drives the
// client's FakeClock moves the agent's clock by as much.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {

class PysnmpAgent {
 public:
  // On `port`, or one the system picks when 0.
  explicit PysnmpAgent(const testing::TempDir& dir, int port = 0)
      // TMPDIR keeps the engine's boots file in the test's folder.
      : peer_({"env", "TMPDIR=" + dir.Path().string(), "/usr/bin/python3",
               (testing::SourceDir() / "src/protocols/snmp/testdata/pysnmp_agent.py").string(),
               std::to_string(port)}) {
    const std::optional<std::string> line = peer_.ReadLine();
    if (line && line->starts_with("port ")) port_ = std::stoi(line->substr(5));
  }

  bool Started() const { return port_ > 0; }
  // Ends the agent and waits for it: its port is free again.
  void Stop() { peer_.Stop(); }
  int Port() const { return port_; }
  std::string Stderr() const { return peer_.Stderr(); }

  // Moves the agent's engine clock (and every other reading of time it makes) on by `d`; false
  // when the agent did not confirm.
  bool AdvanceAgent(base::Duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (!peer_.WriteLine("advance " + std::to_string(seconds))) return false;
    const std::optional<std::string> line = peer_.ReadLine();
    return line && line->starts_with("advanced ");
  }
  // The agent's clock and `clock` together.
  bool Advance(base::Duration d, base::FakeClock& clock) {
    if (!AdvanceAgent(d)) return false;
    clock.Advance(d);
    return true;
  }

 private:
  testing::PeerProcess peer_;
  int port_ = 0;
};

}  // namespace tarveloquin::protocols::snmp
