#include "protocols/sparkplug/topic.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace tarveloquin::protocols::sparkplug {
namespace {

constexpr std::array<std::string_view, 22> kDataTypeNames = {
    "Unknown", "Int8",  "Int16",  "Int32",    "Int64",       "UInt8",          "UInt16", "UInt32",
    "UInt64",  "Float", "Double", "Boolean",  "String",      "DateTime",       "Text",   "UUID",
    "DataSet", "Bytes", "File",   "Template", "PropertySet", "PropertySetList"};

bool IsNodeMessage(std::string_view type) {
  return type == "NBIRTH" || type == "NDEATH" || type == "NDATA" || type == "NCMD";
}

bool IsDeviceMessage(std::string_view type) {
  return type == "DBIRTH" || type == "DDEATH" || type == "DDATA" || type == "DCMD";
}

// Every level between slashes, empty ones included.
std::vector<std::string_view> SplitTopicLevels(std::string_view text) {
  std::vector<std::string_view> levels;
  while (true) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
      levels.push_back(text);
      return levels;
    }
    levels.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string Topic::String() const {
  if (type == "STATE") return fmt::format("{}/STATE/{}", kNamespace, hostId);
  std::string out = fmt::format("{}/{}/{}/{}", kNamespace, group, type, node);
  if (!device.empty()) {
    out += '/';
    out += device;
  }
  return out;
}

std::optional<Topic> ParseTopic(std::string_view text) {
  const auto levels = SplitTopicLevels(text);
  if (levels.size() < 3 || levels[0] != kNamespace) return std::nullopt;
  Topic t;
  if (levels[1] == "STATE") {
    if (levels.size() != 3) return std::nullopt;
    t.type = "STATE";
    t.hostId = std::string(levels[2]);
    return t;
  }
  if (levels.size() != 4 && levels.size() != 5) return std::nullopt;
  t.group = std::string(levels[1]);
  t.type = std::string(levels[2]);
  t.node = std::string(levels[3]);
  if (levels.size() == 5) t.device = std::string(levels[4]);
  if (IsDeviceMessage(t.type)) {
    if (t.device.empty()) return std::nullopt;
  } else if (IsNodeMessage(t.type)) {
    if (!t.device.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return t;
}

std::string String(DataType type) {
  const auto code = static_cast<std::uint32_t>(type);
  if (code < kDataTypeNames.size()) return std::string(kDataTypeNames[code]);
  return fmt::format("DataType({})", code);
}

}  // namespace tarveloquin::protocols::sparkplug
