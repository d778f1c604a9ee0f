// Text forms shared by every message a user or a test reads: numbers as "%v" and "%g" print them,
// quoted strings ("%q"), compact durations, spaced hex and hex digits, Unicode trimming and case
// folding, and cutting UTF-8 text at a byte limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::base {

// Formats a number like the classic strconv conversions:
//   format 'g': exponent form when the exponent is < -4 or >= the precision (6 for shortest);
//   format 'e': d.ddde+XX; format 'f': no exponent.
// precision -1 asks for the fewest digits that read back to the same value.
// `bits` 32 rounds as a float first (shortest digits of the float).
// NaN prints "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double value, char format, int precision, int bits = 64);

// "%v" of a floating-point number: 1e+06, 123456.8, 4.294967295e+09, 1e-07.
inline std::string FormatV(double value) { return FormatFloat(value, 'g', -1); }
inline std::string FormatV(float value) { return FormatFloat(value, 'g', -1, 32); }
// "%.Ng" of a number, e.g. FormatG(v, 7) for seven significant digits.
inline std::string FormatG(double value, int precision) {
  return FormatFloat(value, 'g', precision);
}

// A number as JSON writes it: shortest digits, exponent only below 1e-6 or from 1e21 up
// ("1e-7", "1e+21"), negative zero as 0. The caller refuses NaN and infinities.
std::string FormatJsonNumber(double value);

// "%q": double-quoted with backslash escapes; bytes that are not UTF-8 appear as \xNN.
std::string Quote(std::string_view text);

// A text made safe for one line of a log or an audit trail: C0 controls, DEL, the C1 controls
// (U+0080..U+009F), the line and paragraph separators (U+2028, U+2029), every bidirectional
// format character (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069: one table in
// text.cpp) and every
// byte that is not part of a UTF-8 character become visible escapes ("\n", "\r", "\t", "\x1b",
// "\u009b", "\u2028", "\u202e", "\xff"), so no text a caller passes on can start a line of its
// own, drive a terminal, show the rest of the line in another order than it was written or make
// the line unreadable as UTF-8. Everything else, backslashes included, is kept as it is.
std::string EscapeControls(std::string_view text);

// Compact duration: "0s", "250ms", "1.5ms", "1m30s", "2m0.5s", "1h0m0s", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// "% X": "0A 1B FF" (upper case, one blank between bytes, none at the ends).
std::string HexSpaced(std::span<const std::uint8_t> bytes);
inline std::string HexSpaced(std::string_view bytes) {
  return HexSpaced(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The value of one hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"); -1 for any other character.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unicode white space (ASCII blanks, NEL, NBSP, and the White_Space code points).
bool IsSpace(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);
// The words of `text` between runs of white space, each byte tested alone with IsSpace (so the
// bytes 0x85 and 0xA0 split words too): the words of an address.
std::vector<std::string_view> Fields(std::string_view text);

// Unicode simple case folding, code point by code point; invalid bytes are kept as they are.
std::string FoldCase(std::string_view text);
// Equal under simple case folding ("regardless of case").
bool EqualFold(std::string_view a, std::string_view b);

// ASCII lower and upper case.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Longest prefix of `text` of at most `maxBytes` bytes that does not split a UTF-8 character.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// Decodes one UTF-8 character at the start of `text`. Returns the code point and its length; an
// invalid or truncated sequence gives U+FFFD with length 1 (0 for empty text).
struct Rune {
  char32_t code;
  std::size_t length;
  bool valid;
};
Rune DecodeRune(std::string_view text);
void AppendUtf8(std::string& out, char32_t code);
bool ValidUtf8(std::string_view text);
// Number of characters (code points; an invalid byte counts as one).
std::size_t RuneCount(std::string_view text);

}  // namespace tarveloquin::base
