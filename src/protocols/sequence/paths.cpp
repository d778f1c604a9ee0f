#include "protocols/sequence/paths.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

constexpr std::size_t kMaxOutputName = 40;

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool OutputName(std::string_view name) {
  if (name.empty() || name.size() > kMaxOutputName || !AsciiLetter(name.front())) return false;
  for (char c : name) {
    if (!AsciiLetter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

// The trimmed path in lower case. Only ASCII can match a word or an output name, so lowering the
// ASCII letters decides every match.
std::string KeyOf(std::string_view path) { return base::AsciiLower(base::TrimSpace(path)); }

}  // namespace

base::Result<std::string> ParsePath(std::string_view path) {
  std::string key = KeyOf(path);
  for (std::string_view word : kSequencePaths) {
    if (key == word) return key;
  }
  return base::Failf("a sequence's tag is {}, not {}", fmt::join(kSequencePaths, ", "),
                     base::Quote(path));
}

base::Result<std::string> ParseScriptPath(std::string_view path) {
  std::string key = KeyOf(path);
  for (std::string_view word : kScriptPaths) {
    if (key == word) return key;
  }
  if (key.starts_with(kOutputPrefix) &&
      OutputName(std::string_view(key).substr(kOutputPrefix.size()))) {
    return key;
  }
  return base::Failf("a script's tag is {} or {}<output>, not {}", fmt::join(kScriptPaths, ", "),
                     kOutputPrefix, base::Quote(path));
}

}  // namespace tarveloquin::protocols::sequence
