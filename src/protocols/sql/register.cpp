// Registers the "sql" destination kind.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/sql/config.hpp"
#include "protocols/sql/destination.hpp"

namespace tarveloquin::protocols::sql {
namespace {

base::Result<std::unique_ptr<adapter::Destination>> NewDestination(const base::Json& raw,
                                                                   const adapter::Deps& deps) {
  auto cfg = Parse(raw);
  if (!cfg) return base::Fail(std::move(cfg.error()));
  return std::unique_ptr<adapter::Destination>(new SqlDestination(std::move(*cfg), deps));
}

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(Validate, NewDestination, MakeDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::sql
