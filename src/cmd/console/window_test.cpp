// The application window: its local server driven with curl (the head checks, the routes, the
// long poll, uploads and installs), the close detection on a fake clock, and the elevated helper
// as a second process.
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
#include "platform/process.hpp"
#include "service/fake.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

// One request with curl; `args` after the URL's options.
Answer Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunProcess(argv);
  Answer a;
  std::string_view out = r.out;
  // Interim answers (100 Continue) come first.
  while (true) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    a.headers = std::string(out.substr(0, end));
    out.remove_prefix(end + 4);
    if (!a.headers.starts_with("HTTP/1.1 100")) break;
  }
  a.status = std::stoi(a.headers.substr(9, 3));
  a.body = std::string(out);
  return a;
}

std::string Manifest(const std::string& name) {
  return R"({"format":"tarveloquin-activation","version":2,"designId":"plant-7",)"
         R"("designName":")" +
         name + R"(","slug":"","flowVersion":4,"runtimeVersion":"2.0.0"})";
}

constexpr const char* kProject =
    R"({"format": "tarveloquin-gateway-project", "version": 1, "name": "Line"})";

std::string FakeEdge() { return (testing::BinaryDir() / "src/cmd/console/fake_edge").string(); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "beside");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "edge");
    o_.dataDir = (root_ / "data").string();
    o_.installDir = (root_ / "install").string();
    o_.listen = std::string(kDefaultListen);
    env_.clock = &clock_;
    env_.elevated = [] { return true; };
    env_.loadRuntime = []() -> base::Result<Payload> {
      Payload p;
      p.runtime = {.format = "tarveloquin-trial-runtime",
                   .version = "2.5.2",
                   .target = "linux/amd64",
                   .file = "tarveloquin-edge"};
      auto bytes = base::ReadFile(FakeEdge());
      if (!bytes) return base::Fail("fake_edge is not built");
      p.runtimeBytes = *bytes;
      return p;
    };
    env_.findBundle = [this](std::string_view given) {
      return FindBundleIn(given, {(root_ / "beside").string()});
    };
    env_.existing = [](const Options&) { return std::optional<Existing>(); };
    env_.install = [this](const Options& o) {
      InstallEnv ie;
      ie.loadRuntime = env_.loadRuntime;
      ie.findBundle = env_.findBundle;
      ie.clock = &instant_;
      ie.portal = "https://portal.test";
      // The fake service manager starts no runtime: one that answers at once stands in.
      ie.answers = [](const Client&) { return true; };
      ie.listening = [](std::string_view) { return false; };
      ie.checkListen = [](const Options&, std::string_view) { return base::Status(); };
      (void)Install(o, ie);
    };
    env_.runElevated = [](const std::vector<std::string>&, std::function<void(int)>) {
      return base::Status();
    };
    env_.openBrowser = [](const std::string&) { return base::Status(); };
    env_.portal = "https://portal.test";
    env_.tempDir = root_ / "tmp";
  }
  void TearDown() override {
    server_.reset();
    SetUi(std::make_unique<TextUi>());
  }

  void Start() {
    server_ = std::make_unique<WindowServer>(o_, env_);
    ASSERT_TRUE(server_->Listen());
    SetUi(std::make_unique<WindowUi>(server_->Job()));
    ASSERT_TRUE(server_->Serve());
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::string Url(const std::string& rest) const { return server_->PageUrl() + rest; }

  // The job's events, read through the API.
  base::Json EventsAnswer(std::int64_t since = 0) {
    Answer a = Curl({Url("api/events?since=" + std::to_string(since))});
    auto j = base::ParseJson(a.body);
    return j ? *j : base::Json();
  }
  // Waits (real time) for the job to leave "running".
  bool WaitEnded() {
    return testing::WaitUntil([&] { return !server_->Job().Running(); }, std::chrono::seconds(60));
  }

  // Moves the clock once a wait sleeps on it, unless the wait has returned (`finished`).
  void Step(const std::atomic<bool>& finished, int seconds) {
    while (!finished.load()) {
      if (clock_.WaitForSleepers(1, std::chrono::milliseconds(20))) {
        clock_.Advance(std::chrono::seconds(seconds));
        return;
      }
    }
  }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  Options o_;
  WindowEnv env_;
  base::FakeClock clock_;
  testui::InstantClock instant_;
  std::unique_ptr<WindowServer> server_;
};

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

