#include "protocols/websocket/wire.hpp"

#include "base/json.hpp"

namespace tarveloquin::protocols::websocket {

namespace {

void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void AppendText(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  out += base::JsonQuote(value);
  out += ',';
}

}  // namespace

std::string Stamp(base::Time t) {
  if (t.IsZero()) return {};
  return base::FormatRfc3339MilliUtc(t);
}

void AppendWireTag(std::string& out, const WireEntry& entry, std::string_view type) {
  const adapter::TagInfo& info = *entry.info;
  const adapter::TagUpdate* last = entry.last;
  const bool usable = last != nullptr && last->quality.Usable();
  out += '{';
  if (!type.empty()) AppendText(out, "type", type);
  AppendText(out, "device", info.device);
  AppendText(out, "tag", info.name);
  if (!info.group.empty()) AppendText(out, "group", info.group);
  AppendKey(out, "value");
  if (usable) {
    base::AppendJson(out, last->value);  // NaN and infinities become null
  } else {
    out += "null";
  }
  out += ',';
  if (!info.unit.empty()) AppendText(out, "unit", info.unit);
  AppendKey(out, "quality");
  out += base::JsonQuote(last != nullptr ? last->quality.Text() : std::string_view());
  if (last != nullptr) {
    const std::string stamp = Stamp(usable ? last->sourceTimestamp : last->gatewayTimestamp);
    if (!stamp.empty()) {
      out += ',';
      AppendKey(out, "timestamp");
      out += base::JsonQuote(stamp);
    }
  }
  out += '}';
}

std::string EncodeUpdate(const adapter::TagInfo& info, const adapter::TagUpdate& last) {
  std::string out;
  out.reserve(160);
  AppendWireTag(out, {&info, &last}, "update");
  return out;
}

std::string EncodeSnapshot(const std::vector<WireEntry>& entries, base::Time now) {
  std::string out = "{\"tags\":[";
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out += ',';
    AppendWireTag(out, entries[i], "");
  }
  out += "],\"timestamp\":";
  out += base::JsonQuote(Stamp(now));
  out += ",\"type\":\"snapshot\"}";
  return out;
}

std::optional<Action> ParseAction(std::string_view message) {
  auto parsed = base::ParseJson(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Action a;
  const base::Json* action = base::FindKey(*parsed, "action");
  if (action == nullptr || !action->is_string()) return std::nullopt;
  a.action = action->get<std::string>();
  if (const base::Json* tags = base::FindKey(*parsed, "tags");
      tags != nullptr && !tags->is_null()) {
    if (!tags->is_array()) return std::nullopt;
    for (const base::Json& t : *tags) {
      if (!t.is_string()) return std::nullopt;
      a.tags.push_back(t.get<std::string>());
    }
  }
  return a;
}

bool Wants(const std::optional<std::set<std::string>>& filter, const adapter::TagInfo& info) {
  if (!filter) return true;
  return filter->contains(info.device + "/" + info.name) || filter->contains(info.device + "/*") ||
         filter->contains(info.name);
}

}  // namespace tarveloquin::protocols::websocket
