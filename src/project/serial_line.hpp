// The settings a device opens its serial port with. Each serial protocol states its rule once
// (what a device may set, with its default, and what the protocol fixes); the protocol's client
// opens the port with the settings the rule gives, and design validation compares the same
// settings of the devices that share a port, so a design whose devices cannot share their port
// is refused before it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarveloquin::project {

struct Device;

// Parity as a letter: 'N', 'E' or 'O'.
struct SerialLine {
  int baud = 9600;
  int dataBits = 8;
  char parity = 'N';
  int stopBits = 1;

  // "9600 8N1".
  std::string Text() const;
  friend bool operator==(const SerialLine&, const SerialLine&) = default;
};

// One setting of a protocol's rule: its value when the device sets none, or its only value.
struct LineSetting {
  int value = 0;
  bool fixed = false;
};
struct ParitySetting {
  char value = 'N';
  bool fixed = false;
};

struct LineRule {
  LineSetting baud{.value = 9600};
  LineSetting dataBits{.value = 8, .fixed = true};
  ParitySetting parity{.value = 'N'};
  LineSetting stopBits{.value = 1, .fixed = true};
};

// Where a setting of an effective line came from.
enum class LineSource : std::uint8_t { kSet, kFixed, kDefault };

// The parity a text names ("none", "even", "odd", or their first letter, in any case), as a
// letter; '\0' for any other text (an empty one included).
char ParityLetter(std::string_view text);

// The line of a device with these settings (0 and an empty or unknown parity: not set) under the
// rule: what the rule fixes, else what the device sets, else the rule's default.
SerialLine EffectiveLine(const LineRule& rule, std::int64_t baud, std::string_view parity,
                         std::int64_t dataBits, std::int64_t stopBits);
SerialLine EffectiveLine(const LineRule& rule, const Device& device);

// Where each setting of the device's effective line comes from, in the order baud, data bits,
// parity, stop bits.
struct LineSources {
  LineSource baud, dataBits, parity, stopBits;
};
LineSources SourcesOf(const LineRule& rule, const Device& device);

}  // namespace tarveloquin::project
