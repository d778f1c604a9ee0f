#include "project/catalogue.hpp"

namespace tarveloquin::project {
namespace {

base::Registry<std::shared_ptr<const ProtocolDescription>>& Catalogue() {
  static base::Registry<std::shared_ptr<const ProtocolDescription>> catalogue(
      "protocol description");
  return catalogue;
}

}  // namespace

base::Status RegisterProtocol(ProtocolDescription description) {
  std::string name = description.name;
  return Catalogue().Add(name, std::make_shared<const ProtocolDescription>(std::move(description)));
}

std::shared_ptr<const ProtocolDescription> FindProtocol(std::string_view name) {
  return Catalogue().Find(name).value_or(nullptr);
}

std::vector<std::string> DescribedProtocols() { return Catalogue().Names(); }

base::Registry<std::shared_ptr<const ProtocolDescription>>::Replacement ReplaceProtocolForTest(
    ProtocolDescription description) {
  std::string name = description.name;
  return Catalogue().Replace(std::move(name),
                             std::make_shared<const ProtocolDescription>(std::move(description)));
}

}  // namespace tarveloquin::project
