#include "project/catalogue.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::project {
namespace {

base::Registry<std::shared_ptr<const ProtocolDescription>>& Catalogue() {
  static base::Registry<std::shared_ptr<const ProtocolDescription>> catalogue(
      "protocol description");
  return catalogue;
}

base::Registry<bool>& Linked() {
  static base::Registry<bool> linked("protocol library");
  return linked;
}

}  // namespace

std::string EndpointLink(std::string_view prefix, const Device& device, std::int64_t defaultPort) {
  std::int64_t port = device.port == 0 && defaultPort != 0 ? defaultPort : device.port;
  return fmt::format("{}:{}:{}", prefix, base::FoldCase(device.host), port);
}

std::string SerialLink(const Device& device) {
  return fmt::format("serial:{}:{}", device.serialPort, device.protocol);
}

base::Status NoteLinkedLibrary(std::string name) { return Linked().Add(name, true); }

std::vector<std::string> LinkedLibraries() { return Linked().Names(); }

base::Status RegisterProtocol(ProtocolDescription description) {
  std::string name = description.name;
  return Catalogue().Add(name, std::make_shared<const ProtocolDescription>(std::move(description)));
}

std::shared_ptr<const ProtocolDescription> FindProtocol(std::string_view name) {
  return Catalogue().Find(name).value_or(nullptr);
}

std::vector<std::string> DescribedProtocols() { return Catalogue().Names(); }

std::optional<OwnSettingKind> FindDeviceSetting(std::string_view key) {
  for (const auto& [name, description] : Catalogue().Entries()) {
    for (const DeviceSetting& setting : description->deviceSettings) {
      if (setting.key == key) return setting.kind;
    }
  }
  return std::nullopt;
}

base::Registry<std::shared_ptr<const ProtocolDescription>>::Replacement ReplaceProtocolForTest(
    ProtocolDescription description) {
  std::string name = description.name;
  return Catalogue().Replace(std::move(name),
                             std::make_shared<const ProtocolDescription>(std::move(description)));
}

}  // namespace tarveloquin::project
