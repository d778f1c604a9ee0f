#include "protocols/iec61850/basic_types.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

constexpr double kInt64Bound = 9223372036854775808.0;

const std::array<BasicType, 15>& BasicTable() {
  static const std::array<BasicType, 15> kTable{{
      {"BOOLEAN", "boolean"},
      {"INT8", "integer", -128, 127},
      {"INT16", "integer", -32768, 32767},
      {"INT32", "integer", -2147483648.0, 2147483647.0},
      {"INT64", "integer", -kInt64Bound, kInt64Bound},
      {"INT8U", "unsigned", 0, 255},
      {"INT16U", "unsigned", 0, 65535},
      {"INT32U", "unsigned", 0, 4294967295.0},
      {"ENUM", "integer", -2147483648.0, 2147483647.0},
      {"FLOAT32", "float"},
      {"FLOAT64", "double"},
      {"DBPOS", "bitstring", 0, 0, 2},
      {"QUALITY", "bitstring", 0, 0, 13},
      {"VISSTRING", "string", 0, 0, 0, 255},
      {"TIMESTAMP", "utctime"},
  }};
  return kTable;
}

}  // namespace

std::optional<BasicType> LookupBasicType(std::string_view name) {
  const std::string upper = base::AsciiUpper(base::TrimSpace(name));
  for (const BasicType& t : BasicTable()) {
    if (t.name == upper) return t;
  }
  constexpr std::string_view kVis = "VISSTRING";
  if (upper.size() > kVis.size() && upper.size() <= kVis.size() + 3 && upper.starts_with(kVis)) {
    const std::string_view digits = std::string_view(upper).substr(kVis.size());
    int size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec == std::errc() && end == digits.data() + digits.size() && size >= 1 && size <= 255) {
      return BasicType{.name = upper, .kind = "string", .size = size};
    }
  }
  return std::nullopt;
}

std::vector<std::string> BasicTypeNames() {
  std::vector<std::string> names;
  for (const BasicType& t : BasicTable()) names.push_back(t.name);
  return names;
}

}  // namespace tarveloquin::protocols::iec61850
