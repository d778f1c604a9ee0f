#include "adapter/registry.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::adapter {
namespace {

base::Registry<Registration>& Table() {
  static base::Registry<Registration> table("kind");
  return table;
}

Registration Prepared(Registration r) {
  if (r.factory) {
    r.descriptor.kind = std::string(kKindDestination);
    if (r.descriptor.model.empty()) r.descriptor.model = std::string(kModelMessage);
  } else {
    r.descriptor.kind = std::string(kKindSource);
  }
  return r;
}

}  // namespace

base::Status RegisterDestination(Validator validator, DestinationFactory factory,
                                 Descriptor descriptor) {
  if (!factory) {
    return base::Failf("destination type {} registers no factory", base::Quote(descriptor.name));
  }
  std::string name = descriptor.name;
  return Table().Add(name, Prepared(Registration{std::move(descriptor), std::move(validator),
                                                 std::move(factory)}));
}

base::Status RegisterSource(Descriptor descriptor) {
  std::string name = descriptor.name;
  return Table().Add(name, Prepared(Registration{std::move(descriptor), nullptr, nullptr}));
}

std::vector<Descriptor> Descriptors() {
  std::vector<Descriptor> out;
  for (auto& [name, r] : Table().Entries()) out.push_back(std::move(r.descriptor));
  // Entries come by name already; a stable sort by kind, descending, puts sources first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Descriptor& a, const Descriptor& b) { return a.kind > b.kind; });
  return out;
}

std::optional<Descriptor> Lookup(std::string_view name) {
  auto r = Table().Find(name);
  if (!r) return std::nullopt;
  return std::move(r->descriptor);
}

std::vector<Issue> ValidateDestination(std::string_view type, const base::Json& config) {
  auto r = Table().Find(type);  // a copy: the validator runs outside the table's lock
  if (r && r->factory) {
    if (!r->validator) return {};
    return r->validator(config);
  }
  return {Issue{.level = std::string(kLevelError),
                .scope = "destination",
                .field = "type",
                .message = "unknown destination type " + base::Quote(type)}};
}

base::Result<std::unique_ptr<Destination>> NewDestination(std::string_view type,
                                                          const base::Json& config,
                                                          const Deps& deps) {
  auto r = Table().Find(type);
  if (!r || !r->factory) return base::Failf("unknown destination type {}", base::Quote(type));
  return r->factory(config, deps);
}

base::Registry<Registration>::Replacement ReplaceForTest(Registration r) {
  std::string name = r.descriptor.name;
  return Table().Replace(std::move(name), Prepared(std::move(r)));
}

}  // namespace tarveloquin::adapter
