#include "screen/keys.hpp"

#include <utility>

namespace tarveloquin::screen {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One UTF-8 character at `text[i]`: its code point and length, or length 0 when the bytes form
// none (overlong forms, surrogates and values above U+10FFFF included).
std::pair<char32_t, std::size_t> NextChar(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    len = 2, cp = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3, cp = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > text.size()) return {0, 0};
  for (std::size_t k = 1; k < len; k++) {
    if ((byte(i + k) & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, len};
}

}  // namespace

int FunctionKey(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'F') return 0;
  int n = 0;
  for (char c : name.substr(1)) {
    if (!IsDigit(c)) return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 12 ? n : 0;
}

std::uint32_t CharKeySym(char32_t c) {
  if (c == '\n' || c == '\r') return 0xff0d;  // Return
  if (c == '\t') return 0xff09;               // Tab
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  // Latin-1 characters are their own keysyms; every other character has the Unicode keysym.
  if (c < 0x100) return c;
  return 0x01000000u | c;
}

std::uint32_t KeySymOf(std::string_view name) {
  for (const KeyName& k : kKeyTable) {
    if (k.name == name) return k.keysym;
  }
  if (int n = FunctionKey(name); n != 0) return kKeySymF1 + static_cast<std::uint32_t>(n - 1);
  if (name.empty()) return 0;
  auto [cp, len] = NextChar(name, 0);
  if (len == 0 || len != name.size() || cp > 0xffff) return 0;
  return CharKeySym(cp);
}

std::u32string DecodeText(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = NextChar(text, i);
    if (len == 0) {
      i++;
      continue;
    }
    if (cp == 0) break;
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace tarveloquin::screen
