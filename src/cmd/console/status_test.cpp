#include "cmd/console/status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/test_support.hpp"
#include "cmd/console/watch.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPortal = "https://portal.example";

DeviceFrame Device(std::string id, std::string state, std::string lastError = "") {
  return {.deviceId = std::move(id), .state = std::move(state), .lastError = std::move(lastError)};
}

DestinationFrame Destination(std::string name, std::string state, std::string lastError = "") {
  base::Json st = base::Json::object();
  st["state"] = state;
  if (!lastError.empty()) st["lastError"] = lastError;
  return {.name = std::move(name), .type = "mqtt", .status = base::WriteJson(st)};
}

TEST(ProblemsTest, Table) {
  const std::string credentials =
      "The destination refuses the credentials, or none were set. Correct the password in the "
      "node on https://portal.example and install the new bundle (or Upload new design), or set "
      "it on this device: `tarveloquin-edge secrets set <destination-id> <field>`, then restart "
      "the service.";
  const std::string unreachable =
      "The destination cannot be reached from this device: check the host name or IP, the port, "
      "DNS, and that this device has a route to it. Values are buffered when store & forward is "
      "on.";
  const std::string tls =
      "The TLS handshake failed: check the CA certificate, the server name, and the clock of this "
      "device.";
  const std::string port =
      "The port this server output listens on is taken by another program on this device, or by "
      "a second gateway. Change the port in the design or stop the other program.";
  const std::string otherDestination =
      "Check the host, port and credentials of the destination. An MQTT or database password is "
      "entered in the node on https://portal.example and arrives with the activation bundle; a "
      "token or API key is set on the device with `tarveloquin-edge secrets set <destination-id> "
      "<field>`.";
  const std::string refusedPort =
      "The address answers but not on that port: check the port (502 for Modbus TCP) and that the "
      "device's Modbus server is enabled.";
  const std::string noAnswer =
      "No answer at all: check the IP address or the serial line (baud, parity, wiring, "
      "termination), the unit ID, and that a firewall is not in the way.";
  const std::string exception =
      "The device answered with an exception: an address or quantity it does not have. Check the "
      "register map against the manual, or scan it with the Tarveloquin Scanner.";
  const std::string otherDevice =
      "Check the IP address or serial port, that the device is powered and on this network, the "
      "unit or station ID, and that nothing else holds the serial port. The Tarveloquin Simulator "
      "on a PC can stand in for the device to prove the rest of the flow.";
  const std::string pollCheck =
      "A device that drops out now and then: check cabling and the poll interval against the "
      "device's speed; the log has the moments.";

  struct Case {
    const char* name;
    bool runs;
    std::string statusError;
    StatusFrame frame;
    std::vector<Problem> want;
  };
  const Case cases[] = {
      {"not reachable, service runs",
       true,
       "401 Unauthorized",
       {.devices = {Device("plc1", "connecting")}},
       {{"The service is running but its management API did not answer.",
         "Give it a few seconds after a start; then check the listen address in console.json and "
         "that nothing else uses the port."}}},
      {"not reachable, no service",
       false,
       "connection refused",
       {},
       {{"The gateway is not running.",
         "Start the service (`tarveloquin-edge service start`), or run this program from the "
         "folder with the .des to install again. The service log says why it stopped."}}},
      {"connected device with an error is fine",
       true,
       "",
       {.devices = {Device("plc1", "connected", "i/o timeout")}},
       {}},
      {"device rules in order",
       true,
       "",
       {.devices = {Device("plc1", "connecting"), Device("plc2", "error", "i/o timeout"),
                    Device("plc3", "error", "Modbus EXCEPTION 2"),
                    Device("plc4", "error", "illegal data address"),
                    Device("plc5", "error", "connection refused; timeout"),
                    Device("plc6", "error", "no response from unit 3")}},
       {{"Device plc1 is connecting.", otherDevice},
        {"Device plc2 is error: i/o timeout", noAnswer},
        {"Device plc3 is error: Modbus EXCEPTION 2", exception},
        {"Device plc4 is error: illegal data address", exception},
        {"Device plc5 is error: connection refused; timeout", refusedPort},
        {"Device plc6 is error: no response from unit 3", noAnswer}}},
      {"destination rules in order",
       true,
       "",
       {.destinations = {Destination("a", "disconnected",
                                     "x509: certificate signed by unknown "
                                     "authority"),
                         Destination("b", "error", "dial tcp: connection refused"),
                         Destination("c", "error", "tls: handshake failure"),
                         Destination("d", "error", "listen tcp :502: bind: address already in use"),
                         Destination("e", "connecting"), Destination("f", "error", "HTTP 401"),
                         Destination("g", "listening", "whatever"),
                         Destination("h", "disabled", "password wrong"),
                         Destination("i", "connected", "timeout")}},
       {{"Destination a (mqtt) is disconnected: x509: certificate signed by unknown authority",
         credentials},
        {"Destination b (mqtt) is error: dial tcp: connection refused", unreachable},
        {"Destination c (mqtt) is error: tls: handshake failure", tls},
        {"Destination d (mqtt) is error: listen tcp :502: bind: address already in use", port},
        {"Destination e (mqtt) is connecting.", otherDestination},
        {"Destination f (mqtt) is error: HTTP 401", credentials}}},
      {"a status that does not decode has an empty state",
       true,
       "",
       {.destinations = {{.name = "z", .type = "sql", .status = "[1]"}}},
       {{"Destination z (sql) is .", otherDestination}}},
      {"poll errors with devices",
       true,
       "",
       {.devices = {Device("plc1", "connected"), Device("plc2", "connected")}, .pollErrors = 7},
       {{"7 poll errors so far, though every device is up now.", pollCheck}}},
      {"poll errors without devices", true, "", {.pollErrors = 7}, {}},
      {"poll errors beside another problem",
       true,
       "",
       {.devices = {Device("plc1", "connecting")}, .pollErrors = 7},
       {{"Device plc1 is connecting.", otherDevice}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Problems(c.runs, c.statusError, c.frame, kPortal), c.want) << c.name;
  }
}

TEST(StatusLineTest, SummaryAndDecoding) {
  testing::ScopedTz tz("UTC");
  StatusFrame frame;
  ASSERT_TRUE(DecodeStatusFrame(
      R"({"health":"ok","runtime":{"state":"running","projectName":"P","devices":[)"
      R"({"deviceId":"a","state":"connected","tags":2},{"deviceId":"b","state":"connected"},)"
      R"({"deviceId":"c","state":"connecting","lastError":"timeout"}],)"
      R"("destinations":[{"name":"m","type":"mqtt","status":{"state":"listening","since":"x"}}],)"
      R"("published":18446744073709551615,"pollErrors":4,"destinationErrors":5,"activeTags":12}})",
      frame));
  EXPECT_EQ(StatusLine(frame, base::Time::FromUnix(1'767'225'600 + 13 * 3600 + 4 * 60 + 5, 0)),
            "13:04:05  running · devices 2/3 up · tags 12 · published 18446744073709551615 · "
            "poll errors 4 · destination errors 5");
  EXPECT_EQ(frame.devices[2].lastError, "timeout");
  EXPECT_EQ(frame.destinations[0].Decoded().state, "listening");

  StatusFrame bad;
  EXPECT_FALSE(DecodeStatusFrame("not json", bad));
  EXPECT_FALSE(DecodeStatusFrame(R"({"runtime":{"state":"running","pollErrors":"x"}})", bad));
  EXPECT_EQ(bad.state, "running");  // what decoded is kept

  // A device or destination of the wrong shape makes the frame malformed too.
  struct Case {
    const char* data;
    const char* error;
  };
  const Case malformed[] = {
      {R"({"runtime":"running"})", "runtime"},
      {R"({"runtime":{"devices":"plc1"}})", "runtime.devices"},
      {R"({"runtime":{"devices":[{"deviceId":"a"},7]}})", "runtime.devices[1]"},
      {R"({"runtime":{"devices":[{"deviceId":"a","state":5}]}})", "runtime.devices[0].state"},
      {R"({"runtime":{"destinations":[{"name":"m","type":["mqtt"]}]}})",
       "runtime.destinations[0].type"},
      {R"({"runtime":{"destinations":{"name":"m"}}})", "runtime.destinations"},
  };
  for (const Case& c : malformed) {
    StatusFrame f;
    auto st = DecodeStatusFrame(c.data, f);
    ASSERT_FALSE(st) << c.data;
    EXPECT_NE(st.error().Message().find(std::string("\"") + c.error + "\""), std::string::npos)
        << st.error().Message();
  }
}

TEST(EventLinesTest, LineRules) {
  struct Seen {
    std::vector<std::string> got;
    bool operator()(std::string_view event, std::string_view data) {
      got.push_back(std::string(event) + "=" + std::string(data));
      return true;
    }
  };
  Seen seen;
  EventLines lines;
  auto feed = [&](std::string_view piece) { return lines.Feed(piece, std::ref(seen)); };
  EXPECT_EQ(feed("data: early\n: comment\nid: 3\n\nevent: st"), EventLines::Outcome::kMore);
  EXPECT_EQ(feed("atus\r\ndata: {\"a\":1}\r\n\nevent:x\ndata:y\ndata: two"),
            EventLines::Outcome::kMore);
  EXPECT_EQ(lines.Finish(std::ref(seen)), EventLines::Outcome::kMore);
  EXPECT_EQ(seen.got, (std::vector<std::string>{"=early", "status={\"a\":1}", "status=two"}));

  // A line of exactly 1 MiB is taken; one byte more is a read failure, also when it arrives in
  // pieces or without its line feed.
  const std::string full = "data: " + std::string(kMaxEventLine - 6, 'x');
  EventLines exact;
  Seen got;
  EXPECT_EQ(exact.Feed(full + "\n", std::ref(got)), EventLines::Outcome::kMore);
  EXPECT_EQ(got.got.size(), 1u);
  EventLines over;
  EXPECT_EQ(over.Feed(full.substr(0, 1000), std::ref(got)), EventLines::Outcome::kMore);
  EXPECT_EQ(over.Feed(full.substr(1000) + "x", std::ref(got)), EventLines::Outcome::kTooLong);
  EventLines stop;
  FirstFrame first("status");
  EXPECT_EQ(stop.Feed("event: status\ndata: 1\ndata: 2\n", std::ref(first)),
            EventLines::Outcome::kStopped);
  EXPECT_EQ(*first.Result({}), "1");
}

// The fake runtime program and the scripted API, and a console state that points at it.
class ConsoleScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUi(std::make_unique<testui::RecordingUi>(&lines_));
    o_.dataDir = (root_ / "data").string();
    o_.installDir = (root_ / "install").string();
    o_.noBrowser = true;
    fs::create_directories(root_ / "install");
    fs::create_directories(root_ / "edge");
    fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge",
                  root_ / "install/tarveloquin-edge");
  }
  void TearDown() override { SetUi(std::make_unique<TextUi>()); }
  void Script(std::string_view json) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/script.json", json));
  }
  int RunConsole() {
    env_.portal = std::string(kPortal);
    return RunCommand([&] { return Console(false, o_, env_); });
  }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  testing::ScopedTz tz_{"UTC"};
  base::FakeClock clock_{base::Time::FromUnix(1'767'225'600, 0)};
  Options o_;
  ConsoleEnv env_{.clock = &clock_};
  std::vector<std::string> lines_;
};

TEST_F(ConsoleScreenTest, RunningGatewayWithProblems) {
  base::Json script = base::Json::object();
  base::Json chunk = base::Json::array();
  chunk.push_back("event: values\ndata: []\n\n");
  chunk.push_back(
      "event: status\ndata: "
      R"({"runtime":{"state":"running","devices":[{"deviceId":"plc1","state":"connected"},)"
      R"({"deviceId":"plc2","state":"connecting","lastError":"i/o timeout"}],)"
      R"("destinations":[{"name":"broker","type":"mqtt","status":{"state":"connected"}}],)"
      R"("activeTags":4}})"
      "\n\n");
  script["events"] = {{{"chunks", chunk}, {"hold", true}}};
  testui::EventPeer peer(base::WriteJson(script));
  ASSERT_NE(peer.Port(), 0);
  Script(R"({"service status": [{"status": 0, "output": "installed: true\nrunning: true"}]})");
  SaveState(o_, {.config = "/d/project.json", .listen = peer.Listen()});

  // A program answering on the recorded address while no runtime of the data directory says where
  // it serves is not shown: its devices are none of this installation's.
  ASSERT_EQ(RunConsole(), kExitOk);
  EXPECT_NE(
      std::find(lines_.begin(), lines_.end(),
                "note: not running: no runtime of " + o_.dataDir +
                    " says where it serves; nothing else on " + peer.Listen() + " is taken for it"),
      lines_.end());
  for (const std::string& line : lines_) EXPECT_EQ(line.find("plc1"), std::string::npos) << line;

  lines_.clear();
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, peer.Listen());
  ASSERT_EQ(RunConsole(), kExitOk);
  const std::string noAnswer =
      "No answer at all: check the IP address or the serial line (baud, parity, wiring, "
      "termination), the unit ID, and that a firewall is not in the way.";
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "step: Service",
                        "note: installed: true",
                        "note: running: true",
                        "note: design: /d/project.json",
                        "step: Gateway",
                        "note: 00:00:00  running · devices 1/2 up · tags 4 · published 0 · poll "
                        "errors 0 · destination errors 0",
                        "note:   device      plc1                     connected ",
                        "note:   device      plc2                     connecting i/o timeout",
                        "note:   destination broker                   mqtt connected ",
                        "step: What to check",
                        "note: ✗ Device plc2 is connecting: i/o timeout",
                        "note:   → " + noAnswer,
                        "note: The log: " + (root_ / "data/logs/gateway.log").string(),
                        "step: Web view",
                        "note: http://" + peer.Listen() + "/",
                        "note: reachable from this device only. For other computers: "
                        "veltrane-console remote enable",
                    }));
}

