#include "protocols/yokogawa/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/yokogawa/address.hpp"
#include "protocols/yokogawa/line.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::yokogawa {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  Config c{.station = static_cast<int>(d.unitId),
           .timeout = d.limits.timeoutMs >= 1
                          ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                          : base::Duration(std::chrono::seconds(5))};
  if (!base::TrimSpace(d.serialPort).empty()) {
    c.mode = "serial";
    c.serialPort = d.serialPort;
    c.baud = static_cast<int>(d.baud);
  } else {
    c.mode = "tcp";
    c.host = d.host;
    c.port = static_cast<std::uint16_t>(d.port);
  }
  return WithDefaults(c);
}

std::string LinkOf(const project::Device& d) {
  if (!base::TrimSpace(d.serialPort).empty()) return d.serialPort;
  return fmt::format("{}:{}", d.host, d.port == 0 ? kDefaultPort : d.port);
}

base::Result<double> ReadValue(const base::Context& ctx, Client& client, int channel) {
  auto data = client.ReadChannels(ctx, channel, channel);
  if (!data) return base::Fail(std::move(data.error()));
  for (const Channel& ch : data->channels) {
    if (ch.number != channel) continue;
    if (!ch.status.empty() && ch.status != "Normal") {
      return base::Failf("channel {} reads {}", channel, base::AsciiLower(ch.status));
    }
    return ch.value;
  }
  // A block without the channel asked for (another request's, or none) is no answer to the read.
  return base::Fail(base::Errorf("channel {} was not in the recorder's answer", channel)
                        .WithKind(sources::kUnreadAnswer));
}

sources::PolledKind<Config, int> PolledRecorder() {
  return {.protocols = {std::string(kProtocol)},
          .parse = ConfigOf,
          .spec = {
              .name = "yokogawa",
              .dial = [](const sources::Configured<Config>& c)
                  -> base::Result<std::unique_ptr<sources::Conn>> {
                return std::make_unique<Client>(c.config);
              },
              .parse = [](const project::Tag& t) { return ParseChannel(t.source.path); },
              .read = [](const base::Context& ctx, sources::Conn& conn,
                         const int& channel) -> base::Result<sources::Reading> {
                auto v = ReadValue(ctx, static_cast<Client&>(conn), channel);
                if (!v) return base::Fail(std::move(v.error()));
                return sources::Reading(*v);
              },
              .link = [](const sources::Configured<Config>& c) { return LinkOf(c.device); },
          }};
}

sources::DriverKind<Config> RecorderKind() {
  auto polled = PolledRecorder();
  auto kind = linkstream::LinePolledKind<Config, int>(
      std::string(kProtocol), std::move(polled.parse), std::move(polled.spec));
  kind.make = [make = std::move(kind.make)](const project::Project& project,
                                            std::vector<sources::Configured<Config>> devices,
                                            const sources::Deps& deps) {
    // The driver has every recorder of the run: they share one record of the open stations.
    auto stations = std::make_shared<OpenStations>();
    for (auto& d : devices) d.config.stations = stations;
    return make(project, std::move(devices), deps);
  };
  return kind;
}

}  // namespace tarveloquin::protocols::yokogawa
