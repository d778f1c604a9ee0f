// The placement of served tags at Modbus addresses, and the latest value kept for each. A plain
// record without a lock: the destination guards it with its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/json_fwd.hpp"
#include "protocols/modbussrv/config.hpp"

namespace tarveloquin::protocols::modbussrv {

// One served tag; also an element of the map file.
struct Slot {
  std::string tagId;
  std::string device;
  std::string name;
  std::string space;  // "holding", "input", "coil", "discrete"
  int address = 0;    // the first address
  int words = 1;      // the number type's words; 1 for a boolean
  std::string type;   // the number type; "uint16" for a boolean in a register space, else "bool"
  std::string unit;   // left out when empty

  bool operator==(const Slot&) const = default;
};

// "Meter/Volts -> holding 0..1 (float32)" for a register slot, "Meter/Running -> coil 0" for a
// bit slot.
std::string ToString(const Slot& slot);
base::Json ToJson(const Slot& slot);

struct TagState {
  Slot slot;
  std::optional<adapter::TagUpdate> last;  // absent until the first update
};

// Address to the tag placed there; a multi-word tag has an entry for each of its addresses.
using SpaceTable = std::map<int, const TagState*>;

class RegisterMap {
 public:
  // Places `tags` (in the design's order) by the configuration's fixed locations, the rest after
  // them; forgets every earlier placement. Returns the warnings, without the destination's name.
  std::vector<std::string> Configure(const std::vector<adapter::TagInfo>& tags, const Config& cfg);

  // Stores an update for a served tag: a GOOD one replaces what is kept; any other keeps the kept
  // value and source time and takes its quality, error and gateway time. Unserved tags are
  // ignored.
  void Update(const adapter::TagUpdate& update);

  const std::vector<Slot>& Order() const { return order_; }
  // The table of a space (lower case); nothing for an unknown space.
  const SpaceTable* Table(std::string_view space) const;

 private:
  // Places one tag at `address` of `space`; false when a number meets a bit space or any of the
  // addresses is taken.
  bool Place(const std::string& space, std::int64_t address, const adapter::TagInfo& tag,
             const Config& cfg);
  SpaceTable* MutableTable(std::string_view space);

  std::map<std::string, std::unique_ptr<TagState>> byId_;
  SpaceTable holding_, input_, coils_, discrete_;
  std::vector<Slot> order_;
};

// The map file's name for a destination: every character but A-Z, a-z, 0-9, "-" and "_"
// replaced by "-", then "-modbus-map.json".
std::string MapFileName(std::string_view destination);
// The map file's document, indented by two spaces.
std::string MapDocument(std::string_view destination, const Config& cfg,
                        const std::vector<Slot>& slots);

}  // namespace tarveloquin::protocols::modbussrv