// The service manager says stopped while the service's runtime still answers (a stop under way):
// the screen says both, not that the runtime does not answer, and opens no web view.
TEST_F(ConsoleScreenTest, TheServiceReportedStoppedWhileItsRuntimeAnswers) {
  testui::EventPeer peer(R"({"healthz": 200})");
  ASSERT_NE(peer.Port(), 0);
  Script(R"({"service status": [{"status": 0, "output": "installed: true\nrunning: false"}]})");
  SaveState(o_, {.config = "/d/project.json", .listen = peer.Listen()});
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, peer.Listen());
  ASSERT_EQ(RunConsole(), kExitOk);
  const auto has = [&](std::string_view part) {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("the service does not report running.")) << ::testing::PrintToString(lines_);
  EXPECT_TRUE(has("the service manager reports the service stopped, but its runtime (process "))
      << ::testing::PrintToString(lines_);
  EXPECT_FALSE(has("does not answer")) << ::testing::PrintToString(lines_);
  EXPECT_TRUE(has(std::string(kNotRunningNoWebView))) << ::testing::PrintToString(lines_);
}

// No console.json and nothing listening: the screen still runs to the end, with the listen
// address of the option and no design line.
TEST_F(ConsoleScreenTest, NothingRunning) {
  o_.listen = "127.0.0.1:" + std::to_string(testing::FreePort());
  Script(R"({"service status": [{"status": 3, "output": ""}]})");
  ASSERT_EQ(RunConsole(), kExitOk);
  ASSERT_GE(lines_.size(), 6u);
  EXPECT_EQ(lines_[1],
            "note: " + (root_ / "install/tarveloquin-edge").string() + " ended with exit status 3");
  EXPECT_EQ(lines_[3], "note: not running: no runtime of " + o_.dataDir +
                           " says where it serves; nothing else on " + o_.listen +
                           " is taken for it");
  EXPECT_EQ(lines_[5], "note: ✗ The gateway is not running.");
}

