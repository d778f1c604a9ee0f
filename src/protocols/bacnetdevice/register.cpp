// Registers the "bacnet" destination kind: descriptor, validator and factory.
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/bacnetdevice/config.hpp"
#include "protocols/bacnetdevice/destination.hpp"

namespace tarveloquin::protocols::bacnetdevice {
namespace {

adapter::Descriptor MakeDescriptor() {
  using adapter::Field;
  return {
      .name = "bacnet",
      .title = "BACnet/IP Device",
      .version = std::string(kVersion),
      .description =
          "Presents tags as BACnet objects (Analog Input, Binary Input, ...) of one "
          "BACnet/IP device. Read-only: Who-Is, Who-Has, ReadProperty, "
          "ReadPropertyMultiple.",
      .capabilities = {.discover = true, .read = true},
      .configSchema =
          {
              Field{.key = "host",
                    .label = "Listen address",
                    .type = "string",
                    .required = true,
                    .defaultValue = base::Json(std::string(kDefaultHost)),
                    .help = "0.0.0.0 = every network interface. BACnet discovery needs a real "
                            "network interface.",
                    .group = "Network"},
              Field{.key = "port",
                    .label = "UDP port",
                    .type = "number",
                    .defaultValue = base::Json(kDefaultPort),
                    .help = "47808 = 0xBAC0",
                    .group = "Network"},
              Field{.key = "announce",
                    .label = "Broadcast I-Am at start-up",
                    .type = "boolean",
                    .defaultValue = base::Json(true),
                    .group = "Network"},
              Field{.key = "deviceInstance",
                    .label = "Device instance",
                    .type = "number",
                    .required = true,
                    .defaultValue = base::Json(kDefaultDeviceInstance),
                    .help = "Must be unique in the whole BACnet network (0-4194302)",
                    .group = "Device object"},
              Field{.key = "deviceName",
                    .label = "Device name",
                    .type = "string",
                    .defaultValue = base::Json(std::string(kDefaultDeviceName)),
                    .help = "Must be unique in the BACnet network",
                    .group = "Device object"},
              Field{.key = "description",
                    .label = "Description",
                    .type = "string",
                    .group = "Device object"},
              Field{.key = "location",
                    .label = "Location",
                    .type = "string",
                    .group = "Device object"},
              Field{.key = "vendorId",
                    .label = "Vendor ID",
                    .type = "number",
                    .defaultValue = base::Json(0),
                    .help = "The BACnet vendor ID assigned to your organization by ASHRAE",
                    .group = "Device object"},
              Field{.key = "vendorName",
                    .label = "Vendor name",
                    .type = "string",
                    .defaultValue = base::Json(std::string(kDefaultVendorName)),
                    .group = "Device object"},
              Field{.key = "modelName",
                    .label = "Model name",
                    .type = "string",
                    .defaultValue = base::Json(std::string(kDefaultModelName)),
                    .group = "Device object"},
              Field{.key = "objects",
                    .label = "Object map",
                    .type = "objectmap",
                    .help = "Object type, instance and units of every routed tag. Suggested "
                            "values are used until you override them.",
                    .group = "Objects"},
          },
      .model = std::string(adapter::kModelServer),
  };
}

base::Result<std::unique_ptr<adapter::Destination>> MakeDestination(Config cfg,
                                                                    const adapter::Deps& deps) {
  auto d = std::make_unique<Destination>(std::move(cfg), deps);
  d->Configure({});
  return std::unique_ptr<adapter::Destination>(std::move(d));
}

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(adapter::DestinationKind<Config>{
        .descriptor = MakeDescriptor(), .parse = Parse, .check = Check, .make = MakeDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
