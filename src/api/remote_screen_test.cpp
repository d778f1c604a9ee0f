// The screen relay: the helper's admission, one viewer at a time, frames and input passed on,
// the switches and the audit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/remote_rig.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "screen/desktop.hpp"
#include "screen/helper.hpp"
#include "screen/picture.hpp"

namespace tarveloquin::api {
namespace {

using fixture::ApiFixture;
using fixture::RemoteRig;
using tarveloquin::testing::PeerProcess;
using tarveloquin::testing::WaitUntil;

constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kHello = R"(text {"t":"hello","os":"linux","user":"ann","w":800,"h":600})";

// The JSON of a "text …" line.
base::Json TextJson(const std::optional<std::string>& line) {
  if (!line || !line->starts_with("text ")) return base::Json();
  return base::ParseJson(line->substr(5)).value_or(base::Json());
}

base::Json None(const std::string& why) { return base::Json{{"t", "none"}, {"why", why}}; }

// A rig with the screen switched on and a helper registered with kHello.
struct ScreenRig : RemoteRig {
  ScreenRig() {
    Switch([](InstalledNote& n) { n.remoteScreenOn = true; });
    f.Api().SetScreenHelperKey(kKey);
    helper = Local("/api/screen/helper", {"--header", std::string("X-Screen-Helper-Key:") + kKey});
    EXPECT_EQ(helper->ReadLine(), "open") << helper->Stderr();
    helper->WriteLine(kHello);
    EXPECT_TRUE(WaitUntil([&] { return f.Api().ScreenHelperConnected(); }));
  }
  // A viewer admitted: its info, and the helper's start.
  std::unique_ptr<PeerProcess> Admit() {
    auto v = Remote("/__remote/screen/");
    EXPECT_EQ(v->ReadLine(), "open") << v->Stderr();
    EXPECT_EQ(
        TextJson(v->ReadLine()),
        (base::Json{{"t", "info"}, {"os", "linux"}, {"user", "ann"}, {"w", 800}, {"h", 600}}));
    EXPECT_EQ(helper->ReadLine(), R"(text {"t":"start"})");
    return v;
  }
  std::unique_ptr<PeerProcess> helper;
};

TEST(RemoteScreenTest, OneViewerFramesAndFilteredInput) {
  ScreenRig r;
  auto v = r.Admit();
  EXPECT_TRUE(r.WaitForLogged(
      "warning: remote access: remote: ann opened this device's screen (the desktop of ann)"));

  // A second viewer: "none", a close, and the first undisturbed.
  auto second = r.Remote("/__remote/screen/", "admin", "bob");
  EXPECT_EQ(second->ReadLine(), "open");
  EXPECT_EQ(TextJson(second->ReadLine()),
            None("somebody else is looking at this device's screen now; it is one person at a "
                 "time"));
  EXPECT_EQ(second->ReadLine(), "closed 1000");

  // A frame passes unchanged; the helper's texts after its hello do not.
  r.helper->WriteLine("text {\"t\":\"hello\"}");
  const std::string frame = "0000032000000258ffd8ffe000104a464946";
  r.helper->WriteLine("binary " + frame);
  EXPECT_EQ(v->ReadLine(), "binary " + frame);

  // hello, start, stop, binary and garbage from the viewer are dropped; ack and input pass as
  // sent.
  for (const char* dropped : {R"(text {"t":"hello","user":"x"})", R"(text {"t":"start"})",
                              R"(text {"t":"stop"})", "text not json", "binary 00ff"}) {
    v->WriteLine(dropped);
  }
  v->WriteLine(R"(text {"t":"ack"})");
  EXPECT_EQ(r.helper->ReadLine(), R"(text {"t":"ack"})");
  v->WriteLine(R"(text {"x":0.5, "t":"move"})");
  EXPECT_EQ(r.helper->ReadLine(), R"(text {"x":0.5, "t":"move"})");

  // A 5000-byte message ends the viewer: the helper is told to stop, and the viewing is audited.
  r.f.Clock().Advance(std::chrono::seconds(65));
  v->WriteLine("text " + std::string(5000, 'a'));
  EXPECT_EQ(v->ReadLine(), "closed 1009");
  EXPECT_EQ(r.helper->ReadLine(), R"(text {"t":"stop"})");
  EXPECT_TRUE(WaitUntil([&] { return r.f.Audit().size() == 2; }));
  EXPECT_EQ(r.f.Audit(),
            (std::vector<std::string>{"remote: ann:remote-screen:opened (the desktop of ann)",
                                      "remote: ann:remote-screen:closed after 1m5s"}));
  EXPECT_TRUE(
      r.WaitForLogged("info: remote access: the screen remote: ann opened was closed after 1m5s"));

  // The slot is free again.
  auto again = r.Admit();
}

// A refused viewer that never answers the close (a stalled or hostile client in a tunnel) gets
// its "none" and the close, and its connection ends at once instead of after the write time-out.
TEST(RemoteScreenTest, ARefusedViewerThatDoesNotAnswerTheCloseIsLetGo) {
  ScreenRig r;
  auto first = r.Admit();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(r.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string request =
      "GET /__remote/screen/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nX-Remote-User: bob\r\nX-Remote-Role: admin\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Reads whatever comes, never answering, until the gateway closes the connection.
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
    } else {
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_TRUE(ended);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(got.find("somebody else is looking at this device's screen now"), std::string::npos);
  EXPECT_NE(got.find(std::string("\x88\x02\x03\xe8", 4)), std::string::npos);  // close 1000
}

TEST(RemoteScreenTest, ViewersThatAreNotAdmitted) {
  RemoteRig r;
  // Without a helper.
  r.Switch([](InstalledNote& n) { n.remoteScreenOn = true; });
  auto v = r.Remote("/__remote/screen/");
  EXPECT_EQ(v->ReadLine(), "open");
  EXPECT_EQ(TextJson(v->ReadLine()),
            None("no desktop is being shared on this device: nobody is logged in to a desktop on "
                 "it, or the screen's helper is not running there (it starts when somebody logs "
                 "in)"));
  EXPECT_EQ(v->ReadLine(), "closed 1000");

  // A helper whose desktop cannot be shown: its why. A blank user reads as "somebody".
  r.f.Api().SetScreenHelperKey(kKey);
  auto helper =
      r.Local("/api/screen/helper", {"--header", std::string("X-Screen-Helper-Key:") + kKey});
  ASSERT_EQ(helper->ReadLine(), "open") << helper->Stderr();
  helper->WriteLine(R"(text {"t":"hello","user":"  ","why":"there is no desktop here"})");
  EXPECT_TRUE(WaitUntil([&] { return r.f.Api().ScreenHelperConnected(); }));
  EXPECT_TRUE(r.WaitForLogged(
      "info: screen: the desktop of somebody cannot be shown: there is no desktop here"));
  auto w = r.Remote("/__remote/screen/");
  EXPECT_EQ(w->ReadLine(), "open");
  EXPECT_EQ(TextJson(w->ReadLine()), None("there is no desktop here"));
  EXPECT_EQ(w->ReadLine(), "closed 1000");
  EXPECT_TRUE(r.f.Audit().empty());

  // Refused before the upgrade: another role, the screen switched off.
  auto op = r.Remote("/__remote/screen/", "operator");
  EXPECT_EQ(op->ReadLine(), "refused 403");
  r.Switch([](InstalledNote& n) { n.remoteScreenOn = false; });
  auto off = r.Remote("/__remote/screen/");
  EXPECT_EQ(off->ReadLine(), "refused 403");
  auto answer = r.f.Api().RemoteHandler()(platform::HttpServerRequest{
      .method = "GET",
      .target = "/__remote/screen/",
      .headers = {{"X-Remote-Role", "admin"}},
  });
  EXPECT_EQ(answer.body, R"({"error":"the remote screen is switched off at this gateway"})"
                         "\n");
}

// The helper route admits only a local caller with the newest key.
TEST(RemoteScreenTest, HelpersThatAreRefused) {
  ApiFixture lan({.api = {.lan = true}});
  struct Case {
    std::string name;
    std::string peer;
    std::string host;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"no key", "127.0.0.1", "127.0.0.1:8787", std::nullopt},
      {"another key", "127.0.0.1", "127.0.0.1:8787", "00112233445566778899aabbccddeefe"},
      {"a shorter key", "127.0.0.1", "127.0.0.1:8787", "0011"},
      {"from the network", "192.168.1.20", "127.0.0.1:8787", kKey},
      {"the machine's name as host", "127.0.0.1", "gw:8787", kKey},
  };
  auto call = [&](const std::string& peer, const std::string& host,
                  const std::optional<std::string>& key) {
    platform::HttpServerRequest req{.method = "GET", .target = "/api/screen/helper"};
    req.headers = {{"Host", host}};
    if (key) req.headers.emplace_back("X-Screen-Helper-Key", *key);
    req.peerAddress = peer;
    return lan.Api().Handler()(req);
  };
  // No helper started yet: even the empty key is refused.
  EXPECT_EQ(call("127.0.0.1", "127.0.0.1:8787", "").status, 403);
  lan.Api().SetScreenHelperKey(kKey);
  for (const Case& c : cases) {
    auto a = call(c.peer, c.host, c.key);
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(a.body, R"({"error":"the screen's helper connects from this machine only"})"
                      "\n")
        << c.name;
  }
  // The right key from here gets as far as the WebSocket handshake.
  EXPECT_EQ(call("127.0.0.1", "127.0.0.1:8787", kKey).status, 400);

  // Outside the local-network mode a caller from the network carries no identity and passes the
  // guard with a loopback Host: its address alone refuses it.
  ApiFixture local;
  local.Api().SetScreenHelperKey(kKey);
  platform::HttpServerRequest req{.method = "GET", .target = "/api/screen/helper"};
  req.headers = {{"Host", "127.0.0.1:8787"}, {"X-Screen-Helper-Key", kKey}};
  req.peerAddress = "192.168.1.20";
  auto a = local.Api().Handler()(req);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"the screen's helper connects from this machine only"})"
                    "\n");
}