TEST_F(WindowTest, HelperEventsAndTheWatchdog) {
  env_.elevated = [] { return false; };
  // Written on the server's task; the test reads it after curl's answer, an order made through
  // another process, which the thread checker cannot see: hence the mutex.
  std::mutex mu;
  std::vector<std::string> started;
  std::function<void(int)> pkexecEnded;
  env_.runElevated = [&](const std::vector<std::string>& args, std::function<void(int)> ended) {
    std::lock_guard lock(mu);
    pkexecEnded = std::move(ended);
    started = args;
    return base::Status();
  };
  ZipForInstall(root_ / "beside/found bundle.zip",
                {{"manifest.json", Manifest("Plant seven")}, {"project.json", kProject}});
  // Relative: the helper, started elsewhere, gets it whole.
  o_.installDir = "install dir";
  Start();
  auto info = base::ParseJson(Curl({Url("api/info")}).body);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["helper"], true);
  EXPECT_EQ((*info)["found"]["design"], "Plant seven");

  // The found bundle through the helper: its arguments as a list, a path with blanks whole.
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  const std::string bundle = (root_ / "beside/found bundle.zip").string();
  std::unique_lock lock(mu);
  EXPECT_EQ(started, (std::vector<std::string>{"--ui-helper", server_->HelperUrl(), "--bundle",
                                               bundle, "--data-dir", o_.dataDir, "--install-dir",
                                               (fs::current_path() / "install dir").string(),
                                               "--listen", o_.listen}));
  lock.unlock();
  // The helper's address, which other users can read from its command line, has a token of its
  // own that opens nothing but helper/.
  const std::string helperBase = server_->HelperUrl();
  EXPECT_EQ(helperBase.find(server_->Token()), std::string::npos);
  const std::string helperToken = helperBase.substr(0, helperBase.size() - 7);
  EXPECT_EQ(Curl({helperToken + "api/info"}).status, 404);
  EXPECT_EQ(Curl({"-X", "POST", helperToken + "api/bye"}).status, 404);
  EXPECT_FALSE(server_->SaidBye());
  // Events from the helper are renumbered; a body that is no event is refused.
  const std::string event = helperBase + "event";
  EXPECT_EQ(Curl({"-X", "PUT", event, "--data", R"({"n":7,"kind":"step","text":"A"})"}).status,
            204);
  EXPECT_EQ(Curl({event, "--data", "{not json"}).status, 400);
  EXPECT_EQ(Curl({event, "--data", R"({"kind":3})"}).body, "bad request\n");
  EXPECT_EQ(EventsAnswer()["events"],
            base::Json::array({{{"n", 0}, {"kind", "step"}, {"text", "A"}}}));

  // The watchdog: silenced by any request under helper/, even one answered 404.
  auto stillRunningAfterTheWatchdog = [&] {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::seconds(90));
    EXPECT_FALSE(testing::WaitUntil([&] { return !server_->Job().Running(); },
                                    std::chrono::milliseconds(300)));
    server_->Job().Add("fail", "stopped");
  };
  stillRunningAfterTheWatchdog();
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  EXPECT_EQ(Curl({Url("helper/other")}).status, 404);
  stillRunningAfterTheWatchdog();

  // Nothing heard for 90 s: the watchdog fails the job.
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(89));
  EXPECT_TRUE(server_->Job().Running());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(EventsAnswer()["events"],
            base::Json::array({{{"n", 0}, {"kind", "fail"}, {"text", kHelperSilent}}}));

  // A watchdog fails only its own install: one started later is not cut short.
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  EXPECT_EQ(Curl({event, "--data", R"({"kind":"fail","text":"first"})"}).status, 204);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(std::chrono::seconds(30));  // the first watchdog's time
  EXPECT_FALSE(testing::WaitUntil([&] { return !server_->Job().Running(); },
                                  std::chrono::milliseconds(300)));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(EventsAnswer()["events"][0]["text"], kHelperSilent);

  // pkexec's own refusal (126, 127) fails the install; the helper's own status does not.
  server_->Job().Add("fail", "stopped");
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  std::function<void(int)> ended;
  {
    std::lock_guard guard(mu);
    ended = pkexecEnded;
  }
  ended(1);
  EXPECT_TRUE(server_->Job().Running());
  ended(126);
  EXPECT_EQ(server_->Job().State(), "failed");
  EXPECT_EQ(EventsAnswer()["events"][0]["text"],
            "Installing the gateway as a service needs administrator rights, and they were not "
            "given (pkexec ended with exit status 126). Choose Install again and authenticate at "
            "the system's prompt.");
  // Once the server is gone, a late end changes nothing.
  server_.reset();
  ended(127);

  // A refused elevation is the job's fail event at once.
  env_.runElevated = [](const std::vector<std::string>&, std::function<void(int)>) {
    return base::Status(base::Fail("Request dismissed"));
  };
  server_.reset();
  Start();
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  EXPECT_EQ(server_->Job().State(), "failed");
  EXPECT_EQ(EventsAnswer()["events"][0]["text"],
            "Installing the gateway as a service needs administrator rights, and they were not "
            "given (Request dismissed). Choose Install again and authenticate at the system's "
            "prompt.");
}

