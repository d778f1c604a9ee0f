// The remote shell over a real bash: input and output, sizes, the shell limit, the idle limit,
// the switches, the audit and the process's end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/remote_rig.hpp"
#include "base/text.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::string_literals;

using fixture::RemoteRig;
using tarveloquin::testing::FromHex;
using tarveloquin::testing::PeerProcess;
using tarveloquin::testing::WaitUntil;

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A shell's client: what the shell wrote so far, and the line that ended the connection.
class ShellClient {
 public:
  explicit ShellClient(std::unique_ptr<PeerProcess> peer) : peer_(std::move(peer)) {}
  bool Open() { return peer_->ReadLine() == "open"; }
  std::optional<std::string> Line() { return peer_->ReadLine(); }
  void Type(std::string_view text) { peer_->WriteLine("binary " + Hex(text)); }
  void Text(std::string_view json) { peer_->WriteLine("text " + std::string(json)); }
  // Reads output until it holds `needle`; the output up to there.
  std::string Until(std::string_view needle) {
    while (out_.find(needle) == std::string::npos) {
      auto line = peer_->ReadLine();
      if (!line) break;
      if (line->starts_with("binary ")) {
        out_ += FromHex(line->substr(7));
      } else {
        closed_ = *line;
        break;
      }
    }
    auto at = out_.find(needle);
    if (at == std::string::npos) return std::exchange(out_, "");
    std::string seen = out_.substr(0, at + needle.size());
    out_.erase(0, at + needle.size());
    return seen;
  }
  // The line that ended the connection, once output up to it is skipped.
  std::string Closed() {
    while (!closed_) {
      auto line = peer_->ReadLine();
      if (!line) return "<no close>";
      if (!line->starts_with("binary ")) closed_ = *line;
    }
    return *closed_;
  }
  // The value the shell prints for `expr` (a shell expansion), between two marks that the
  // echoed command line does not hold whole.
  std::string Eval(const std::string& expr) {
    const std::string n = std::to_string(++marks_);
    const std::string mark = "=" + n + "=";
    Type("echo \"=\"\"" + n + "=\"\"" + expr + "\"\"=\"\"" + n + "=\"\n");
    Until(mark);
    std::string value = Until(mark);
    return value.substr(0, value.size() - mark.size());
  }

 private:
  std::unique_ptr<PeerProcess> peer_;
  std::string out_;
  std::optional<std::string> closed_;
  int marks_ = 0;
};

// A caller written by hand from RFC 6455 that types but never answers anything, the server's
// close included; it keeps what the server sent.
class SilentCaller {
 public:
  explicit SilentCaller(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    Send(
        "GET /__remote/shell/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nX-Remote-User: ann\r\nX-Remote-Role: admin\r\n\r\n");
    while (received_.find("\r\n\r\n") == std::string::npos && ReadSome()) {
    }
  }
  ~SilentCaller() { ::close(fd_); }
  bool Open() const { return received_.starts_with("HTTP/1.1 101 "); }
  // One masked binary message of less than 64 KiB (a zero mask: the payload goes as it is).
  void Type(std::string_view text) {
    std::string frame = "\x82";
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame += std::string(4, '\0');
    frame += text;
    Send(frame);
  }
  // All the server sent, once it has closed the connection (or after 10 s).
  std::string UntilClosed() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && !ReadSome()) break;
    }
    return received_;
  }

 private:
  void Send(std::string_view bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  bool ReadSome() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  const int fd_;
  std::string received_;
};

struct ShellRig : RemoteRig {
  ShellRig() {
    Switch([](InstalledNote& n) { n.remoteShellOn = true; });
  }
  std::unique_ptr<ShellClient> Open(const std::string& query = "") {
    auto c = std::make_unique<ShellClient>(Remote("/__remote/shell/" + query));
    EXPECT_TRUE(c->Open());
    return c;
  }
};

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended: no such process, or one that is only waiting to be reaped (by whoever adopted it).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' ||
         stat[end + 2] == 'X';
}

