#include "cmd/console/listen_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cmd/console/state.hpp"
#include "cmd/console/test_support.hpp"
#include "platform/tcp.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;
using Kind = ListenTrial::Kind;

// An installation in `root` whose runtime program is the stand-in that can hold a serving file.
Options Installed(const testing::TempDir& root) {
  Options o;
  o.dataDir = (root / "data").string();
  o.installDir = (root / "install").string();
  fs::create_directories(o.installDir);
  fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge", RuntimeProgram(o));
  return o;
}

// Each way an address cannot be listened on is told apart, and a free one is free.
TEST(ListenCheckTest, TrialListenKinds) {
  auto held = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  const int free = testing::FreePort();
  ASSERT_NE(free, 0);
  struct Case {
    std::string listen;
    Kind kind;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(free), Kind::kFree},
      {held->LocalAddress(), Kind::kTaken},
      // Every address of the machine holds the port too: the wildcard cannot have it.
      {":" + held->LocalAddress().substr(held->LocalAddress().rfind(':') + 1), Kind::kTaken},
      // A documentation address: no interface of this machine has it.
      {"192.0.2.9:27084", Kind::kNotHere},
      {"no-such-host.invalid:8787", Kind::kNoAddress},
      {"no port", Kind::kNoAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    const ListenTrial t = TryListen(c.listen);
    EXPECT_EQ(t.kind, c.kind) << t.why;
    EXPECT_EQ(t.why.empty(), c.kind == Kind::kFree) << t.why;
  }
  // A suggestion is an address that was tried and found free.
  const std::string near = FreeAddressNear(held->LocalAddress());
  ASSERT_FALSE(near.empty());
  EXPECT_NE(near, held->LocalAddress());
  EXPECT_TRUE(near.starts_with("127.0.0.1:")) << near;
  EXPECT_EQ(TryListen(near).kind, Kind::kFree);
  EXPECT_TRUE(FreeAddressNear("192.0.2.9:27084").starts_with("127.0.0.1:"));
}

// The only address taken that an install may use is the port its own service's runtime holds (the
// install stops it first): the record must name a process of the installed program, started by
// the service manager, on that port.
TEST(ListenCheckTest, OnlyTheInstallationsOwnServiceRuntimeIsExempt) {
  testing::TempDir root;
  const Options o = Installed(root);
  auto held = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  const std::string taken = held->LocalAddress();
  const std::string elsewhere = "127.0.0.1:" + std::to_string(testing::FreePort());

  EXPECT_FALSE(CheckListenFree(o, taken));
  EXPECT_TRUE(CheckListenFree(o, elsewhere));

  // This installation's service runs on another port: the taken one stays refused.
  testui::HoldServing(RuntimeProgram(o), o.dataDir, elsewhere);
  const base::Status other = CheckListenFree(o, taken);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with(
      taken +
      " is taken by another program; nothing was installed. Stop it, or give another "
      "address with --listen (such as 127.0.0.1:"))
      << other.error().Message();

  // It runs on that very port: that is no other program.
  testui::HoldServing(RuntimeProgram(o), o.dataDir, taken);
  EXPECT_TRUE(CheckListenFree(o, taken));

  // Run by hand there, it is not stopped by an install: refused, with its process.
  testui::HoldServing(RuntimeProgram(o), o.dataDir, taken, false);
  const base::Status byHand = CheckListenFree(o, taken);
  ASSERT_FALSE(byHand);
  EXPECT_NE(byHand.error().Message().find("held by this installation's gateway run by hand"),
            std::string::npos)
      << byHand.error().Message();

  // A record naming some other program's process on the port is not this installation's.
  auto sleeper = platform::StartProcess({"/bin/sleep", "30"});
  ASSERT_TRUE(sleeper);
  testui::ServeAs(o.dataDir, taken, sleeper->Pid(), true);
  EXPECT_FALSE(CheckListenFree(o, taken));
  sleeper->Signal(SIGKILL);
  sleeper->Wait();

  const base::Status away = CheckListenFree(o, "192.0.2.9:27084");
  ASSERT_FALSE(away);
  EXPECT_TRUE(
      away.error().Message().starts_with("192.0.2.9:27084 is not an address of this machine ("))
      << away.error().Message();
}

