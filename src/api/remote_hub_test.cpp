// The remote shell and screen end to end: the Go test hub opens a tunnel to a hub-link agent
// whose remote handler is the API's, and reaches both through it as a user of the site.
#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.hpp"
#include "api/installed.hpp"
#include "api/remote_rig.hpp"
#include "base/json.hpp"
#include "hublink/agent_fixture.hpp"
#include "hublink/hub_fixture.hpp"

namespace tarveloquin::api {
namespace {

using fixture::ApiFixture;
using hublink::fixture::Answers;
using hublink::fixture::Hub;
using hublink::fixture::Rig;

TEST(RemoteThroughTheHub, ShellAndScreen) {
  tarveloquin::testing::TempDir dir;
  fixture::EmptyHome home;
  ApiFixture f;
  ASSERT_TRUE(f.Api().Installed().Update([](InstalledNote& n) {
    n.remoteShellOn = true;
    n.remoteScreenOn = true;
    return true;
  }));
  Hub hub(dir.Path());
  ASSERT_TRUE(hub.Start());
  Rig r;  // ends (with its tunnels) before the API
  hublink::fixture::DialHub(r, hub);
  r.cfg.remote = f.Api().RemoteHandler();
  r.Start();
  ASSERT_TRUE(hub.NextFrame("hello", true));
  hub.Tell(R"(send {"t":"tunnel","id":1,"d":{"tunnel":"t1"}})");
  ASSERT_TRUE(hub.NextFrame("tunnel", true));
  ASSERT_TRUE(hub.Next("topen"));

  hub.Tell(R"(wsas sh /__remote/shell/?cols=80&rows=24 admin binary echo e2e-$((6*7))\nexit\n)");
  auto shell = Answers(hub, 1);
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0]["status"], 101) << shell[0].dump();
  EXPECT_NE(shell[0]["body"].get<std::string>().find("e2e-42"), std::string::npos)
      << shell[0].dump();
  EXPECT_EQ(shell[0]["close"], "1000 the shell ended") << shell[0].dump();

  hub.Tell(R"(wsas sc /__remote/screen/ admin text {"t":"ack"})");
  auto screen = Answers(hub, 1);
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0]["status"], 101) << screen[0].dump();
  auto none = base::ParseJson(screen[0]["body"].get<std::string>()).value_or(base::Json());
  EXPECT_EQ(none["t"], "none") << screen[0].dump();
  EXPECT_EQ(screen[0]["close"], "1000 ") << screen[0].dump();

  hub.Tell(R"(wsas op /__remote/shell/ operator binary ls)");
  auto refused = Answers(hub, 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["status"], 403) << refused[0].dump();

  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return f.Audit().size() == 2; }));
  EXPECT_EQ(f.Audit().front(), "remote: hub user:remote-shell:opened (bash)");
}

}  // namespace
}  // namespace tarveloquin::api
