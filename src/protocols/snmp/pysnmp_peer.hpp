// Debian's pysnmp as an SNMP agent for the client's and the source's tests
// (testdata/pysnmp_agent.py): version 2c with the community "public" and the three version 3 users
// of SnmpdPeer, on 127.0.0.1 and a port of its own choosing. Its engine clock can be moved on
// without waiting, so a test that drives the client's FakeClock moves the agent's clock by as
// much; and it plays the faults a test asks for (Play) and tells the Gets it took.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <sstream>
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
  // One of the agent's fault lines ("hang 1.3.6.1.2.1.1.6.0", "silent", "most 3"; see
  // testdata/pysnmp_agent.py); false when the agent did not confirm.
  bool Play(const std::string& line) {
    if (!peer_.WriteLine(line)) return false;
    const std::optional<std::string> answer = peer_.ReadLine();
    return answer && *answer == "ok";
  }
  // The number of variables of each Get the agent took since the last call, in order (a request
  // sent again after a time-out counts again).
  std::vector<std::size_t> Gets() {
    std::vector<std::size_t> out;
    if (!peer_.WriteLine("gets")) return out;
    const std::optional<std::string> line = peer_.ReadLine();
    if (!line || !line->starts_with("gets")) return out;
    std::istringstream words(line->substr(4));
    for (std::size_t n = 0; words >> n;) out.push_back(n);
    return out;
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
