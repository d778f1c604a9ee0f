#include "protocols/bacnetclient/driver.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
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

// Abort reasons that say the acknowledgement would not fit one reply.
constexpr std::uint8_t kAbortBufferOverflow = 1;
constexpr std::uint8_t kAbortSegmentationNotSupported = 4;
constexpr std::uint8_t kAbortApduTooLong = 11;

// The octets a request may have after a many-tag read that learned `room`: the most of one
// answered below the smallest aborted for want of room, else less than that one; `octets` when
// none was aborted.
std::size_t Learned(const sources::RoomSeen& room, std::size_t octets) {
  if (room.tooBig == 0) return octets;
  const std::size_t fitted = room.Fitted();
  return std::min(octets, fitted > 0 ? fitted : room.tooBig - 1);
}

// The Error-PDU of a device asked for an object it does not have.
const bacnet::APIError kUnknownObject{.errorClass = 1, .code = 31};

// The error class of a service the device does not offer.
constexpr std::uint32_t kErrorClassServices = 5;

sources::Reading ReadingOf(const Value& v) {
  if (auto n = v.Number()) return sources::Reading(*n);
  return sources::Reading(v.String());
}

// The octets of a ReadPropertyMultiple request of `refs`.
std::size_t RequestOctets(const std::vector<PropertyRef>& refs) {
  auto apdu = BuildReadPropertyMultiple(0, refs);
  return apdu ? apdu->size() : std::numeric_limits<std::size_t>::max();
}

// Reads `batch` (indexes into `refs` and `out`) into `out`: one ReadPropertyMultiple, or a
// ReadProperty for a batch of one, and again as the device's answer asks.
base::Status ReadBatch(const base::Context& ctx, Client& client,
                       std::span<const PropertyRef* const> refs, std::span<const std::size_t> batch,
                       std::vector<base::Result<sources::Reading>>& out, sources::RoomSeen& room) {
  if (batch.size() == 1) {
    out[batch[0]] = ReadValue(ctx, client, *refs[batch[0]]);
    return {};
  }
  auto alone = [&](std::span<const std::size_t> some) {
    for (std::size_t i : some) out[i] = ReadValue(ctx, client, *refs[i]);
  };
  std::vector<PropertyRef> asked;
  asked.reserve(batch.size());
  for (std::size_t i : batch) asked.push_back(*refs[i]);
  const std::size_t octets = RequestOctets(asked);
  std::vector<PropertyResult> results;
  Refusal refusal;
  auto read = client.ReadPropertyMultiple(ctx, asked, results, &refusal);
  if (read) room.answered.push_back(octets);
  if (!read) {
    switch (refusal.pduType) {
      case bacnet::kRejectPdu:
        return base::Fail(read.error().WithKind(sources::kManyRefused));
      case bacnet::kAbortPdu:
        if (refusal.reason == kAbortBufferOverflow ||
            refusal.reason == kAbortSegmentationNotSupported ||
            refusal.reason == kAbortApduTooLong) {
          // The acknowledgement would not fit one reply: asked again in halves.
          room.TooBig(octets);
          const std::size_t half = batch.size() / 2;
          if (auto ok = ReadBatch(ctx, client, refs, batch.first(half), out, room); !ok) return ok;
          return ReadBatch(ctx, client, refs, batch.subspan(half), out, room);
        }
        alone(batch);
        return {};
      case bacnet::kErrorPdu:
        if (refusal.error && refusal.error->errorClass == kErrorClassServices) {
          return base::Fail(read.error().WithKind(sources::kManyRefused));
        }
        alone(batch);
        return {};
      default:
        // No answer stands for every tag; an acknowledgement that did not decode keeps the
        // results before the fault, and the rest are read alone.
        if (base::IsTimeout(read.error())) return base::Fail(read.error());
        break;
    }
  }
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const PropertyRef& ref = asked[k];
    // A result out of step with its reference is read alone, as are those the reply lacks.
    if (k >= results.size() || !(results[k].object == ref.object) ||
        results[k].property != ref.property || results[k].arrayIndex != ref.arrayIndex) {
      out[batch[k]] = ReadValue(ctx, client, ref);
      continue;
    }
    if (results[k].err) {
      out[batch[k]] =
          base::Fail(base::Wrapf(results[k].err->ToError(), "reading {}", ref.String()));
      continue;
    }
    out[batch[k]] = ReadingOf(results[k].value);
  }
  return {};
}

}  // namespace

base::Result<std::vector<base::Result<sources::Reading>>> ReadValues(
    const base::Context& ctx, Client& client, std::span<const PropertyRef* const> refs,
    std::size_t& octets) {
  std::vector<base::Result<sources::Reading>> out(
      refs.size(), base::Result<sources::Reading>(base::Fail("bacnet: not read")));
  std::vector<std::size_t> order(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) order[i] = i;
  octets = std::min(octets, kMaxRequestApdu);
  sources::RoomSeen room;
  // Requests in the tags' order, each as long as it fits `octets` (what the device's
  // acknowledgements left room for).
  for (std::size_t start = 0; start < refs.size();) {
    std::vector<PropertyRef> asked = {*refs[start]};
    std::size_t end = start + 1;
    for (; end < refs.size(); ++end) {
      asked.push_back(*refs[end]);
      if (RequestOctets(asked) > octets) break;
    }
    const auto batch = std::span<const std::size_t>(order).subspan(start, end - start);
    if (auto ok = ReadBatch(ctx, client, refs, batch, out, room); !ok) {
      // No answer: the next read starts from the most octets again.
      if (base::IsTimeout(ok.error())) octets = kMaxRequestApdu;
      return base::Fail(ok.error());
    }
    octets = Learned(room, octets);
    start = end;
  }
  return out;
}

base::Result<std::vector<base::Result<sources::Reading>>> ReadValues(
    const base::Context& ctx, Client& client, std::span<const PropertyRef* const> refs) {
  std::size_t octets = kMaxRequestApdu;
  return ReadValues(ctx, client, refs, octets);
}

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

sources::PolledKind<Config, PropertyRef> PolledBacnet() {
  return {.protocols = {std::string(kProtocol)},
          .parse = [](const project::Device& d) -> base::Result<Config> {
            if (auto st = CheckInstance(d.unitId); !st) return base::Fail(std::move(st.error()));
            return ConfigOf(d);
          },
          .spec = {
              .name = "bacnet-client",
              .dial = [](const sources::Configured<Config>& d)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<Conn>(d.config);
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
                    return ReadValues(ctx, c.Inner(), refs, c.RpmOctets());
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
          }};
}

}  // namespace tarveloquin::protocols::bacnetclient
