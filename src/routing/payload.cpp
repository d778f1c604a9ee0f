#include "routing/payload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>
#include <set>

#include "base/json.hpp"
#include "base/json_append.hpp"
#include "base/text.hpp"
#include "project/normalize.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::routing {

namespace {

base::JsonWriteOptions PayloadForm() {
  base::JsonWriteOptions o;
  o.sortKeys = true;
  o.escapeHtml = true;
  return o;
}

// The one clean-up of a name into a topic level: MQTT's command topics use it too, so a tag is
// written to under the levels its values are published under.
void AppendSanitized(std::string& out, std::string_view text) {
  for (char c : base::TrimSpace(text)) {
    switch (c) {
      case ' ':
      case '#':
      case '&':
      case '+':
      case '/':
      case '?':
      case '\\':
        out.push_back('_');
        break;
      default:
        out.push_back(c);
        break;
    }
  }
}

}  // namespace

std::string Timestamp(base::Time t) { return base::FormatRfc3339MilliUtc(t); }

void AppendTimestamp(std::string& out, base::Time t) {
  base::Time utc = t.Utc();
  base::Time::Civil c = utc.Fields();
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z",
                 c.year, c.month, c.day, c.hour, c.minute, c.second, utc.Nanosecond() / 1'000'000);
}

namespace {

// A reading in the payload form; false for a NaN or an infinity anywhere in it.
bool AppendPayloadValue(std::string& out, const tags::AnyValue& v) {
  switch (v.GetKind()) {
    case tags::AnyValue::Kind::kNull:
      out += "null";
      return true;
    case tags::AnyValue::Kind::kBool:
      out += *v.Bool() ? "true" : "false";
      return true;
    case tags::AnyValue::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", *v.Int());
      return true;
    case tags::AnyValue::Kind::kUint:
      fmt::format_to(std::back_inserter(out), "{}", *v.Uint());
      return true;
    case tags::AnyValue::Kind::kDouble:
      if (!std::isfinite(*v.Double())) return false;
      base::AppendJsonNumber(out, *v.Double());
      return true;
    case tags::AnyValue::Kind::kText:
      base::AppendJsonQuoted(out, *v.Text());
      return true;
    default: {
      base::Json j = tags::ToJson(v);
      if (!base::IsFinite(j)) return false;
      base::AppendJson(out, j, PayloadForm());
      return true;
    }
  }
}

}  // namespace

std::optional<std::string> Encode(const base::Json& payload) {
  if (!base::IsFinite(payload)) return std::nullopt;
  return base::WriteJson(payload, PayloadForm());
}

base::Json SinglePayload(std::string_view deviceName, const project::Tag& tag,
                         const tags::Value& value) {
  bool usable = value.quality.Usable();
  base::Json j = base::Json::object();
  j["device"] = std::string(deviceName);
  j["quality"] = value.quality.Text();
  j["tag"] = tag.name;
  j["timestamp"] = Timestamp(usable ? value.sourceTimestamp : value.gatewayTimestamp);
  j["unit"] = tag.unit;
  j["value"] = usable ? tags::ToJson(value.value) : base::Json(nullptr);
  return j;
}

bool AppendSinglePayload(std::string& out, std::string_view deviceName, const project::Tag& tag,
                         const tags::Value& value) {
  const std::size_t start = out.size();
  const bool usable = value.quality.Usable();
  // Room for the keys, the time, a number and the names as they stand: one allocation.
  out.reserve(start + 112 + deviceName.size() + value.quality.Text().size() + tag.name.size() +
              tag.unit.size() + (usable && value.value.Text() ? value.value.Text()->size() : 0));
  // The keys in ascending byte order, as Encode writes them.
  out += R"({"device":)";
  base::AppendJsonQuoted(out, deviceName);
  out += R"(,"quality":)";
  base::AppendJsonQuoted(out, value.quality.Text());
  out += R"(,"tag":)";
  base::AppendJsonQuoted(out, tag.name);
  out += R"(,"timestamp":")";
  AppendTimestamp(out, usable ? value.sourceTimestamp : value.gatewayTimestamp);
  out += R"(","unit":)";
  base::AppendJsonQuoted(out, tag.unit);
  out += R"(,"value":)";
  if (!usable) {
    out += "null";
  } else if (!AppendPayloadValue(out, value.value)) {
    out.resize(start);
    return false;
  }
  out += '}';
  return true;
}

std::optional<Collected> GroupedPayload(std::string_view deviceName,
                                        const std::vector<Reading>& readings, bool reportBadQuality,
                                        base::Time now) {
  base::Json values = base::Json::object();
  base::Json quality = base::Json::object();
  std::optional<base::Time> newest;
  for (const Reading& r : readings) {
    const tags::Value& v = r.value;
    if (v.quality.Usable()) {
      values[r.tagName] = tags::ToJson(v.value);
      if (!newest || v.sourceTimestamp.After(*newest)) newest = v.sourceTimestamp;
    } else if (reportBadQuality) {
      values[r.tagName] = nullptr;
    }
    if (v.quality != tags::kGood) quality[r.tagName] = v.quality.Text();
  }
  if (values.empty()) return std::nullopt;
  Collected c;
  c.at = newest ? *newest : now;
  c.payload = base::Json::object();
  c.payload["device"] = std::string(deviceName);
  if (!quality.empty()) c.payload["quality"] = std::move(quality);
  c.payload["timestamp"] = Timestamp(c.at);
  c.payload["values"] = std::move(values);
  return c;
}