TEST(RemoteShellTest, ClampSize) {
  struct Case {
    std::string text;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"", 100},
                                         {"1", 100},
                                         {"2", 2},
                                         {"120", 120},
                                         {"9999", 500},
                                         {"99999999999999999999999", 500},
                                         {"x", 100},
                                         {"12x", 100},
                                         {"-5", 100},
                                         {" 80", 100}}) {
    EXPECT_EQ(ClampSize(c.text, 100, 500), c.want) << c.text;
  }
}

TEST(RemoteShellTest, EchoSizesAndExit) {
  ShellRig r;
  auto s = r.Open("?cols=9999&rows=x");
  EXPECT_EQ(s->Eval("$TERM:$(pwd)"), "xterm-256color:" + r.f.Dir().string());
  EXPECT_EQ(s->Eval("$(stty size)"), "30 500");
  const pid_t pid = std::stoi(s->Eval("$$"));

  // Key names in any case; a size out of bounds, another type or a malformed body is ignored.
  s->Text(R"({"TYPE":"resize","Cols":80,"ROWS":24})");
  EXPECT_EQ(s->Eval("$(stty size)"), "24 80");
  for (const char* ignored :
       {R"({"type":"resize","cols":501,"rows":50})", R"({"type":"resize","cols":1,"rows":50})",
        R"({"type":"resize","cols":80,"rows":201})", R"({"type":"resize","cols":"90","rows":30})",
        R"({"type":"other","cols":90,"rows":30})", "not json"}) {
    s->Text(ignored);
  }
  EXPECT_EQ(s->Eval("$(stty size)"), "24 80");

  r.f.Clock().Advance(std::chrono::seconds(45));
  s->Type("exit\n");
  EXPECT_EQ(s->Closed(), "closed 1000 the shell ended");
  EXPECT_TRUE(WaitUntil([&] { return r.f.Api().OpenShells() == 0; }));
  EXPECT_TRUE(Gone(pid));
  ASSERT_TRUE(r.WaitForLastAudit("remote: ann:remote-shell:closed after "));
  EXPECT_EQ(r.f.Audit(), (std::vector<std::string>{"remote: ann:remote-shell:opened (bash)",
                                                   "remote: ann:remote-shell:closed after 45s"}));
  auto logged = r.f.Logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "warning: remote access: remote: ann opened a shell (bash) on this gateway"),
            logged.end());
  EXPECT_EQ(logged.back(),
            "info: remote access: the shell remote: ann opened was closed after 45s");
}

TEST(RemoteShellTest, AtMostFourShellsAndRefusals) {
  ShellRig r;
  std::vector<std::unique_ptr<ShellClient>> open;
  for (int i = 0; i < 4; i++) open.push_back(r.Open());
  EXPECT_EQ(r.f.Api().OpenShells(), 4);

  struct Case {
    std::string role;
    std::function<void()> before;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"admin", [] {}, 429,
       "as many shells are open on this gateway as it allows; close one first"},
      {"operator", [] {}, 403,
       "a shell on the gateway is for the workspace's owner and its admins"},
  };
  for (const Case& c : cases) {
    auto a = r.f.Api().RemoteHandler()(platform::HttpServerRequest{
        .method = "GET",
        .target = "/__remote/shell/",
        .headers = {{"X-Remote-Role", c.role}},
    });
    EXPECT_EQ(a.status, c.status) << c.role;
    EXPECT_EQ(a.body, R"({"error":")" + c.error + "\"}\n") << c.role;
    EXPECT_EQ(r.f.Api().OpenShells(), 4) << c.role;
  }
  auto fifth = std::make_unique<ShellClient>(r.Remote("/__remote/shell/"));
  EXPECT_EQ(fifth->Line(), "refused 429");

  // The caller leaves: the shell ends, and a new one is admitted.
  const pid_t pid = std::stoi(open[0]->Eval("$$"));
  open.erase(open.begin());
  EXPECT_TRUE(WaitUntil([&] { return r.f.Api().OpenShells() == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }));
  open.push_back(r.Open());
  EXPECT_EQ(open.back()->Eval("ok"), "ok");
}

