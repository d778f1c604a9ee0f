#include "protocols/localapi/name.hpp"

#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::localapi {
namespace {

// Control characters of ASCII and Latin-1; the latter are two bytes in UTF-8 (C2 80 to C2 9F).
bool HasControlCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

base::Status CheckName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Fail("a published value needs a \"tag\" name");
  if (trimmed.size() > kMaxNameBytes) {
    // The preview never splits a character, so the message stays valid UTF-8.
    return base::Failf("tag name {} is longer than {} characters",
                       base::Quote(std::string(base::CutUtf8(trimmed, 16)) + "…"), kMaxNameBytes);
  }
  if (HasControlCharacters(trimmed)) {
    return base::Failf("tag name {} has control characters", base::Quote(trimmed));
  }
  return {};
}

}  // namespace tarveloquin::protocols::localapi
