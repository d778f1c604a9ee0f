// The application window: its local server driven with curl (the head checks, the routes, the
// long poll, uploads and installs), the status object, and the program serving it in a process of
// its own.
#include "cmd/console/window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/helper.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/runtime.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "cmd/console/window_test_support.hpp"
#include "platform/process.hpp"
#include "service/fake.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

using testui::ZipForInstall;
using testwindow::Answer;
using testwindow::Curl;
using testwindow::FakeEdge;
using testwindow::InstallerKit;
using testwindow::kProject;
using testwindow::Manifest;
using testwindow::WindowTest;

TEST_F(WindowTest, HostTokenAndOriginChecks) {
  std::atomic<int> opened{0};
  env_.openBrowser = [&opened](const std::string&) {
    ++opened;
    return base::Status(base::Fail("xdg-open ended with exit status 3"));
  };
  Start();
  const std::string other = "127.0.0.1:" + std::to_string(server_->Port() + 1);
  const std::string base = "http://" + Host() + "/";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;  // the start of it
  };
  const std::vector<Case> cases = {
      {"localhost as host",
       {"-H", "Host: localhost:" + std::to_string(server_->Port()), Url("")},
       403,
       "forbidden\n"},
      {"another port", {"-H", "Host: " + other, Url("")}, 403, "forbidden\n"},
      {"no host", {"-H", "Host:", Url("")}, 403, "forbidden\n"},
      {"wrong token", {base + std::string(32, 'a') + "/api/info"}, 404, "404 page not found\n"},
      {"no token", {base + "api/info"}, 404, "404 page not found\n"},
      {"token without slash", {base + server_->Token()}, 404, "404 page not found\n"},
      {"origin of another site",
       {"-H", "Origin: http://evil.test", Url("api/info")},
       403,
       "forbidden\n"},
      {"https origin", {"-H", "Origin: https://" + Host(), Url("api/info")}, 403, "forbidden\n"},
      {"own origin", {"-H", "Origin: http://" + Host(), Url("api/info")}, 200, "{"},
      {"no origin", {Url("api/info")}, 200, "{"},
      {"info with POST", {"-X", "POST", Url("api/info")}, 404, "404 page not found\n"},
      {"ping with GET", {Url("api/ping")}, 404, "404 page not found\n"},
      {"ping", {"-X", "POST", Url("api/ping")}, 204, ""},
      {"unknown route", {Url("api/nothing")}, 404, "404 page not found\n"},
      {"page", {Url("")}, 200, "<!doctype html>"},
      {"page by name", {"-X", "DELETE", Url("index.html")}, 200, "<!doctype html>"},
      {"missing file", {Url("app.map")}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    const Answer a = Curl(c.args);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.body.starts_with(c.body)) << c.name << ": " << a.body;
    const bool routed =
        c.status != 403 && c.name.find("token") == std::string::npos && c.name != "no token";
    EXPECT_EQ(a.headers.find("Cache-Control: no-store") != std::string::npos, routed) << c.name;
  }
  EXPECT_NE(Curl({Url("app.js")}).headers.find("Content-Type: text/javascript; charset=utf-8"),
            std::string::npos);
  EXPECT_NE(Curl({Url("icon.svg")}).headers.find("Content-Type: image/svg+xml"), std::string::npos);

  // The info object.
  auto info = base::ParseJson(Curl({Url("api/info")}).body);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["program"], "Veltrane Console");
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["elevated"], true);
  EXPECT_EQ((*info)["helper"], false);
  EXPECT_EQ((*info)["runtime"], base::Json({{"version", "2.5.2"}, {"target", "linux/amd64"}}));
  EXPECT_FALSE(info->contains("found"));
  EXPECT_FALSE(info->contains("installed"));
  EXPECT_EQ((*info)["job"], "idle");

  // The web view: while no runtime of this installation runs, nothing is opened and there is no
  // address to show.
  const Answer down = Curl({"-X", "POST", Url("api/open-web")});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "{\"error\":\"" + std::string(kNotRunningNoWebView) + "\"}\n");
  EXPECT_EQ(opened, 0);
  // Running: the address, and the browser's failure when there was one.
  fs::create_directories(o_.installDir);
  fs::copy_file(FakeEdge(), RuntimeProgram(o_));
  testui::EventPeer runtime(R"({"healthz": 200})");
  ASSERT_NE(runtime.Port(), 0);
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, runtime.Listen(), false);
  SaveState(o_, {.listen = runtime.Listen()});
  const Answer web = Curl({"-X", "POST", Url("api/open-web")});
  EXPECT_EQ(web.status, 200);
  EXPECT_EQ(web.body, "{\"url\":\"http://" + runtime.Listen() +
                          "/\",\"error\":\"xdg-open ended with exit status 3\"}\n");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(Curl({Url("api/open-web")}).status, 404);

  // A second goodbye answers alike and changes nothing.
  EXPECT_EQ(Curl({"-X", "POST", Url("api/bye")}).status, 204);
  EXPECT_TRUE(server_->SaidBye());
  EXPECT_EQ(Curl({"-X", "POST", Url("api/bye")}).status, 204);
}

