#include "protocols/wits0/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/wits0/address.hpp"
#include "protocols/wits0/line.hpp"
#include "protocols/wits0/settings.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::wits0 {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  Config c{.timeout = std::chrono::seconds(30)};
  const auto port = static_cast<std::uint16_t>(sources::PortOr(d.port, kDefaultPort));
  if (!base::TrimSpace(d.serialPort).empty()) {
    c.role = "active";
    c.mode = "serial";
    c.serialPort = d.serialPort;
    c.baud = d.baud == 0 ? 9600 : static_cast<int>(d.baud);
    return c;
  }
  c.mode = "tcp";
  c.host = d.host;
  c.port = port;
  if (SettingsOf(d).passive || d.trapPort > 0 || base::TrimSpace(d.host).empty()) {
    c.role = "passive";
    c.listen = fmt::format(":{}", port);
  } else {
    c.role = "active";
  }
  return c;
}

std::string LinkOf(const project::Device& d) {
  if (!base::TrimSpace(d.serialPort).empty()) return d.serialPort;
  const auto port = sources::PortOr(d.port, kDefaultPort);
  if (!base::TrimSpace(d.host).empty()) return fmt::format("{}:{}", d.host, port);
  return fmt::format("listening on :{}", port);
}

void WitsListener::Close() {
  std::shared_ptr<Collector> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(c_);
  }
  if (c) c->Close();
}

base::Status WitsListener::Run(const base::Context& ctx, sources::Deliver deliver) {
  auto c = std::make_shared<Collector>(cfg_, [deliver](const Record& r) {
    for (const Item& it : r) {
      sources::Sample s;
      s.key = it.code;
      s.value = it.isNum ? tags::AnyValue(it.value) : tags::AnyValue(it.raw);
      deliver(std::move(s));
    }
  });
  {
    std::lock_guard lock(mu_);
    c_ = c;
  }
  if (auto st = c->Start(); !st) return st;
  auto st = c->Wait(ctx);
  // Ends every task before Run returns, so nothing is delivered after it.
  c->Close();
  return st;
}

sources::DriverKind<Config> WitsKind() {
  sources::PushedSpec<Config> spec{
      .name = "wits0",
      .bind = [](const sources::Configured<Config>& c, const std::vector<project::Tag>&)
          -> base::Result<std::unique_ptr<sources::Listener>> {
        return std::make_unique<WitsListener>(c.config);
      },
      .key = [](const project::Tag& t) { return Key(t.source.path); },
      .link = [](const sources::Configured<Config>& c) { return LinkOf(c.device); },
  };
  sources::DriverKind<Config> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::string(kProtocol)};
  kind.parse = ConfigOf;
  kind.make = [spec = std::move(spec)](const project::Project& project,
                                       std::vector<sources::Configured<Config>> devices,
                                       const sources::Deps& deps) {
    // The run's serial lines, its clock for the redial and idle waits, and its log.
    auto lines = linkstream::LinesOf(deps.services);
    for (auto& d : devices) {
      d.config.lines = lines;
      d.config.clock = deps.clock;
      d.config.log = deps.logf;
    }
    return sources::NewPushed(spec, project, devices, deps);
  };
  return kind;
}

}  // namespace tarveloquin::protocols::wits0