// The helper as a second process: this program in helper mode, started from an installer folder
// with the fake runtime, reports the whole install to the window.
// An installer folder under `root`: this program beside the fake runtime and its runtime.json.
fs::path InstallerKit(const fs::path& root) {
  const fs::path kit = root / "kit";
  fs::create_directories(kit);
  fs::copy_file(testing::BinaryDir() / "src/cmd/console/veltrane-console",
                kit / "veltrane-console");
  fs::copy_file(FakeEdge(), kit / "tarveloquin-edge");
  EXPECT_TRUE(base::WriteFileAtomic(
      kit / "runtime.json",
      R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","target":"linux/amd64",)"
      R"("file":"tarveloquin-edge"})"));
  return kit;
}

TEST_F(WindowTest, HelperProcessReportsInOrder) {
  // The helper's install places the menu entry: here, not in the system's menu.
  testing::ScopedEnv menu("VELTRANE_MENU_DIR", (root_ / "menu").string());
  const fs::path kit = InstallerKit(root_.Path());
  ZipForInstall(root_ / "beside/bundle.zip",
                {{"manifest.json", Manifest("Plant seven")}, {"project.json", kProject}});
  service::FakeManager(root_ / "edge/service.json", "/x").Set({});
  // The fake service manager starts no runtime: this peer answers where the started service's
  // record says it serves (nothing listens on the address installed, which the install checks).
  testing::HttpPeer gateway;
  o_.listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  ASSERT_TRUE(
      base::WriteFileAtomic(root_ / "edge/serves", "127.0.0.1:" + std::to_string(gateway.Port())));
  std::mutex mu;  // see HelperEventsAndTheWatchdog
  std::optional<platform::Process> helper;
  env_.elevated = [] { return false; };
  env_.runElevated = [&](const std::vector<std::string>& args,
                         std::function<void(int)>) -> base::Status {
    std::lock_guard lock(mu);
    std::vector<std::string> argv = {(kit / "veltrane-console").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = platform::StartProcess(argv);
    if (!p) return base::Fail(p.error());
    helper.emplace(std::move(*p));
    return {};
  };
  Start();
  ASSERT_EQ(Curl({"-X", "POST", Url("api/install")}).status, 200);
  std::lock_guard lock(mu);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(60)), 0);
  const base::Json events = EventsAnswer();
  EXPECT_EQ(events["state"], "done") << events.dump();
  ASSERT_GE(events["events"].size(), 3u);
  for (std::size_t i = 0; i < events["events"].size(); ++i) {
    EXPECT_EQ(events["events"][i]["n"], i);
  }
  EXPECT_EQ(events["events"][0]["text"], "This device");
  EXPECT_EQ(events["events"][2]["text"], "The activation bundle");
  EXPECT_EQ(events["events"].back()["url"], "http://" + o_.listen + "/");

  // A helper address that is not the window on this machine.
  for (const std::string address :
       {"http://localhost:1/x/helper/", "http://127.0.0.2:1/",
        "http://127.0.0.1:@evil.test/helper/", "http://127.0.0.1:80.evil.test/"}) {
    auto r = testing::RunProcess(
        {(kit / "veltrane-console").string(), "--ui-helper", address, "--data-dir", o_.dataDir});
    EXPECT_EQ(r.status, 2) << address;
    EXPECT_EQ(r.err, "--ui-helper must point at the window on this machine\n");
  }
}

