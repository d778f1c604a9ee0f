// The screen message: one JSON object per WebSocket text message, exchanged by the screen helper,
// the management API's screen relay and the remote viewer. Pictures travel apart from it, as binary
// frames (picture.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::screen {

// Values of "t".
inline constexpr std::string_view kHello = "hello";  // helper to relay: os, user, w and h or why
inline constexpr std::string_view kInfo = "info";    // relay to viewer: the helper's hello data
inline constexpr std::string_view kNone = "none";    // relay to viewer: why no screen is shown
inline constexpr std::string_view kStart = "start";  // relay to helper: frames may be sent
inline constexpr std::string_view kStop = "stop";    // relay to helper: no more frames
inline constexpr std::string_view kAck = "ack";      // viewer to helper: send the next frame
inline constexpr std::string_view kMove = "move";    // viewer to helper: x, y
inline constexpr std::string_view kDown = "down";    // viewer to helper: x, y, b
inline constexpr std::string_view kUp = "up";        // viewer to helper: x, y, b
inline constexpr std::string_view kWheel = "wheel";  // viewer to helper: dy
inline constexpr std::string_view kKey = "key";      // viewer to helper: k, down
inline constexpr std::string_view kText = "text";    // viewer to helper: s

// Every key but "t" is left out when it holds its zero value, and an absent key reads as zero (a
// pointer at the left edge arrives without "x").
struct Message {
  std::string t;     // the message type
  std::string os;    // the helper's operating system
  std::string user;  // the user the helper runs as
  std::int64_t w = 0;
  std::int64_t h = 0;   // the screen's size in pixels
  std::string why;      // why there is no screen
  double x = 0;         // 0 at the left edge, 1 at the right
  double y = 0;         // 0 at the top edge, 1 at the bottom
  std::int64_t b = 0;   // 0 left, 1 middle, 2 right button
  std::int64_t dy = 0;  // the wheel's direction by its sign
  std::string k;        // a key name, F1 to F12, or one character
  bool down = false;    // key pressed (true) or released
  std::string s;        // text to type

  bool operator==(const Message&) const = default;
};

base::Json ToJson(const Message& m);
// Unknown keys are ignored; a key of the wrong type refuses the message.
base::Status FromJson(const base::Json& j, std::string path, Message& out);

// One message from a WebSocket text message, and back.
base::Result<Message> ParseMessage(std::string_view text);
std::string EncodeMessage(const Message& m);

}  // namespace tarveloquin::screen