TEST_F(WindowTest, LongPollOnTheFakeClock) {
  Start();
  // Nothing yet: the answer comes after 20 s on the clock, with null events.
  Answer waited;
  std::thread poll([&] { waited = Curl({Url("api/events")}); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(19));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(1));
  poll.join();
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(waited.body, "{\"state\":\"idle\",\"events\":null}\n");
  EXPECT_NE(waited.headers.find("Content-Type: application/json"), std::string::npos);

  // An event wakes a waiting poll at once; a "since" beyond the end waits like one with nothing
  // new, and a negative or malformed one counts as 0.
  server_->Job().Start();
  std::thread woken([&] { waited = Curl({Url("api/events?since=5")}); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  for (int i = 0; i < 6; ++i) server_->Job().Add("note", "n" + std::to_string(i));
  woken.join();
  auto j = base::ParseJson(waited.body);
  ASSERT_TRUE(j) << waited.body;
  EXPECT_EQ((*j)["state"], "running");
  ASSERT_EQ((*j)["events"].size(), 1u);
  EXPECT_EQ((*j)["events"][0], base::Json({{"n", 5}, {"kind", "note"}, {"text", "n5"}}));
  for (const std::string q : {"", "?since=-3", "?since=x", "?since=2x"}) {
    auto all = base::ParseJson(Curl({Url("api/events" + q)}).body);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["events"].size(), q == "?since=2x" ? 4u : 6u) << q;
  }
}

TEST_F(WindowTest, InstallRefusals) {
  ZipForInstall(root_ / "good.zip",
                {{"manifest.json", Manifest("Plant seven")}, {"project.json", kProject}});
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "notes.zip", "not a zip at all"));
  Start();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no bundle beside the program",
       {},
       400,
       "no activation bundle was found beside this program; choose one\n"},
      {"a form without the bundle",
       {"-F", "other=@" + (root_ / "good.zip").string()},
       400,
       "choose the activation bundle (.zip) first\n"},
      {"a plain field named bundle",
       {"-F", "bundle=text"},
       400,
       "choose the activation bundle (.zip) first\n"},
      {"a file that is not a zip",
       {"-F", "bundle=@" + (root_ / "notes.zip").string()},
       400,
       "this is not an activation bundle: "},
      {"a broken form",
       {"-H", "Content-Type: multipart/form-data; boundary=xyz", "--data-binary", "--xyz\r\n"},
       400,
       "the file could not be read: multipart: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-X", "POST", Url("api/install")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Answer a = Curl(args);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.body.starts_with(c.body)) << c.name << ": " << a.body;
  }
  // No refused upload is kept.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

  // While an install runs, another is refused and the running one is untouched.
  server_->Job().Start();
  server_->Job().Add("step", "Copying");
  const Answer busy =
      Curl({"-X", "POST", Url("api/install"), "-F", "bundle=@" + (root_ / "good.zip").string()});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "an install is already running\n");
  EXPECT_EQ(server_->Job().State(), "running");
  EXPECT_EQ(EventsAnswer()["events"].size(), 1u);
}