// The jobs a shell started end with it: each runs in a process group of its own, one left running
// by `exit`, one that ignores the hangup when the caller leaves.
TEST(RemoteShellTest, NothingOfTheShellIsLeftBehind) {
  ShellRig r;
  for (const bool leave : {false, true}) {
    auto s = r.Open();
    s->Type("sleep 300 &\n");
    const pid_t plain = std::stoi(s->Eval("$!"));
    s->Type("(trap '' HUP; exec sleep 301) &\n");
    const pid_t deaf = std::stoi(s->Eval("$!"));
    ASSERT_FALSE(Ended(plain) || Ended(deaf)) << leave;
    if (leave) {
      s.reset();
    } else {
      s->Type("exit\n");
      EXPECT_EQ(s->Closed(), "closed 1000 the shell ended");
    }
    EXPECT_TRUE(WaitUntil([&] { return r.f.Api().OpenShells() == 0; })) << leave;
    EXPECT_TRUE(WaitUntil([&] { return Ended(plain) && Ended(deaf); })) << leave;
    for (pid_t pid : {plain, deaf}) ::kill(pid, SIGKILL);  // none left by a failure either
  }
}

// Stopping the server that carries an open shell (as the tunnel does when it ends) ends the shell
// and does not wait for the caller.
TEST(RemoteShellTest, AServerStopEndsAnOpenShell) {
  ShellRig r;
  auto s = r.Open();
  const pid_t pid = std::stoi(s->Eval("$$"));
  const auto before = std::chrono::steady_clock::now();
  r.remote->Shutdown(std::chrono::seconds(0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(r.f.Api().OpenShells(), 0);
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(r.WaitForLastAudit("remote: ann:remote-shell:closed after "));
}

// Refused before a shell starts: switched off, or a request that is no WebSocket handshake.
TEST(RemoteShellTest, RefusedBeforeOpening) {
  RemoteRig r;  // the shell is off by default
  const platform::HttpServerRequest plain{
      .method = "GET",
      .target = "/__remote/shell/",
      .headers = {{"X-Remote-Role", "admin"}},
  };
  auto a = r.f.Api().RemoteHandler()(plain);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"the remote shell is switched off at this gateway"})"
                    "\n");
  EXPECT_EQ(r.f.Api().OpenShells(), 0);

  r.Switch([](InstalledNote& n) { n.remoteShellOn = true; });
  auto b = r.f.Api().RemoteHandler()(plain);
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(r.f.Api().OpenShells(), 0);
  EXPECT_TRUE(r.f.Audit().empty());
}

