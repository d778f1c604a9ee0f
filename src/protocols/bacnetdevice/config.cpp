#include "protocols/bacnetdevice/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "adapter/destination_config.hpp"
#include "adapter/registry.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"

namespace tarveloquin::protocols::bacnetdevice {

namespace {

struct TypeCode {
  std::string_view name;
  std::uint16_t code;
};
constexpr std::array<TypeCode, 5> kObjectTypeCodes{{
    {kAnalogInput, 0},
    {kAnalogValue, 2},
    {kBinaryInput, 3},
    {kBinaryValue, 5},
    {kCharacterStringValue, 40},
}};

struct UnitEntry {
  std::string_view text;
  std::uint32_t code;
};
// Unit texts (lower case) and their engineering-units codes.
constexpr UnitEntry kUnitCodes[] = {
    {"v", 5},      {"volt", 5},    {"volts", 5},  {"mv", 124},   {"kv", 6},     {"a", 3},
    {"amp", 3},    {"amps", 3},    {"ma", 2},     {"ohm", 4},    {"ω", 4},      {"w", 47},
    {"kw", 48},    {"mw", 49},     {"va", 8},     {"kva", 9},    {"mva", 10},   {"var", 11},
    {"kvar", 12},  {"mvar", 13},   {"pf", 15},    {"wh", 18},    {"kwh", 19},   {"mwh", 146},
    {"j", 16},     {"kj", 17},     {"btu", 20},   {"hz", 27},    {"khz", 129},  {"°c", 62},
    {"c", 62},     {"degc", 62},   {"°f", 64},    {"f", 64},     {"degf", 64},  {"k", 63},
    {"%", 98},     {"%rh", 29},    {"rh", 29},    {"pa", 53},    {"kpa", 54},   {"bar", 55},
    {"mbar", 134}, {"psi", 56},    {"hpa", 133},  {"m3/h", 135}, {"m³/h", 135}, {"m3/s", 85},
    {"m³/s", 85},  {"l/s", 87},    {"l/min", 88}, {"l/h", 136},  {"cfm", 84},   {"gpm", 89},
    {"m3", 80},    {"m³", 80},     {"l", 82},     {"gal", 83},   {"ft3", 79},   {"rpm", 104},
    {"s", 73},     {"sec", 73},    {"ms", 159},   {"min", 72},   {"h", 71},     {"hr", 71},
    {"d", 70},     {"mm", 30},     {"cm", 118},   {"m", 31},     {"km", 193},   {"in", 32},
    {"ft", 33},    {"m/s", 74},    {"km/h", 75},  {"g", 195},    {"kg", 39},    {"t", 41},
    {"kg/s", 42},  {"kg/min", 43}, {"kg/h", 44},  {"ppm", 96},   {"ppb", 97},   {"lux", 37},
    {"lx", 37},    {"db", 199},    {"°", 90},     {"deg", 90},   {"n", 153},    {"nm", 160},
};

using adapter::DestinationIssue;

bool IsIPAddress(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

void ReadObjectConfig(base::ObjectReader& parent, const std::string& tagId, const base::Json& raw,
                      ObjectConfig& out) {
  if (!raw.is_object()) {
    if (!raw.is_null()) parent.Mismatch("objects." + tagId, "an object", raw);
    return;
  }
  base::ObjectReader r(raw, parent.PathOf("objects") + "." + tagId);
  r.Get("type", out.type);
  r.Get("instance", out.instance);
  r.Get("units", out.units);
  if (auto st = r.Finish(); !st) parent.SetError(st.error());
}

void ReadObjects(base::ObjectReader& r, std::map<std::string, ObjectConfig>& into) {
  const base::Json* objects = r.Find("objects");
  if (objects == nullptr || objects->is_null()) return;
  if (!objects->is_object()) {
    r.Mismatch("objects", "an object", *objects);
    return;
  }
  for (const auto& [tagId, entry] : objects->items()) {
    ObjectConfig oc;
    ReadObjectConfig(r, tagId, entry, oc);
    into[tagId] = std::move(oc);
  }
}

base::Status NotAnObject(const base::Json& raw) {
  return base::Fail(adapter::ConfigDecodeError(
      base::Errorf("the configuration is a JSON {}, not an object", base::JsonTypeName(raw))));
}

// The types that suit a data type, the suggested one first.
struct Suits {
  std::string_view suggested;
  std::vector<std::string> allowed;
};

Suits SuitsFor(std::string_view dataType) {
  if (dataType == "bool") {
    return {kBinaryInput,
            {std::string(kBinaryInput), std::string(kBinaryValue), std::string(kAnalogInput),
             std::string(kAnalogValue)}};
  }
  if (dataType == "string") {
    return {kCharacterStringValue, {std::string(kCharacterStringValue)}};
  }
  return {kAnalogInput, {std::string(kAnalogInput), std::string(kAnalogValue)}};
}

}  // namespace

base::Json ToJson(const Assignment& a) {
  base::Json j = {{"tagId", a.tagId}, {"type", a.type},           {"instance", a.instance},
                  {"units", a.units}, {"suggested", a.suggested}, {"allowed", a.allowed}};
  if (!a.note.empty()) j["note"] = a.note;
  return j;
}

base::Result<Config> Parse(const base::Json& raw) {
  Config cfg;
  if (!raw.is_null()) {
    if (!raw.is_object()) return std::unexpected(NotAnObject(raw).error());
    base::ObjectReader r(raw, "");
    r.Get("host", cfg.host);
    r.Get("port", cfg.port);
    r.Get("deviceInstance", cfg.deviceInstance);
    r.Get("deviceName", cfg.deviceName);
    r.Get("vendorId", cfg.vendorId);
    r.Get("vendorName", cfg.vendorName);
    r.Get("modelName", cfg.modelName);
    r.Get("description", cfg.description);
    r.Get("location", cfg.location);
    r.Get("announce", cfg.announce);
    ReadObjects(r, cfg.objects);
    if (auto st = r.Finish(); !st) return base::Fail(adapter::ConfigDecodeError(st.error()));
  }
  cfg.host = std::string(base::TrimSpace(cfg.host));
  if (cfg.deviceName.empty()) cfg.deviceName = kDefaultDeviceName;
  return cfg;
}

base::Status ParseObjects(const base::Json& raw, std::map<std::string, ObjectConfig>& into) {
  if (raw.is_null()) return {};
  if (!raw.is_object()) return NotAnObject(raw);
  base::ObjectReader r(raw, "");
  ReadObjects(r, into);
  return r.Finish();
}

std::vector<adapter::Issue> Check(const Config& cfg) {
  std::vector<adapter::Issue> out;
  if (cfg.host.empty() || (!IsIPAddress(cfg.host) && !base::EqualFold(cfg.host, "localhost"))) {
    out.push_back(
        DestinationIssue(adapter::kLevelError, "host",
                         "listen address must be an IP address of this computer, or 0.0.0.0"));
  } else if (IsIpv6Address(cfg.host)) {
    out.push_back(DestinationIssue(
        adapter::kLevelError, "host",
        fmt::format("listen address {} is IPv6; the BACnet device serves over IPv4 only",
                    cfg.host)));
  }
  if (cfg.port < 1 || cfg.port > 65535) {
    out.push_back(DestinationIssue(adapter::kLevelError, "port", "UDP port must be 1-65535"));
  }
  if (cfg.deviceInstance > kMaxInstance) {
    out.push_back(DestinationIssue(adapter::kLevelError, "deviceInstance",
                                   "device instance must be 0-4194302"));
  }
  if (cfg.vendorId == 0) {
    out.push_back(
        DestinationIssue(adapter::kLevelWarning, "vendorId",
                         "vendor ID 0 belongs to ASHRAE; enter the BACnet vendor ID of your "
                         "organization before the gateway joins a production network"));
  }
  if (cfg.vendorId > 65535) {
    out.push_back(DestinationIssue(adapter::kLevelError, "vendorId", "vendor ID must be 0-65535"));
  }
  if (!cfg.host.empty() && !platform::IsLoopbackHost(cfg.host)) {
    out.push_back(DestinationIssue(adapter::kLevelWarning, "host",
                                   "BACnet/IP has no authentication or encryption; every device on "
                                   "this network can read the routed tags"));
  }
  // The map is ordered by tag identifier, so the findings are too.
  std::set<std::pair<std::uint16_t, std::uint32_t>> used;
  for (const auto& [tagId, oc] : cfg.objects) {
    auto code = ObjectTypeCode(oc.type);
    if (!code) {
      out.push_back(DestinationIssue(adapter::kLevelError, "objects",
                                     fmt::format("object map: unknown object type {} for tag {}",
                                                 base::Quote(oc.type), tagId)));
      continue;
    }
    if (!oc.instance) continue;
    if (*oc.instance > kMaxInstance) {
      out.push_back(DestinationIssue(
          adapter::kLevelError, "objects",
          fmt::format("object map: instance {} is outside 0-4194302", *oc.instance)));
    }
    if (!used.emplace(*code, *oc.instance & kWildcardInstance).second) {
      out.push_back(
          DestinationIssue(adapter::kLevelError, "objects",
                           fmt::format("object map: {} {} is used twice", oc.type, *oc.instance)));
    }
  }
  return out;
}

std::vector<adapter::Issue> Validate(const base::Json& raw) {
  auto cfg = Parse(raw);
  if (!cfg) return {DestinationIssue(adapter::kLevelError, "config", cfg.error().Message())};
  return Check(*cfg);
}

std::vector<Assignment> Resolve(const std::vector<adapter::TagInfo>& tags,
                                const std::map<std::string, ObjectConfig>& objects) {
  std::vector<Assignment> out;
  out.reserve(tags.size());
  std::set<std::pair<std::string, std::uint32_t>> taken;
  std::vector<bool> placed(tags.size(), false);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const adapter::TagInfo& tag = tags[i];
    Suits suits = SuitsFor(tag.dataType);
    Assignment a{.tagId = tag.id,
                 .type = std::string(suits.suggested),
                 .units = UnitCode(tag.unit),
                 .suggested = std::string(suits.suggested),
                 .allowed = std::move(suits.allowed)};
    if (auto it = objects.find(tag.id); it != objects.end()) {
      const ObjectConfig& oc = it->second;
      if (std::find(a.allowed.begin(), a.allowed.end(), oc.type) != a.allowed.end()) {
        a.type = oc.type;
      } else if (!oc.type.empty()) {
        a.note = fmt::format("{} does not suit a {} tag; {} is used", oc.type, tag.dataType,
                             a.suggested);
      }
      if (oc.units) a.units = *oc.units;
      if (oc.instance && *oc.instance <= kMaxInstance &&
          taken.emplace(a.type, *oc.instance).second) {
        a.instance = *oc.instance;
        placed[i] = true;
      }
    }
    out.push_back(std::move(a));
  }
  std::map<std::string, std::uint32_t> next;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (placed[i]) continue;
    Assignment& a = out[i];
    auto [it, fresh] = next.emplace(a.type, 1);
    std::uint32_t candidate = it->second;
    while (taken.contains({a.type, candidate})) ++candidate;
    a.instance = candidate;
    it->second = candidate + 1;
    taken.emplace(a.type, candidate);
  }
  return out;
}

std::uint32_t UnitCode(std::string_view unit) {
  std::string key = base::FoldCase(base::TrimSpace(unit));
  for (const UnitEntry& e : kUnitCodes) {
    if (e.text == key) return e.code;
  }
  return kNoUnits;
}

std::optional<std::uint16_t> ObjectTypeCode(std::string_view name) {
  for (const TypeCode& t : kObjectTypeCodes) {
    if (t.name == name) return t.code;
  }
  return std::nullopt;
}

std::string TypeName(std::uint16_t type) {
  for (const TypeCode& t : kObjectTypeCodes) {
    if (t.code == type) return std::string(t.name);
  }
  if (type == kDeviceType) return "device";
  return std::to_string(type);
}

bool IsIpv6Address(const std::string& host) {
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string ListenAddress(const Config& cfg) { return platform::JoinHostPort(cfg.host, cfg.port); }

}  // namespace tarveloquin::protocols::bacnetdevice