// A stream that closes after a values frame without a status frame.
TEST_F(ConsoleScreenTest, StreamWithoutAStatusFrame) {
  base::Json script = base::Json::object();
  script["events"] = {{{"chunks", {"event: values\ndata: []\n\ndata: {}\n"}}}};
  testui::EventPeer peer(base::WriteJson(script));
  ASSERT_NE(peer.Port(), 0);
  auto frame = StatusOnce(ApiClient(o_, {.listen = peer.Listen()}), {});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().Message(), "the stream ended before a status frame");
}

// Remote mode with a wrong password: the sign-in and the status request are refused, and the one
// problem depends on the service.
TEST_F(ConsoleScreenTest, RemoteModeWithAWrongPassword) {
  if (testing::RunProcess({"openssl", "version"}).status != 0) GTEST_SKIP() << "no openssl";
  auto made = testing::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-days", "2", "-subj", "/CN=console", "-keyout", (root_ / "key.pem").string(), "-out",
       (root_ / "cert.pem").string(), "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  testui::EventPeer peer(
      R"({"login": {"status": 401, "body": "{\"error\":\"wrong user name or password\"}"},)"
      R"( "events": [{"status": 401}]})",
      (root_ / "cert.pem").string(), (root_ / "key.pem").string());
  ASSERT_NE(peer.Port(), 0);
  Script(R"({"service status": [{"status": 0, "output": "running: true"}]})");
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, "0.0.0.0:" + std::to_string(peer.Port()));
  SaveState(o_, {.listen = "0.0.0.0:" + std::to_string(peer.Port()),
                 .remote = true,
                 .tlsCert = (root_ / "cert.pem").string(),
                 .user = "ops"});
  o_.password = "wrong";
  ASSERT_EQ(RunConsole(), kExitOk);
  const std::string base = "https://127.0.0.1:" + std::to_string(peer.Port());
  auto has = [&](const std::string& line) {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  };
  EXPECT_TRUE(has("note: cannot sign in: sign in refused (401 Unauthorized)"));
  EXPECT_TRUE(has("note: not reachable at " + base + ": 401 Unauthorized"));
  EXPECT_TRUE(has("note: ✗ The service is running but its management API did not answer."));
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                          [](const std::string& l) { return l.starts_with("note: ✗ "); }),
            1);

  // The live view does not start without a session: its sign-in failure ends the command.
  lines_.clear();
  EXPECT_EQ(RunCommand([&] {
              Watch(ApiClient(o_, LoadState(o_)), base::Context());
              return 0;
            }),
            kExitFailure);
  EXPECT_EQ(lines_, (std::vector<std::string>{"fail: sign in refused (401 Unauthorized)"}));
}

