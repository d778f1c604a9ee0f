// Request limits of every device, the Modbus TCP/UDP-to-serial converters and the poll groups.
#include <fmt/format.h>

#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "project/converter_rules.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

bool OutOfRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low || value > high;
}

// A device of a protocol that shares a serial line with others (serial Modbus).
bool OnSharedSerialLine(const project::Device& d) {
  auto description = project::FindProtocol(d.protocol);
  return description != nullptr && description->sharesSerialLine;
}

void CheckConverter(Pass& pass, const project::Converter& c) {
  pass.CheckIdentifier(kScopeConverter, c.id, c.name);
  auto error = [&](std::string_view field, std::string message) {
    pass.Error(kScopeConverter, c.id, c.name, field, std::move(message));
  };
  auto warning = [&](std::string_view field, std::string message) {
    pass.Warning(kScopeConverter, c.id, c.name, field, std::move(message));
  };
  if (base::TrimSpace(c.name).empty()) error("name", "converter needs a name");
  if (!c.enabled) return;
  if (base::Status valid = project::Validate(c); !valid) {
    error("", valid.error().Message());
    return;
  }

  std::string address = project::Address(c);
  std::string listen = fmt::format("{} {}", c.transport, address);
  if (auto known = pass.converterListens.find(listen); known != pass.converterListens.end()) {
    error("listenPort", fmt::format("{} already listens on {}", known->second, listen));
  }
  pass.converterListens.insert_or_assign(listen, c.name);
  if (c.listenPort < 1024) {
    warning("listenPort",
            fmt::format("port {} is privileged; the runtime needs root or CAP_NET_BIND_SERVICE "
                        "to bind it",
                        c.listenPort));
  }
  if (c.allowWrites) {
    warning("allowWrites",
            fmt::format("write requests are forwarded: any master that reaches {} can change the "
                        "devices on {}",
                        address, c.serialPort));
  }

  // One serial port carries one line setting and one framing, whether devices poll it or
  // converters drive it.
  std::string line = fmt::format("{}/{}/{}/{}", c.baud, c.parity, c.dataBits, c.stopBits);
  if (auto known = pass.serialLines.find(c.serialPort);
      known != pass.serialLines.end() && known->second != line) {
    error("serialPort", fmt::format("{} is also polled with a different line setting ({} vs {})",
                                    c.serialPort, known->second, line));
  }
  pass.serialLines.insert_or_assign(c.serialPort, std::move(line));
  if (auto known = pass.serialFramings.find(c.serialPort);
      known != pass.serialFramings.end() && known->second != c.framing) {
    error("framing", fmt::format("{} is also used with {} framing; one port cannot carry both",
                                 c.serialPort, known->second));
  }
  pass.serialFramings.insert_or_assign(c.serialPort, c.framing);
}

void CheckPollGroup(Pass& pass, const project::PollGroup& g) {
  pass.CheckIdentifier(kScopePollGroup, g.id, g.name);
  pass.pollGroupIds.insert(g.id);
  if (g.intervalMs < 50) {
    // Reported on the project, where the groups are edited.
    pass.Error(kScopeProject, g.id, g.name, "intervalMs",
               fmt::format("poll group {}: interval must be at least 50 ms", base::Quote(g.name)));
  }
}

}  // namespace

void CheckLimits(Pass& pass, const project::Device& d) {
  const project::DeviceLimits& l = d.limits;
  auto error = [&](std::string_view field, std::string message) {
    pass.Error(kScopeDevice, d.id, d.name, field, std::move(message));
  };
  auto warning = [&](std::string_view field, std::string message) {
    pass.Warning(kScopeDevice, d.id, d.name, field, std::move(message));
  };
  if (OutOfRange(l.timeoutMs, 50, 60000)) error("limits.timeoutMs", "timeout must be 50-60000 ms");
  if (OutOfRange(l.retries, 0, 10)) error("limits.retries", "retries must be 0-10");
  if (l.minRequestIntervalMs < 5 && OnSharedSerialLine(d)) {
    warning("limits.minRequestIntervalMs",
            "a request interval below 5 ms is aggressive for a serial device");
  }
  if (l.maxBlockSize > 125) {
    warning("limits.maxBlockSize", "register reads are limited to 125 by the protocol");
  }
}

void CheckConverters(Pass& pass) {
  for (const project::Converter& c : pass.project.converters) CheckConverter(pass, c);
}

void CheckPollGroups(Pass& pass) {
  for (const project::PollGroup& g : pass.project.pollGroups) CheckPollGroup(pass, g);
}

}  // namespace tarveloquin::validation
