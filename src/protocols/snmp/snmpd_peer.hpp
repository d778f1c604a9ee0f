// Debian's snmpd for the tests, on 127.0.0.1 and a port that was free: one community for
// reading, one for writing, and three version 3 users, in a folder of the test's own. And the
// tools of Debian's snmp package (snmptrap, snmpinform), run without the machine's MIBs or
// configuration.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {

// Named by its path: /usr/sbin is not on an ordinary user's search path.
inline constexpr const char* kSnmpd = "/usr/sbin/snmpd";

// A UDP port of 127.0.0.1 that was free a moment ago: bound to port 0, noted, let go. 0 when no
// socket could be bound.
inline testing::ProcessResult SnmpTool(const testing::TempDir& dir,
                                       const std::vector<std::string>& argv) {
  return testing::RunProcess(argv, {.env = {{"MIBS", ""},
                                            {"HOME", dir.Path().string()},
                                            {"SNMP_PERSISTENT_DIR", dir.Path().string()},
                                            {"SNMPCONFPATH", dir.Path().string()}},
                                    .timeout = std::chrono::seconds(20)});
}

// snmpd with two communities ("public" reads, "private" writes) and three version 3 users, and
// the lines `more` of configuration.
class SnmpdPeer {
 public:
  struct Options {
    int port = 0;          // 0: a free one
    std::string engineId;  // the agent's engine id, as a text; empty: snmpd's own choice
    std::string more;      // lines added to the configuration
  };

  explicit SnmpdPeer(const testing::TempDir& dir, const std::string& more = "")
      : SnmpdPeer(dir, Options{.more = more}) {}
  // An agent with an engine id of the test's choosing, on a port it names (an agent restarted
  // as another engine on the same port); each engine id keeps its state in a folder of its own.
  SnmpdPeer(const testing::TempDir& dir, const Options& options) {
    // Below the kernel's ephemeral range: a port it has just handed out and taken back can go to
    // the client's own socket, which then talks to itself.
    port_ = options.port != 0 ? options.port : testing::FreePort();
    if (port_ == 0) return;
    const std::string suffix = options.engineId.empty() ? "" : "-" + options.engineId;
    const auto persist = dir / ("persist" + suffix);
    std::filesystem::create_directories(persist);
    const auto conf = dir / ("snmpd" + suffix + ".conf");
    std::ofstream out(conf);
    if (!options.engineId.empty()) out << "engineID " << options.engineId << "\n";
    out << "rocommunity public 127.0.0.1\n"
           "rwcommunity private 127.0.0.1\n"
           "createUser md5user MD5 \"maplesyrup\"\n"
           "createUser desuser SHA \"maplesyrup\" DES \"privacy phrase\"\n"
           "createUser aesuser SHA \"maplesyrup\" AES \"privacy phrase\"\n"
           "rouser md5user auth\n"
           "rouser desuser priv\n"
           "rouser aesuser priv\n"
        << options.more;
    out.close();
    log_ = dir / ("snmpd" + suffix + ".log");
    peer_.emplace(std::vector<std::string>{"env", "SNMP_PERSISTENT_DIR=" + persist.string(),
                                           "MIBS=", kSnmpd, "-f", "-C", "-c", conf.string(), "-Lf",
                                           log_.string(), "udp:127.0.0.1:" + std::to_string(port_)},
                  false);
  }

  bool Started() const { return port_ > 0 && peer_ && peer_->Started(); }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int port_ = 0;
  std::filesystem::path log_;
  std::optional<testing::PeerProcess> peer_;
};

}  // namespace tarveloquin::protocols::snmp