// This process's thread count.
int Threads() {
  const std::string status = base::ReadFile("/proc/self/status").value_or("");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

TEST(OpenBrowserTest, OpenerResults) {
  testing::TempDir dir;
  testing::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\n" + body + "\n"));
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  const std::string fails = script("fails", "exit 4");
  const std::string works = script("works", "test \"$1\" = http://x/ || exit 9");
  // Still running after 3 s: it ends (with a failure, too late to count) once the test lets it.
  ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
  const std::string slow = script("slow", "echo $$ > " + (dir / "pid").string() + "; read x < " +
                                              (dir / "go").string() + "; exit 1");
  auto failed = OpenBrowser("http://x/", fails);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), fails + " ended with exit status 4");
  EXPECT_TRUE(OpenBrowser("http://x/", works));
  EXPECT_FALSE(OpenBrowser("http://x/", (dir / "missing").string()));

  // A sanitizer's runtime starts a thread of its own along with the program's first: one made and
  // ended here first keeps that thread out of the count.
  std::thread([] {}).join();
  const int threads = Threads();
  EXPECT_TRUE(OpenBrowser("http://x/", slow));
  // One task is left behind to collect the opener's end; once it has ended, neither the task nor
  // the opener (as a zombie) is left.
  EXPECT_EQ(Threads(), threads + 1);
  const std::string pid(base::TrimSpace(base::ReadFile(dir / "pid").value_or("")));
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(fs::exists("/proc/" + pid));
  const int go = ::open((dir / "go").c_str(), O_WRONLY | O_NONBLOCK);  // the opener reads it
  ASSERT_GE(go, 0);
  EXPECT_EQ(::write(go, "go\n", 3), 3);
  ::close(go);
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists("/proc/" + pid); })) << "not reaped";
  EXPECT_TRUE(testing::WaitUntil([&] { return Threads() == threads; })) << Threads();
}