// Our runtime on 127.0.0.1:P and another program on 127.0.0.2:P: only our own address is exempt.
// The wildcard of port P would find the other program's socket once ours is stopped, so it is
// refused as taken by another program, and nothing would be stopped for it.
TEST(ListenCheckTest, OnlyOurOwnListeningAddressIsExempt) {
  testing::TempDir root;
  const Options o = Installed(root);
  auto ours = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ours);
  const std::string port = ours->LocalAddress().substr(ours->LocalAddress().rfind(':') + 1);
  testui::HoldServing(RuntimeProgram(o), o.dataDir, ours->LocalAddress());

  // Before the other program comes, the wildcard of the port is held by ours alone.
  EXPECT_TRUE(CheckListenFree(o, "0.0.0.0:" + port));

  auto other = platform::TcpListener::Listen("127.0.0.2:" + port);
  if (!other) GTEST_SKIP() << "no second loopback address here: " << other.error().Message();
  struct Case {
    std::string listen;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, true},   // our own address: stopped first
      {"127.0.0.3:" + port, true},   // free beside both
      {"0.0.0.0:" + port, false},    // covers the other program's socket
      {":" + port, false},           // every address, likewise
      {"127.0.0.2:" + port, false},  // the other program's own address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    const base::Status st = CheckListenFree(o, c.listen);
    EXPECT_EQ(bool(st), c.ok) << (st ? std::string() : st.error().Message());
    if (!st) {
      EXPECT_TRUE(st.error().Message().starts_with(c.listen + " is taken by another program"))
          << st.error().Message();
    }
  }
}

// The machine's one service runs on another data folder: its runtime's port is no other program's
// to a reinstall with this data folder (the install stops that service), while a refusal for a
// change of remote mode points at the install, since remote mode keeps the installed port.
TEST(ListenCheckTest, TheServiceOnAnotherDataFolderIsOursAndRemoteIsToldToReinstall) {
  testing::TempDir root;
  const Options o = Installed(root);
  const std::string serviceData = (root / "service-data").string();
  auto held = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  const std::string taken = held->LocalAddress();
  const auto registered = [&](std::string dataDir, std::string program) {
    return [=] {
      return service::Installation{
          .exists = true, .program = program, .args = {"run", "--data-dir", dataDir}};
    };
  };
  const auto none = [] { return service::Installation{}; };

  testui::HoldServing(RuntimeProgram(o), serviceData, taken);
  EXPECT_TRUE(
      CheckListenFree(o, taken, ListenFor::kInstall, registered(serviceData, RuntimeProgram(o))));
  struct Case {
    const char* name;
    std::function<service::Installation()> service;
  };
  const Case refused[] = {
      {"no service registered", none},
      {"the service on a folder no runtime serves from",
       registered((root / "elsewhere").string(), RuntimeProgram(o))},
      {"the record names a process of another program",
       registered(serviceData, (root / "other-program").string())},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const base::Status st = CheckListenFree(o, taken, ListenFor::kInstall, c.service);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(taken + " is taken by another program"))
        << st.error().Message();
  }

  // Remote mode would re-register the service with this data folder's design: refused, and
  // pointed at the service's own data folder.
  const base::Status elsewhere =
      CheckListenFree(o, taken, ListenFor::kRemote, registered(serviceData, RuntimeProgram(o)));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message(),
            taken + " is held by this machine's gateway service, which runs on the data folder " +
                serviceData +
                "; remote management was not changed. To change its remote access, "
                "add --data-dir " +
                serviceData);

  const base::Status remote = CheckListenFree(o, taken, ListenFor::kRemote, none);
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().Message().starts_with(
      taken +
      " is taken by another program; remote management was not changed. Stop it, or install "
      "the gateway again with another port (--listen 127.0.0.1:"))
      << remote.error().Message();
  EXPECT_TRUE(remote.error().Message().ends_with("), then change remote access"))
      << remote.error().Message();
}

}  // namespace
}  // namespace tarveloquin::cmd::console
