// Registers the "websocket" destination kind (its description is in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/websocket/config.hpp"
#include "protocols/websocket/destination.hpp"

namespace tarveloquin::protocols::websocket {
namespace {

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(adapter::DestinationKind<Config>{
        .descriptor = Describe(), .parse = Parse, .check = Validate, .make = NewDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::websocket
