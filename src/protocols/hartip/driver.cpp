#include "protocols/hartip/driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/json.hpp"
#include "base/text.hpp"
#include "sources/polled_conn.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

// The written value's text: a number in its shortest form, a boolean as true or false, a text
// unchanged.
std::string TextOf(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number()) return base::FormatV(value.get<double>());
  return value.dump();
}

bool IsMeasurement(const std::string& kind) {
  return kind == "pv" || kind == "current" || kind == "percent" || kind == "dynamic" ||
         kind == "variable";
}

}  // namespace

base::Result<DeviceSettings> SettingsOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  DeviceSettings s{.host = std::string(base::TrimSpace(d.host)),
                   .port = static_cast<std::uint16_t>(d.port),
                   .pollingAddress = d.pollingAddress,
                   .address = std::string(base::TrimSpace(d.address))};
  if (d.limits.timeoutMs > 0) s.timeout = std::chrono::milliseconds(d.limits.timeoutMs);
  return s;
}

base::Result<std::unique_ptr<Client>> Dial(const DeviceSettings& s, base::Clock& clock) {
  if (s.pollingAddress < 0 || s.pollingAddress > 63) {
    return base::Failf("hartip: polling address {} is not 0-63", s.pollingAddress);
  }
  if (!s.address.empty()) {
    if (auto parsed = ParseAddress(s.address); !parsed) return base::Fail(parsed.error());
  }
  return std::make_unique<Client>(
      Config{.host = s.host,
             .port = s.port,
             .pollingAddress = static_cast<std::uint8_t>(s.pollingAddress),
             .address = s.address,
             .timeout = s.timeout},
      clock);
}

std::string LinkOf(const DeviceSettings& s) {
  return fmt::format("{}:{} polling address {}", s.host, s.port == 0 ? kDefaultPort : s.port,
                     s.pollingAddress);
}

base::Result<sources::Reading> ReadValue(const base::Context& ctx, Client& client, const Ref& ref) {
  auto number = [](float v) { return sources::Reading(static_cast<double>(v)); };
  if (ref.kind == "pv") {
    auto pv = client.ReadPV(ctx);
    if (!pv) return base::Fail(std::move(pv.error()));
    return number(pv->value);
  }
  if (ref.kind == "current" || ref.kind == "percent") {
    auto cp = client.ReadCurrentPercent(ctx);
    if (!cp) return base::Fail(std::move(cp.error()));
    return number(ref.kind == "current" ? cp->currentmA : cp->percent);
  }
  if (ref.kind == "dynamic") {
    auto dyn = client.ReadDynamic(ctx);
    if (!dyn) return base::Fail(std::move(dyn.error()));
    if (dyn->variables.size() <= static_cast<std::size_t>(ref.index)) {
      return base::Failf("hartip: the device reports {} dynamic variables, none at {}",
                         dyn->variables.size(), ref.index);
    }
    return number(dyn->variables[static_cast<std::size_t>(ref.index)].value);
  }
  if (ref.kind == "variable") {
    auto vars = client.ReadDeviceVariables(ctx, ByteView(&ref.code, 1));
    if (!vars) return base::Fail(std::move(vars.error()));
    if (vars->empty()) return base::Failf("hartip: the device returned no variable {}", ref.code);
    return number(vars->front().value);
  }
  if (ref.kind == "longtag") {
    auto text = client.ReadLongTag(ctx);
    if (!text) return base::Fail(std::move(text.error()));
    return sources::Reading(std::move(*text));
  }
  if (ref.kind == "message") {
    auto text = client.ReadMessage(ctx);
    if (!text) return base::Fail(std::move(text.error()));
    return sources::Reading(std::move(*text));
  }
  auto tdd = client.ReadTagDescDate(ctx);
  if (!tdd) return base::Fail(std::move(tdd.error()));
  return sources::Reading(ref.kind == "tag" ? std::move(tdd->tag) : std::move(tdd->descriptor));
}

base::Status WriteValue(const base::Context& ctx, Client& client, const Ref& ref,
                        const sources::WriteRequest& request) {
  // Device variables are measurements too: HART's write of one (command 79) either releases a
  // fixed value or puts the output into simulation, neither of which is a write of the value.
  if (IsMeasurement(ref.kind)) {
    return base::Fail(base::Error::Wrap(
        fmt::format("read-only: a HART {} is the device's own measurement", ref.kind),
        sources::ReadOnlyError()));
  }
  const std::string text = TextOf(request.value);
  if (ref.kind == "longtag") return client.WriteLongTag(ctx, text);
  if (ref.kind == "message") return client.WriteMessage(ctx, text);
  return client.ReplaceTagText(ctx, ref.kind == "tag" ? TextField::kTag : TextField::kDescriptor,
                               text);
}

sources::PolledSpec<DeviceSettings, Ref> PolledSpecOn(base::Clock& clock) {
  return {
      .name = std::string(kProtocol),
      .dial = sources::DialOn(clock, Dial),
      .parse = [](const project::Tag& t) { return ParseRef(t.source.path); },
      .read = sources::ReadAs(ReadValue),
      .link = [](const sources::Configured<DeviceSettings>& d) { return LinkOf(d.config); },
      .write = sources::WriteAs(WriteValue),
  };
}

sources::DriverKind<DeviceSettings> HartIpKind() {
  sources::DriverKind<DeviceSettings> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::string(kProtocol)};
  kind.parse = SettingsOf;
  kind.make = sources::MakePolledOn(PolledSpecOn);
  return kind;
}

}  // namespace tarveloquin::protocols::hartip
