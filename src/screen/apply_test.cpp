#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "screen/desktop.hpp"

namespace tarveloquin::screen {
namespace {

// Writes down every call, in order.
class RecordingInjector final : public Injector {
 public:
  std::vector<std::string> calls;
  void Button(int b, bool down) override {
    calls.push_back(fmt::format("button {} {}", b, down ? "down" : "up"));
  }
  void Key(std::string_view name, bool down) override {
    calls.push_back(fmt::format("key {} {}", base::Quote(name), down ? "down" : "up"));
  }
  void Move(double x, double y) override {
    calls.push_back(fmt::format("move {} {}", base::FormatV(x), base::FormatV(y)));
  }
  void Text(std::string_view text) override {
    calls.push_back(fmt::format("text {}", text.size()));
  }
  void Wheel(std::int64_t dy) override { calls.push_back(fmt::format("wheel {}", dy)); }
};

std::vector<std::string> Calls(const Message& m) {
  RecordingInjector injector;
  Apply(injector, m);
  return injector.calls;
}

using CallList = std::vector<std::string>;

TEST(ScreenApply, TurnsViewerMessagesIntoInput) {
  struct Case {
    const char* what;
    Message m;
    CallList want;
  } const cases[] = {
      {"move", {.t = "move", .x = 0.5, .y = 0.5}, {"move 0.5 0.5"}},
      {"held to the screen", {.t = "move", .x = -0.2, .y = 3}, {"move 0 1"}},
      {"right edge", {.t = "move", .x = 1, .y = 1}, {"move 1 1"}},
      {"down", {.t = "down", .x = 0.25, .y = 2, .b = 2}, {"move 0.25 1", "button 2 down"}},
      {"up without b", {.t = "up"}, {"move 0 0", "button 0 up"}},
      {"middle", {.t = "down", .b = 1}, {"move 0 0", "button 1 down"}},
      {"b 3: not even the move", {.t = "down", .x = 0.5, .b = 3}, {}},
      {"b -1: not even the move", {.t = "up", .x = 0.5, .b = -1}, {}},
      {"wheel -3", {.t = "wheel", .dy = -3}, {"wheel -3"}},
      {"wheel 7", {.t = "wheel", .dy = 7}, {"wheel 7"}},
      {"wheel 0", {.t = "wheel"}, {}},
      {"key", {.t = "key", .k = "Enter", .down = true}, {"key \"Enter\" down"}},
      {"key release", {.t = "key", .k = "a"}, {"key \"a\" up"}},
      {"key name of 32 bytes",
       {.t = "key", .k = std::string(32, 'x')},
       {"key \"" + std::string(32, 'x') + "\" up"}},
      {"key name of 33 bytes", {.t = "key", .k = std::string(33, 'x'), .down = true}, {}},
      {"no key", {.t = "key", .down = true}, {}},
      {"text of 256 bytes", {.t = "text", .s = std::string(256, 'a')}, {"text 256"}},
      {"text of 257 bytes: dropped whole", {.t = "text", .s = std::string(257, 'a')}, {}},
      {"empty text", {.t = "text"}, {}},
      {"hello", {.t = "hello", .x = 1, .b = 1, .dy = 1, .k = "a", .s = "a"}, {}},
      {"start", {.t = "start"}, {}},
      {"ack", {.t = "ack"}, {}},
      {"unknown", {.t = "Move", .x = 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Calls(c.m), c.want) << c.what;
}

TEST(ScreenKeys, FunctionKeyNames) {
  struct Case {
    std::string_view name;
    int n;
  } const cases[] = {
      {"F1", 1}, {"F01", 1}, {"F9", 9},  {"F12", 12}, {"F13", 0}, {"F0", 0},  {"F00", 0},
      {"f1", 0}, {"F", 0},   {"F1a", 0}, {"F001", 0}, {"F+1", 0}, {"F 1", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FunctionKey(c.name), c.n) << c.name;
}

TEST(ScreenKeys, KeyNamesToKeysyms) {
  struct Case {
    std::string_view name;
    std::uint32_t keysym;  // 0: dropped
  } const cases[] = {
      {"Enter", 0xff0d},
      {"Delete", 0xffff},
      {"PageDown", 0xff56},
      {"Meta", 0xffeb},
      {" ", 0x20},
      {"F1", 0xffbe},
      {"F01", 0xffbe},
      {"F12", 0xffc9},
      {"F13", 0},
      {"f1", 0},
      {"F", 0x46},  // a lone F is the letter
      {"A", 0x41},
      {"a", 0x61},
      {"ü", 0xfc},
      {"€", 0x010020ac},
      {"\t", 0xff09},
      {"\x01", 0},
      {"\x7f", 0},
      {"\xc2\x85", 0},
      {"ab", 0},
      {"enter", 0},
      {"\xc3", 0},
      {"\xed\xa0\x80", 0},
      {"\xf0\x9f\x98\x80", 0},  // above U+FFFF
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeySymOf(c.name), c.keysym) << base::Quote(c.name);
  }
}

TEST(ScreenKeys, TextIsDecodedUpToTheFirstNul) {
  EXPECT_EQ(DecodeText(std::string_view("a\0b", 3)), U"a");
  EXPECT_EQ(DecodeText("Grüße €"), U"Grüße €");
  EXPECT_EQ(DecodeText("\xf0\x9f\x98\x80!"), U"\U0001F600!");
  EXPECT_EQ(DecodeText("a\xff\xc3(b"), U"a(b");  // bytes that start no character are passed over
}

}  // namespace
}  // namespace tarveloquin::screen
