#include "protocols/mtconnect/address.hpp"

#include "base/text.hpp"

namespace tarveloquin::protocols::mtconnect {

base::Result<std::string> ParseDataItem(std::string_view address) {
  std::string_view id = base::TrimSpace(address);
  if (id.empty()) return base::Fail("empty MTConnect dataItemId");
  if (id.find_first_of(" \t<>\"'&") != std::string_view::npos) {
    return base::Failf("{}: not a dataItemId (try Xabs, Xload or linenumber)", address);
  }
  return std::string(id);
}

}  // namespace tarveloquin::protocols::mtconnect
