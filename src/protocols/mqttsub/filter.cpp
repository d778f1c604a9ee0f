#include "protocols/mqttsub/filter.hpp"

#include "base/text.hpp"

namespace tarveloquin::protocols::mqttsub {

base::Status CheckFilter(std::string_view filter) {
  std::string_view f = base::TrimSpace(filter);
  if (f.empty())
    return base::Fail("the topic filter is empty: what should the gateway subscribe to?");
  if (f.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
    return base::Failf("{}: not a topic filter (no spaces)", base::Quote(f));
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = f.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view level = f.substr(start, last ? std::string_view::npos : slash - start);
    if (level == "#") {
      if (!last) return base::Failf("{}: # may only be the last level of a filter", base::Quote(f));
    } else if (level != "+" && level.find_first_of("+#") != std::string_view::npos) {
      return base::Failf("{}: + and # must each be a whole level of the filter", base::Quote(f));
    }
    if (last) return {};
    start = slash + 1;
  }
}

}  // namespace tarveloquin::protocols::mqttsub
