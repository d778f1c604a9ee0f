#include "cmd/console/remote.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "service/fake.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The console's remote commands against the fake runtime, whose `service` commands run on a fake
// service manager in edge/service.json.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "edge");
    fs::create_directories(root_ / "install");
    o_.dataDir = (root_ / "data").string();
    o_.installDir = (root_ / "install").string();
    o_.listen = std::string(kDefaultListen);
    fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge", RuntimeProgram(o_));
    project_ = (root_ / "data/designs/line/project.json").string();
    ConsoleState st;
    st.config = project_;
    st.designDir = (root_ / "data/designs/line").string();
    st.listen = "127.0.0.1:9000";
    SaveState(o_, st);
    service::FakeState f;
    f.installed = true;
    f.running = true;
    f.program = RuntimeProgram(o_);
    f.args = {"run",      "--service", "--data-dir", o_.dataDir,
              "--config", project_,    "--listen",   "127.0.0.1:9000"};
    Manager().Set(f);
    env_.clock = &clock_;
    env_.installed = [this] { return Manager().Installed(); };
    // The answers are the lines of the input; after the last one the input has ended.
    env_.readSecret = [this](std::string_view prompt, bool* ended) {
      prompts_.emplace_back(prompt);
      if (ended != nullptr) *ended = answers_.empty();
      if (answers_.empty()) return std::string();
      std::string a = answers_.front();
      answers_.pop_front();
      return a;
    };
    env_.interactive = [this] { return interactive_; };
    // The started service's runtime (the fake service manager starts none) answers at once.
    env_.answers = [](const Client&) { return true; };
    // Nothing else holds the port (the real trial listen has a test of its own).
    env_.checkListen = [](const Options&, std::string_view) { return base::Status(); };
    SetUi(std::make_unique<testui::RecordingUi>(&lines_));
  }
  void TearDown() override { SetUi(std::make_unique<TextUi>()); }

  service::FakeManager Manager() {
    return service::FakeManager(root_ / "edge/service.json", RuntimeProgram(o_));
  }
  int Remote(std::string_view word) {
    return RunCommand([&] { return RemoteCmd(word, o_, env_); });
  }
  // The runtime commands since the last call, without the data directory at their end.
  std::vector<std::string> NewCalls(std::vector<std::string>* inputs = nullptr) {
    std::vector<std::string> out;
    auto text = base::ReadFile(root_ / "edge/calls.jsonl");
    if (!text) return out;
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text->size(); n++) {
      auto nl = text->find('\n', pos);
      auto j = base::ParseJson(text->substr(pos, nl - pos));
      pos = nl + 1;
      if (n < seen_ || !j) continue;
      auto args = (*j)["args"].get<std::vector<std::string>>();
      EXPECT_TRUE(args.size() >= 2 && args[args.size() - 2] == "--data-dir" &&
                  args.back() == o_.dataDir)
          << j->dump();
      args.resize(args.size() - 2);
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
      if (inputs != nullptr) inputs->push_back((*j)["input"].get<std::string>());
    }
    seen_ = n;
    return out;
  }
  std::string StateText() {
    auto t = base::ReadFile(fs::path(o_.dataDir) / "console.json");
    return t ? *t : std::string();
  }
  std::string Tls(const char* name) const { return (root_ / "data/tls" / name).string(); }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  Options o_;
  RemoteEnv env_;
  testui::InstantClock clock_;
  std::string project_;
  std::deque<std::string> answers_;
  std::vector<std::string> prompts_;
  bool interactive_ = true;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
};

// A gateway run by hand on the data folder: the service could not take the folder, so remote mode
// is neither switched on nor off, and nothing is written or registered.
TEST_F(RemoteTest, AGatewayRunByHandOnTheDataFolderChangesNothing) {
  platform::Process byHand = testui::HoldRunLock(o_.dataDir);
  const std::string before = StateText();
  const service::FakeState service = Manager().Get();
  for (const char* word : {"enable", "disable"}) {
    SCOPED_TRACE(word);
    lines_.clear();
    EXPECT_EQ(Remote(word), kExitFailure);
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_.back().find(
                  fmt::format("in use by a gateway run by hand (process {}", byHand.Pid())),
              std::string::npos)
        << lines_.back();
    EXPECT_NE(lines_.back().find("remote management was not changed"), std::string::npos);
    EXPECT_EQ(NewCalls(), std::vector<std::string>{});
    EXPECT_EQ(StateText(), before);
    EXPECT_EQ(Manager().Get().args, service.args);
    EXPECT_FALSE(fs::exists(Tls("console-cert.pem")));
  }
}