std::optional<Collected> JoinedPayload(const std::vector<Reading>& readings, bool reportBadQuality,
                                       base::Time now) {
  base::Json values = base::Json::object();
  base::Json quality = base::Json::object();
  std::optional<base::Time> newest;
  for (const Reading& r : readings) {
    const tags::Value& v = r.value;
    if (v.quality.Usable()) {
      values[r.deviceName][r.tagName] = tags::ToJson(v.value);
      if (!newest || v.sourceTimestamp.After(*newest)) newest = v.sourceTimestamp;
    } else if (reportBadQuality) {
      values[r.deviceName][r.tagName] = nullptr;
    }
    if (v.quality != tags::kGood) quality[r.deviceName][r.tagName] = v.quality.Text();
  }
  if (values.empty()) return std::nullopt;
  std::set<std::string> names;
  for (const auto& [k, _] : values.items()) names.insert(k);
  for (const auto& [k, _] : quality.items()) names.insert(k);
  Collected c;
  for (const std::string& n : names) {
    if (!c.name.empty()) c.name += '+';
    c.name += n;
  }
  c.at = newest ? *newest : now;
  c.payload = base::Json::object();
  if (!quality.empty()) c.payload["quality"] = std::move(quality);
  c.payload["timestamp"] = Timestamp(c.at);
  c.payload["values"] = std::move(values);
  return c;
}

std::optional<std::string> BatchPayload(const std::vector<std::string>& payloads) {
  // Each member is written again in the payload form, but with its numbers as written: a parse
  // and write again would round long integers, drop repeated names and flush tiny numbers to 0.
  std::string out = "[";
  for (const std::string& p : payloads) {
    if (out.size() > 1) out += ',';
    if (auto compact = base::RewriteJsonText(p, PayloadForm())) {
      out += *compact;
    } else {
      out += base::JsonQuote(p);
    }
  }
  out += ']';
  return out;
}

std::string Sanitize(std::string_view text) {
  std::string out;
  AppendSanitized(out, text);
  return out;
}

std::string Expand(std::string_view topicTemplate, std::string_view projectName,
                   const project::Tag* tag, std::string_view deviceName) {
  std::string out;
  AppendExpanded(out, topicTemplate, projectName, tag, deviceName);
  return out;
}

void AppendExpanded(std::string& out, std::string_view topicTemplate, std::string_view projectName,
                    const project::Tag* tag, std::string_view deviceName) {
  const std::size_t start = out.size();
  std::size_t room = topicTemplate.size() + projectName.size() + deviceName.size();
  if (tag != nullptr) room += tag->name.size() + tag->group.size();
  out.reserve(start + room);
  // One pass from left to right; an inserted name is not scanned again.
  std::size_t i = 0;
  while (i < topicTemplate.size()) {
    std::string_view rest = topicTemplate.substr(i);
    if (rest.front() == '{') {
      if (rest.starts_with("{project}")) {
        AppendSanitized(out, projectName);
        i += 9;
        continue;
      }
      if (rest.starts_with("{device}")) {
        AppendSanitized(out, deviceName);
        i += 8;
        continue;
      }
      if (rest.starts_with("{tag}")) {
        if (tag != nullptr) AppendSanitized(out, tag->name);
        i += 5;
        continue;
      }
      if (rest.starts_with("{group}")) {
        if (tag != nullptr) AppendSanitized(out, tag->group);
        i += 7;
        continue;
      }
    } else if (tag == nullptr && rest.front() == '/') {
      // Without a tag, the tag and group go together with the slash before them.
      if (rest.starts_with("/{tag}")) {
        i += 6;
        continue;
      }
      if (rest.starts_with("/{group}")) {
        i += 8;
        continue;
      }
    }
    out.push_back(rest.front());
    ++i;
  }
  // No slash at either end of the topic.
  std::size_t b = out.find_first_not_of('/', start);
  if (b == std::string::npos) {
    out.resize(start);
    return;
  }
  std::size_t e = out.find_last_not_of('/');
  out.resize(e + 1);
  out.erase(start, b - start);
}

std::string TextOf(const tags::AnyValue& v) {
  switch (v.GetKind()) {
    case tags::AnyValue::Kind::kNull:
      return {};
    case tags::AnyValue::Kind::kText:
      return *v.Text();
    default:
      break;
  }
  base::Json j = tags::ToJson(v);
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    if (d == 0) return "0";
    std::array<char, 400> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
    return std::string(buf.data(), res.ptr);
  }
  return base::WriteJson(j, PayloadForm());
}

