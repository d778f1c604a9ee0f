// The X11 desktop against a real X server: each test starts its own Xvfb on a free display
// number (-displayfd) and stops it at the end. A small X client of the tests paints a known
// pattern and writes down the input it receives; djpeg decodes the frames, xdotool reads the
// pointer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen/desktop.hpp"
#include "screen/helper.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One Xvfb with one screen of the size, and DISPLAY pointing at it for this process and the
// programs it starts.
class Xvfb {
 public:
  Xvfb(int width, int height, const std::vector<std::string>& extra = {})
      : server_(Args(width, height, extra), /*endsOnEof=*/false) {
    if (auto line = server_.ReadLine(30s); line && !line->empty()) {
      display_ = ":" + *line;
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  bool Ready() const { return !display_.empty(); }
  const std::string& Display() const { return display_; }
  std::string Stderr() const { return server_.Stderr(); }
  // Ends the server now (as a logout or a stopped server does); the destructor does it anyway.
  void Stop() { server_.Stop(); }

 private:
  static std::vector<std::string> Args(int width, int height,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "Xvfb",      "-displayfd", "1",
        "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",        "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testing::PeerProcess server_;
  std::string display_;
};

#define SKIP_WITHOUT_XVFB()                                                             \
  if (testing::FindOnPath("Xvfb").empty())                                              \
  GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb, which scripts/setup.sh " \
                  "installs): the X11 desktop is not tested"

// The tests' X client, started on the current DISPLAY; it has painted and holds the focus when
// it is returned.
std::unique_ptr<testing::PeerProcess> StartClient() {
  auto client = std::make_unique<testing::PeerProcess>(
      std::vector<std::string>{(testing::BinaryDir() / "src/screen/screen_test_client").string()},
      /*endsOnEof=*/false);
  auto line = client->ReadLine(30s);
  EXPECT_EQ(line.value_or("(nothing)"), "ready") << client->Stderr();
  return client;
}

struct Rgb {
  int r, g, b;
};
// The test client's quadrants: red, green / blue, white.
Rgb ExpectedAt(int x, int y, int width, int height) {
  const bool right = x >= width / 2, bottom = y >= height / 2;
  if (!bottom) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
  return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

// Points well inside each quadrant, where a JPEG keeps the colour.
std::vector<std::pair<int, int>> Probes(int width, int height) {
  std::vector<std::pair<int, int>> out;
  for (int qy : {1, 3}) {
    for (int qx : {1, 3}) out.emplace_back(width * qx / 4, height * qy / 4);
  }
  return out;
}

struct DecodeCase {
  int width, height;
  int frameWidth, frameHeight;
  bool sharedMemory = true;
};

std::string CaseName(const DecodeCase& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) +
         (c.sharedMemory ? "" : "_without_shared_memory");
}
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << CaseName(c); }

class ScreenX11Capture : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ScreenX11Capture, FramesShowTheScreen) {
  SKIP_WITHOUT_XVFB();
  const DecodeCase c = GetParam();
  // A server without shared memory (as a display on another machine is) is read with XGetImage.
  Xvfb server(c.width, c.height,
              c.sharedMemory ? std::vector<std::string>{}
                             : std::vector<std::string>{"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  auto client = StartClient();

  auto desktop = OpenDesktop();
  ASSERT_TRUE(desktop) << desktop.error().Message();
  auto picture = desktop->capturer->Capture();
  ASSERT_TRUE(picture) << picture.error().Message();
  ASSERT_EQ(picture->width, c.width);
  ASSERT_EQ(picture->height, c.height);
  ASSERT_EQ(picture->stride, static_cast<std::size_t>(c.width) * 4);
  // The split between the quadrants lies exactly where it was painted.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0},
                                                      {c.width / 2 - 1, 0},
                                                      {c.width / 2, 0},
                                                      {c.width - 1, c.height - 1},
                                                      {0, c.height / 2},
                                                      {c.width / 2, c.height / 2 - 1}}) {
    const std::uint8_t* px = picture->pix.data() + y * picture->stride + 4 * x;
    const Rgb want = ExpectedAt(x, y, c.width, c.height);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}),
              (std::vector<int>{want.r, want.g, want.b, 255}))
        << "pixel " << x << "," << y;
  }
  // An unchanged screen keeps its fingerprint.
  auto again = desktop->capturer->Capture();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Fingerprint(*again), Fingerprint(*picture));

  auto frame = EncodeFrame(*picture);
  ASSERT_TRUE(frame) << frame.error().Message();
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<std::uint8_t>((*frame)[at + i]);
    return static_cast<int>(v);
  };
  EXPECT_EQ(be32(0), c.frameWidth);
  EXPECT_EQ(be32(4), c.frameHeight);

  testing::TempDir dir;
  { std::ofstream(dir / "frame.jpg", std::ios::binary) << frame->substr(8); }
  auto djpeg = testing::RunProcess({"djpeg", "-pnm", (dir / "frame.jpg").string()});
  ASSERT_EQ(djpeg.status, 0) << djpeg.err;
  const std::string header =
      "P6\n" + std::to_string(c.frameWidth) + " " + std::to_string(c.frameHeight) + "\n255\n";
  ASSERT_EQ(djpeg.out.substr(0, header.size()), header);
  ASSERT_EQ(djpeg.out.size(), header.size() + std::size_t(c.frameWidth) * c.frameHeight * 3);
  for (auto [x, y] : Probes(c.frameWidth, c.frameHeight)) {
    const auto* px = reinterpret_cast<const std::uint8_t*>(djpeg.out.data()) + header.size() +
                     (std::size_t(y) * c.frameWidth + x) * 3;
    const Rgb want = ExpectedAt(x, y, c.frameWidth, c.frameHeight);
    EXPECT_NEAR(px[0], want.r, 12) << "frame pixel " << x << "," << y;
    EXPECT_NEAR(px[1], want.g, 12) << "frame pixel " << x << "," << y;
    EXPECT_NEAR(px[2], want.b, 12) << "frame pixel " << x << "," << y;
  }
  desktop->capturer->Close();
  desktop->capturer->Close();  // twice is harmless
  EXPECT_FALSE(desktop->capturer->Capture());
}