TEST_F(RemoteTest, EnableThenDisableKeepsThePortAndTheAccount) {
  o_.user = "ops";
  answers_ = {"short1234", "ten chars!"};  // 9 characters, then 10
  ASSERT_EQ(Remote("enable"), kExitOk) << ::testing::PrintToString(lines_);
  EXPECT_EQ(prompts_, std::vector<std::string>(2, "  Password (at least 10 characters): "));
  std::vector<std::string> inputs;
  const std::string remoteArgs = "--config " + project_ +
                                 " --listen 0.0.0.0:9000 --remote --tls-cert " +
                                 Tls("console-cert.pem") + " --tls-key " + Tls("console-key.pem");
  EXPECT_EQ(NewCalls(&inputs),
            (std::vector<std::string>{"user add ops admin", "service uninstall", "service status",
                                      "service install " + remoteArgs, "service start",
                                      "service status"}));
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs[0], "ten chars!\n");  // standard input only, never an argument
  EXPECT_EQ(
      Manager().Installed().args,
      (std::vector<std::string>{"run", "--service", "--data-dir", o_.dataDir, "--config", project_,
                                "--listen", "0.0.0.0:9000", "--remote", "--tls-cert",
                                Tls("console-cert.pem"), "--tls-key", Tls("console-key.pem")}));
  EXPECT_EQ(StateText(), "{\n  \"config\": \"" + project_ + "\",\n  \"designDir\": \"" +
                             (root_ / "data/designs/line").string() +
                             "\",\n  \"listen\": \"0.0.0.0:9000\",\n  \"remote\": true,\n"
                             "  \"tlsCert\": \"" +
                             Tls("console-cert.pem") + "\",\n  \"tlsKey\": \"" +
                             Tls("console-key.pem") + "\",\n  \"user\": \"ops\"\n}");
  EXPECT_EQ(ModeOf(root_ / "data/tls"), 0750u);
  EXPECT_EQ(ModeOf(Tls("console-cert.pem")), 0644u);
  EXPECT_EQ(ModeOf(Tls("console-key.pem")), 0600u);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "note: too short"), lines_.end());
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "note: too short"), 1);
  EXPECT_EQ(lines_.front(), "banner: Veltrane Console " + std::string(base::kReleaseVersion));
  EXPECT_EQ(lines_.back(),
            "note: from any computer on the network; sign in as ops. The browser warns about the "
            "certificate once: it is this device's own.");

  lines_.clear();
  ASSERT_EQ(Remote("status"), kExitOk);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("note: remote access is ON: https://")) << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(":9000/ (account ops)")) << lines_[0];

  lines_.clear();
  ASSERT_EQ(Remote("disable"), kExitOk) << ::testing::PrintToString(lines_);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{
                            "service uninstall", "service status",
                            "service install --config " + project_ + " --listen 127.0.0.1:9000",
                            "service start"}));
  EXPECT_EQ(lines_.back(),
            "note: the web view answers on http://127.0.0.1:9000/ only, from this device. The "
            "account was kept.");
  ConsoleState st = LoadState(o_);
  EXPECT_EQ(st.listen, "127.0.0.1:9000");
  EXPECT_FALSE(st.remote);
  EXPECT_EQ(st.tlsCert, "");
  EXPECT_EQ(st.tlsKey, "");
  EXPECT_EQ(st.user, "ops");
  EXPECT_TRUE(fs::exists(Tls("console-key.pem")));  // the files stay

  lines_.clear();
  ASSERT_EQ(Remote("disable"), kExitOk);
  EXPECT_EQ(lines_, std::vector<std::string>{"note: remote access is already off."});
  EXPECT_EQ(NewCalls(), std::vector<std::string>{});
}

