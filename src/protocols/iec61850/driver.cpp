#include "protocols/iec61850/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "protocols/iec61850/services.hpp"
#include "sources/answered.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

Data DataOfJson(const base::Json& j) {
  if (j.is_boolean()) return Data(j.get<bool>());
  if (j.is_number_unsigned()) return Data(j.get<std::uint64_t>());
  if (j.is_number_integer()) return Data(j.get<std::int64_t>());
  if (j.is_number_float()) return Data(j.get<double>());
  if (j.is_string()) return Data(j.get<std::string>());
  if (j.is_array()) {
    Array a;
    for (const auto& item : j) a.items.push_back(DataOfJson(item));
    return Data(std::move(a));
  }
  if (j.is_null()) return Data();
  return Data(j.dump());
}

}  // namespace

base::Result<DeviceSettings> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  return DeviceSettings{.host = std::string(base::TrimSpace(d.host)),
                        .port = static_cast<std::uint16_t>(d.port == 0 ? 102 : d.port),
                        .callingTsap = d.callingTsap,
                        .calledTsap = d.calledTsap,
                        .timeout = TimeoutOf(d.limits.timeoutMs)};
}

base::Duration TimeoutOf(std::int64_t ms) {
  if (ms > 0) return std::chrono::milliseconds(ms);
  return std::chrono::seconds(5);
}

base::Result<std::unique_ptr<Client>> Dial(const DeviceSettings& s) {
  auto calling = Tsap(s.callingTsap, "callingTsap");
  if (!calling) return base::Fail(std::move(calling.error()));
  auto called = Tsap(s.calledTsap, "calledTsap");
  if (!called) return base::Fail(std::move(called.error()));
  if (auto fit = CheckSelectors(s.callingTsap, s.calledTsap); !fit) {
    return base::Fail(std::move(fit.error()));
  }
  return std::make_unique<Client>(Config{.host = s.host,
                                         .port = s.port,
                                         .callingTsap = std::move(*calling),
                                         .calledTsap = std::move(*called),
                                         .timeout = s.timeout});
}

std::string LinkOf(const DeviceSettings& s) {
  return fmt::format("{}:{}", s.host, s.port == 0 ? 102 : s.port);
}

std::string MmsType(std::string_view dataType) {
  // By the canonical name where validation accepts the text, so every spelling of a type agrees.
  const auto parsed = tags::ParseDataType(dataType);
  const std::string t = parsed ? std::string(tags::Name(*parsed)) : base::AsciiLower(dataType);
  if (t == "bit" || t == "bool" || t == "boolean") return "boolean";
  if (t == "hex") return "octetstring";
  if (t == "ascii" || t == "string") return "string";
  if (t == "int16" || t == "int32" || t == "int64") return "integer";
  if (t == "uint16" || t == "uint32" || t == "uint64") return "unsigned";
  if (t == "double" || t == "float64") return "double";
  return "float";
}

base::Result<tags::AnyValue> Plain(const Ref& r, const Data& decoded) {
  Data value = decoded;
  if (!r.type.empty()) {
    if (auto basic = LookupBasicType(r.type)) {
      value = basic->Reading(decoded);
      if (value.Is<std::int64_t>()) return tags::AnyValue(value.As<std::int64_t>());
      if (value.Is<std::uint64_t>()) return tags::SignedWhereItFits(value.As<std::uint64_t>());
    }
  }
  if (value.Is<std::uint64_t>()) return tags::SignedWhereItFits(value.As<std::uint64_t>());
  if (value.Is<Structure>()) {
    return base::Failf(
        "iec61850: {} is a structure of {} attributes; address one of them (for a measurement, "
        ".mag.f[MX])",
        r.raw, value.As<Structure>().members.size());
  }
  if (value.Is<Array>()) {
    return base::Failf("iec61850: {} is an array of {} values; a tag is one value", r.raw,
                       value.As<Array>().items.size());
  }
  if (value.Is<Bytes>()) return tags::AnyValue(crypto::HexLower(value.As<Bytes>()));
  if (value.Is<base::Time>())
    return tags::AnyValue(base::FormatRfc3339Nano(value.As<base::Time>().Utc()));
  if (value.Is<BitString>()) return tags::AnyValue(value.As<BitString>().String());
  if (value.Is<bool>()) return tags::AnyValue(value.As<bool>());
  if (value.Is<std::int64_t>()) return tags::AnyValue(value.As<std::int64_t>());
  if (value.Is<double>()) return tags::AnyValue(value.As<double>());
  if (value.Is<std::string>()) return tags::AnyValue(value.As<std::string>());
  return tags::AnyValue();
}

