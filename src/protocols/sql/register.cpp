// Registers the "sql" destination kind.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/sql/config.hpp"
#include "protocols/sql/destination.hpp"

namespace tarveloquin::protocols::sql {
namespace {

// A configuration that does not read is one finding on "config".
base::Result<Config> ParseConfig(const base::Json& raw) {
  auto cfg = Parse(raw);
  if (!cfg) return base::Fail(adapter::ConfigDecodeError(cfg.error()));
  return cfg;
}

base::Result<std::unique_ptr<adapter::Destination>> MakeDestination(Config cfg,
                                                                    const adapter::Deps& deps) {
  return std::unique_ptr<adapter::Destination>(new SqlDestination(std::move(cfg), deps));
}

const bool kRegistered = base::MustRegister(
    adapter::RegisterDestination(adapter::DestinationKind<Config>{.descriptor = MakeDescriptor(),
                                                                  .parse = ParseConfig,
                                                                  .check = Check,
                                                                  .make = MakeDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::sql