TEST_F(WindowTest, UploadInstalledInThisProcess) {
  ZipForInstall(root_ / "good.zip",
                {{"manifest.json", Manifest("Plant seven")}, {"project.json", kProject}});
  service::FakeManager(root_ / "edge/service.json", "/x").Set({});
  Start();
  const Answer a = Curl({"-X", "POST", Url("api/install"), "-H", "Origin: http://" + Host(), "-F",
                         "bundle=@" + (root_ / "good.zip").string() + ";filename=../x/"});
  ASSERT_EQ(a.status, 200) << a.body;
  auto info = base::ParseJson(a.body);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["design"], "Plant seven");
  // The name the browser sent is reduced to a plain one.
  EXPECT_EQ((*info)["name"], "bundle.zip");
  const fs::path upload = fs::path((*info)["path"].get<std::string>());
  EXPECT_EQ(upload.parent_path().parent_path(), root_ / "tmp");
  EXPECT_TRUE(upload.parent_path().filename().string().starts_with("veltrane-bundle-"));

  ASSERT_TRUE(WaitEnded());
  const base::Json events = EventsAnswer();
  EXPECT_EQ(events["state"], "done") << events.dump();
  ASSERT_GE(events["events"].size(), 3u);
  for (std::size_t i = 0; i < events["events"].size(); ++i) {
    EXPECT_EQ(events["events"][i]["n"], i);
  }
  EXPECT_EQ(events["events"][0], base::Json({{"n", 0}, {"kind", "step"}, {"text", "This device"}}));
  EXPECT_EQ(events["events"].back(), base::Json({{"n", events["events"].size() - 1},
                                                 {"kind", "done"},
                                                 {"url", "http://127.0.0.1:8787/"}}));
  // The upload is gone with the job, and the design was installed from it.
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::is_empty(root_ / "tmp"); }));
  EXPECT_TRUE(fs::exists(root_ / "data/designs/plant-7/project.json"));

  // A failing install: its fail event, and the job "failed".
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/script.json",
                                    R"({"validate": [{"status": 1, "output": "1 error"}]})"));
  ASSERT_EQ(
      Curl({"-X", "POST", Url("api/install"), "-F", "bundle=@" + (root_ / "good.zip").string()})
          .status,
      200);
  ASSERT_TRUE(WaitEnded());
  const base::Json failed = EventsAnswer();
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["events"].back()["kind"], "fail");
  EXPECT_EQ(failed["events"][0]["n"], 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::is_empty(root_ / "tmp"); }));
}

// The status object: only "installed" without the runtime program, and in remote mode only what
// the service manager says.
TEST_F(WindowTest, StatusWithoutTheRuntimeAndInRemoteMode) {
  Start();
  auto status = base::ParseJson(Curl({Url("api/status")}).body);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, base::Json({{"installed", false}}));

  fs::create_directories(root_ / "install");
  fs::copy_file(FakeEdge(), root_ / "install/tarveloquin-edge");
  ConsoleState st;
  st.config = (root_ / "data/designs/line/project.json").string();
  st.designDir = (root_ / "data/designs/line").string();
  st.listen = "127.0.0.1:9443";
  st.remote = true;
  SaveState(o_, st);
  ASSERT_TRUE(base::WriteFileAtomic(
      root_ / "edge/script.json",
      R"({"service status": [{"status": 0, "output": "installed: true\nrunning: true"}]})"));
  status = base::ParseJson(Curl({Url("api/status")}).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["installed"], true);
  EXPECT_EQ((*status)["remote"], true);
  EXPECT_EQ((*status)["design"], "line");
  // The service manager's word alone is not "running": no runtime says where it serves.
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE((*status)["webUrl"].is_null()) << status->dump();
  EXPECT_EQ(status->size(), 5u) << status->dump();

  // Locally, another program answering on the recorded address: not this runtime, nothing of it
  // shown. Once the runtime says it serves there, it is running and its frame is shown.
  base::Json script = base::Json::object();
  script["events"] = {{{"chunks",
                        {"event: status\ndata: "
                         R"({"runtime":{"state":"running","devices":[{"deviceId":"plc9",)"
                         R"("state":"connected"}]}})"
                         "\n\n"}},
                       {"hold", true}}};
  testui::EventPeer other(base::WriteJson(script));
  ASSERT_NE(other.Port(), 0);
  st.remote = false;
  st.listen = other.Listen();
  SaveState(o_, st);
  status = base::ParseJson(Curl({Url("api/status")}).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE((*status)["devices"].is_null());
  EXPECT_TRUE((*status)["webUrl"].is_null()) << status->dump();
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, other.Listen());
  status = base::ParseJson(Curl({Url("api/status")}).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["webUrl"], "http://" + other.Listen() + "/");
  EXPECT_EQ((*status)["devices"].size(), 1u) << status->dump();
  fs::remove(fs::path(o_.dataDir) / service::kServingFile);

  // Locally, with nothing answering: not running, the diagnosis and the log.
  st.remote = false;
  st.listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  SaveState(o_, st);
  ASSERT_TRUE(base::WriteFileAtomic(
      root_ / "edge/script.json",
      R"({"service status": [{"status": 0, "output": "installed: true\nrunning: false"}]})"));
  status = base::ParseJson(Curl({Url("api/status")}).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE((*status)["webUrl"].is_null()) << status->dump();
  EXPECT_TRUE((*status)["devices"].is_null());
  EXPECT_FALSE((*status)["problems"].empty());
  EXPECT_EQ((*status)["log"], (root_ / "data/logs/gateway.log").string());
}

