#include "protocols/iolink/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "protocols/iolink/field.hpp"
#include "sources/helpers.hpp"
#include "sources/polled_conn.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

int PortOr80(const project::Device& d) { return d.port == 0 ? 80 : static_cast<int>(d.port); }

}  // namespace

DeviceSettings SettingsOf(const project::Device& d) {
  Config c{.host = d.host,
           .port = PortOr80(d),
           .username = d.username,
           .master = d.master < 1 ? 1 : static_cast<int>(d.master),
           .portNumber = d.portNumber < 1 ? 1 : static_cast<int>(d.portNumber),
           .deviceAlias = d.deviceAlias,
           .timeout = d.limits.timeoutMs < 1
                          ? base::Duration(std::chrono::seconds(5))
                          : base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))};
  return DeviceSettings{.client = c.WithDefaults()};
}

std::string LinkOf(const project::Device& d) {
  if (!d.deviceAlias.empty())
    return fmt::format("http://{}:{} {}", d.host, PortOr80(d), d.deviceAlias);
  return fmt::format("http://{}:{} master {} port {}", d.host, PortOr80(d),
                     d.master < 1 ? 1 : d.master, d.portNumber < 1 ? 1 : d.portNumber);
}

DeviceConn::DeviceConn(DeviceSettings settings)
    : settings_(std::move(settings)), client_(settings_.client) {}

base::Status DeviceConn::Connect(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  const Config& cfg = client_.Cfg();
  if (cfg.deviceAlias == "." || cfg.deviceAlias == "..") {
    return base::Failf("iolink: device alias {} is not allowed", base::Quote(cfg.deviceAlias));
  }
  if (!cfg.username.empty()) {
    diag::Logf(settings_.logf, "warning", "iolink: the master password travels unencrypted to {}",
               cfg.url);
  }
  if (auto status = client_.PortStatus(ctx); !status) return base::Fail(std::move(status.error()));
  std::lock_guard lock(mu_);
  ok_ = true;
  return {};
}

bool DeviceConn::Connected() {
  std::lock_guard lock(mu_);
  return ok_;
}

void DeviceConn::Close() {
  client_.Close();
  std::lock_guard lock(mu_);
  ok_ = false;
}

base::Error DeviceConn::Noted(base::Error err) {
  if (base::Is(err, kTransport)) {
    std::lock_guard lock(mu_);
    ok_ = false;
  }
  return err;
}

base::Result<sources::Reading> ReadValue(const base::Context& ctx, DeviceConn& conn,
                                         const Ref& ref) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (ref.index) {
    auto bytes = conn.C().Parameter(ctx, *ref.index, ref.subindex);
    if (!bytes) return base::Fail(conn.Noted(std::move(bytes.error())));
    Field f = ref.field;
    f.byte = 0;  // a parameter is decoded from its first byte
    auto value = f.Decode(*bytes);
    if (!value) return base::Fail(std::move(value.error()));
    return sources::Reading(sources::SignedWhereItFits(std::move(*value)));
  }
  auto pd = conn.C().ProcessData(ctx);
  if (!pd) return base::Fail(conn.Noted(std::move(pd.error())));
  const bool valid = ref.setData ? pd->outputValid : pd->inputValid;
  if (!valid) {
    return base::Failf(
        "iolink: the master reports the {} process data invalid (is the device connected to the "
        "port?)",
        ref.setData ? "output" : "input");
  }
  auto value = ref.field.Decode(ref.setData ? pd->output : pd->input);
  if (!value) return base::Fail(std::move(value.error()));
  return sources::Reading(sources::SignedWhereItFits(std::move(*value)));
}

base::Status WriteValue(const base::Context& ctx, DeviceConn& conn, const Ref& ref,
                        const sources::WriteRequest& request) {
  const tags::AnyValue value = tags::AnyValue::FromJson(request.value);
  if (ref.index) {
    Field f = ref.field;
    f.byte = 0;
    auto bytes = f.Encode({}, value);
    if (!bytes) return base::Fail(std::move(bytes.error()));
    if (ctx.Done()) return base::Fail(*ctx.Err());
    auto st = conn.C().WriteParameter(ctx, *ref.index, ref.subindex, *bytes);
    if (!st) return base::Fail(conn.Noted(std::move(st.error())));
    return {};
  }
  if (!ref.setData) {
    return base::Fail(base::Error::Wrap(
        "read-only: the input process data is the device's own; address the output data (setData)",
        sources::ReadOnlyError()));
  }
  // Read, change one field, send the whole image: one write of the device at a time, so two
  // writes never send images that each miss the other's field.
  std::lock_guard lock(conn.WriteLock());
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto pd = conn.C().ProcessData(ctx);
  if (!pd) return base::Fail(conn.Noted(std::move(pd.error())));
  auto image = ref.field.Encode(pd->output, value);
  if (!image) return base::Fail(std::move(image.error()));
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto st = conn.C().WriteProcessData(ctx, *image);
  if (!st) return base::Fail(conn.Noted(std::move(st.error())));
  return {};
}

sources::PolledSpec<DeviceSettings, Ref> IolinkSpec() {
  return {
      .name = std::string(kProtocol),
      .dial = [](const sources::Configured<DeviceSettings>& d)
          -> base::Result<std::unique_ptr<sources::Conn>> {
        return std::make_unique<DeviceConn>(d.config);
      },
      .parse = [](const project::Tag& t) { return ParseRef(t.source.path, LibType(t.dataType)); },
      .read = sources::ReadAs(ReadValue),
      .link = [](const sources::Configured<DeviceSettings>& d) { return LinkOf(d.device); },
      .write = sources::WriteAs(WriteValue),
  };
}

sources::DriverKind<DeviceSettings> IolinkKind() {
  sources::DriverKind<DeviceSettings> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::string(kProtocol)};
  kind.parse = [](const project::Device& d) -> base::Result<DeviceSettings> {
    return SettingsOf(d);
  };
  kind.make = [spec = IolinkSpec()](const project::Project& project,
                                    std::vector<sources::Configured<DeviceSettings>> devices,
                                    const sources::Deps& deps) {
    for (sources::Configured<DeviceSettings>& d : devices) {
      if (!d.config.client.username.empty() && deps.secret) {
        d.config.client.password = deps.secret(d.device.id, "password");
      }
      d.config.logf = deps.logf;
    }
    return sources::NewPolled(spec, project, std::move(devices), deps);
  };
  return kind;
}

}  // namespace tarveloquin::protocols::iolink
