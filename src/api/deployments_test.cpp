// Deployment routes on a real configuration database, credential store and engine. The projects
// have no devices, so the engine starts them without drivers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/server.hpp"
#include "engine/engine.hpp"
#include "project/project.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A project that fails design validation and that the engine cannot start either: its one
// device speaks a protocol no driver serves.
project::Project Broken(std::string name) {
  project::Project p = project::New(std::move(name));
  project::Device d;
  d.id = "dev-1";
  d.name = "Press";
  d.enabled = true;
  d.protocol = "no-such-protocol";
  p.devices.push_back(d);
  return p;
}

class DeploymentsTest : public ::testing::Test {
 protected:
  fixture::Answer Call(std::string method, std::string target, std::string body = "") {
    return api_.Send(method, target, body);
  }

  std::string Save(project::Project p) {
    EXPECT_TRUE(api_.Db().SaveProject(p));
    return p.id;
  }

  // "version status knownGood" of every deployment, newest first.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    auto list = api_.Db().Deployments(100);
    EXPECT_TRUE(list);
    for (const store::Deployment& d : *list) {
      out.push_back(fmt::format("{} {}{}", d.version, d.status, d.knownGood ? " good" : ""));
    }
    return out;
  }

  // The version the engine runs; 0 when idle.
  std::int64_t Running() {
    engine::Status s = api_.Engine().Status();
    return s.state == engine::kStateRunning ? s.version : 0;
  }
  std::int64_t Active() {
    auto a = api_.Db().ActiveDeployment();
    return a && *a ? (*a)->version : 0;
  }

  bool KnownGood(std::int64_t version) {
    auto d = api_.Db().Deployment(version);
    return d && d->knownGood;
  }

  // Runs the known-good delay down on the fake clock for `watches` waiting watches.
  void PassKnownGoodDelay(std::size_t watches, base::Duration d = 30s) {
    ASSERT_TRUE(api_.Clock().WaitForSleepers(watches));
    api_.Clock().Advance(d);
  }

  std::vector<std::string> Audits() {
    std::vector<std::string> out;
    auto log = api_.Db().AuditLog(100);
    EXPECT_TRUE(log);
    for (const store::AuditEntry& e : *log) {
      out.insert(out.begin(), e.user + " " + e.action + " " + e.detail);
    }
    return out;
  }

  std::vector<std::string> Lines() { return api_.Logged(); }

  fixture::ApiFixture api_{{.engine = true}};
};

TEST_F(DeploymentsTest, DeployTwiceRollBackTwiceAndRedeploy) {
  std::string id = Save(project::New("Line 1"));

  fixture::Answer first =
      Call("POST", "/api/projects/" + id + "/deploy", R"({"NOTE":"first cut"})");
  ASSERT_EQ(first.status, 200) << first.Error();
  EXPECT_EQ(first.Json()["deployment"]["version"], 1);
  EXPECT_EQ(first.Json()["deployment"]["status"], "active");
  EXPECT_EQ(first.Json()["deployment"]["note"], "first cut");
  EXPECT_EQ(first.Json()["deployment"]["createdBy"], "local");
  EXPECT_EQ(first.Json()["deployment"]["knownGood"], false);
  EXPECT_EQ(first.Json()["report"]["ok"], true);
  EXPECT_EQ(Running(), 1);
  PassKnownGoodDelay(1);
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return KnownGood(1); }));

  // A body that is not JSON leaves the note empty.
  fixture::Answer second = Call("POST", "/api/projects/" + id + "/deploy", "not json");
  ASSERT_EQ(second.status, 200) << second.Error();
  EXPECT_EQ(second.Json()["deployment"]["version"], 2);
  EXPECT_EQ(second.Json()["deployment"]["note"], "");
  EXPECT_EQ(Running(), 2);
  EXPECT_THAT(States(), ElementsAre("2 active", "1 superseded good"));
  PassKnownGoodDelay(1);
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return KnownGood(2); }));

  fixture::Answer list = Call("GET", "/api/deployments");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 2u);
  EXPECT_EQ(list.Json()[0]["version"], 2);
  EXPECT_EQ(list.Json()[1]["projectName"], "Line 1");

  // The answer is the target as it was found, before it became active.
  fixture::Answer back = Call("POST", "/api/rollback");
  ASSERT_EQ(back.status, 200) << back.Error();
  EXPECT_EQ(back.Json()["version"], 1);
  EXPECT_EQ(back.Json()["status"], "superseded");
  EXPECT_EQ(Running(), 1);
  EXPECT_THAT(States(), ElementsAre("2 rolled-back good", "1 active good"));

  // Version 2 is known-good and not active, so a second rollback goes forward to it.
  fixture::Answer again = Call("POST", "/api/rollback");
  ASSERT_EQ(again.status, 200) << again.Error();
  EXPECT_EQ(again.Json()["version"], 2);
  EXPECT_EQ(Running(), 2);
  EXPECT_THAT(States(), ElementsAre("2 active good", "1 rolled-back good"));

  fixture::Answer re = Call("POST", "/api/deployments/1/redeploy");
  ASSERT_EQ(re.status, 200) << re.Error();
  EXPECT_EQ(re.Json()["deployment"]["version"], 3);
  EXPECT_EQ(re.Json()["deployment"]["note"], "Redeploy of version 1");
  EXPECT_EQ(re.Json()["report"]["ok"], true);
  EXPECT_EQ(Running(), 3);
  EXPECT_THAT(States(), ElementsAre("3 active", "2 superseded good", "1 rolled-back good"));

  EXPECT_THAT(
      Audits(),
      ElementsAre("local deploy Line 1 as version 1", "local deploy Line 1 as version 2",
                  "local rollback to version 1 (Line 1)", "local rollback to version 2 (Line 1)",
                  "local redeploy version 1 as version 3"));
  auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning: rolled back to known-good configuration version 1"),
            1);
}

