// Registers the "http" destination kind (its description is in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/http/config.hpp"
#include "protocols/http/destination.hpp"

namespace tarveloquin::protocols::http {
namespace {

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(adapter::DestinationKind<Config>{
        .descriptor = Describe(), .parse = Parse, .check = Validate, .make = NewDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::http
