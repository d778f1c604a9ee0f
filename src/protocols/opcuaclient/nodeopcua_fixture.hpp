// The client source against node-opcua's server (tests/opcua_peer): the suite's server, a device
// dialled or polled against it, and what the tests count of what it emitted.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "protocols/opcuaclient/client.hpp"
#include "protocols/opcuaclient/source.hpp"
#include "protocols/opcuaclient/values.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/testpki.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuaclient::peertest {

namespace ua = uastack;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

inline base::Context PeerSourceCtx() { return base::Context().WithTimeout(30s); }

// A data folder with the gateway's client certificate and key in pki/.
inline void PutClientPki(const std::filesystem::path& dataDir) {
  std::filesystem::create_directories(dataDir / "pki");
  auto pair = ua::testpki::Make(dataDir, "made", "urn:test:gateway");
  std::filesystem::rename(pair.certFile, dataDir / "pki/opcua-client-cert.pem");
  std::filesystem::rename(pair.keyFile, dataDir / "pki/opcua-client-key.pem");
}

struct PeerDevice {
  std::string mode = "None";
  std::string policy = "None";
  std::string user;
  bool firstUse = false;
};

// A client as the kind's dial makes it for a device of the data folder.
inline std::unique_ptr<Client> DialPeer(const std::filesystem::path& dataDir, std::uint16_t port,
                                        const PeerDevice& pd, const std::string& password = "") {
  sources::Deps deps;
  deps.dataDir = dataDir.string();
  deps.secret = [password](std::string_view, std::string_view) { return password; };
  project::Device d;
  d.id = "peer";
  d.name = "Peer";
  d.host = "127.0.0.1";
  d.port = port;
  d.securityMode = pd.mode;
  d.securityPolicy = pd.policy;
  d.username = pd.user;
  d.trustOnFirstUse = pd.firstUse;
  d.limits.timeoutMs = 10000;
  auto conn = SpecFor(deps).dial({d, ConfigOf(d)});
  EXPECT_TRUE(conn);
  return std::unique_ptr<Client>(static_cast<Client*>(conn->release()));
}

inline ua::NodeId PeerNode(const std::string& name) { return *ua::ParseNodeId("ns=1;s=" + name); }

// node-opcua's server, started once for the suite, with a data folder whose trust list holds its
// certificate.
class NodeOpcuaSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ua::testpeer::PeerDir().empty()) return;
    suiteDir = new testing::TempDir();
    suitePort = static_cast<std::uint16_t>(testing::FreePort());
    suiteChild =
        new ua::testpeer::Child({"node", (ua::testpeer::PeerDir() / "peer.js").string(), "server",
                                 (suiteDir->Path() / "peer").string(), std::to_string(suitePort)});
    suiteReady = suiteChild->WaitForLine("READY", 60s);
    PutClientPki(suiteDir->Path() / "data");
  }
  static void TearDownTestSuite() {
    delete suiteChild;
    delete suiteDir;
    suiteChild = nullptr;
    suiteDir = nullptr;
  }
  void SetUp() override {
    if (ua::testpeer::PeerDir().empty())
      GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh)";
    ASSERT_TRUE(suiteReady) << "node-opcua server did not start: " << suiteChild->Output();
  }

 public:
  static std::filesystem::path Data() { return suiteDir->Path() / "data"; }

 protected:
  // Makes the suite's data folder trust the server: a first secure connect is refused and keeps
  // the certificate in rejected/, which is moved to trusted/.
  static void TrustTheServer() {
    if (suiteTrusted) return;
    auto c = DialPeer(Data(), suitePort, {.mode = "SignAndEncrypt", .policy = "Basic256Sha256"});
    auto st = c->Connect(PeerSourceCtx());
    ASSERT_FALSE(st);
    auto rejected = Data() / "pki/opcua-client/rejected";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(rejected)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(st.error().Message(),
              fmt::format("the server's certificate is not trusted: move {} into {} to trust it",
                          files[0].string(), (Data() / "pki/opcua-client/trusted").string()));
    std::filesystem::create_directories(Data() / "pki/opcua-client/trusted");
    std::filesystem::rename(files[0], Data() / "pki/opcua-client/trusted/peer.der");
    suiteTrusted = true;
  }

  static inline testing::TempDir* suiteDir = nullptr;
  static inline ua::testpeer::Child* suiteChild = nullptr;
  static inline std::uint16_t suitePort = 0;
  static inline bool suiteReady = false;
  static inline bool suiteTrusted = false;
};

