#include "protocols/iec104/address.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::iec104 {

namespace {

std::vector<std::string> LowerWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

base::Result<Ref> ParseRef(std::string_view path) {
  std::vector<std::string> words = LowerWords(base::TrimSpace(path));
  if (words.empty()) return base::Fail("iec104: no information object address (try IOA 201)");
  if (words[0] == "ioa") {
    words.erase(words.begin());
  } else if (words[0].starts_with("ioa")) {
    words[0].erase(0, 3);
  }
  if (words.empty()) {
    return base::Failf("iec104: {} has no information object address (try IOA 201)",
                       base::Quote(path));
  }
  std::string_view number = words[0];
  if (number.starts_with('=')) number.remove_prefix(1);
  if (number.starts_with('+')) number.remove_prefix(1);
  std::int64_t ioa = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ioa);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || ioa < 1 ||
      ioa > 16777215) {
    return base::Failf("iec104: {} is not an information object address (1-16777215, as IOA 201)",
                       base::Quote(path));
  }
  Ref ref{.ioa = static_cast<std::uint32_t>(ioa)};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "dp" || w == "double") {
      ref.isDouble = true;
    } else if (w == "scaled") {
      ref.scaled = true;
    } else if (w == "normalized" || w == "normalised") {
      ref.normalized = true;
    } else if (w == "select" || w == "sbo") {
      ref.select = true;
    } else {
      return base::Failf("iec104: {}: unknown word {} (double, scaled, normalized, select)",
                         base::Quote(path), base::Quote(w));
    }
  }
  return ref;
}

}  // namespace tarveloquin::protocols::iec104