// A helper is registered only after a valid hello; a new one replaces it, and its end tells the
// viewer.
TEST(RemoteScreenTest, HelperHelloReplacementAndEnd) {
  ScreenRig r;
  for (const char* bad : {"binary 00", "text {not json", R"(text {"t":"ack"})"}) {
    auto h =
        r.Local("/api/screen/helper", {"--header", std::string("X-Screen-Helper-Key:") + kKey});
    ASSERT_EQ(h->ReadLine(), "open");
    h->WriteLine(bad);
    EXPECT_EQ(h->ReadLine(), "closed 1006") << bad;
  }
  EXPECT_TRUE(r.f.Api().ScreenHelperConnected());  // the first helper is still the one

  auto v = r.Admit();
  auto next =
      r.Local("/api/screen/helper", {"--header", std::string("X-Screen-Helper-Key:") + kKey});
  ASSERT_EQ(next->ReadLine(), "open");
  next->WriteLine(kHello);
  EXPECT_EQ(r.helper->ReadLine(), "closed 1006");  // replaced
  // The viewer stays, but the new helper was not told to start: no frames reach the viewer.
  next->WriteLine("count");
  EXPECT_EQ(next->ReadLine(), "count 0");

  next->WriteLine("close");
  EXPECT_EQ(TextJson(v->ReadLine()),
            None("the desktop session ended: its user logged out, or the screen's helper "
                 "stopped"));
  EXPECT_EQ(v->ReadLine(), "closed 1006");
  EXPECT_TRUE(WaitUntil([&] { return !r.f.Api().ScreenHelperConnected(); }));
}

