#include "project/destination.hpp"

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kStoreForwardFields = std::tuple{
    record::Always("enabled", &StoreForward::enabled),
    record::Always("maxSizeMb", &StoreForward::maxSizeMb),
    record::Always("maxRecords", &StoreForward::maxRecords),
    record::Always("maxAgeMinutes", &StoreForward::maxAgeMinutes),
    record::Always("replayPerSec", &StoreForward::replayPerSec),
    record::Always("overflow", &StoreForward::overflow),
};

Json ToJson(const StoreForward& v) { return record::Write(v, kStoreForwardFields); }

Status FromJson(const Json& j, std::string path, StoreForward& out) {
  return record::Read(j, std::move(path), out, kStoreForwardFields);
}

constexpr auto kDestinationFields = std::tuple{
    record::Always("id", &Destination::id),
    record::Always("name", &Destination::name),
    record::Always("type", &Destination::type),
    record::Always("enabled", &Destination::enabled),
    record::Always("config", &Destination::config),
    record::Always("storeForward", &Destination::storeForward),
};

Json ToJson(const Destination& v) { return record::Write(v, kDestinationFields); }

Status FromJson(const Json& j, std::string path, Destination& out) {
  return record::Read(j, std::move(path), out, kDestinationFields);
}

}  // namespace tarveloquin::project
