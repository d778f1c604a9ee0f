// Command topics of the "mqtt" destination: the topic of each writable tag and the payloads a
// command may carry. The reply on "<command topic>/result" and the workers that apply commands one
// at a time per topic are the client library's (reply.hpp, ordered_workers.hpp), which the MQTT
// sources share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "protocols/mqtt/ordered_workers.hpp"
#include "protocols/mqtt/reply.hpp"

namespace tarveloquin::protocols::mqtt {

// <base>/<prefix>/<device>/<tag>; a device without a name is "Gateway". The device and tag names
// become topic levels through routing::Sanitize, the rule published topics use.
std::string CommandTopic(std::string_view baseTopic, std::string_view prefix,
                         std::string_view device, std::string_view tag);
// The one subscription covering every command topic: <base>/<prefix>/#.
std::string CommandFilter(std::string_view baseTopic, std::string_view prefix);

// The device and tag parts of a topic under `filter`.
std::pair<std::string, std::string> CommandTarget(std::string_view topic, std::string_view filter);

// The value a command payload carries: an object's "value" member, a JSON scalar, or any other
// text as a text value.
base::Result<base::Json> ParseCommand(std::string_view payload);

}  // namespace tarveloquin::protocols::mqtt
