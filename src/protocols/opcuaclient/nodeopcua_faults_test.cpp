// The client source against node-opcua's server when the server misbehaves: a node never
// answered, a server that ends the link after each answer, a limit of nodes per Read it does not
// state. Each beside another client of the same server that must never be refused a session.
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "protocols/opcuaclient/nodeopcua_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuaclient::peertest {
namespace {

// The most sessions the peer said it held at once ("SESSIONS <n>" lines).
int MostSessions(const std::string& output) {
  int most = 0;
  std::size_t at = 0;
  while ((at = output.find("SESSIONS ", at)) != std::string::npos) {
    at += 9;
    most = std::max(most, std::stoi(output.substr(at)));
  }
  return most;
}

// A node that is never answered, and a server that ends the link after each Read it answers:
// neither leaves sessions behind on a server that keeps 6, so another client of the server is
// never refused one; the healthy tags keep their values, and no innocent tag is read apart.
TEST_F(NodeOpcuaSource, AFaultOfTheServerLeavesNoSessionBehind) {
  struct Case {
    const char* name;
    bool endAfterRead;
    bool silentNode;
    int timeoutMs;
  };
  for (const Case& c : {Case{"a node never answered", false, true, 300},
                        Case{"a server that ends the link after each answer", true, false, 1000}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto port = static_cast<std::uint16_t>(testing::FreePort());
    std::vector<std::string> argv = {"env", "PEER_MAX_SESSIONS=6"};
    if (c.endAfterRead) argv.push_back("PEER_END_AFTER_READ=1");
    for (std::string a :
         {std::string("node"), (ua::testpeer::PeerDir() / "peer.js").string(),
          std::string("server"), (dir.Path() / "peer").string(), std::to_string(port)}) {
      argv.push_back(std::move(a));
    }
    ua::testpeer::Child server(argv);
    ASSERT_TRUE(server.WaitForLine("READY", 60s)) << server.Output();

    project::Device d = testing::LocalDevice(kProtocol, port, c.timeoutMs);
    d.limits.reconnectIntervalMs = 1000;
    project::Device twin = testing::LocalDevice(kProtocol, suitePort, c.timeoutMs);
    twin.id = "twin";
    twin.name = "twin";
    twin.limits.reconnectIntervalMs = 1000;
    std::vector<std::string> nodes = BenchNodes(6);
    const std::vector<std::string> plain = nodes;
    if (c.silentNode) nodes.push_back("Faults.Silent");
    Polling p(d, nodes), control(twin, plain);
    ASSERT_TRUE(p.driver && control.driver);
    ua::testpeer::Child other({"node", (ua::testpeer::PeerDir() / "peer.js").string(), "sessions",
                               (dir.Path() / "other").string(),
                               fmt::format("opc.tcp://127.0.0.1:{}", port), "20"});
    std::this_thread::sleep_for(4s);
    const std::size_t from = p.emitted.Count();
    const std::size_t twinFrom = control.emitted.Count();
    std::this_thread::sleep_for(16s);
    std::vector<std::size_t> good;
    for (const std::string& n : plain) good.push_back(CountFrom(p.emitted, n, tags::kGood, from));
    const std::size_t twinGood = CountFrom(control.emitted, "Bench.1", tags::kGood, twinFrom);
    ASSERT_TRUE(other.WaitForLine("DONE", 60s)) << other.Output();
    p.driver->Close();
    control.driver->Close();

    EXPECT_THAT(other.Output(), ::testing::HasSubstr("\"refused\":[]")) << other.Output();
    // Ours, the other client's and one being closed while the next is made.
    EXPECT_LE(MostSessions(server.Output()), 3) << server.Output();
    EXPECT_EQ(p.log.Count("read apart"), c.silentNode ? 1u : 0u)
        << fmt::format("{}", fmt::join(p.log.Lines(), "\n"));
    const auto [least, most] = std::ranges::minmax(good);
    std::cout << c.name << ": good values a tag in 16 s " << fmt::format("{}", fmt::join(good, " "))
              << ", the twin's " << twinGood << "\n";
    if (c.endAfterRead) {
      // A link a Read: every tag pays the same. Each edge of the window may fall inside a
      // round, between the values of its tags: a round less for some is the same rate.
      EXPECT_GT(least, 0u);
      EXPECT_TRUE(most <= least + 1 || least * 3 >= most * 2)
          << fmt::format("{}", fmt::join(good, " "));
    } else {
      // The rate beside such a node is the other suite's; here: no link given up for it.
      EXPECT_GE(least * 10, twinGood * 8) << least << " of " << twinGood;
      EXPECT_NE(p.emitted.Last("Faults.Silent")->quality, tags::kGood);
      EXPECT_EQ(p.Status().state, device::kStateConnected);
    }
  }
}

// A server that takes 4 nodes a Read and does not say so: the size learnt is 4, found by trying
// the sizes between the one answered and the one refused, not the half of a refused one.
TEST_F(NodeOpcuaSource, AnUnstatedLimitIsLearntAsItIs) {
  testing::TempDir dir;
  auto port = static_cast<std::uint16_t>(testing::FreePort());
  auto child = LimitedPeer(dir, port, 4, true);
  ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
  auto client = DialPeer(Data(), port, {});
  ASSERT_TRUE(client->Connect(PeerSourceCtx()));
  std::vector<ua::NodeId> nodes;
  for (int i = 0; i < 10; ++i) nodes.push_back(PeerNode(fmt::format("Bench.{}", i)));
  std::vector<const ua::NodeId*> pointers;
  for (const auto& n : nodes) pointers.push_back(&n);
  for (int round = 0; round < 2; ++round) {
    auto read = client->ReadValues(PeerSourceCtx(), pointers);
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_EQ(read->size(), nodes.size());
    EXPECT_EQ(*read->at(9), tags::AnyValue(9.5));
  }
  client->Close();
  child->Stop();
  // The limit's read; 10 and 5 refused, 2 answered, then 3 and 4; the next round at 4.
  EXPECT_EQ(ReadSizes(child->Output()), (std::vector<int>{1, 10, 5, 2, 3, 4, 1, 4, 4, 2}));
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient::peertest
