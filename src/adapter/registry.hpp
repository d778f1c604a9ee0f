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

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "adapter/descriptor.hpp"
#include "adapter/destination.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"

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

// The kind of a configuration that cannot be decoded at all (a wrong type, a fraction where a whole
// number belongs). Every destination validator reports it as the one issue with the field
// "config" and the sentence "configuration is not valid JSON: " and the decoder's message.
inline constexpr base::ErrorKind kConfigNotDecoded{"configuration not decoded"};
inline base::Error ConfigDecodeError(const base::Error& cause) {
  return base::Error::Wrap("configuration is not valid JSON: " + cause.Message(), cause,
                           &kConfigNotDecoded);
}

// A destination kind whose configuration is read and checked once, into its own record: the
// validator reports a configuration that does not read, and the factory gets the record.
template <typename Config>
struct DestinationKind {
  Descriptor descriptor;
  // Reads and checks the configuration; the error's text becomes the validator's finding (with
  // the field "config" when it is a ConfigDecodeError).
  std::function<base::Result<Config>(const base::Json& config)> parse;
  // Further findings on a configuration that reads (warnings, say). May be empty.
  std::function<std::vector<Issue>(const Config& config)> check;
  std::function<base::Result<std::unique_ptr<Destination>>(Config config, const Deps& deps)> make;
};

template <typename Config>
base::Status RegisterDestination(DestinationKind<Config> kind) {
  // Without either there is nothing to make a destination with: refused here, at start-up, rather
  // than when a project first uses the kind.
  if (!kind.parse || !kind.make) {
    return base::Failf("destination type {} registers no factory",
                       base::Quote(kind.descriptor.name));
  }
  auto parse = std::make_shared<decltype(kind.parse)>(std::move(kind.parse));
  Validator validator = [parse, check = std::move(kind.check)](const base::Json& config) {
    auto read = (*parse)(config);
    if (!read) {
      return std::vector<Issue>{{.level = std::string(kLevelError),
                                 .scope = "destination",
                                 .field = base::Is(read.error(), kConfigNotDecoded) ? "config" : "",
                                 .message = read.error().Message()}};
    }
    return check ? check(*read) : std::vector<Issue>{};
  };
  DestinationFactory factory = [parse, make = std::move(kind.make)](
                                   const base::Json& config,
                                   const Deps& deps) -> base::Result<std::unique_ptr<Destination>> {
    auto read = (*parse)(config);
    if (!read) return base::Fail(std::move(read.error()));
    return make(std::move(*read), deps);
  };
  return RegisterDestination(std::move(validator), std::move(factory), std::move(kind.descriptor));
}

// For tests: puts `r` in place (kind and model set as the Register functions set them) until the
// guard ends.
[[nodiscard]] base::Registry<Registration>::Replacement ReplaceForTest(Registration r);

}  // namespace tarveloquin::adapter
