// Remote mode end to end: the password prompt of `remote enable` in a terminal (tmux, the fake
// runtime), and the real runtime serving HTTPS with the console's own certificate to the console's
// pinned client.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/remote.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/test_support.hpp"
#include "platform/process.hpp"
#include "service/fake.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

// A recorded design and the fake runtime in `dir` (install/, edge/ with an empty fake service
// manager): the options of its data directory.
Options FakeRuntimeIn(const fs::path& dir) {
  fs::create_directories(dir / "install");
  fs::create_directories(dir / "edge");
  fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge",
                dir / "install/tarveloquin-edge");
  Options o;
  o.dataDir = (dir / "data").string();
  ConsoleState st;
  st.config = (dir / "data/designs/line/project.json").string();
  st.listen = "127.0.0.1:9100";
  SaveState(o, st);
  service::FakeManager(dir / "edge/service.json", "/x").Set({});
  return o;
}

class RemoteTmuxTest : public testui::TmuxFixture {};

TEST_F(RemoteTmuxTest, AShortPasswordIsAskedAgainWithoutEcho) {
  const Options o = FakeRuntimeIn(dir_.Path());
  Start("r",
        {"/bin/bash", "-c", "\"$@\"; echo \"[exit $?]\"", "bash", "/usr/bin/env",
         "FAKE_EDGE_DIR=" + (dir_ / "edge").string(),
         (testing::BinaryDir() / "src/cmd/console/veltrane-console").string(), "remote", "enable",
         "--user", "ops", "--install-dir", (dir_ / "install").string(), "--data-dir", o.dataDir});
  ASSERT_TRUE(Shows("r", "Password (at least 10 characters):")) << Screen("r");
  Keys("r", "123456789");
  Key("r", "Enter");
  ASSERT_TRUE(Shows("r", "too short")) << Screen("r");
  ASSERT_TRUE(testing::WaitUntil([&] {
    const std::string s = Screen("r");
    return s.find("Password (at least 10 characters):", s.find("too short")) != std::string::npos;
  })) << Screen("r");
  Keys("r", "secret-ten");
  Key("r", "Enter");
  ASSERT_TRUE(Shows("r", "[exit ")) << Screen("r");
  const std::string screen = Screen("r");
  // The fake service manager starts no runtime: nothing answers where the service's record says
  // it serves, and the enable ends there, after the account and the new mode were recorded.
  EXPECT_NE(screen.find("[exit 1]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("account ops (admin)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("the gateway did not answer where it serves"), std::string::npos) << screen;
  // Typed without echo.
  EXPECT_EQ(screen.find("123456789"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("secret-ten"), std::string::npos) << screen;
  auto calls = base::ReadFile(dir_ / "edge/calls.jsonl");
  ASSERT_TRUE(calls);
  auto first = base::ParseJson(calls->substr(0, calls->find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["args"][0], "user");
  EXPECT_EQ((*first)["input"], "secret-ten\n");
  EXPECT_TRUE(LoadState(o).remote);
}

// The program with piped answers: the account name is read through stdio and the password
// straight from the descriptor, so the name's question must not take the password's line.
TEST(RemoteProgramTest, PipedAccountNameThenPassword) {
  testing::TempDir dir;
  const Options o = FakeRuntimeIn(dir.Path());
  testing::ProcessOptions options;
  options.input = "ops\nlong enough 1\n";
  options.env["FAKE_EDGE_DIR"] = (dir / "edge").string();
  auto r = testing::RunProcess(
      {(testing::BinaryDir() / "src/cmd/console/veltrane-console").string(), "remote", "enable",
       "--install-dir", (dir / "install").string(), "--data-dir", o.dataDir},
      options);
  // The fake service manager starts no runtime, so nothing answers where the service's record
  // says it serves: the enable ends there, after the account was made from the piped answers.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the gateway did not answer where it serves"), std::string::npos) << r.err;
  auto calls = base::ReadFile(dir / "edge/calls.jsonl");
  ASSERT_TRUE(calls);
  auto first = base::ParseJson(calls->substr(0, calls->find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["args"][2], "ops");
  EXPECT_EQ((*first)["input"], "long enough 1\n");
  EXPECT_EQ(r.out.find("too short"), std::string::npos) << r.out;

  // A password of megabytes on standard input is not read whole: the answer ends at its cap.
  std::filesystem::remove(dir / "edge/calls.jsonl");
  options.input = "ops\n" + std::string(std::size_t{8} << 20, 'x') + "\n";
  const auto start = std::chrono::steady_clock::now();
  r = testing::RunProcess(
      {(testing::BinaryDir() / "src/cmd/console/veltrane-console").string(), "remote", "enable",
       "--password", "-", "--install-dir", (dir / "install").string(), "--data-dir", o.dataDir},
      options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("an answer longer than 4096 bytes was not taken"), std::string::npos)
      << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(dir / "edge/calls.jsonl"));  // no account was made
}

// The question before the default command touches an installation (here only console.json is
// left), answered in a terminal.
class ExistingTmuxTest : public testui::TmuxFixture {};

TEST_F(ExistingTmuxTest, ProceedAnswers) {
  struct Case {
    std::string answer;
    bool goesOn;
  };
  const Case cases[] = {{"yep", false}, {"", false}, {" y ", true}, {"YES", true}};
  Options o;
  o.dataDir = (dir_ / "data").string();
  SaveState(o, ConsoleState{});
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = "q" + std::to_string(n++);
    Start(session,
          {"/bin/bash", "-c", "\"$@\"; echo \"[exit $?]\"", "bash",
           (testing::BinaryDir() / "src/cmd/console/veltrane-console").string(), "--install-dir",
           (dir_ / "install").string(), "--data-dir", o.dataDir, "--text"});
    ASSERT_TRUE(Shows(session, "Proceed? [y/N]")) << Screen(session);
    const std::string asked = Screen(session);
    for (const char* line : {"▸ Veltrane is already installed on this machine",
                             "  Service:       not installed", "  Data:          ",
                             "  Going on installs the activation bundle: the design is replaced "
                             "and the service restarted."}) {
      EXPECT_NE(asked.find(line), std::string::npos) << line << "\n" << asked;
    }
    if (!c.answer.empty()) Keys(session, c.answer);
    Key(session, "Enter");
    ASSERT_TRUE(Shows(session, "[exit ")) << Screen(session);
    const std::string screen = Screen(session);
    if (c.goesOn) {
      // The install goes on and stops at its first step: this copy carries no runtime.
      EXPECT_NE(screen.find("carries no runtime"), std::string::npos) << c.answer << screen;
      EXPECT_NE(screen.find("[exit 1]"), std::string::npos) << screen;
    } else {
      EXPECT_NE(screen.find("Nothing was changed."), std::string::npos) << c.answer << screen;
      EXPECT_NE(screen.find("[exit 0]"), std::string::npos) << screen;
    }
  }
}

// The real runtime in remote mode in `dir`: the console's certificate from SelfSigned, the
// account ops, a project, and the runtime serving HTTPS on a free port of every address; stopped
// with the object.
class RemoteRuntime {
 public:
  explicit RemoteRuntime(const fs::path& dir)
      : dir_(dir),
        data_((dir / "data").string()),
        cert_((dir / "data/tls/console-cert.pem").string()),
        key_((dir / "data/tls/console-key.pem").string()) {
    const std::string gateway =
        (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string();
    if (!SelfSigned(cert_, key_)) return;
    auto added = platform::RunProgram({gateway, "user", "add", "ops", "admin", "--data-dir", data_},
                                      {.input = kPassword + "\n"});
    if (!added || added->status != 0) return;
    if (!base::WriteFileAtomic(
            dir / "project.json",
            R"({"format":"tarveloquin-gateway-project","version":1,"id":"p1","name":"Plant"})")) {
      return;
    }
    port_ = testing::FreePort();
    platform::StartOptions start;
    start.outputFile = (dir / "gateway.log").string();
    auto gw =
        platform::StartProcess({gateway, "run", "--config", (dir / "project.json").string(),
                                "--data-dir", data_, "--listen", "0.0.0.0:" + std::to_string(port_),
                                "--remote", "--tls-cert", cert_, "--tls-key", key_, "--no-ui"},
                               start);
    if (gw) process_.emplace(std::move(*gw));
  }
  ~RemoteRuntime() {
    if (!process_) return;
    process_->Signal(SIGINT);
    if (!process_->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }
  RemoteRuntime(const RemoteRuntime&) = delete;
  RemoteRuntime& operator=(const RemoteRuntime&) = delete;

  static inline const std::string kPassword = "remote-pass-1";
  bool Started() const { return process_.has_value(); }
  int Port() const { return port_; }
  const std::string& DataDir() const { return data_; }
  std::string Log() const { return base::ReadFile(dir_ / "gateway.log").value_or(""); }
  // The console's record of this remote mode.
  ConsoleState State() const {
    ConsoleState st;
    st.listen = "0.0.0.0:" + std::to_string(port_);
    st.remote = true;
    st.tlsCert = cert_;
    st.tlsKey = key_;
    st.user = "ops";
    return st;
  }

 private:
  fs::path dir_;
  std::string data_, cert_, key_;
  int port_ = 0;
  std::optional<platform::Process> process_;
};

// The real runtime with --remote and the certificate SelfSigned made; the console's client trusts
// only that certificate, signs in and reads a status frame.
TEST(RemoteEndToEndTest, PinnedClientSignsInAndReadsAStatusFrame) {
  testing::TempDir dir;
  RemoteRuntime runtime(dir.Path());
  ASSERT_TRUE(runtime.Started()) << runtime.Log();
  Options o;
  o.dataDir = runtime.DataDir();
  o.user = "ops";
  o.password = RemoteRuntime::kPassword;
  // The installed runtime program is the one that runs.
  o.installDir = (dir / "install").string();
  fs::create_directories(o.installDir);
  fs::create_symlink(testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway",
                     RuntimeProgram(o));
  const ConsoleState st = runtime.State();
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Answers(ApiClient(o, st)); }, std::chrono::seconds(60)))
      << runtime.Log();
  const Client client = ApiClient(o, st);
  EXPECT_EQ(client.base, "https://127.0.0.1:" + std::to_string(runtime.Port()));
  ASSERT_TRUE(client.serving);
  auto signedIn = client.SignIn(base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(signedIn) << signedIn.error().Message();
  auto frame = StatusOnce(client, base::Context::Background());
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->projectName, "Plant");

  // Another certificate for the same names is not trusted.
  testing::TempDir other;
  ASSERT_TRUE(SelfSigned((other / "c.pem").string(), (other / "k.pem").string()));
  ConsoleState wrong = st;
  wrong.tlsCert = (other / "c.pem").string();
  EXPECT_FALSE(Answers(ApiClient(o, wrong)));
}

// `--password -` reads the password once from standard input: the screen signs in with it, and
// the live log after it goes on in the same session instead of asking the spent input again.
TEST_F(RemoteTmuxTest, APipedPasswordServesTheScreenAndTheLiveLog) {
  RemoteRuntime runtime(dir_.Path());
  ASSERT_TRUE(runtime.Started()) << runtime.Log();
  Options o;
  o.dataDir = runtime.DataDir();
  SaveState(o, runtime.State());
  fs::create_directories(dir_ / "install");
  fs::create_symlink(testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway",
                     dir_ / "install/tarveloquin-edge");
  ASSERT_TRUE(testing::WaitUntil([&] { return Answers(ApiClient(o, runtime.State())); },
                                 std::chrono::seconds(60)))
      << runtime.Log();
  Start("p",
        {"/bin/bash", "-c", "echo " + RemoteRuntime::kPassword + " | \"$@\"; echo \"[exit $?]\"",
         "bash", (testing::BinaryDir() / "src/cmd/console/veltrane-console").string(), "console",
         "--user", "ops", "--password", "-", "--install-dir", (dir_ / "install").string(),
         "--data-dir", runtime.DataDir(), "--no-browser"});
  ASSERT_TRUE(Shows("p", "▸ Live log")) << Screen("p");
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::string now = Screen("p");
        return now.find("running · devices", now.find("▸ Live log")) != std::string::npos;
      },
      kDeadline))
      << Screen("p");
  Key("p", "C-c");
  ASSERT_TRUE(Shows("p", "[exit ")) << Screen("p");
  const std::string screen = Screen("p");
  EXPECT_NE(screen.find("[exit 0]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("sign in refused"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("cannot sign in"), std::string::npos) << screen;
}

}  // namespace
}  // namespace tarveloquin::cmd::console
