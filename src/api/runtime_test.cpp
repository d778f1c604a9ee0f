#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.hpp"
#include "base/files.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

void WriteDesign(const std::filesystem::path& path, project::Project p) {
  p.format = std::string(project::kFormat);
  ASSERT_TRUE(base::WriteFileAtomic(path, project::Marshal(p), 0640));
}

TEST(RuntimeRoutesTest, StatusDocumentOfAFreshDataDirectory) {
  ApiFixture f({.engine = true});
  Answer a = f.Send("GET", "/api/runtime");
  ASSERT_EQ(a.status, 200);
  base::Json j = a.Json();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"deployment", "health", "rollbackTarget", "runtime",
                                               "update"}));
  EXPECT_TRUE(j["deployment"].is_null());
  EXPECT_TRUE(j["rollbackTarget"].is_null());
  EXPECT_EQ(j["runtime"]["state"], "stopped");
  EXPECT_EQ(j["health"]["diskTotalMb"], 1000);
  EXPECT_EQ(j["update"], (base::Json{{"state", "idle"}}));
}

// Refusals write no audit record; a stop with nothing running is still a success.
TEST(RuntimeRoutesTest, ActionsWithoutADeployment) {
  ApiFixture f({.engine = true});
  Answer capital = f.Send("POST", "/api/runtime/Start");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.Error(), R"(unknown action "Start")");
  EXPECT_EQ(f.Send("POST", "/api/runtime/start%22x").Error(), R"(unknown action "start\"x")");

  for (std::string action : {"start", "restart"}) {
    Answer a = f.Send("POST", "/api/runtime/" + action);
    EXPECT_EQ(a.status, 409) << action;
    EXPECT_EQ(a.Error(), "nothing is deployed yet");
  }
  EXPECT_TRUE(f.Audit().empty());

  Answer stop = f.Send("POST", "/api/runtime/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.Json()["runtime"]["state"], "stopped");
  EXPECT_EQ(f.Audit(), std::vector<std::string>{"local:runtime-stop:"});
}

TEST(RuntimeRoutesTest, StartRestartAndStopTheActiveDeployment) {
  ApiFixture f({.engine = true});
  auto v1 = f.Db().Deploy(fixture::CountedProject("Plant", 2), "local", "");
  ASSERT_TRUE(v1);

  Answer started = f.Send("POST", "/api/runtime/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.Json()["runtime"]["state"], "running");
  EXPECT_EQ(started.Json()["runtime"]["version"], v1->version);
  EXPECT_EQ(started.Json()["deployment"]["version"], v1->version);
  EXPECT_EQ(f.LiveDrivers(), 1);
  auto first = f.Engine().Project();

  ASSERT_TRUE(f.Db().MarkKnownGood(v1->version));
  // The only deployment is active and known-good: there is nothing to roll back to.
  EXPECT_TRUE(f.Send("GET", "/api/runtime").Json()["rollbackTarget"].is_null());

  Answer restarted = f.Send("POST", "/api/runtime/restart");
  ASSERT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.Json()["runtime"]["version"], v1->version);
  EXPECT_NE(f.Engine().Project(), first);  // a new run of the same version
  EXPECT_EQ(f.LiveDrivers(), 1);

  auto v2 = f.Db().Deploy(fixture::CountedProject("Plant 2"), "local", "");
  ASSERT_TRUE(v2);
  base::Json doc = f.Send("GET", "/api/runtime").Json();
  EXPECT_EQ(doc["deployment"]["version"], v2->version);
  EXPECT_EQ(doc["rollbackTarget"]["version"], v1->version);
  EXPECT_EQ(doc["runtime"]["version"], v1->version);  // deploying is not starting

  EXPECT_EQ(f.Send("POST", "/api/runtime/stop").Json()["runtime"]["state"], "stopped");
  EXPECT_EQ(f.LiveDrivers(), 0);
  EXPECT_EQ(f.Audit(), (std::vector<std::string>{"local:runtime-start:", "local:runtime-restart:",
                                                 "local:runtime-stop:"}));
}

