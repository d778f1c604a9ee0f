#include "protocols/mqtt/reply.hpp"

namespace tarveloquin::protocols::mqtt {

std::string CommandReply(std::string_view device, std::string_view tag, const base::Json& value,
                         std::string_view error, base::Time now, std::string_view id) {
  base::Json reply = base::Json::object();
  reply["device"] = std::string(device);
  if (!error.empty()) reply["error"] = std::string(error);
  if (!id.empty()) reply["id"] = std::string(id);
  reply["ok"] = error.empty();
  reply["tag"] = std::string(tag);
  reply["time"] = base::FormatRfc3339Nano(now.Utc());
  reply["value"] = value;
  return base::WriteJson(reply);
}

}  // namespace tarveloquin::protocols::mqtt