// 1920 × 1080 as it is; 3840 × 2160 and 1921 × 1080 halved once.
INSTANTIATE_TEST_SUITE_P(Sizes, ScreenX11Capture,
                         ::testing::Values(DecodeCase{1920, 1080, 1920, 1080},
                                           DecodeCase{3840, 2160, 1920, 1080},
                                           DecodeCase{1921, 1080, 960, 540},
                                           DecodeCase{640, 480, 640, 480, false}),
                         [](const auto& info) { return CaseName(info.param); });

TEST(ScreenX11, NoDisplayIsNoDesktop) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  unsetenv("DISPLAY");
  auto desktop = OpenDesktop();
  if (old != nullptr) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().Message(), kNoDesktop);
}

// Lines the client writes, until `count` came or the time is up.
std::vector<std::string> ReadEvents(testing::PeerProcess& client, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto line = client.ReadLine(10s);
    if (!line) break;
    out.push_back(*line);
  }
  return out;
}

std::string Pointer(const std::string& display) {
  auto r = testing::RunProcess({"xdotool", "getmouselocation"}, {.env = {{"DISPLAY", display}}});
  const auto screen = r.out.find(" screen:");
  return r.out.substr(0, screen == std::string::npos ? r.out.size() : screen);
}

TEST(ScreenX11, InjectsPointerKeysAndText) {
  SKIP_WITHOUT_XVFB();
  Xvfb server(1920, 1080);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  auto client = StartClient();
  auto desktop = OpenDesktop();
  ASSERT_TRUE(desktop) << desktop.error().Message();
  Injector& in = *desktop->injector;

  // The pointer: fractions to pixels 0 … width − 1, truncated, held to the screen.
  struct MoveCase {
    double x, y;
    const char* want;
  } const moves[] = {
      {0.5, 0.5, "x:959 y:539"},
      {1, 1, "x:1919 y:1079"},
      {-0.2, 3, "x:0 y:1079"},
      {0, 0.001, "x:0 y:1"},
  };
  for (const auto& m : moves) {
    Apply(in, {.t = "move", .x = m.x, .y = m.y});
    std::string at;
    EXPECT_TRUE(testing::WaitUntil([&] { return (at = Pointer(server.Display())) == m.want; }))
        << m.x << "," << m.y << " went to " << at;
  }

  // Buttons 0, 1, 2 are X buttons 1, 2, 3; a notch is one click of button 4 (away) or 5. A
  // button 3 does nothing, not even the move.
  Apply(in, {.t = "down", .x = 0.25, .y = 0.25, .b = 0});
  Apply(in, {.t = "up", .x = 0.25, .y = 0.25});
  Apply(in, {.t = "down", .x = 0.75, .y = 0.75, .b = 3});
  Apply(in, {.t = "down", .b = 1});
  Apply(in, {.t = "up", .b = 1});
  Apply(in, {.t = "down", .b = 2});
  Apply(in, {.t = "up", .b = 2});
  Apply(in, {.t = "wheel", .dy = -3});
  Apply(in, {.t = "wheel", .dy = 7});
  EXPECT_EQ(ReadEvents(*client, 10),
            (std::vector<std::string>{"down 1", "up 1", "down 2", "up 2", "down 3", "up 3",
                                      "down 5", "up 5", "down 4", "up 4"}));
  EXPECT_EQ(Pointer(server.Display()), "x:0 y:0");

  // Keys: the table's names, F keys, and single characters pressed without Shift. "€" has no
  // key on the US layout and is dropped.
  for (const char* k : {"Enter", "F1", "A", "€", "ArrowLeft"}) {
    Apply(in, {.t = "key", .k = k, .down = true});
    Apply(in, {.t = "key", .k = k});
  }
  EXPECT_EQ(ReadEvents(*client, 8),
            (std::vector<std::string>{"press ff0d", "release ff0d", "press ffbe", "release ffbe",
                                      "press 61", "release 61", "press ff51", "release ff51"}));

  // Text: any character, the capital with Shift, the others through a spare key where none has
  // them; nothing after a NUL.
  Apply(in, {.t = "text", .s = "Grüße €"});
  Apply(in, {.t = "text", .s = std::string("a\0b", 3)});
  std::vector<std::string> want = {"press ffe1", "press 47", "release 47", "release ffe1"};
  for (const char* keysym : {"72", "fc", "df", "65", "20", "10020ac", "61"}) {
    want.push_back(std::string("press ") + keysym);
    want.push_back(std::string("release ") + keysym);
  }
  EXPECT_EQ(ReadEvents(*client, want.size()), want);
  // Nothing came after the "a".
  Apply(in, {.t = "key", .k = "Escape", .down = true});
  Apply(in, {.t = "key", .k = "Escape"});
  EXPECT_EQ(ReadEvents(*client, 2), (std::vector<std::string>{"press ff1b", "release ff1b"}));

  // While the injector lives, "ü" has the key lent to it; once it is gone, the keyboard is as
  // it was and "ü" has no key again.
  Apply(in, {.t = "key", .k = "ü", .down = true});
  Apply(in, {.t = "key", .k = "ü"});
  EXPECT_EQ(ReadEvents(*client, 2), (std::vector<std::string>{"press fc", "release fc"}));
  desktop->injector.reset();
  auto next = OpenDesktop();
  ASSERT_TRUE(next) << next.error().Message();
  for (const char* k : {"ü", "Escape"}) {
    Apply(*next->injector, {.t = "key", .k = k, .down = true});
    Apply(*next->injector, {.t = "key", .k = k});
  }
  EXPECT_EQ(ReadEvents(*client, 2), (std::vector<std::string>{"press ff1b", "release ff1b"}));
}

