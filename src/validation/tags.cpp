// The tag section: for each tag its identifier, name, transforms, poll settings and access, then
// either its expression (a calculated tag) or its device and address.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "sources/registry.hpp"
#include "tags/codec.hpp"
#include "transform/steps.hpp"
#include "validation/pass.hpp"
#include "validation/registers.hpp"

namespace tarveloquin::validation {
namespace {

using project::Tag;

void Error(Pass& pass, const Tag& t, std::string_view field, std::string message) {
  pass.Error(kScopeTag, t.tagId, t.name, field, std::move(message));
}

bool WriteAccess(std::string_view access) { return access == "w" || access == "rw"; }

const project::Device* DeviceOf(const Pass& pass, const Tag& t) {
  return pass.index.Device(t.source.deviceId);
}

void CheckAccess(Pass& pass, const Tag& t, const project::Device* device) {
  if (t.access.empty() || t.access == "r") return;
  if (!WriteAccess(t.access)) {
    Error(pass, t, "access", "access must be r, rw or w");
    return;
  }
  if (t.Calculated()) {
    Error(pass, t, "access", "a calculated tag cannot be written; there is no device behind it");
    return;
  }
  bool readOnlyRegister = t.source.registerType == "discrete" || t.source.registerType == "input";
  if (!readOnlyRegister || device == nullptr) return;
  if (auto description = project::FindProtocol(device->protocol);
      description != nullptr && description->readOnlyInputRegisters) {
    Error(pass, t, "access",
          fmt::format("{} registers are read-only on Modbus; only coils and holding registers can "
                      "be written",
                      t.source.registerType));
  }
}

void CheckDataType(Pass& pass, const Tag& t) {
  if (!tags::ParseDataType(t.dataType)) {
    Error(pass, t, "dataType", fmt::format("unknown data type {}", base::Quote(t.dataType)));
  }
}

// A text address: the protocol's own check, the one its driver runs when it starts.
void CheckTextAddress(Pass& pass, const Tag& t, const project::Device& device) {
  if (base::TrimSpace(t.source.path).empty()) {
    Error(pass, t, "source.path",
          fmt::format("an address is required, in the notation {} uses", device.protocol));
  } else if (auto description = project::FindProtocol(device.protocol);
             description != nullptr && description->checkAddress) {
    if (base::Status valid = description->checkAddress(t); !valid) {
      Error(pass, t, "source.path", valid.error().Message());
    }
  }
  CheckDataType(pass, t);
}

void CheckRegisterAddress(Pass& pass, const Tag& t) {
  const project::Source& s = t.source;
  std::optional<std::int64_t> limit = RegisterLimit(s.registerType);
  if (!limit) {
    Error(pass, t, "source.registerType",
          fmt::format("unknown register type {}", base::Quote(s.registerType)));
    return;
  }
  std::optional<tags::DataType> type = tags::ParseDataType(t.dataType);
  if (!type) {
    CheckDataType(pass, t);
    return;
  }
  std::int64_t expected = 1;
  if (s.registerType == "coil" || s.registerType == "discrete") {
    if (*type != tags::DataType::kBool) {
      Error(pass, t, "dataType", "coils and discrete inputs are always bool");
    }
  } else {
    expected = tags::Words(*type, s.quantity);
  }
  if (s.quantity != expected) {
    Error(pass, t, "source.quantity",
          fmt::format("{} needs quantity {}, not {}", tags::Name(*type), expected, s.quantity));
  }
  // Written as a difference so that no quantity, however large, overflows the sum.
  if (s.address < 0 || s.address > 65536 ||
      std::max<std::int64_t>(s.quantity, 1) > 65536 - s.address) {
    Error(pass, t, "source.address", "address range is outside 0-65535");
  }
  // Addresses are zero-based, as sent on the wire: a Modicon reference reads the wrong register,
  // or none (exception 02).
  if (auto wire = ModiconAddress(s.registerType, s.address)) {
    pass.Warning(kScopeTag, t.tagId, t.name, "source.address",
                 fmt::format("{} is a Modicon reference; the address is {}", s.address, *wire));
  }
  if (s.quantity > *limit) {
    Error(pass, t, "source.quantity",
          fmt::format("quantity exceeds the protocol limit of {}", *limit));
  }
  if (std::find(tags::kByteOrders.begin(), tags::kByteOrders.end(), t.byteOrder) ==
      tags::kByteOrders.end()) {
    Error(pass, t, "byteOrder", "byte order must be ABCD, BADC, CDAB or DCBA");
  }
  if (*type == tags::DataType::kBit && (t.bit < 0 || t.bit > 15)) {
    Error(pass, t, "bit", "bit index must be 0-15");
  }
}

}  // namespace

void CheckTags(Pass& pass) {
  // Device identifier, a zero byte and the trimmed, case-folded name.
  std::set<std::string, std::less<>> namesPerDevice;
  for (const Tag& t : pass.project.tags) {
    pass.CheckIdentifier(kScopeTag, t.tagId, t.name);

    std::string_view name = base::TrimSpace(t.name);
    if (name.empty()) Error(pass, t, "name", "tag needs a name");
    std::string key = t.source.deviceId + '\0' + base::FoldCase(name);
    if (!name.empty() && namesPerDevice.contains(key)) {
      Error(pass, t, "name",
            fmt::format("tag name {} is used twice on the same device", base::Quote(name)));
    }
    namesPerDevice.insert(std::move(key));

    for (std::size_t i = 0; i < t.transforms.size(); ++i) {
      if (base::Status valid = transform::ValidateStep(t.transforms[i]); !valid) {
        Error(pass, t, "transforms",
              fmt::format("transform {}: {}", i + 1, valid.error().Message()));
      }
    }

    if (t.pollIntervalMs != 0 && t.pollIntervalMs < 50) {
      Error(pass, t, "pollIntervalMs", "poll interval must be at least 50 ms");
    }

    const project::Device* device = DeviceOf(pass, t);
    CheckAccess(pass, t, device);

    if (t.pollIntervalMs == 0 && !t.Calculated() && !pass.pollGroupIds.contains(t.pollGroupId)) {
      pass.Warning(kScopeTag, t.tagId, t.name, "pollGroupId",
                   "no poll group selected; the tag is polled every second");
    }

    if (t.Calculated()) {
      CheckExpression(pass, t);
      continue;
    }
    if (device == nullptr) {
      Error(pass, t, "source.deviceId", "tag refers to a device that does not exist");
    } else if (t.enabled && !device->enabled) {
      pass.Warning(kScopeTag, t.tagId, t.name, "source.deviceId",
                   fmt::format("device {} is disabled, so this tag is not polled",
                               base::Quote(device->name)));
    }
    if (device != nullptr &&
        sources::AddressingOf(device->protocol) == sources::Addressing::kText) {
      CheckTextAddress(pass, t, *device);
    } else {
      CheckRegisterAddress(pass, t);
    }
  }
}

}  // namespace tarveloquin::validation