// The watcher: 30 minutes without typing (resizes do not count), remote access or the shell
// switched off, a record that cannot be read.
TEST(RemoteShellTest, TheWatcherClosesTheShell) {
  struct Case {
    std::string name;
    std::function<void(ShellRig&, ShellClient&)> change;
    std::string reason;
  };
  const std::string remoteOff = "remote access from the site was turned off at this gateway";
  const std::vector<Case> cases = {
      {"idle",
       [](ShellRig& r, ShellClient& s) {
         s.Text(R"({"type":"resize","cols":90,"rows":30})");
         EXPECT_EQ(s.Eval("$(stty size)"), "30 90");  // typing: the idle time starts here
         ASSERT_TRUE(r.f.Clock().WaitForSleepers(1));
         r.f.Clock().Advance(std::chrono::minutes(30));  // exactly the limit: still open
         ASSERT_TRUE(r.f.Clock().WaitForSleepers(1));
         s.Text(R"({"type":"resize","cols":91,"rows":30})");
       },
       "the shell was closed after no input for 30m0s"},
      {"remote access off",
       [](ShellRig& r, ShellClient&) {
         r.Switch([](InstalledNote& n) { n.remoteAccessOff = true; });
       },
       remoteOff},
      {"shell off",
       [](ShellRig& r, ShellClient&) {
         r.Switch([](InstalledNote& n) { n.remoteShellOn = false; });
       },
       "the remote shell is switched off at this gateway"},
      {"record unreadable",
       [](ShellRig& r, ShellClient&) {
         std::ofstream(r.f.Dir() / "current-design.json", std::ios::trunc) << "{not json";
       },
       remoteOff},
  };
  for (const Case& c : cases) {
    ShellRig r;
    auto s = r.Open();
    const pid_t pid = std::stoi(s->Eval("$$"));
    c.change(r, *s);
    ASSERT_TRUE(r.f.Clock().WaitForSleepers(1)) << c.name;
    r.f.Clock().Advance(std::chrono::seconds(1));
    s->Until("\r\n[" + c.reason + "]\r\n");
    EXPECT_EQ(s->Closed(), "closed 1000 " + c.reason) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return r.f.Api().OpenShells() == 0; })) << c.name;
    EXPECT_TRUE(Gone(pid)) << c.name;
    EXPECT_TRUE(r.WaitForLastAudit("remote: ann:remote-shell:closed after ")) << c.name;
  }
}

// A caller that never answers the close holds neither the slot nor the shell's jobs: the shell
// is hung up before its close is sent, whether the shell ended or was switched off.
TEST(RemoteShellTest, ASilentCallerHoldsNothingOnceTheShellCloses) {
  struct Case {
    std::string name;
    std::string typed;  // after a job that writes its pid is started
    std::function<void(ShellRig&)> close;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the shell ends", "exit\n", [](ShellRig&) {}, "the shell ended"},
      {"remote access off", "",
       [](ShellRig& r) {
         r.Switch([](InstalledNote& n) { n.remoteAccessOff = true; });
         ASSERT_TRUE(r.f.Clock().WaitForSleepers(1));
         r.f.Clock().Advance(std::chrono::seconds(1));
       },
       "remote access from the site was turned off at this gateway"},
  };
  for (const Case& c : cases) {
    ShellRig r;
    SilentCaller s(r.port);
    ASSERT_TRUE(s.Open()) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return r.f.Api().OpenShells() == 1; })) << c.name;
    const auto pidFile = r.f.Dir() / "job.pid";
    s.Type("sleep 300 & echo $! > " + pidFile.string() + ".new && mv " + pidFile.string() +
           ".new " + pidFile.string() + "\n");
    std::string pidText;
    ASSERT_TRUE(WaitUntil([&] {
      std::ifstream in(pidFile);
      return static_cast<bool>(std::getline(in, pidText)) && !pidText.empty();
    })) << c.name;
    const pid_t job = std::stoi(pidText);
    ASSERT_FALSE(Ended(job)) << c.name;

    if (!c.typed.empty()) s.Type(c.typed);
    c.close(r);
    EXPECT_TRUE(WaitUntil([&] { return Ended(job); }, std::chrono::seconds(2))) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return r.f.Api().OpenShells() == 0; }, std::chrono::seconds(2)))
        << c.name;
    // The close still went out, after the notice, and the connection ended without an answer.
    const std::string sent = s.UntilClosed();
    EXPECT_NE(sent.find("\x88"s + static_cast<char>(2 + c.reason.size()) + "\x03\xe8"s + c.reason),
              std::string::npos)
        << c.name;
    EXPECT_TRUE(r.WaitForLastAudit("remote: ann:remote-shell:closed after ")) << c.name;
    ::kill(job, SIGKILL);  // none left by a failure either
  }
}

}  // namespace
}  // namespace tarveloquin::api
