#include "protocols/dnp3/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "project/serial_line.hpp"
#include "protocols/dnp3/line.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "sources/helpers.hpp"
#include "sources/polled_conn.hpp"

namespace tarveloquin::protocols::dnp3 {

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (auto st = project::CheckLine(kLine, d); !st) return base::Fail(std::move(st.error()));
  if (d.unitId < 0 || d.unitId > 65535) return base::Fail("outstation address must be 0-65535");
  Config c{.outstation = static_cast<int>(d.unitId)};
  // The form's "Timeout (ms)"; 0 (or none) keeps the client's 5 s.
  if (d.limits.timeoutMs > 0) c.timeout = std::chrono::milliseconds(d.limits.timeoutMs);
  if (!base::TrimSpace(d.serialPort).empty()) {
    c.mode = "serial";
    c.serialPort = d.serialPort;
    c.baud = static_cast<int>(d.baud);
    c.parity = linkstream::ParityLetter(kLine, d.parity);
  } else {
    c.mode = "tcp";
  }
  c.host = d.host;
  c.port = static_cast<std::uint16_t>(sources::PortOr(d.port, kDefaultPort));
  return c;
}

std::string LinkOf(const project::Device& d) {
  if (!base::TrimSpace(d.serialPort).empty()) {
    return fmt::format("{} {} outstation {}", d.serialPort, d.baud, d.unitId);
  }
  return fmt::format("{}:{} outstation {}", d.host, sources::PortOr(d.port, kDefaultPort),
                     d.unitId);
}

base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Client& client, const Ref& ref) {
  auto got = client.Read(ctx, ref.group, ref.variation, ref.index, ref.index);
  if (!got) return base::Fail(std::move(got.error()));
  for (const Point& p : got->points) {
    if (p.index != ref.index || p.group != ref.group) continue;
    if (!p.online) return base::Failf("dnp3: point {} is offline", ref.index);
    if (p.isBinary) return tags::AnyValue(p.binary);
    return tags::AnyValue(p.value);
  }
  return base::Failf("dnp3: outstation returned no point {}", ref.index);
}

sources::DriverKind<Config> Dnp3Kind() {
  sources::PolledSpec<Config, Ref> spec{
      .name = "dnp3",
      .dial = sources::DialNew<Client>(),
      .parse = [](const project::Tag& t) { return ParseRef(t.source.path); },
      .read = sources::ReadAs(ReadValue),
      .link = [](const sources::Configured<Config>& c) { return LinkOf(c.device); },
      // The data link's own status request, which an outstation answers whatever its points.
      .probe = [](const base::Context& ctx, sources::Conn& conn,
                  const project::Device&) -> base::Result<std::string> {
        if (auto st = static_cast<Client&>(conn).LinkStatus(ctx); !st) {
          return base::Fail(std::move(st.error()));
        }
        return std::string("the request of link status");
      },
  };
  return linkstream::LinePolledKind<Config, Ref>(std::string(kProtocol), ConfigOf, std::move(spec));
}

}  // namespace tarveloquin::protocols::dnp3