TEST_F(DeploymentsTest, RollbackNeedsAnEarlierKnownGoodVersion) {
  std::string id = Save(project::New("Line 1"));
  fixture::Answer none = Call("POST", "/api/rollback");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.Error(), "there is no earlier known-good configuration to roll back to");

  // The active version alone being known-good is no target either.
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  PassKnownGoodDelay(1);
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return KnownGood(1); }));
  EXPECT_EQ(Call("POST", "/api/rollback").status, 409);
  EXPECT_EQ(Running(), 1);
  EXPECT_THAT(States(), ElementsAre("1 active good"));
}

TEST_F(DeploymentsTest, KnownGoodOnlyAfterTheDelayAndOnlyWhileStillRunning) {
  std::string id = Save(project::New("Line 1"));
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  PassKnownGoodDelay(1, 29s);
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  // Version 1's delay ends while version 2 runs: it stays unmarked.
  PassKnownGoodDelay(2, 1s);
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return api_.Clock().Sleepers() == 1; }));
  EXPECT_FALSE(KnownGood(2));
  PassKnownGoodDelay(1, 29s);
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return KnownGood(2); }));

  // A version stopped within the delay is not marked either.
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  api_.Engine().Stop();
  PassKnownGoodDelay(1);
  // The watch has woken (and will read the engine's status) before the server stops it.
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return api_.Clock().Sleepers() == 0; }));
  api_.StopApi();  // waits for every watch to end
  EXPECT_THAT(States(), ElementsAre("3 active", "2 superseded good", "1 superseded"));
}

TEST_F(DeploymentsTest, RefusalsAndUnknownVersions) {
  std::string id = Save(project::New("Line 1"));
  std::string broken = Save(Broken("Line 2"));
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);

  struct Case {
    std::string method, target, error;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/projects/nope/deploy", "project not found", 404},
      {"GET", "/api/deployments/7", "deployment version 7 not found", 404},
      {"GET", "/api/deployments/abc", "deployment version 0 not found", 404},
      {"POST", "/api/deployments/7/redeploy", "deployment version 7 not found", 404},
      {"POST", "/api/deployments/x/restore", "deployment version 0 not found", 404},
      {"GET", "/api/deployments/diff", R"("" is not a version number or draft:<projectId>)", 400},
      {"GET", "/api/deployments/diff?from=v1&to=1",
       R"("v1" is not a version number or draft:<projectId>)", 400},
      // "from" fails first.
      {"GET", "/api/deployments/diff?from=9&to=x", "deployment version 9 not found", 404},
      {"GET", "/api/deployments/diff?from=1&to=draft%3Anope", "project not found", 404},
  };
  for (const Case& c : cases) {
    fixture::Answer a = Call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.Error(), c.error) << c.target;
  }

  fixture::Answer refused = Call("POST", "/api/projects/" + broken + "/deploy");
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.Error(),
              ::testing::MatchesRegex("the project has [1-9][0-9]* validation error\\(s\\); fix "
                                      "them before deploying"));
  EXPECT_THAT(States(), ElementsAre("1 active"));
  EXPECT_EQ(Running(), 1);
}

