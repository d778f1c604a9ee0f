// Registers the "modbus-server" destination kind.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/modbussrv/config.hpp"
#include "protocols/modbussrv/destination.hpp"

namespace tarveloquin::protocols::modbussrv {
namespace {

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(adapter::DestinationKind<Config>{
        .descriptor = Describe(), .parse = Parse, .check = Validate, .make = NewDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::modbussrv