// Switching remote access or the screen off, or a record that cannot be read, closes the viewer
// within a second.
TEST(RemoteScreenTest, TheSwitchWatcherClosesTheViewer) {
  struct Case {
    std::string name;
    std::function<void(RemoteRig&)> change;
    std::string why;
  };
  const std::string remoteOff = "remote access from the site was turned off at this gateway";
  const std::vector<Case> cases = {
      {"remote access off",
       [](RemoteRig& r) { r.Switch([](InstalledNote& n) { n.remoteAccessOff = true; }); },
       remoteOff},
      {"screen off",
       [](RemoteRig& r) { r.Switch([](InstalledNote& n) { n.remoteScreenOn = false; }); },
       "the remote screen is switched off at this gateway"},
      {"record unreadable",
       [](RemoteRig& r) {
         std::ofstream(r.f.Dir() / "current-design.json", std::ios::trunc) << "{not json";
       },
       remoteOff},
  };
  for (const Case& c : cases) {
    ScreenRig r;
    auto v = r.Admit();
    ASSERT_TRUE(r.f.Clock().WaitForSleepers(1)) << c.name;
    r.f.Clock().Advance(std::chrono::seconds(1));  // on: nothing happens
    ASSERT_TRUE(r.f.Clock().WaitForSleepers(1)) << c.name;
    c.change(r);
    r.f.Clock().Advance(std::chrono::seconds(1));
    EXPECT_EQ(TextJson(v->ReadLine()), None(c.why)) << c.name;
    EXPECT_EQ(v->ReadLine(), "closed 1006") << c.name;
    EXPECT_EQ(r.helper->ReadLine(), R"(text {"t":"stop"})") << c.name;
  }
}