Rendered Render(std::string_view templateText, const Outbound& msg, std::string_view projectName,
                std::string_view routeName) {
  const bool hasTag = msg.tag != nullptr && msg.value != nullptr;
  auto valueText = [&]() -> std::string {
    if (!hasTag) return msg.payload;
    return Encode(tags::ToJson(msg.value->value)).value_or("");
  };
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "value") return valueText();
    if (name == "text") return hasTag ? TextOf(msg.value->value) : "";
    if (name == "tag") return hasTag ? msg.tag->name : "";
    if (name == "device") return msg.device;
    if (name == "unit") return hasTag ? msg.tag->unit : "";
    if (name == "quality") return hasTag ? msg.value->quality.Text() : "";
    if (name == "ts" || name == "timestamp") return Timestamp(msg.at);
    if (name == "topic") return msg.topic;
    if (name == "project") return std::string(projectName);
    if (name == "route") return std::string(routeName);
    if (name == "payload") return msg.payload;
    return std::nullopt;
  };

  // A template that is a JSON document gets the names it places inside its own string literals
  // JSON-escaped, so a quote or backslash in a device or tag name cannot change the document's
  // structure. Everything placed outside string literals, and every plain-text template, gets
  // the text as it is; so does a template that only begins like JSON and does not render to it.
  std::size_t first = templateText.find_first_not_of(" \t\r\n");
  const bool jsonTemplate = first != std::string_view::npos &&
                            (templateText[first] == '[' ||
                             (templateText[first] == '{' && templateText.substr(first, 2) != "{{"));

  auto fill = [&](bool escape) {
    std::string out;
    out.reserve(templateText.size() + msg.payload.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < templateText.size()) {
      if (templateText.substr(i, 2) == "{{") {
        std::size_t close = templateText.find("}}", i + 2);
        if (close != std::string_view::npos) {
          if (auto text = lookup(templateText.substr(i + 2, close - i - 2))) {
            if (escape && inString) {
              std::string q = base::JsonQuote(*text);
              out.append(q, 1, q.size() - 2);
            } else {
              out += *text;
            }
            i = close + 2;
            continue;
          }
        }
      }
      char c = templateText[i];
      if (escape) {
        if (inString && c == '\\' && i + 1 < templateText.size()) {
          out += c;
          out += templateText[i + 1];
          i += 2;
          continue;
        }
        if (c == '"') inString = !inString;
      }
      out += c;
      ++i;
    }
    return out;
  };
  if (jsonTemplate) {
    std::string escaped = fill(true);
    if (base::ParseJson(escaped)) return Rendered{std::move(escaped), std::string(kContentJson)};
  }
  std::string out = fill(false);
  Rendered r;
  r.contentType = base::ParseJson(out) ? kContentJson : kContentText;
  r.payload = std::move(out);
  return r;
}

std::string ValueKind(const project::Tag& tag) {
  for (const project::Transform& t : tag.transforms) {
    if (t.type == "map") return "string";
  }
  if (!tag.Calculated()) {
    if (tag.source.registerType == "coil" || tag.source.registerType == "discrete") return "bool";
    if (auto dt = tags::ParseDataType(tag.dataType)) {
      switch (*dt) {
        case tags::DataType::kBit:
        case tags::DataType::kBool:
          return "bool";
        case tags::DataType::kHex:
        case tags::DataType::kAscii:
          return "string";
        default:
          break;
      }
    }
  }
  return "number";
}

std::string DeviceNameOf(const project::Project& p, std::string_view deviceId) {
  if (deviceId.empty()) return "calculated";
  const project::Device* d = project::FindDevice(p, deviceId);
  return d != nullptr ? d->name : std::string();
}

std::vector<adapter::TagInfo> ServedTags(const project::Project& p,
                                         std::string_view destinationId) {
  std::vector<const project::Route*> routes;
  for (const project::Route& r : p.routes) {
    if (r.enabled && r.destinationId == destinationId) routes.push_back(&r);
  }
  std::vector<adapter::TagInfo> out;
  if (routes.empty()) return out;
  for (const project::Tag& t : p.tags) {
    if (!t.enabled) continue;
    bool selected = std::any_of(routes.begin(), routes.end(),
                                [&](const project::Route* r) { return project::Selected(*r, t); });
    if (!selected) continue;
    adapter::TagInfo info;
    info.id = t.tagId;
    info.name = t.name;
    info.device = DeviceNameOf(p, t.source.deviceId);
    info.group = t.group;
    info.description = t.description;
    info.unit = t.unit;
    info.dataType = ValueKind(t);
    info.writable = t.Writable();
    out.push_back(std::move(info));
  }
  return out;
}

std::size_t RoutedMessages(const project::Project& p, std::string_view destinationId) {
  std::size_t count = 0;
  for (const project::Route& r : p.routes) {
    if (!r.enabled || r.destinationId != destinationId) continue;
    for (const project::Tag& t : p.tags) {
      if (t.enabled && project::Selected(r, t)) ++count;
    }
  }
  return count;
}

}  // namespace tarveloquin::routing