// The log's cap holds while an opener writes: 3 MiB of complaints leave two files of at most
// 1 MiB each.
TEST(OpenBrowserTest, TheLogCapHoldsAsItIsWritten) {
  testing::TempDir dir;
  testing::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
  const fs::path loud = dir / "loud";
  ASSERT_TRUE(base::WriteFileAtomic(
      loud, "#!/bin/sh\nhead -c 3145728 /dev/zero | tr '\\0' x\necho done-writing\n"));
  ::chmod(loud.c_str(), 0755);
  std::thread([] {}).join();
  const int threads = Threads();
  EXPECT_TRUE(OpenBrowser("http://x/", loud.string()));
  ASSERT_TRUE(testing::WaitUntil([&] { return Threads() == threads; })) << Threads();
  const fs::path log = dir / "state/veltrane-console/console.log";
  const fs::path old = dir / "state/veltrane-console/console.log.1";
  ASSERT_TRUE(fs::exists(log));
  ASSERT_TRUE(fs::exists(old));
  EXPECT_LE(fs::file_size(log), kConsoleLogMax);
  EXPECT_LE(fs::file_size(old), kConsoleLogMax);
  // The latest lines are in the log.
  EXPECT_TRUE(base::ReadFile(log).value_or("").ends_with("done-writing\n"));
}

TEST(OpenBrowserTest, HasDesktop) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool want;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, false},
                        {"", "", false},
                        {":0", std::nullopt, true},
                        {std::nullopt, "wayland-0", true}};
  for (const Case& c : cases) {
    testing::ScopedEnv d("DISPLAY", c.display);
    testing::ScopedEnv w("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(HasDesktop(), c.want);
  }
}