// Capitals and other characters a key has with Shift are typed with Shift held, so a text with
// more of them than there are spare keys still types as it reads.
TEST(ScreenX11, TypesCapitalsWithShift) {
  SKIP_WITHOUT_XVFB();
  Xvfb server(640, 480);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  auto client = StartClient();
  auto desktop = OpenDesktop();
  ASSERT_TRUE(desktop) << desktop.error().Message();
  const std::string text = "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG!? Ä";
  Apply(*desktop->injector, {.t = "text", .s = text});
  std::vector<std::string> want;
  for (char32_t c : DecodeText(text)) {
    const std::string keysym = fmt::format("{:x}", CharKeySym(c));
    // Shift's own press and release come before and after a shifted character.
    const bool shifted = c != ' ' && c != U'Ä';
    if (shifted) want.push_back("press ffe1");
    want.push_back("press " + keysym);
    want.push_back("release " + keysym);
    if (shifted) want.push_back("release ffe1");
  }
  EXPECT_EQ(ReadEvents(*client, want.size()), want);
}

// The helper captures on its frame loop while its reader task injects.
TEST(ScreenX11, CapturesWhileInputIsInjected) {
  SKIP_WITHOUT_XVFB();
  Xvfb server(640, 480);
  ASSERT_TRUE(server.Ready()) << server.Stderr();
  auto desktop = OpenDesktop();
  ASSERT_TRUE(desktop) << desktop.error().Message();
  std::jthread input([&] {
    for (int i = 0; i < 300; i++) {
      Apply(*desktop->injector, {.t = "move", .x = (i % 10) / 10.0, .y = 0.5});
      if (i % 50 == 0) Apply(*desktop->injector, {.t = "text", .s = "ä"});
    }
  });
  for (int i = 0; i < 20; i++) {
    auto picture = desktop->capturer->Capture();
    ASSERT_TRUE(picture) << picture.error().Message();
    EXPECT_EQ(picture->width, 640);
  }
  input.join();
  EXPECT_TRUE(testing::WaitUntil([&] { return Pointer(server.Display()) == "x:575 y:239"; }));
}

