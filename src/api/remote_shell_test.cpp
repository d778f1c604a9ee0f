// The remote shell over a real bash: input and output, sizes, the shell limit, the idle limit,
// the switches, the audit and the process's end.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace tarveloquin::api