// A server of its own that takes at most `limit` nodes a Read and prints the size of each.
inline std::unique_ptr<ua::testpeer::Child> LimitedPeer(const testing::TempDir& dir,
                                                        std::uint16_t port, int limit,
                                                        bool hidden) {
  std::vector<std::string> argv = {"node",
                                   (ua::testpeer::PeerDir() / "peer.js").string(),
                                   "server",
                                   (dir.Path() / "peer").string(),
                                   std::to_string(port),
                                   std::to_string(limit)};
  if (hidden) argv.push_back("hidden");
  return std::make_unique<ua::testpeer::Child>(argv);
}

// The node counts of the Reads the peer printed, in order.
inline std::vector<int> ReadSizes(const std::string& output) {
  std::vector<int> out;
  std::size_t at = 0;
  while ((at = output.find("READ ", at)) != std::string::npos) {
    at += 5;
    out.push_back(std::stoi(output.substr(at)));
  }
  return out;
}

// The source on the generic poller for the device `d`, one tag per node (its id the node's name),
// each read every 100 ms, logging to `log`.
inline std::unique_ptr<sources::Driver> PollPeer(const project::Device& d,
                                                 const std::vector<std::string>& nodes,
                                                 testing::LogLines& log) {
  project::Project project;
  for (const std::string& node : nodes) {
    project.tags.push_back(testing::PolledTag(node, "ns=1;s=" + node, "float64"));
    project.tags.back().source.deviceId = d.id;
  }
  sources::Deps deps;
  deps.dataDir = NodeOpcuaSource::Data().string();
  deps.logf = log.Fn();
  auto driver = sources::NewPolled(SpecFor(deps), project, {{d, ConfigOf(d)}}, deps);
  EXPECT_TRUE(driver) << driver.error().Message();
  return driver ? std::move(*driver) : nullptr;
}

// Values of `tagId` with `quality` among the values emitted from the `from`th on.
inline std::size_t CountFrom(testing::Emitted& emitted, std::string_view tagId,
                             std::string_view quality, std::size_t from) {
  std::lock_guard lock(emitted.mu);
  std::size_t n = 0;
  for (std::size_t i = from; i < emitted.values.size(); ++i) {
    n += emitted.values[i].tagId == tagId && emitted.values[i].quality == quality ? 1 : 0;
  }
  return n;
}

inline std::vector<std::string> BenchNodes(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("Bench.{}", i));
  return out;
}

// The source polling `nodes` of the device `d` (PollPeer), started, with what it logs and emits.
struct Polling {
  Polling(const project::Device& d, std::vector<std::string> read)
      : nodes(std::move(read)), driver(PollPeer(d, nodes, log)) {
    if (driver) driver->Start(base::Context(), emitted.Fn());
  }
  ~Polling() {
    if (driver) driver->Close();
  }
  device::Status Status() { return driver->Status().at(0); }
  // Every node's last value is GOOD.
  bool AllGood() {
    return std::ranges::all_of(nodes, [&](const std::string& n) {
      auto v = emitted.Last(n);
      return v && v->quality == tags::kGood;
    });
  }

  const std::vector<std::string> nodes;
  testing::LogLines log;
  testing::Emitted emitted;
  std::unique_ptr<sources::Driver> driver;
};

}  // namespace tarveloquin::protocols::opcuaclient::peertest
