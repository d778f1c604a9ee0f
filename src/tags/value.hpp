// One tag reading as drivers emit it, the store keeps it and the management API serves it, with
// its quality word.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::tags {

// The quality words the system uses.
inline constexpr std::string_view kGood = "GOOD";
inline constexpr std::string_view kUncertain = "UNCERTAIN";
inline constexpr std::string_view kBad = "BAD";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kDisconnected = "DISCONNECTED";
inline constexpr std::string_view kStale = "STALE";
inline constexpr std::string_view kConfigError = "CONFIG_ERROR";

// A quality is a text: any word can be held, the seven above are the ones the system sets. A
// quality is one shared pointer to its word: the seven words (and the empty one) are held once for
// the whole process, so making or copying such a quality never allocates; any other word is
// allocated once and shared by its copies.
class Quality {
 public:
  Quality() = default;
  Quality(std::string_view word) : word_(Word(word)) {}  // NOLINT: a quality is written as its word
  Quality(const char* word) : Quality(std::string_view(word)) {}         // NOLINT
  Quality(const std::string& word) : Quality(std::string_view(word)) {}  // NOLINT

  const std::string& Text() const { return word_ != nullptr ? *word_ : EmptyWord(); }
  bool Empty() const { return Text().empty(); }
  // True for exactly "GOOD" and "UNCERTAIN" (case matters): the qualities that carry a real value.
  bool Usable() const;

  friend bool operator==(const Quality& a, const Quality& b) {
    return a.word_ == b.word_ || a.Text() == b.Text();
  }
  friend bool operator==(const Quality& a, std::string_view b) { return a.Text() == b; }
  friend bool operator==(const Quality& a, const char* b) { return a.Text() == b; }

 private:
  using Shared = std::shared_ptr<const std::string>;
  // The shared text of a word: one of the process-wide words, or a new one.
  static Shared Word(std::string_view word);
  static const std::string& EmptyWord();

  Shared word_;  // null: the empty word
};

struct Value {
  std::string tagId;
  AnyValue value;                  // null when the tag has only ever had a quality
  std::vector<std::uint16_t> raw;  // the register words the value was decoded from
  Quality quality;
  std::string error;            // goes with a quality other than GOOD
  base::Time sourceTimestamp;   // when the device produced or the driver read the value
  base::Time gatewayTimestamp;  // when the store stored it
  double responseMs = 0;        // round trip of the read
  // The tag's position in the running project plus one, set by the engine on a value a driver
  // emitted by handle; 0 otherwise. A hint for listeners built from the same project, which find
  // their own record of the tag by it and check it against tagId (a copy of an older record may
  // carry another run's position). Not part of the JSON form.
  std::uint32_t tagIndex = 0;

  // The numeric view used by routing, calculations, alarms, trends and PID loops: a boolean gives 1
  // or 0, every number kind gives itself as a double when finite; NaN, infinities, texts, null,
  // lists and objects have none.
  std::optional<double> Number() const;
};

// The JSON form: tagId, value, raw (left out when empty), quality, error (left out when empty),
// sourceTimestamp, gatewayTimestamp (RFC 3339, zero time when unset), responseMs.
base::Json ToJson(const Value& v);
base::Result<Value> ValueFromJson(const base::Json& j);

}  // namespace tarveloquin::tags

template <>
struct fmt::formatter<tarveloquin::tags::Quality> : fmt::formatter<std::string_view> {
  auto format(const tarveloquin::tags::Quality& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(q.Text(), ctx);
  }
};