TEST_F(DeploymentsTest, AFailedEngineStartKeepsTheDatabaseChoiceAndIsNotAudited) {
  // Version 1 is known-good, but the engine cannot start it (no validation runs on rollback).
  ASSERT_TRUE(api_.Db().Deploy(Broken("Line 2"), "local", ""));
  ASSERT_TRUE(api_.Db().MarkKnownGood(1));
  std::string id = Save(project::New("Line 1"));
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  ASSERT_EQ(Running(), 2);

  fixture::Answer back = Call("POST", "/api/rollback");
  EXPECT_EQ(back.status, 500);
  EXPECT_NE(back.Error(), "<none>");
  EXPECT_EQ(Running(), 0);
  EXPECT_THAT(States(), ElementsAre("2 rolled-back", "1 active good"));

  // Without an engine to start it, a new deployment still becomes the active one: an API of the
  // same database that runs none.
  api_.StopApi();
  std::vector<std::string> lines = Lines();
  std::mutex linesMu;
  auto idle = Server::New({.store = &api_.Db(),
                           .secrets = &api_.Secrets(),
                           .log =
                               [&](std::string_view level, std::string_view message) {
                                 std::lock_guard lock(linesMu);
                                 lines.push_back(std::string(level) + ": " + std::string(message));
                               },
                           .clock = &api_.Clock()},
                          Options{.dataDir = api_.Dir().string()});
  ASSERT_TRUE(idle) << idle.error().Message();
  fixture::Answer deploy =
      fixture::CallHandler((*idle)->Handler(), "127.0.0.1",
                           {.method = "POST", .path = "/api/projects/" + id + "/deploy"});
  EXPECT_EQ(deploy.status, 500);
  EXPECT_EQ(deploy.Error(), "this gateway runs no engine");
  EXPECT_THAT(States(), ElementsAre("3 active", "2 rolled-back", "1 superseded good"));

  EXPECT_THAT(Audits(), ElementsAre("local deploy Line 1 as version 2"));
  idle->reset();
  for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("rolled")));
}

TEST_F(DeploymentsTest, RedeployValidatesTheStoredVersionAgain) {
  // A version stored by another way (a bundle, an older gateway) that no longer validates.
  auto bad = api_.Db().Deploy(Broken("Line 2"), "local", "");
  ASSERT_TRUE(bad);
  fixture::Answer a = Call("POST", "/api/deployments/1/redeploy");
  EXPECT_EQ(a.status, 422);
  EXPECT_THAT(a.Error(), HasSubstr("version 1 has"));
  EXPECT_THAT(a.Error(), HasSubstr("validation error(s)"));
  EXPECT_THAT(States(), ElementsAre("1 active"));
}

TEST_F(DeploymentsTest, ShowAndDiffAgainstTheDraft) {
  project::Project p = project::New("Line 1");
  std::string id = Save(p);
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);

  fixture::Answer show = Call("GET", "/api/deployments/1");
  ASSERT_EQ(show.status, 200) << show.Error();
  EXPECT_EQ(show.Json()["deployment"]["version"], 1);
  EXPECT_EQ(show.Json()["project"]["id"], id);
  EXPECT_EQ(show.Json()["project"]["name"], "Line 1");

  fixture::Answer same = Call("GET", "/api/deployments/diff?from=1&to=draft:" + id);
  ASSERT_EQ(same.status, 200) << same.Error();
  EXPECT_EQ(same.Json()["from"], "version 1");
  EXPECT_EQ(same.Json()["to"], "draft of Line 1");
  EXPECT_EQ(same.Json()["changes"], base::Json::array());
  EXPECT_EQ(same.Json()["summary"], "no differences");

  auto draft = api_.Db().Project(id);
  ASSERT_TRUE(draft);
  draft->pollGroups.push_back(project::PollGroup{"pg-extra", "Extra", 2000});
  ASSERT_TRUE(api_.Db().SaveProject(*draft));
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);

  fixture::Answer back = Call("GET", "/api/deployments/diff?to=1&from=2");
  ASSERT_EQ(back.status, 200) << back.Error();
  EXPECT_EQ(back.Json()["summary"], "1 pollGroup removed");
  ASSERT_EQ(back.Json()["changes"].size(), 1u);
  EXPECT_EQ(back.Json()["changes"][0]["id"], "pg-extra");
  EXPECT_EQ(back.Json()["changes"][0]["change"], "removed");
}