// A desktop of one grey picture whose injector keeps the pointer moves.
struct GreyDesktop {
  std::mutex mu;
  std::vector<double> moves;  // guarded by mu: x of each move

  class Capturer final : public screen::Capturer {
   public:
    base::Result<screen::Picture> Capture() override {
      screen::Picture p = screen::Picture::Sized(64, 48);
      std::fill(p.pix.begin(), p.pix.end(), std::uint8_t{128});
      return p;
    }
    void Close() override {}
  };
  class Injector final : public screen::Injector {
   public:
    explicit Injector(GreyDesktop& d) : d_(d) {}
    void Button(int, bool) override {}
    void Key(std::string_view, bool) override {}
    void Move(double x, double) override {
      std::lock_guard lock(d_.mu);
      d_.moves.push_back(x);
    }
    void Text(std::string_view) override {}
    void Wheel(std::int64_t) override {}

   private:
    GreyDesktop& d_;
  };
  std::size_t Moves() {
    std::lock_guard lock(mu);
    return moves.size();
  }
};

// The screen helper itself (on a desktop of its own) through the relay to a viewer: its hello,
// a frame after "start", the viewer's pointer on the desktop.
TEST(RemoteScreenTest, TheScreenHelperThroughTheRelay) {
  RemoteRig r;
  r.Switch([](InstalledNote& n) { n.remoteScreenOn = true; });
  r.f.Api().SetScreenHelperKey(kKey);
  GreyDesktop desk;
  screen::Helper helper{
      .url = screen::HelperUrl(fmt::format("http://127.0.0.1:{}", r.f.Port())),
      .open = [&desk]() -> base::Result<screen::Desktop> {
        return screen::Desktop{std::make_unique<GreyDesktop::Capturer>(),
                               std::make_unique<GreyDesktop::Injector>(desk)};
      },
      .os = "linux",
      .user = "anna",
      .key = kKey,
  };
  base::Task run("helper", [&](const base::Context& ctx) { helper.Run(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return r.f.Api().ScreenHelperConnected(); }));

  auto v = r.Remote("/__remote/screen/");
  ASSERT_EQ(v->ReadLine(), "open") << v->Stderr();
  EXPECT_EQ(TextJson(v->ReadLine()),
            (base::Json{{"t", "info"}, {"os", "linux"}, {"user", "anna"}, {"w", 64}, {"h", 48}}));
  auto frame = v->ReadLine();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->starts_with("binary 0000004000000030ffd8")) << *frame;
  v->WriteLine(R"(text {"t":"move","x":0.25,"y":0.5})");
  ASSERT_TRUE(WaitUntil([&] { return desk.Moves() == 1; }));
  std::lock_guard lock(desk.mu);
  EXPECT_EQ(desk.moves[0], 0.25);
}

}  // namespace
}  // namespace tarveloquin::api
