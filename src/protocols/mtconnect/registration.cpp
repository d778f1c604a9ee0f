// "mtconnect" devices: the source descriptor and the driver factory, registered at program start
// (the description is in description.cpp). The kind is not event-driven: an agent reports a data
// item only when it changes, so the tags of items that stay put go STALE after the silence time.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/mtconnect/source.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

adapter::Field Limit(std::string key, std::string label, std::int64_t defaultValue) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .defaultValue = base::Json(defaultValue),
          .group = "Rate limiting"};
}

adapter::Descriptor Describe() {
  return {
      .name = std::string(kProtocol),
      .title = "MTConnect",
      .version = "1.0.0",
      .description =
          "Follows an MTConnect agent's observation stream from a CNC or machine tool. Addresses "
          "are dataItemIds as the agent's probe document names them, such as Xabs or Xload. "
          "Values arrive typed: numbers as numbers, states such as ACTIVE as text.",
      .capabilities = {.connect = true, .read = true},
      .configSchema =
          {
              {.key = "host", .label = "Agent host", .type = "string", .required = true},
              {.key = "port",
               .label = "Port",
               .type = "number",
               .defaultValue = base::Json(kDefaultPort)},
              Limit("limits.timeoutMs", "Request timeout (ms)", 10000),
              Limit("limits.reconnectIntervalMs", "Retry interval (ms)", 2000),
              Limit("limits.maxBackoffMs", "Maximum backoff (ms)", 60000),
          },
  };
}

const bool kRegistered =
    base::MustRegister(sources::RegisterWith(sources::DriverKind<Config>{
        .addressing = sources::Addressing::kText,
        .protocols = {std::string(kProtocol)},
        .parse = [](const project::Device& d) -> base::Result<Config> { return ConfigOf(d); },
        .make = NewDriver})) &&
    base::MustRegister(adapter::RegisterSource(Describe()));

}  // namespace
}  // namespace tarveloquin::protocols::mtconnect