// A fake browser window: whether it ended, told through the server's wake signal.
void EndWindow(WindowServer& server, WindowProcess& window) {
  window.ended = true;
  server.Wake().Notify();
}

TEST_F(WindowTest, WaitForCloseCases) {
  Start();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto printed = [out] {
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    return text;
  };
  // Each case runs WaitForClose in a thread while `drive` moves the clock.
  std::atomic<bool> finished{false};
  auto run = [&](const std::function<void()>& drive, WindowProcess* window,
                 const base::Context& ctx = base::Context()) {
    server_->ResetPing();
    finished = false;
    Closed got{};
    std::thread t([&] {
      got = WaitForClose(*server_, window, ctx, out);
      finished = true;
    });
    drive();
    t.join();
    return got;
  };
  auto step = [&](int seconds) { Step(finished, seconds); };
  auto ping = [&] { ASSERT_EQ(Curl({"-X", "POST", Url("api/ping")}).status, 204); };

  // Never a page: the hint once after 25 s, quitting after 10 minutes.
  const base::Instant begin = clock_.Steady();
  EXPECT_EQ(run(
                [&] {
                  for (int i = 0; i < 400; ++i) step(2);
                },
                nullptr),
            Closed::kNoPage);
  const std::string text = printed();
  EXPECT_EQ(text.find("\nNo browser window has appeared. Open this address in a browser on this "
                      "machine:\n  " +
                      server_->PageUrl() +
                      "\n\nOr press Ctrl-C and run again with --text to use the terminal "
                      "instead.\n"),
            0u)
      << text;
  EXPECT_NE(text.find("\nNo browser page connected within 10m0s; quitting. Run again with --text "
                      "to use the terminal.\n"),
            std::string::npos);
  EXPECT_EQ(text.find("No browser window"), text.rfind("No browser window"));
  EXPECT_EQ(clock_.Steady() - begin, std::chrono::seconds(602));

  // A page that pings, then stops: gone 25 s after its last ping.
  base::Instant lastPing{};
  EXPECT_EQ(run(
                [&] {
                  for (int i = 0; i < 8; ++i) {
                    step(2);
                    ping();
                    lastPing = clock_.Steady();
                  }
                  for (int i = 0; i < 40; ++i) step(2);
                },
                nullptr),
            Closed::kPageGone);
  EXPECT_GE(clock_.Steady() - lastPing, std::chrono::seconds(25));
  EXPECT_LE(clock_.Steady() - lastPing, std::chrono::seconds(27));

  // A window process that ends within 5 s is ignored: the page's silence ends the wait later.
  WindowProcess shortLived;
  shortLived.hasProcess = true;
  shortLived.started = clock_.Steady();
  EXPECT_EQ(run(
                [&] {
                  ping();
                  step(2);
                  EndWindow(*server_, shortLived);
                  for (int i = 0; i < 40; ++i) step(2);
                },
                &shortLived),
            Closed::kPageGone);

  // The goodbye ends the wait, but only after the running install has ended.
  server_->Job().Start();
  EXPECT_EQ(run(
                [&] {
                  ping();
                  ASSERT_EQ(Curl({"-X", "POST", Url("api/bye")}).status, 204);
                  for (int i = 0; i < 3; ++i) step(1);
                  EXPECT_FALSE(finished.load());
                  server_->Job().Add("done", {}, "http://x/");
                  step(1);
                },
                nullptr),
            Closed::kBye);
  std::fclose(out);
}

