#include "protocols/modbussrv/regmap.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::modbussrv {

namespace {

constexpr std::int64_t kLastAddress = 65535;

bool IsServedType(std::string_view dataType) { return dataType == "bool" || dataType == "number"; }

}  // namespace

std::string ToString(const Slot& s) {
  if (IsRegisterSpace(s.space)) {
    return fmt::format("{}/{} -> {} {}..{} ({})", s.device, s.name, s.space, s.address,
                       s.address + s.words - 1, s.type);
  }
  return fmt::format("{}/{} -> {} {}", s.device, s.name, s.space, s.address);
}

base::Json ToJson(const Slot& s) {
  base::Json j = base::Json::object();
  j["tagId"] = s.tagId;
  j["device"] = s.device;
  j["name"] = s.name;
  j["space"] = s.space;
  j["address"] = s.address;
  j["words"] = s.words;
  j["type"] = s.type;
  if (!s.unit.empty()) j["unit"] = s.unit;
  return j;
}

SpaceTable* RegisterMap::MutableTable(std::string_view space) {
  if (space == "holding") return &holding_;
  if (space == "input") return &input_;
  if (space == "coil") return &coils_;
  if (space == "discrete") return &discrete_;
  return nullptr;
}

const SpaceTable* RegisterMap::Table(std::string_view space) const {
  return const_cast<RegisterMap*>(this)->MutableTable(space);
}

bool RegisterMap::Place(const std::string& space, std::int64_t address, const adapter::TagInfo& tag,
                        const Config& cfg) {
  SpaceTable* table = MutableTable(space);
  if (table == nullptr) return false;
  const bool registers = IsRegisterSpace(space);
  int words = 1;
  std::string type = registers ? "uint16" : "bool";
  if (tag.dataType == "number") {
    if (!registers) return false;
    words = std::max(WordsOf(cfg.numberType), 1);
    type = cfg.numberType;
  }
  if (address < 0 || address + words - 1 > kLastAddress) return false;
  const int first = static_cast<int>(address);
  for (int a = first; a < first + words; a++) {
    if (table->contains(a)) return false;
  }
  Slot slot{.tagId = tag.id,
            .device = tag.device,
            .name = tag.name,
            .space = space,
            .address = first,
            .words = words,
            .type = std::move(type),
            .unit = tag.unit};
  auto state = std::make_unique<TagState>();
  state->slot = slot;
  for (int a = first; a < first + words; a++) (*table)[a] = state.get();
  byId_[tag.id] = std::move(state);
  order_.push_back(std::move(slot));
  return true;
}

std::vector<std::string> RegisterMap::Configure(const std::vector<adapter::TagInfo>& tags,
                                                const Config& cfg) {
  byId_.clear();
  holding_.clear();
  input_.clear();
  coils_.clear();
  discrete_.clear();
  order_.clear();
  std::vector<std::string> warnings;

  // The last entry naming "Device/Tag" wins; without one, the last naming "Tag" alone.
  auto entryOf = [&](const adapter::TagInfo& t) -> const MapEntry* {
    const std::string full = t.device + "/" + t.name;
    const MapEntry* byName = nullptr;
    const MapEntry* byFull = nullptr;
    for (const MapEntry& e : cfg.map) {
      if (e.tag == full) byFull = &e;
      if (e.tag == t.name) byName = &e;
    }
    return byFull != nullptr ? byFull : byName;
  };

  std::vector<const adapter::TagInfo*> automatic;
  for (const adapter::TagInfo& t : tags) {
    if (!IsServedType(t.dataType)) {
      warnings.push_back(
          fmt::format("tag {}/{} is a {} and is not served — Modbus has no register form for it",
                      t.device, t.name, t.dataType));
      continue;
    }
    const MapEntry* e = entryOf(t);
    if (e == nullptr) {
      automatic.push_back(&t);
      continue;
    }
    const std::string space = base::AsciiLower(e->space);
    if (IsSpace(space) && Place(space, e->address, t, cfg)) continue;
    std::string reason;
    const std::int64_t words = t.dataType == "number" ? std::max(WordsOf(cfg.numberType), 1) : 1;
    if (!IsSpace(space)) {
      reason = "no such space";
    } else if (t.dataType == "number" && !IsRegisterSpace(space)) {
      reason = "a number cannot be served as one bit";
    } else if (e->address < 0 || e->address + words - 1 > kLastAddress) {
      reason = "the address is outside 0-65535";
    } else {
      reason = "the address is already taken";
    }
    warnings.push_back(fmt::format(
        "tag {}/{} cannot be served at {}:{} ({}); it is placed after the mapped tags instead",
        t.device, t.name, e->space, e->address, reason));
    automatic.push_back(&t);
  }

  std::int64_t registerCursor = cfg.startAddress;
  std::int64_t bitCursor = cfg.startAddress;
  for (const Slot& s : order_) {
    if (IsRegisterSpace(s.space)) {
      registerCursor = std::max<std::int64_t>(registerCursor, s.address + s.words);
    } else {
      bitCursor = std::max<std::int64_t>(bitCursor, s.address + 1);
    }
  }
  const std::int64_t numberWords = std::max(WordsOf(cfg.numberType), 1);
  for (const adapter::TagInfo* t : automatic) {
    const bool number = t->dataType == "number";
    std::int64_t& cursor = number ? registerCursor : bitCursor;
    const std::string space = number ? "holding" : "coil";
    const std::int64_t words = number ? numberWords : 1;
    // The cursor only moves up, so a tag that finds no room at the end of the space finds none.
    while (cursor + words - 1 <= kLastAddress && !Place(space, cursor, *t, cfg)) cursor++;
    if (cursor + words - 1 > kLastAddress) {
      warnings.push_back(fmt::format("tag {}/{} is not served: no {} address is free after {}",
                                     t->device, t->name, space, cfg.startAddress));
      continue;
    }
    cursor += words;
  }
  return warnings;
}

void RegisterMap::Update(const adapter::TagUpdate& update) {
  auto it = byId_.find(update.tagId);
  if (it == byId_.end()) return;
  std::optional<adapter::TagUpdate>& last = it->second->last;
  if (update.quality == "GOOD" || !last) {
    last = update;
    return;
  }
  last->quality = update.quality;
  last->error = update.error;
  last->gatewayTimestamp = update.gatewayTimestamp;
}

std::string MapFileName(std::string_view destination) {
  std::string out;
  for (const char c : destination) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out += keep ? c : '-';
  }
  return out + "-modbus-map.json";
}

std::string MapDocument(std::string_view destination, const Config& cfg,
                        const std::vector<Slot>& slots) {
  base::Json doc = base::Json::object();
  doc["destination"] = std::string(destination);
  doc["unitId"] = cfg.unitId;
  doc["byteOrder"] = cfg.byteOrder;
  if (slots.empty()) {
    doc["slots"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const Slot& s : slots) list.push_back(ToJson(s));
    doc["slots"] = std::move(list);
  }
  return base::WriteJson(doc, {.indent = 2});
}

}  // namespace tarveloquin::protocols::modbussrv
