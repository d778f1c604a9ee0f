// Key names of the remote viewer and the X keysyms they press, and the text decoding that typing
// uses. No display is needed for any of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarveloquin::screen {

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