TEST_F(RemoteTest, StatusWordsAndTheLocalNetworkMode) {
  struct Case {
    std::string word;
    std::vector<std::string> serviceArgs;
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> loopback = {"run", "--listen", "127.0.0.1:9000"};
  const std::string off =
      "note: remote access is off: the web view answers on 127.0.0.1:9000 only, from this device.";
  const Case cases[] = {
      {"", loopback, kExitOk, {off, "note: veltrane-console remote enable | disable"}},
      {"status", loopback, kExitOk, {off}},
      {"what", loopback, kExitFailure, {"fail: remote enable | disable | status"}},
      {"status",
       {"run", "--listen", "0.0.0.0:9000", "--lan"},
       kExitOk,
       {"note: remote access (https with a login) is off. The web view is open to the local "
        "network over http, with no login: " +
        LanWebUrl({"--listen", "0.0.0.0:9000", "--lan"})}},
  };
  for (const Case& c : cases) {
    service::FakeState f = Manager().Get();
    f.args = c.serviceArgs;
    Manager().Set(f);
    lines_.clear();
    EXPECT_EQ(Remote(c.word), c.status) << c.word;
    EXPECT_EQ(lines_, c.lines) << c.word;
  }
  EXPECT_EQ(NewCalls(), std::vector<std::string>{});
}

TEST_F(RemoteTest, FailuresLeaveTheRecordedMode) {
  const std::string before = StateText();
  o_.user = "ops";

  // The runtime refuses the account: nothing else is done.
  ASSERT_TRUE(base::WriteFileAtomic(
      root_ / "edge/script.json",
      R"({"user": [{"status": 1, "output": "the password needs 10 bytes\n"}]})"));
  o_.password = "given";  // taken unchanged; the runtime judges it
  EXPECT_EQ(Remote("enable"), kExitFailure);
  EXPECT_EQ(lines_.back(), "fail: cannot create the account: the password needs 10 bytes");
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"user add ops admin"});
  EXPECT_TRUE(prompts_.empty());
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/script.json", "{}"));

  // Piped input: a short password is asked again while lines are left, and refused once the
  // input has ended instead of asked for ever.
  o_.password.clear();
  interactive_ = false;
  answers_ = {"short"};
  lines_.clear();
  EXPECT_EQ(Remote("enable"), kExitFailure);
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "note: too short"), 2);
  EXPECT_EQ(lines_.back(), "fail: the password must have at least 10 characters");
  EXPECT_EQ(NewCalls(), std::vector<std::string>{});

  service::FakeState f = Manager().Get();
  f.admin = false;  // the install is refused after the uninstall
  Manager().Set(f);
  struct PipedCase {
    std::string password;  // the option
    std::deque<std::string> lines;
    std::vector<std::string> prompts;
    std::string input;  // what `user add` got
  };
  const std::string asked = "  Password (at least 10 characters): ";
  const PipedCase piped[] = {
      {"", {"short", "piped 12345", "left over"}, {asked, asked}, "piped 12345\n"},
      // --password=- reads one line of standard input, whatever its length.
      {"-", {"from stdin 123"}, {""}, "from stdin 123\n"},
  };
  for (const PipedCase& c : piped) {
    o_.password = c.password;
    answers_ = c.lines;
    lines_.clear();
    prompts_.clear();
    std::vector<std::string> inputs;
    EXPECT_EQ(Remote("enable"), kExitFailure);
    EXPECT_EQ(prompts_, c.prompts);
    ASSERT_FALSE(lines_.empty());
    EXPECT_TRUE(
        lines_.back().starts_with("fail: service install: administrator rights are required"))
        << lines_.back();
    auto calls = NewCalls(&inputs);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(inputs[0], c.input);
    EXPECT_EQ(StateText(), before);
  }

  // No design recorded, and no runtime.
  ConsoleState empty;
  SaveState(o_, empty);
  lines_.clear();
  EXPECT_EQ(Remote("enable"), kExitFailure);
  EXPECT_EQ(lines_.back(), "fail: no installed design is recorded in " +
                               (fs::path(o_.dataDir) / "console.json").string() +
                               "; install first");
  fs::remove(RuntimeProgram(o_));
  EXPECT_EQ(Remote("status"), kExitFailure);
  EXPECT_EQ(lines_.back(), "fail: the runtime is not installed at " + RuntimeProgram(o_));
}

