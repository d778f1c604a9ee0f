// The desktop the screen helper shows and drives: capture of the primary screen and input on it,
// behind two small interfaces, with an X11 back end (x11_desktop.cpp). Everything else of the
// package (messages, frames, key names) needs no display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "screen/message.hpp"
#include "screen/picture.hpp"

namespace tarveloquin::screen {

// Pictures of the whole primary screen at its current size. The helper's frame loop is the one
// caller; Close releases the display and may be called twice.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual base::Result<Picture> Capture() = 0;
  virtual void Close() = 0;
};

// Input on the desktop, called from the helper's reader task (while the frame loop captures).
// Input that cannot be produced is dropped without a report.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void Button(int b, bool down) = 0;               // 0 left, 1 middle, 2 right
  virtual void Key(std::string_view name, bool down) = 0;  // see KeySymOf
  virtual void Move(double x, double y) = 0;               // fractions of the screen, 0 to 1
  virtual void Text(std::string_view text) = 0;            // typed up to a NUL
  virtual void Wheel(std::int64_t dy) = 0;                 // one notch, away from the user if > 0
};

struct Desktop {
  std::unique_ptr<Capturer> capturer;
  std::unique_ptr<Injector> injector;
};

inline constexpr std::string_view kNoDesktop =
    "there is no desktop here: this program was not started inside a logged-in session";

// Opens the desktop of the session the process runs in (the X display of DISPLAY); fails with
// kNoDesktop when there is none.
base::Result<Desktop> OpenDesktop();

// Performs the input a viewer's message asks for; other messages do nothing. X and Y are held to
// 0 … 1; a button other than 0, 1, 2 does nothing at all (not even the move); a key name of 1 to
// 32 bytes and a text of 1 to 256 bytes are passed on, others dropped whole.
void Apply(Injector& injector, const Message& m);

inline constexpr std::size_t kMaxKeyName = 32;
inline constexpr std::size_t kMaxText = 256;

// "F" and one or two ASCII digits naming 1 to 12 give that number; any other name gives 0.
int FunctionKey(std::string_view name);

// The X keysym a viewer's key name presses: a name of the key table (the key values of the W3C UI
// Events standard: "Enter", "ArrowLeft", " " …), F1 to F12, or one character (at most U+FFFF, not
// a control character) whose key is pressed as it lies, without Shift. 0: no such key.
std::uint32_t KeySymOf(std::string_view name);

// The keysym that types one character (a control character but line feed, carriage return and
// tab: 0).
std::uint32_t CharKeySym(char32_t c);

struct KeyName {
  std::string_view name;
  std::uint32_t keysym;
};
// The key table: names of the W3C UI Events standard to X keysyms.
inline constexpr KeyName kKeyTable[] = {
    {"Enter", 0xff0d},       // Return
    {"Backspace", 0xff08},   // BackSpace
    {"Tab", 0xff09},         // Tab
    {"Escape", 0xff1b},      // Escape
    {"Delete", 0xffff},      // Delete
    {"Insert", 0xff63},      // Insert
    {"Home", 0xff50},        // Home
    {"End", 0xff57},         // End
    {"PageUp", 0xff55},      // Prior
    {"PageDown", 0xff56},    // Next
    {"ArrowLeft", 0xff51},   // Left
    {"ArrowUp", 0xff52},     // Up
    {"ArrowRight", 0xff53},  // Right
    {"ArrowDown", 0xff54},   // Down
    {"Shift", 0xffe1},       // Shift_L
    {"Control", 0xffe3},     // Control_L
    {"Alt", 0xffe9},         // Alt_L
    {"Meta", 0xffeb},        // Super_L
    {"CapsLock", 0xffe5},    // Caps_Lock
    {" ", 0x0020},           // space
};
inline constexpr std::uint32_t kKeySymF1 = 0xffbe;

// Decodes UTF-8 up to the first NUL; a byte that starts no valid character is passed over.
std::u32string DecodeText(std::string_view text);

}  // namespace tarveloquin::screen