base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Ref& r) {
  auto read = Read(ctx, client, {r.raw});
  if (!read) return base::Fail(std::move(read.error()));
  if (read->errors[0]) return base::Fail(std::move(*read->errors[0]));
  return Plain(r, read->values[0]);
}

base::Status WriteValue(const base::Context& ctx, Client& client, const Ref& r,
                        const sources::WriteRequest& request) {
  const std::string type = r.type.empty() ? MmsType(request.tag.dataType) : r.type;
  const Data value = DataOfJson(request.value);
  if (!r.control.empty()) return Operate(ctx, client, r.control, type, value);
  auto element = EncodeData(type, value);
  if (!element) return base::Fail(std::move(element.error()));
  auto errors = Write(ctx, client, {r.raw}, {*element});
  if (!errors) return base::Fail(std::move(errors.error()));
  if ((*errors)[0]) return base::Fail(std::move(*(*errors)[0]));
  return {};
}

base::Result<std::string> Probe(const base::Context& ctx, Client& client) {
  auto id = Identify(ctx, client);
  // A server that refuses the request has answered it all the same.
  if (!id && base::Is(id.error(), kServiceError)) {
    return fmt::format("Identify (refused: {})", id.error().Message());
  }
  if (!id) {
    // Anything else that came back is no answer a test can take: a malformed Identify proves no
    // more than silence does.
    base::Error err = std::move(id.error());
    if (sources::Answered(err)) err = err.WithKind(sources::kUnreadAnswer);
    return base::Fail(std::move(err));
  }
  // What the server says of itself is its own text: bounded and escaped before it is shown.
  const std::string all =
      fmt::format("{} {} {}", sources::DeviceText(id->vendor), sources::DeviceText(id->model),
                  sources::DeviceText(id->revision));
  const std::string_view named = base::TrimSpace(all);
  if (named.empty()) return std::string("Identify");
  return fmt::format("Identify ({})", named);
}

sources::PolledKind<DeviceSettings, Ref> PolledIec61850() {
  return {
      .protocols = {std::string(kProtocol)},
      .parse = ConfigOf,
      .spec = {
          .name = "iec61850",
          .dial = [](const sources::Configured<DeviceSettings>& d)
              -> base::Result<std::unique_ptr<sources::Conn>> {
            auto client = Dial(d.config);
            if (!client) return base::Fail(std::move(client.error()));
            return std::unique_ptr<sources::Conn>(std::move(*client));
          },
          .parse = [](const project::Tag& t) { return ParseRef(t.source.path); },
          .read = [](const base::Context& ctx, sources::Conn& conn,
                     const Ref& r) -> base::Result<sources::Reading> {
            auto value = ReadValue(ctx, static_cast<Client&>(conn), r);
            if (!value) return base::Fail(std::move(value.error()));
            return sources::Reading(std::move(*value));
          },
          .link = [](const sources::Configured<DeviceSettings>& d) { return LinkOf(d.config); },
          .write =
              [](const base::Context& ctx, sources::Conn& conn, const Ref& r,
                 const sources::WriteRequest& request) {
                return WriteValue(ctx, static_cast<Client&>(conn), r, request);
              },
          .probe = [](const base::Context& ctx, sources::Conn& conn,
                      const project::Device&) { return Probe(ctx, static_cast<Client&>(conn)); },
          // Connecting is the association the server answers.
          .connectAnswers = true,
      }};
}

}  // namespace tarveloquin::protocols::iec61850
