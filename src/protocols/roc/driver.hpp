// The "emerson-roc" driver's operations on the generic poller: a device's settings as a client
// Config, a tag's parameter, one parameter read per tag and writes by the parameter's type.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "project/device.hpp"
#include "project/tag.hpp"
#include "protocols/roc/client.hpp"
#include "sources/polled.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::roc {

inline constexpr std::string_view kProtocol = "emerson-roc";

// Serial when the device names a port (8N1, 9600 baud when 0), else TCP (port 4000 when 0); the
// unit is `unitId` (0 means 1, outside 1-255 fails at connect), the group "rocGroup" (0 means
// 2), the time-out `limits.timeoutMs` (5 s when 0 or less). No log-on.
base::Result<Config> ConfigOf(const project::Device& d);
// The serial port as configured, or "host:port".
std::string LinkOf(const project::Device& d);
// The ROC type a tag's data type reads as: "bit"/"bool" bool, "ascii"/"hex" string, "int16",
// "uint16", "int32", "uint32" as named, "float64" double, anything else float.
DataType RocType(std::string_view dataType);
// A tag's parameter: its TLP and the type of its data type.
base::Result<Param> ParamOf(const project::Tag& tag);

// The parameter's value: text, a boolean or a number.
base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Param& p);
// Writes `value` (as the engine converted it to the tag's kind) by the parameter's type.
base::Status WriteValue(const base::Context& ctx, Client& client, Param p, const base::Json& value);

sources::DriverKind<Config> RocKind();

}  // namespace tarveloquin::protocols::roc
