// The desktop the screen helper shows and drives: capture of the primary screen and input on it,
// behind two small interfaces, with an X11 back end (x11_desktop.cpp). Everything else of the
// package (messages, frames, key names) needs no display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "screen/keys.hpp"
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

}  // namespace tarveloquin::screen