// The X server goes away under a live capturer and injector (the session ended, the server was
// stopped): the process ends at once, through Xlib, rather than hanging on a dead connection, so
// the helper's supervisor can start a new one. Run in a child process, which is what ends.
void LoseTheServer() {
  Xvfb server(640, 480);
  auto fail = [&](int code) {  // exit skips the destructors: the server is stopped here
    server.Stop();
    std::exit(code);
  };
  if (!server.Ready()) fail(2);
  auto desktop = OpenDesktop();
  if (!desktop || !desktop->capturer->Capture()) fail(3);
  Apply(*desktop->injector, {.t = "text", .s = "ä"});
  server.Stop();
  (void)desktop->capturer->Capture();
  std::exit(4);  // not reached
}

TEST(ScreenX11, EndsWhenTheXServerGoes) {
  SKIP_WITHOUT_XVFB();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoseTheServer(), ::testing::ExitedWithCode(1), "X connection to .* broken");
}

// The helper on Xvfb against the scripted relay of testdata/relay_peer.py (python3-websockets):
// the key in the handshake, the hello with the screen's size, nothing before "start", then a
// frame of the whole screen, and an unchanged screen sent again only after 5 s.
TEST(ScreenX11, HelperAgainstTheScriptedRelay) {
  SKIP_WITHOUT_XVFB();
  Xvfb x(800, 600);
  ASSERT_TRUE(x.Ready()) << x.Stderr();
  testing::PeerProcess relay(
      {"/usr/bin/python3", (testing::SourceDir() / "src/screen/testdata/relay_peer.py").string()});
  auto listening = relay.ReadLine();
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << relay.Stderr();
  base::FakeClock clock;
  Helper helper{.url = fmt::format("ws://127.0.0.1:{}/api/screen/helper", listening->substr(10)),
                .open = [] { return OpenDesktop(); },
                .os = "linux",
                .user = "anna",
                .key = "0f1e2d",
                .clock = &clock};
  base::CancelSource cancel;
  base::Status result;
  std::thread session([&] { result = helper.Session(cancel.Get()); });
  EXPECT_EQ(relay.ReadLine(), "key 0f1e2d");
  auto hello = relay.ReadLine();
  ASSERT_TRUE(hello && hello->starts_with("text "));
  EXPECT_EQ(ParseMessage(hello->substr(5)),
            (Message{.t = "hello", .os = "linux", .user = "anna", .w = 800, .h = 600}));

  // Ticks until the relay reports a line, at most `ticks` of them; the line, or none. Each tick
  // is over (its capture made and its frame written) once the helper sleeps again, so a frame
  // is seen at the tick that sent it, however slow the capture.
  auto tickUntilLine = [&](int ticks) -> std::optional<std::string> {
    for (int i = 0; i < ticks; ++i) {
      if (!clock.WaitForSleepers(1)) return std::nullopt;
      clock.Advance(200ms);
      if (!clock.WaitForSleepers(1)) return std::nullopt;
      if (auto line = relay.ReadLine(100ms)) return line;
    }
    return std::nullopt;
  };
  EXPECT_EQ(tickUntilLine(5), std::nullopt) << "nothing before start";
  ASSERT_TRUE(relay.WriteLine(R"(text {"t":"start"})"));
  auto frame = tickUntilLine(50);
  ASSERT_TRUE(frame && frame->starts_with("binary ")) << frame.value_or("nothing");
  EXPECT_TRUE(frame->ends_with(" 0000032000000258")) << *frame;  // 800 × 600
  auto sent = clock.Steady();
  ASSERT_TRUE(relay.WriteLine(R"(text {"t":"ack"})"));
  auto again = tickUntilLine(40);
  ASSERT_TRUE(again && again->starts_with("binary ")) << again.value_or("nothing");
  EXPECT_GE(clock.Steady() - sent, 5s);
  EXPECT_LE(clock.Steady() - sent, 5s + 200ms);

  cancel.Cancel();
  session.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace tarveloquin::screen
