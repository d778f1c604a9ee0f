#include "protocols/rk512/address.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string>

#include "base/text.hpp"
#include "protocols/fetchwrite/address.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

void DropPrefix(std::string_view& text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

}  // namespace

base::Result<Addr> ParseAddress(std::string_view original) {
  std::string upper(base::TrimSpace(original));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string quoted = base::Quote(original);
  if (upper.empty()) return base::Fail("rk512: no address");
  std::string_view text = upper;
  if (!text.starts_with("DB")) {
    return base::Failf(
        "rk512: {} is not a data block address; this driver reads DB only, e.g. DB1.DW0", quoted);
  }
  text.remove_prefix(2);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos)
    return base::Failf("rk512: {} needs a data word, e.g. DB1.DW0", quoted);
  const std::string_view block = text.substr(0, dot);
  std::string_view word = text.substr(dot + 1);
  const fetchwrite::FieldNumber db = fetchwrite::ReadField(block, kMaxDB);
  if (!db.written) return base::Failf("rk512: {} has no data block number", quoted);
  if (!db.value) return base::Failf("rk512: {}: data block number must be 0-{}", quoted, kMaxDB);
  DropPrefix(word, "DW");
  DropPrefix(word, "DBW");
  const fetchwrite::FieldNumber w = fetchwrite::ReadField(word, kMaxWord);
  if (!w.written) return base::Failf("rk512: {} has no data word number", quoted);
  if (!w.value) return base::Failf("rk512: {}: data word number must be 0-{}", quoted, kMaxWord);
  return Addr{.db = *db.value, .addr = *w.value};
}

}  // namespace tarveloquin::protocols::rk512