// The open command of the built program: without this installation's runtime running it fails and
// shows no address; with it, --no-browser prints and succeeds, and an opener that fails at once
// makes it fail.
TEST(OpenCommandTest, NoBrowserAndAFailingOpener) {
  testing::TempDir dir;
  const std::string program = (testing::BinaryDir() / "src/cmd/console/veltrane-console").string();
  const std::string dataDir = "--data-dir=" + (dir / "data").string();
  const std::string installDir = "--install-dir=" + (dir / "install").string();
  auto down = testing::RunProcess({program, "open", "--no-browser", dataDir, installDir});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_NE(down.err.find("✗ " + std::string(kNotRunningNoWebView) + "\n"), std::string::npos)
      << down.err;

  fs::create_directories(dir / "install");
  fs::create_directories(dir / "edge");
  fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge",
                dir / "install/tarveloquin-edge");
  testing::ScopedEnv fakeDir("FAKE_EDGE_DIR", (dir / "edge").string());
  testui::EventPeer runtime(R"({"healthz": 200})");
  ASSERT_NE(runtime.Port(), 0);
  testui::HoldServing((dir / "install/tarveloquin-edge").string(), (dir / "data").string(),
                      runtime.Listen(), false);
  const std::string listen = "--listen=" + runtime.Listen();
  // The address shown is where the runtime serves, also when another one was recorded (a
  // program that is no gateway may hold that one).
  for (const std::string& recorded : {listen, std::string("--listen=127.0.0.1:1")}) {
    SCOPED_TRACE(recorded);
    auto quiet =
        testing::RunProcess({program, "open", "--no-browser", dataDir, installDir, recorded});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "  http://" + runtime.Listen() +
                             "/\n  reachable from this device only. For other computers: "
                             "veltrane-console remote enable\n");
  }

  fs::create_directories(dir / "bin");
  // The opener's noise, as xdg-open and a browser make it.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "bin/xdg-open",
                                    "#!/bin/sh\necho 'xdg-open: no method available for opening'"
                                    " >&2\necho 'browser warning: GPU off'\nexit 3\n"));
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto failing = testing::RunProcess(
      {program, "open", dataDir, installDir, listen},
      {.env = {{"PATH", (dir / "bin").string() + ":" + (path == nullptr ? "" : path)},
               {"XDG_STATE_HOME", (dir / "state").string()},
               {"FAKE_EDGE_DIR", (dir / "edge").string()}}});
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.out.find("  no browser could be opened (xdg-open ended with exit status 3). "
                             "Open the address above yourself.\n"),
            std::string::npos)
      << failing.out;
  // Not on the console's screen: in its log.
  EXPECT_EQ((failing.out + failing.err).find("no method available"), std::string::npos)
      << failing.out << failing.err;
  EXPECT_EQ((failing.out + failing.err).find("browser warning"), std::string::npos)
      << failing.out << failing.err;
  const std::string log = base::ReadFile(dir / "state/veltrane-console/console.log").value_or("");
  EXPECT_NE(log.find("xdg-open: no method available for opening"), std::string::npos) << log;
  EXPECT_NE(log.find("browser warning: GPU off"), std::string::npos) << log;
}

// Where the web view can be reached from is said once, by the address the gateway listens on:
// a wildcard or a network address is never called this device's only.
TEST(WebViewNoteTest, TheReachNoteFollowsTheListenAddress) {
  std::vector<std::string> lines;
  SetUi(std::make_unique<testui::RecordingUi>(&lines));
  Options o;
  o.noBrowser = true;
  const std::string onlyHere =
      "note: reachable from this device only. For other computers: veltrane-console remote enable";
  const std::string network =
      "note: reachable from other computers on the network too, over http with no login. For "
      "https with a login: veltrane-console remote enable";
  struct Case {
    std::string listen;
    std::string note;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", onlyHere},   {"localhost:8787", onlyHere}, {"[::1]:8787", onlyHere},
      {"0.0.0.0:8787", network},      {":8787", network},           {"[::]:8787", network},
      {"192.168.1.10:8787", network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    lines.clear();
    OpenWebView(false, o, ConsoleState{.listen = c.listen}, nullptr, true);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.note), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.size(), 2u);
  }
  SetUi(std::make_unique<TextUi>());
}

}  // namespace
}  // namespace tarveloquin::cmd::console
