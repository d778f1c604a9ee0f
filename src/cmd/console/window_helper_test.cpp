// The application window's elevated helper (its events, its watchdog, a second process that
// installs) and the window's life: the close detection on a fake clock, the end of the window
// process, the elevation through pkexec and when a window is wanted.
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
#include "cmd/console/window.hpp"
#include "cmd/console/window_test_support.hpp"
#include "platform/process.hpp"
#include "service/fake.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

using testui::ZipForInstall;
using testwindow::Curl;
using testwindow::FakeEdge;
using testwindow::InstallerKit;
using testwindow::kProject;
using testwindow::Manifest;
using testwindow::WindowTest;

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
  // The web view where the installed runtime says it serves.
  EXPECT_EQ(events["events"].back()["url"],
            "http://127.0.0.1:" + std::to_string(gateway.Port()) + "/");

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

}  // namespace
}  // namespace tarveloquin::cmd::console