// The program started without a command word, a desktop or a browser window of its own (whether a
// browser fails soon enough to be passed over depends on the machine's load), its output in
// out.txt and its uploads in tmp under `dir`; `url` is the page address it prints.
std::optional<platform::Process> StartWindowProgram(std::vector<std::string> argv,
                                                    const fs::path& dir, std::string& url) {
  argv.emplace_back("--no-browser");
  fs::create_directories(dir / "tmp");
  platform::StartOptions start;
  start.outputFile = (dir / "out.txt").string();
  std::vector<std::string> env = {"TMPDIR=" + (dir / "tmp").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    if (!v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY=") &&
        !v.starts_with("TMPDIR=")) {
      env.emplace_back(v);
    }
  }
  start.environment = env;
  auto p = platform::StartProcess(argv, start);
  if (!p) return std::nullopt;
  (void)testing::WaitUntil([&] {
    auto out = base::ReadFile(dir / "out.txt");
    const std::size_t at = out ? out->find("  http://") : std::string::npos;
    if (at == std::string::npos || out->find('\n', at) == std::string::npos) return false;
    url = out->substr(at + 2, out->find('\n', at) - at - 2);
    return true;
  });
  return std::move(*p);
}

// The program without a command word serves the window and prints its address; the page's
// goodbye ends it.
TEST(WindowProgramTest, AddressPrintedAndByeEnds) {
  testing::TempDir dir;
  std::string url;
  auto p = StartWindowProgram(
      {(testing::BinaryDir() / "src/cmd/console/veltrane-console").string(), "--data-dir",
       (dir / "data").string(), "--install-dir", (dir / "install").string()},
      dir.Path(), url);
  ASSERT_TRUE(p && !url.empty());
  auto out = base::ReadFile(dir / "out.txt");
  EXPECT_TRUE(
      out->starts_with("Veltrane Console 2.5.2\n\nOpen this address in a browser on this "
                       "machine:\n  http://127.0.0.1:"))
      << *out;
  EXPECT_NE(out->find("/\n\nClose the page (or press Ctrl-C) to quit.\n"), std::string::npos);
  auto info = base::ParseJson(Curl({url + "api/info"}).body);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["job"], "idle");
  EXPECT_TRUE(info->contains("runtimeError")) << info->dump();
  EXPECT_EQ(Curl({"-X", "POST", url + "api/bye"}).status, 204);
  EXPECT_EQ(p->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0);
}

// Ctrl-C while the program installs in its own process (it runs as root here): the program ends
// at once with status 0 and leaves no upload behind.
TEST_F(WindowTest, InterruptDuringAnInstallInThisProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "installs in the window's own process only as root";
  const fs::path kit = InstallerKit(root_.Path());
  ZipForInstall(root_ / "good.zip",
                {{"manifest.json", Manifest("Plant seven")}, {"project.json", kProject}});
  // The service never reports running: the install waits for it.
  ASSERT_TRUE(base::WriteFileAtomic(
      root_ / "edge/script.json",
      R"({"service status": [{"status": 0, "output": "installed: false\nrunning: false"}]})"));
  std::string url;
  auto p = StartWindowProgram({(kit / "veltrane-console").string(), "--data-dir", o_.dataDir,
                               "--install-dir", o_.installDir},
                              root_.Path(), url);
  ASSERT_TRUE(p && !url.empty());
  const Answer a =
      Curl({"-X", "POST", url + "api/install", "-F", "bundle=@" + (root_ / "good.zip").string()});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_FALSE(fs::is_empty(root_ / "tmp"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto events = base::ParseJson(Curl({url + "api/events"}).body);
        return events && (*events)["events"].is_array() &&
               (*events)["events"].back().value("text", "") == "Waiting for the gateway";
      },
      std::chrono::milliseconds(20000)));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5)), 0);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

}  // namespace
}  // namespace tarveloquin::cmd::console
