#include "protocols/roc/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/roc/line.hpp"
#include "protocols/roc/settings.hpp"
#include "sources/helpers.hpp"
#include "sources/polled_conn.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::roc {
namespace {

// A written value as the messages show it.
std::string RocPrintV(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatV(v.get<double>());
  if (v.is_null()) return "<nil>";
  return v.dump();
}

}  // namespace

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  const Settings own = SettingsOf(d);
  Config c{.unit = d.unitId, .group = own.group, .plus = own.plus};
  c.timeout = d.limits.timeoutMs > 0 ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                                     : base::Duration(std::chrono::seconds(5));
  if (!base::TrimSpace(d.serialPort).empty()) {
    c.mode = "serial";
    c.serialPort = d.serialPort;
    c.baud = d.baud == 0 ? 9600 : static_cast<int>(d.baud);
  } else {
    c.mode = "tcp";
    c.host = d.host;
    c.port = static_cast<std::uint16_t>(sources::PortOr(d.port, kDefaultPort));
  }
  return c;
}

std::string LinkOf(const project::Device& d) {
  if (!base::TrimSpace(d.serialPort).empty()) return d.serialPort;
  return fmt::format("{}:{}", d.host, sources::PortOr(d.port, kDefaultPort));
}

DataType RocType(std::string_view dataType) {
  // By the canonical name where validation accepts the text, so every spelling of a type agrees.
  const auto parsed = tags::ParseDataType(dataType);
  const std::string t = parsed ? std::string(tags::Name(*parsed)) : base::AsciiLower(dataType);
  if (t == "bit" || t == "bool") return "bool";
  if (t == "ascii" || t == "hex") return "string";
  if (t == "int16" || t == "uint16" || t == "int32" || t == "uint32") return t;
  if (t == "float64") return "double";
  return "float";
}

base::Result<Param> ParamOf(const project::Tag& tag) {
  auto tlp = ParseTLP(tag.source.path);
  if (!tlp) return base::Fail(std::move(tlp.error()));
  return Param{.tlp = *tlp, .type = RocType(tag.dataType)};
}

base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Param& p) {
  auto got = client.ReadParams(ctx, std::span(&p, 1));
  if (!got) return base::Fail(std::move(got.error()));
  const Value& v = got->front();
  if (v.isStr) return tags::AnyValue(v.str);
  if (v.isBool) return tags::AnyValue(v.b);
  // A single-precision parameter shows the seven digits it carries, as float32 register tags do.
  if (v.type == "float") return tags::AnyValue(tags::RoundFloat32(v.value));
  return tags::AnyValue(v.value);
}

base::Status WriteValue(const base::Context& ctx, Client& client, Param p,
                        const base::Json& value) {
  const std::string tlp = p.tlp.String();
  if (p.type == "string") {
    if (!value.is_string()) return base::Failf("{} needs text, got {}", tlp, RocPrintV(value));
    p.str = value.get<std::string>();
    p.length = static_cast<int>(p.str.size());
  } else if (p.type == "bool") {
    if (value.is_boolean()) {
      p.b = value.get<bool>();
    } else if (value.is_number()) {
      const double n = value.get<double>();
      if (std::isnan(n)) {
        return base::Failf("roc: {}: {} does not fit a bool parameter", tlp, base::FormatV(n));
      }
      p.b = n != 0;
    } else {
      return base::Failf("{} needs true or false, got {}", tlp, RocPrintV(value));
    }
  } else {
    if (value.is_boolean()) {
      p.num = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
      p.num = value.get<double>();
    } else {
      return base::Failf("{} needs a number, got {}", tlp, RocPrintV(value));
    }
  }
  return client.WriteParams(ctx, std::span(&p, 1));
}

sources::DriverKind<Config> RocKind() {
  sources::PolledSpec<Config, Param> spec{
      .name = "roc",
      .dial = sources::DialNew<Client>(),
      .parse = ParamOf,
      .read = sources::ReadAs(ReadValue),
      .link = [](const sources::Configured<Config>& c) { return LinkOf(c.device); },
      .write =
          [](const base::Context& ctx, sources::Conn& conn, const Param& p,
             const sources::WriteRequest& w) {
            return WriteValue(ctx, static_cast<Client&>(conn), p, w.value);
          },
  };
  return linkstream::LinePolledKind<Config, Param>(std::string(kProtocol), ConfigOf,
                                                   std::move(spec));
}

}  // namespace tarveloquin::protocols::roc