// The end of a window process that lived 5 s and more closes the window; an interrupt ends the
// wait at once, even during an install.
TEST_F(WindowTest, WindowEndAndInterrupt) {
  Start();
  std::atomic<bool> finished{false};
  auto step = [&](int seconds) { Step(finished, seconds); };
  WindowProcess window;
  window.hasProcess = true;
  window.started = clock_.Steady();
  Closed got{};
  std::thread t([&] {
    got = WaitForClose(*server_, &window, base::Context(), stdout);
    finished = true;
  });
  for (int i = 0; i < 3; ++i) step(2);
  EXPECT_FALSE(finished.load());
  EndWindow(*server_, window);  // after 6 s
  t.join();
  EXPECT_EQ(got, Closed::kWindowEnded);

  base::CancelSource interrupt;
  server_->Job().Start();
  finished = false;
  std::thread u([&] {
    got = WaitForClose(*server_, nullptr, interrupt.Get(), stdout);
    finished = true;
  });
  step(2);
  interrupt.Cancel();
  u.join();
  EXPECT_EQ(got, Closed::kInterrupted);
  server_->Job().Add("done", {});
}

// The elevation goes through pkexec with this program's own file and the arguments as a list; a
// stand-in pkexec records what it was given.
TEST(RunElevatedTest, PkexecGetsTheOwnPathAndTheArguments) {
  testing::TempDir dir;
  const fs::path recorder = dir / "pkexec";
  ASSERT_TRUE(base::WriteFileAtomic(
      recorder,
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\nexit 126\n",
      0755));
  // Shared with the detached task that reports the end.
  auto ended = std::make_shared<std::atomic<int>>(-1);
  {
    testing::ScopedEnv path("PATH", dir.Path().string() + ":" + std::getenv("PATH"));
    ASSERT_TRUE(RunElevated({"--ui-helper", "http://127.0.0.1:1/t/helper/", "--bundle",
                             "/a folder/b c.zip", "--listen", ""},
                            [ended](int status) { *ended = status; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(dir / "pkexec.args"); }));
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto args = base::ReadFile(dir / "pkexec.args");
    return args && args->ends_with("--listen\n\n");
  }));
  EXPECT_EQ(*base::ReadFile(dir / "pkexec.args"),
            fs::canonical("/proc/self/exe").string() +
                "\n--ui-helper\nhttp://127.0.0.1:1/t/helper/\n--bundle\n/a folder/b c.zip\n"
                "--listen\n\n");

  // Its end is handed over.
  EXPECT_TRUE(testing::WaitUntil([&] { return ended->load() == 126; }));

  testing::ScopedEnv none("PATH", dir.Path().string() + "/nothing");
  auto refused = RunElevated({"--ui-helper", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "pkexec is not installed, so administrator rights cannot be asked for");
}

TEST(WindowWantedTest, Table) {
  struct Case {
    std::string command;
    bool typed;
    Options o;
    bool wanted;
  };
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"install", false, {}, true},
      {"console", false, {}, true},
      {"install", true, {}, false},
      {"status", false, {}, false},
      {"uninstall", false, {}, false},
      {"install", false, with([](Options& o) { o.text = true; }), false},
      {"install", false, with([](Options& o) { o.foreground = true; }), false},
      {"console", false, with([](Options& o) { o.uiHelper = "http://127.0.0.1:1/"; }), false},
      {"install", false, with([](Options& o) { o.noBrowser = true; }), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowWanted(c.command, c.typed, c.o), c.wanted) << c.command << " " << c.typed;
  }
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
  EXPECT_TRUE((*status)["webUrl"].get<std::string>().starts_with("https://"));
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
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, other.Listen());
  status = base::ParseJson(Curl({Url("api/status")}).body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], true);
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
  EXPECT_EQ((*status)["webUrl"], "http://" + st.listen + "/");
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