TEST_F(DeploymentsTest, RestoreBringsADeletedProjectBackIntoTheDraft) {
  project::Project p = project::New("Line 1");
  std::string id = Save(p);
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  ASSERT_TRUE(api_.Db().DeleteProject(id));
  PassKnownGoodDelay(1, 1h);
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return KnownGood(1); }));

  fixture::Answer a = Call("POST", "/api/deployments/1/restore");
  ASSERT_EQ(a.status, 200) << a.Error();
  EXPECT_EQ(a.Json()["id"], id);
  auto draft = api_.Db().Project(id);
  ASSERT_TRUE(draft) << draft.error().Message();
  EXPECT_EQ(draft->name, "Line 1");
  EXPECT_EQ(draft->updatedAt.Unix(), api_.Clock().Now().Unix());

  // Edits made since are replaced by the deployed content.
  draft->name = "Line 1 (edited)";
  ASSERT_TRUE(api_.Db().SaveProject(*draft));
  ASSERT_EQ(Call("POST", "/api/deployments/1/restore").status, 200);
  EXPECT_EQ(api_.Db().Project(id)->name, "Line 1");

  // No new deployment, and the engine keeps what it ran (long enough to be known-good).
  EXPECT_THAT(States(), ElementsAre("1 active good"));
  EXPECT_EQ(Running(), 1);
  EXPECT_THAT(Audits(), ElementsAre("local deploy Line 1 as version 1",
                                    "local restore-version version 1 into the draft of Line 1",
                                    "local restore-version version 1 into the draft of Line 1"));
}

TEST_F(DeploymentsTest, ConcurrentDeploysAndRollbacksEndOnTheActiveVersion) {
  std::string id = Save(project::New("Line 1"));
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  ASSERT_TRUE(api_.Db().MarkKnownGood(1));
  for (int round = 0; round < 8; ++round) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto deploy = [&] {
      start.wait();
      return Call("POST", "/api/projects/" + id + "/deploy").status;
    };
    auto rollback = [&] {
      start.wait();
      return Call("POST", "/api/rollback").status;
    };
    auto a = std::async(std::launch::async, deploy);
    auto b = std::async(std::launch::async, deploy);
    auto c = std::async(std::launch::async, rollback);
    go.set_value();
    EXPECT_EQ(a.get(), 200);
    EXPECT_EQ(b.get(), 200);
    EXPECT_THAT(c.get(), ::testing::AnyOf(200, 409));
    EXPECT_EQ(Running(), Active()) << "round " << round;
  }
}

// An install that fails puts back the deployment it found active; a deploy landing in between
// would be undone by that, so the routes that change the active deployment wait for the install.
TEST_F(DeploymentsTest, RoutesThatChangeTheActiveVersionWaitForAnInstall) {
  std::string id = Save(project::New("Line 1"));
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  ASSERT_EQ(Call("POST", "/api/projects/" + id + "/deploy").status, 200);
  ASSERT_TRUE(api_.Db().MarkKnownGood(1));
  struct Case {
    std::string target;
    std::int64_t active;  // afterwards
  };
  const std::vector<Case> cases = {{"/api/projects/" + id + "/deploy", 3},
                                   {"/api/deployments/1/redeploy", 4},
                                   {"/api/rollback", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::int64_t before = Active();
    std::unique_lock install(api_.Api().InstallLock());
    auto call = std::async(std::launch::async, [&] { return Call("POST", c.target).status; });
    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(Active(), before);
    install.unlock();
    EXPECT_EQ(call.get(), 200);
    EXPECT_EQ(Active(), c.active);
    EXPECT_EQ(Running(), c.active);
  }
}

TEST_F(DeploymentsTest, ResumeActiveStartsTheActiveVersionOrSaysWhyNot) {
  api_.Api().ResumeActive();
  EXPECT_THAT(Lines(), ElementsAre("info: no active deployment: the runtime is idle until a "
                                   "project is deployed"));
  EXPECT_EQ(Running(), 0);

  // Not validated again: a stored version the engine refuses is logged and leaves it idle.
  ASSERT_TRUE(api_.Db().Deploy(Broken("Line 2"), "local", ""));
  api_.Api().ResumeActive();
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_THAT(Lines()[1], HasSubstr("error: cannot start deployment 1: "));
  EXPECT_EQ(Running(), 0);

  ASSERT_TRUE(api_.Db().Deploy(project::New("Line 1"), "local", ""));
  api_.Api().ResumeActive();
  EXPECT_EQ(Running(), 2);
  PassKnownGoodDelay(1);
  ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return KnownGood(2); }));
  EXPECT_FALSE(KnownGood(1));
}

}  // namespace
}  // namespace tarveloquin::api