TEST(RemoteListenTest, InstalledListenArguments) {
  struct Case {
    bool exists;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, {"--listen", "127.0.0.1:8787"}, {}},
      {true, {"run", "--listen", "127.0.0.1:8787"}, {"--listen", "127.0.0.1:8787"}},
      {true, {"--listen", "0.0.0.0:8787", "--lan"}, {"--listen", "0.0.0.0:8787", "--lan"}},
      {true,
       {"--lan", "--listen", "[::]:1", "--listen", "[::]:2"},
       {"--listen", "[::]:2", "--lan"}},
      {true, {"--listen", "0.0.0.0:8787", "--remote", "--tls-cert", "c"}, {}},
      {true, {"--remote", "--listen", "0.0.0.0:8787"}, {}},
      {true, {"--lan"}, {}},
      {true, {"--listen"}, {}},  // no value after it
      {true, {}, {}},
  };
  for (const Case& c : cases) {
    service::Installation in{.exists = c.exists, .program = "/x", .args = c.args};
    EXPECT_EQ(InstalledListenArgs(in), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(RemoteListenTest, ServiceAndInstallListenArguments) {
  struct Case {
    std::string listen;
    std::vector<std::string> args;
  };
  const Case service[] = {
      {"127.0.0.1:", {"--listen", "127.0.0.1:8787"}},  // empty port: the default address
      {"[fe80::1]:80", {"--listen", "[fe80::1]:80", "--lan"}},
      {"[::]:8787", {"--listen", "[::]:8787", "--lan"}},
      {"[::ffff:127.0.0.2]:81", {"--listen", "[::ffff:127.0.0.2]:81"}},
      {"gateway.local:81", {"--listen", "gateway.local:81", "--lan"}},
      {"", {"--listen", "127.0.0.1:8787"}},
  };
  for (const auto& c : service) EXPECT_EQ(ServiceListenArgs(c.listen), c.args) << c.listen;

  struct InstallCase {
    bool given;
    std::string listen;
    std::vector<std::string> args;
  };
  const InstallCase install[] = {
      {false, "", {"--listen", "127.0.0.1:8787"}},
      {true, "127.0.0.1:", {"--listen", "127.0.0.1:"}},  // a loopback value passes as given
      {true, "localhost:", {"--listen", "localhost:"}},
      {true, "[::1]:9000", {"--listen", "[::1]:9000"}},
      {true, "0.0.0.0:8787", {"--listen", "0.0.0.0:8787", "--lan"}},
      {true, "192.168.1.10:", {"--listen", "127.0.0.1:8787"}},
      {true, "::1", {"--listen", "127.0.0.1:8787"}},  // cannot be split
  };
  for (const auto& c : install) {
    Options o;
    o.listenSet = c.given;
    o.listen = c.given ? c.listen : std::string(kDefaultListen);
    EXPECT_EQ(InstallListenArgs(o), c.args) << c.listen;
  }
}

TEST(RemoteListenTest, LocalNetworkAddress) {
  struct Case {
    std::vector<std::string> args;
    bool empty;
    std::string suffix;
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:8787"}, true, ""},
      {{"--listen", "0.0.0.0:8787", "--remote"}, true, ""},
      {{"--listen", "0.0.0.0:8787", "--lan"}, false, ":8787/"},
      {{"--listen", "[::]:9001", "--lan"}, false, ":9001/"},
      {{"--listen", "noport", "--lan"}, false, ":/"},
  };
  for (const Case& c : cases) {
    std::string url = LanWebUrl(c.args);
    EXPECT_EQ(url.empty(), c.empty) << url;
    if (!c.empty) {
      EXPECT_TRUE(url.starts_with("http://")) << url;
      EXPECT_TRUE(url.ends_with(c.suffix)) << url;
    }
  }
  // The host is the first IPv4 address of the machine's list (or the host name).
  EXPECT_EQ(FirstLanAddressOf({"fd00::1", "192.168.1.20", "10.0.0.1"}), "192.168.1.20");
}

// The certificate as two independent readers see it: openssl's text form and Python's
// cryptography package.
TEST(SelfSignedTest, CertificateAndKeyAsOtherToolsReadThem) {
  testing::TempDir dir;
  const std::string cert = (dir / "data/tls/console-cert.pem").string();
  const std::string key = (dir / "data/tls/console-key.pem").string();
  const auto before = std::time(nullptr);
  ASSERT_TRUE(SelfSignedFor(cert, key, "gw-test", {"192.168.1.20", "fd00::5"}));
  EXPECT_EQ(ModeOf(dir / "data/tls"), 0750u);
  EXPECT_EQ(ModeOf(cert), 0644u);
  EXPECT_EQ(ModeOf(key), 0600u);
  auto keyText = base::ReadFile(key);
  ASSERT_TRUE(keyText);
  EXPECT_TRUE(keyText->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(std::count(keyText->begin(), keyText->end(), '-'), 20);  // one block: 2 x 10 dashes

  auto text = testing::RunProcess({"openssl", "x509", "-in", cert, "-noout", "-text"});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* part :
       {"Signature Algorithm: ecdsa-with-SHA256", "Issuer: O = Veltrane, CN = gw-test",
        "Subject: O = Veltrane, CN = gw-test", "ASN1 OID: prime256v1",
        "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
        "X509v3 Basic Constraints: critical\n                CA:FALSE",
        "DNS:gw-test, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, IP "
        "Address:192.168.1.20, IP Address:FD00:0:0:0:0:0:0:5"}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  }

  const std::string script = R"(
import sys, datetime
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
c = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
k = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)
assert isinstance(k, ec.EllipticCurvePrivateKey) and k.curve.name == 'secp256r1'
assert k.public_key().public_numbers() == c.public_key().public_numbers()
c.public_key().verify(c.signature, c.tbs_certificate_bytes, ec.ECDSA(c.signature_hash_algorithm))
san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
print('dns', ','.join(san.get_values_for_type(x509.DNSName)))
print('ip', ','.join(str(i) for i in san.get_values_for_type(x509.IPAddress)))
bc = c.extensions.get_extension_for_class(x509.BasicConstraints)
print('ca', bc.value.ca, bc.critical)
ku = c.extensions.get_extension_for_class(x509.KeyUsage).value
print('ku', ku.digital_signature, ku.key_encipherment, ku.key_cert_sign)
eku = c.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
print('eku', ','.join(e._name for e in eku))
print('serial', c.serial_number.bit_length() <= 128, c.serial_number >= 0)
def utc(name):
    t = getattr(c, name + '_utc', None)
    return t if t is not None else getattr(c, name).replace(tzinfo=datetime.timezone.utc)
nb = utc('not_valid_before').timestamp()
na = utc('not_valid_after').timestamp()
print('validity', int(nb), na - nb)
)";
  auto py = testing::RunProcess({testing::kPython, "-c", script, cert, key});
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream lines(py.out);
  std::map<std::string, std::string> got;
  for (std::string line; std::getline(lines, line);) {
    auto sp = line.find(' ');
    got[line.substr(0, sp)] = line.substr(sp + 1);
  }
  EXPECT_EQ(got["dns"], "gw-test,localhost");
  EXPECT_EQ(got["ip"], "127.0.0.1,::1,192.168.1.20,fd00::5");
  EXPECT_EQ(got["ca"], "False True");
  EXPECT_EQ(got["ku"], "True True False");
  EXPECT_EQ(got["eku"], "serverAuth");
  EXPECT_EQ(got["serial"], "True True");
  // An hour before making to ten calendar years after it (3652 or 3653 days, plus the hour).
  const auto nb = std::stoll(got["validity"]);
  EXPECT_GE(nb, before - 3600);
  EXPECT_LE(nb, std::time(nullptr) - 3600);
  const double span = std::stod(got["validity"].substr(got["validity"].find(' ') + 1));
  EXPECT_TRUE(span == (3652 * 86400.0 + 3600) || span == (3653 * 86400.0 + 3600)) << span;

  // A second enable replaces both files with a new key.
  ASSERT_TRUE(SelfSignedFor(cert, key, "", {}));
  auto again = base::ReadFile(key);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *keyText);
  auto noHost = testing::RunProcess(
      {"openssl", "x509", "-in", cert, "-noout", "-subject", "-ext", "subjectAltName"});
  EXPECT_NE(noHost.out.find("subject=O = Veltrane\n"), std::string::npos) << noHost.out;
  EXPECT_NE(noHost.out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"),
            std::string::npos)
      << noHost.out;
}

}  // namespace
}  // namespace tarveloquin::cmd::console
