// The one table in which every source kind and destination kind describes itself. Protocol and
// output folders register from their own static initialisers, before the program's entry runs;
// afterwards the table is only read: the management API serves Descriptors() to the UI, design
// validation runs ValidateDestination on every destination, the engine and the connection test
// make destinations through NewDestination.
//
// Sources and destinations share one name space, and a name is taken once: a second registration
// of a name, of either kind, is refused (wrap the call in base::MustRegister so the program stops
// at start-up). Tests swap an entry for their own lifetime with ReplaceForTest.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "adapter/descriptor.hpp"
#include "adapter/destination.hpp"
#include "base/registry.hpp"

namespace tarveloquin::adapter {

// One entry of the table; a source has neither validator nor factory.
struct Registration {
  Descriptor descriptor;
  Validator validator;         // may be empty
  DestinationFactory factory;  // empty for sources
};

// Registers a destination kind under its descriptor's name: the kind becomes "destination" and an
// empty model "message".
base::Status RegisterDestination(Validator validator, DestinationFactory factory,
                                 Descriptor descriptor);
// Registers a source kind (its driver factory goes to the driver registry); the kind becomes
// "source" and the model stays as given.
base::Status RegisterSource(Descriptor descriptor);

// Every descriptor: sources before destinations, each kind by name in byte order.
std::vector<Descriptor> Descriptors();
// The descriptor registered under `name`, of either kind.
std::optional<Descriptor> Lookup(std::string_view name);

// The validator's findings for a destination's configuration; none when the kind has no
// validator; the single issue "unknown destination type %q" (field "type") when `type` is no
// registered destination kind.
std::vector<Issue> ValidateDestination(std::string_view type, const base::Json& config);
// Makes a destination through its kind's factory, whose result comes back unchanged; fails with
// "unknown destination type %q" for a name that is no destination kind.
base::Result<std::unique_ptr<Destination>> NewDestination(std::string_view type,
                                                          const base::Json& config,
                                                          const Deps& deps);

// For tests: puts `r` in place (kind and model set as the Register functions set them) until the
// guard ends.
[[nodiscard]] base::Registry<Registration>::Replacement ReplaceForTest(Registration r);

}  // namespace tarveloquin::adapter
