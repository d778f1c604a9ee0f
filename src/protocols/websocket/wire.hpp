// The destination's wire format: the tag record, the snapshot and update messages it sends, and
// the actions clients send.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::websocket {

// One served tag as the wire shows it: its description and its last update, if any.
struct WireEntry {
  const adapter::TagInfo* info = nullptr;
  const adapter::TagUpdate* last = nullptr;  // none before the first update
};

// Appends one tag's JSON object: "type" (only when `type` is not empty), "device", "tag",
// "group", "value", "unit", "quality", "timestamp". The value is null unless the quality is GOOD
// or UNCERTAIN, and a number JSON cannot hold is null; the timestamp is the source's for those
// two qualities and the gateway's otherwise, left out when zero.
void AppendWireTag(std::string& out, const WireEntry& entry, std::string_view type);

// The update message of one tag.
std::string EncodeUpdate(const adapter::TagInfo& info, const adapter::TagUpdate& last);

// The snapshot message: {"tags":[...],"timestamp":"...","type":"snapshot"}.
std::string EncodeSnapshot(const std::vector<WireEntry>& entries, base::Time now);

// A wire time stamp: UTC with three fraction digits and "Z"; empty for the zero time.
std::string Stamp(base::Time t);

// What a client asked for.
struct Action {
  std::string action;
  std::vector<std::string> tags;
};

// Reads a client's message; nothing when it is not a JSON object with a text "action" and, if
// present, a list of texts "tags".
std::optional<Action> ParseAction(std::string_view message);

// Whether a subscription (none: every tag) wants the tag: its "device/tag", "device/*" or bare
// tag name is in the set.
bool Wants(const std::optional<std::set<std::string>>& filter, const adapter::TagInfo& info);

}  // namespace tarveloquin::protocols::websocket
