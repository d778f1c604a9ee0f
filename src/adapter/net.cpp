#include "adapter/net.hpp"

#include <string>

namespace tarveloquin::adapter {

bool IsAddressInUse(const base::Error& err) {
  if (base::Is(err, base::kAddressInUse)) return true;
  const std::string& text = err.Message();
  return text.find("address already in use") != std::string::npos ||
         text.find("Only one usage") != std::string::npos;
}

TestResult ListenResult(std::string_view what, const base::Status& listen) {
  if (listen)
    return {.ok = true, .message = "The gateway can listen on " + std::string(what) + "."};
  if (IsAddressInUse(listen.error())) {
    return {.ok = false,
            .message = std::string(what) +
                       " is already in use - by the running deployment of this gateway, or by "
                       "another program."};
  }
  return {.ok = false, .message = listen.error().Message()};
}

}  // namespace tarveloquin::adapter