// With a design file every start reads it again; a file that cannot be started leaves the
// running project alone.
TEST(RuntimeRoutesTest, DesignFileStartsAndRefusals) {
  tarveloquin::testing::TempDir files;
  const std::filesystem::path design = files / "design.json";
  ApiFixture f({.api = {.config = design.string()}, .engine = true});
  WriteDesign(design, fixture::CountedProject("Line 1"));

  Answer a = f.Send("POST", "/api/runtime/start");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["runtime"]["projectName"], "Line 1");
  EXPECT_EQ(a.Json()["runtime"]["version"], 0);
  EXPECT_TRUE(a.Json()["deployment"].is_null());  // nothing is stored
  auto running = f.Engine().Project();

  // Two tags of a data type nobody knows: two errors.
  project::Project broken = fixture::CountedProject("Line 2", 2);
  for (project::Tag& t : broken.tags) t.dataType = "complex";
  WriteDesign(design, broken);
  Answer invalid = f.Send("POST", "/api/runtime/restart");
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.Error(), "the design has 2 validation error(s); see the log");
  std::size_t logged = 0;
  for (const diag::Entry& e : f.Log().Recent("error", 100)) {
    if (e.message.starts_with("validation: tag Tag")) logged++;
  }
  EXPECT_EQ(logged, 2u);

  project::Project foreign = fixture::CountedProject("Line 3");
  foreign.format = "something-else";
  ASSERT_TRUE(base::WriteFileAtomic(design, project::Marshal(foreign), 0640));
  Answer wrongFormat = f.Send("POST", "/api/runtime/start");
  EXPECT_EQ(wrongFormat.status, 409);
  EXPECT_EQ(wrongFormat.Error(), design.string() + " is not an Veltrane project");

  ASSERT_TRUE(base::WriteFileAtomic(design, "{not json", 0640));
  Answer notJson = f.Send("POST", "/api/runtime/start");
  EXPECT_EQ(notJson.status, 409);
  EXPECT_TRUE(notJson.Error().starts_with(design.string() + " is not valid JSON: "))
      << notJson.Error();

  // A file that cannot be read: the file system's own error, unchanged.
  std::filesystem::remove(design);
  Answer missing = f.Send("POST", "/api/runtime/start");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.Error(), base::ReadFile(design).error().Message());

  EXPECT_EQ(f.Engine().Project(), running);
  EXPECT_EQ(f.LiveDrivers(), 1);
  EXPECT_EQ(f.Audit(), std::vector<std::string>{"local:runtime-start:"});

  // The run command's door: the same file, read again.
  WriteDesign(design, fixture::CountedProject("Line 4"));
  ASSERT_TRUE(f.Api().StartHeadless());
  EXPECT_EQ(f.Engine().Project()->name, "Line 4");
  EXPECT_EQ(f.Engine().Status().version, 0);
  EXPECT_EQ(f.LiveDrivers(), 1);
}

// Starts, restarts and stops that overlap leave at most one run, and the engine's state agrees
// with the drivers that are live.
TEST(RuntimeRoutesTest, OverlappingActionsLeaveOneRun) {
  ApiFixture f({.engine = true});
  ASSERT_TRUE(f.Db().Deploy(fixture::CountedProject("Plant", 3), "local", ""));
  const std::vector<std::string> actions = {"start",   "restart", "stop", "start",
                                            "restart", "start",   "stop", "restart"};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (const std::string& action : actions) {
      callers.emplace_back([&, action] {
        if (f.Send("POST", "/api/runtime/" + action).status == 200) ok++;
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), static_cast<int>(actions.size()));
    bool running = f.Engine().Status().state == "running";
    EXPECT_EQ(f.LiveDrivers(), running ? 1 : 0);
    EXPECT_EQ(running, f.Engine().Project() != nullptr);
  }
  ASSERT_EQ(f.Send("POST", "/api/runtime/restart").status, 200);
  EXPECT_EQ(f.LiveDrivers(), 1);
}

}  // namespace
}  // namespace tarveloquin::api
