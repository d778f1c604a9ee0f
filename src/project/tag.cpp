#include "project/tag.hpp"

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kSourceFields = std::tuple{
    record::Always("deviceId", &Source::deviceId),
    record::Always("registerType", &Source::registerType),
    record::Always("address", &Source::address),
    record::Always("quantity", &Source::quantity),
    record::IfSet("path", &Source::path),
};

Json ToJson(const Source& v) { return record::Write(v, kSourceFields); }

Status FromJson(const Json& j, std::string path, Source& out) {
  return record::Read(j, std::move(path), out, kSourceFields);
}

constexpr auto kTransformFields = std::tuple{
    record::Always("type", &Transform::type),
    record::IfSet("min", &Transform::min),
    record::IfSet("max", &Transform::max),
    record::IfSet("decimals", &Transform::decimals),
    record::IfSet("from", &Transform::from),
    record::IfSet("to", &Transform::to),
    record::IfSet("mapping", &Transform::mapping),
    record::IfSet("default", &Transform::defaultValue),
};

Json ToJson(const Transform& v) { return record::Write(v, kTransformFields); }

Status FromJson(const Json& j, std::string path, Transform& out) {
  return record::Read(j, std::move(path), out, kTransformFields);
}

constexpr auto kTagFields = std::tuple{
    record::Always("tagId", &Tag::tagId),
    record::Always("name", &Tag::name),
    record::Always("description", &Tag::description),
    record::Always("group", &Tag::group),
    record::Always("enabled", &Tag::enabled),
    record::Always("source", &Tag::source),
    record::Always("dataType", &Tag::dataType),
    record::Always("byteOrder", &Tag::byteOrder),
    record::Always("bit", &Tag::bit),
    record::Always("scale", &Tag::scale),
    record::Always("offset", &Tag::offset),
    record::Always("unit", &Tag::unit),
    record::Always("pollGroupId", &Tag::pollGroupId),
    record::Always("pollIntervalMs", &Tag::pollIntervalMs),
    record::Always("transforms", &Tag::transforms),
    record::IfSet("expression", &Tag::expression),
    record::Always("trend", &Tag::trend),
    record::IfSet("access", &Tag::access),
};

Json ToJson(const Tag& v) { return record::Write(v, kTagFields); }

Status FromJson(const Json& j, std::string path, Tag& out) {
  return record::Read(j, std::move(path), out, kTagFields);
}

}  // namespace tarveloquin::project
