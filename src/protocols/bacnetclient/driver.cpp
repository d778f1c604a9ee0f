#include "protocols/bacnetclient/driver.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/bacnet/frames.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using bacnet::AppTag;
using bacnet::Value;

// How "%v" prints a value a caller asked to write.
std::string PrintV(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatV(v.get<double>());
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// The number a write carries: a float, or a boolean as 1 or 0.
std::optional<double> NumberOf(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// The Error-PDU of a device asked for an object it does not have.
const bacnet::APIError kUnknownObject{.errorClass = 1, .code = 31};

}  // namespace

base::Status CheckInstance(std::int64_t instance) {
  // The highest instance is the wildcard every device answers to: never a device's own.
  if (instance < 0 || instance >= bacnet::kMaxInstance) {
    return base::Failf("device instance {} is outside 0-{}", instance, bacnet::kMaxInstance - 1);
  }
  return {};
}

Config ConfigOf(const project::Device& d) {
  return Config{.host = std::string(base::TrimSpace(d.host)),
                .port = static_cast<int>(sources::PortOr(d.port, bacnet::kDefaultPort)),
                .timeoutSec = 5,
                .retries = 2};
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{}:{}", d.host, sources::PortOr(d.port, bacnet::kDefaultPort));
}

base::Result<Value> ValueAs(AppTag tag, const base::Json& v) {
  const std::optional<double> n = NumberOf(v);
  switch (tag) {
    case AppTag::kBoolean:
      if (v.is_boolean()) return Value{.tag = AppTag::kBoolean, .boolValue = v.get<bool>()};
      if (!n || !std::isfinite(*n)) return base::Failf("needs true or false, got {}", PrintV(v));
      return Value{.tag = AppTag::kBoolean, .boolValue = *n != 0};
    case AppTag::kUnsigned:
    case AppTag::kEnumerated:
      if (!n || !std::isfinite(*n)) return base::Failf("needs a number, got {}", PrintV(v));
      if (*n != std::trunc(*n) || *n < 0 || *n > 4294967295.0)
        return base::Failf("{} is not an unsigned 32-bit integer", base::FormatV(*n));
      return Value{.tag = tag, .uintValue = static_cast<std::uint32_t>(*n)};
    case AppTag::kSigned:
      if (!n || !std::isfinite(*n)) return base::Failf("needs a number, got {}", PrintV(v));
      if (*n != std::trunc(*n) || *n < -2147483648.0 || *n > 2147483647.0)
        return base::Failf("{} is not a signed 32-bit integer", base::FormatV(*n));
      return Value{.tag = AppTag::kSigned, .intValue = static_cast<std::int32_t>(*n)};
    case AppTag::kReal: {
      if (!n || !std::isfinite(*n)) return base::Failf("needs a number, got {}", PrintV(v));
      const float f = static_cast<float>(*n);
      if (!std::isfinite(f))
        return base::Failf("{} is beyond the range of a single-precision real", base::FormatV(*n));
      return Value{.tag = AppTag::kReal, .realValue = f};
    }
    case AppTag::kDouble:
      if (!n || !std::isfinite(*n)) return base::Failf("needs a number, got {}", PrintV(v));
      return Value{.tag = AppTag::kDouble, .doubleValue = *n};
    case AppTag::kCharacterString:
      return Value{.tag = AppTag::kCharacterString, .str = PrintV(v)};
    default:
      return base::Failf("the property holds a {}, which this runtime does not write",
                         bacnet::String(tag));
  }
}

base::Result<std::string> Probe(const base::Context& ctx, Client& client,
                                const project::Device& d) {
  if (auto st = CheckInstance(d.unitId); !st) return base::Fail(std::move(st.error()));
  const PropertyRef ref{
      .object = {.type = bacnet::ObjectType::kDevice,
                 .instance = static_cast<std::uint32_t>(d.unitId)},
      .property = bacnet::PropertyID::kObjectIdentifier,
  };
  const std::string what = fmt::format("ReadProperty of device {}", ref.object.instance);
  auto v = client.ReadProperty(ctx, ref);
  // A device that knows no Device object of this instance is another device: the design's
  // instance is wrong, and the device it names was not reached.
  if (!v && v.error().Message().ends_with(kUnknownObject.Message())) {
    return base::Failf("device instance {} does not match the device at {}: it answered {}",
                       ref.object.instance, LinkOf(d), v.error().Message());
  }
  // Any other Error-PDU is the device's own answer (a property it keeps to itself): it was heard.
  if (!v && base::Is(v.error(), bacnet::kDeviceError)) {
    return fmt::format("{} (it answered: {})", what, v.error().Message());
  }
  if (!v) return base::Fail(std::move(v.error()));
  return what;
}

base::Result<sources::Reading> ReadValue(const base::Context& ctx, Client& client,
                                         const PropertyRef& ref) {
  auto v = client.ReadProperty(ctx, ref);
  if (!v) return base::Fail(std::move(v.error()));
  return ReadingOf(*v);
}

base::Status Write(const base::Context& ctx, Client& client, const PropertyRef& ref,
                   const base::Json& value) {
  auto current = client.ReadProperty(ctx, ref);
  if (!current) return base::Fail(std::move(current.error()));
  auto converted = ValueAs(current->tag, value);
  if (!converted) return base::Fail(base::Wrapf(std::move(converted.error()), "{}", ref.String()));
  return client.WriteProperty(ctx, ref, *converted, kWritePriority);
}

sources::PolledSpec<Config, PropertyRef> PolledSpecOn(base::Clock& clock, diag::LogFn logf) {
  return {
      .name = std::string(kProtocol),
      .dial = [&clock, logf](const sources::Configured<Config>& d)
          -> base::Result<std::unique_ptr<sources::Conn>> {
        return std::make_unique<Conn>(d.config, clock, logf,
                                      fmt::format("{} {}", kProtocol, d.device.name));
      },
      .parse = [](const project::Tag& t) { return ParseRef(t.source.path); },
      .read = [](const base::Context& ctx, sources::Conn& conn,
                 const PropertyRef& ref) -> base::Result<sources::Reading> {
        return ReadValue(ctx, static_cast<Conn&>(conn).Inner(), ref);
      },
      .readMany =
          [](const base::Context& ctx, sources::Conn& conn,
             std::span<const PropertyRef* const> refs) {
            auto& c = static_cast<Conn&>(conn);
            return c.Many().Read(ctx, c, refs);
          },
      .link = [](const sources::Configured<Config>& d) { return LinkOf(d.device); },
      .write =
          [](const base::Context& ctx, sources::Conn& conn, const PropertyRef& ref,
             const sources::WriteRequest& request) {
            return Write(ctx, static_cast<Conn&>(conn).Inner(), ref, request.value);
          },
      .probe =
          [](const base::Context& ctx, sources::Conn& conn, const project::Device& d) {
            return Probe(ctx, static_cast<Conn&>(conn).Inner(), d);
          },
  };
}

sources::DriverKind<Config> BacnetKind() {
  sources::DriverKind<Config> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::string(kProtocol)};
  kind.parse = [](const project::Device& d) -> base::Result<Config> {
    if (auto st = CheckInstance(d.unitId); !st) return base::Fail(std::move(st.error()));
    return ConfigOf(d);
  };
  kind.make = [](const project::Project& project, std::vector<sources::Configured<Config>> devices,
                 const sources::Deps& deps) {
    base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
    return sources::NewPolled(PolledSpecOn(clock, deps.logf), project, std::move(devices), deps);
  };
  return kind;
}

}  // namespace tarveloquin::protocols::bacnetclient
