// The settings a device opens its serial port with. Each serial protocol states its rule once
// (what a device may set, with its default, and what the protocol fixes); the protocol's client
// opens the port with the settings the rule gives, and design validation compares the same
// settings of the devices that share a port, so a design whose devices cannot share their port
// is refused before it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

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

// One setting of a protocol's rule: its value when the device sets none, or its only value. A
// setting the device may change can be bounded: `least`-`most` (0 for both: any value above 0).
struct LineSetting {
  int value = 0;
  bool fixed = false;
  int least = 0;
  int most = 0;
};

// How a protocol's driver reads the parity a device sets. What it does not read gives the rule's
// default.
enum class ParityWords : std::uint8_t {
  kAny,           // "none", "even", "odd" or their first letter, in any case
  kWords,         // "none", "even" or "odd" exactly as written
  kWordsAnyCase,  // "none", "even" or "odd" in any case
  kIgnored,       // the driver reads no parity: the line always runs the default
};

struct ParitySetting {
  char value = 'N';
  bool fixed = false;
  ParityWords words = ParityWords::kAny;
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

// The parity letter a device's parity setting runs with under the rule: what the rule fixes, else
// what its driver reads in the setting, else the rule's default. Validation and the drivers both
// read a device's parity through this, so what validation accepts is what runs.
char ParityOf(const LineRule& rule, std::string_view parity);

// The line a client opens with these settings (0 and an empty or unknown parity letter: not set)
// under the rule: what the rule fixes, else what the client sets, else the rule's default.
SerialLine EffectiveLine(const LineRule& rule, std::int64_t baud, std::string_view parity,
                         std::int64_t dataBits, std::int64_t stopBits);
// The line a device runs with: its parity as ParityOf reads it.
SerialLine EffectiveLine(const LineRule& rule, const Device& device);

// A setting of a device that its protocol's line cannot run, by the device's key ("baud",
// "dataBits", "stopBits"): "baud rate must be 1-4000000", "data bits must be 7 or 8", "stop bits
// must be 1 or 2". A setting the rule fixes is not read, so never refused; nor is the baud rate of
// a device that names no serial port (a TCP link runs at no rate).
struct LineFault {
  std::string field;
  std::string message;
};
std::vector<LineFault> LineFaults(const LineRule& rule, const Device& device);
// The first of them as an error (its message), or success: what a driver refuses a device with.
base::Status CheckLine(const LineRule& rule, const Device& device);
// What a device on a serial line sets that its protocol's line would not run as written: a
// setting the rule fixes set to another value, or a parity the driver does not read (it runs the
// rule's default). Each names what the line runs instead, for example "data bits are always 7
// on this line; 8 would run as 7 (the line runs 9600 7E2)". Validation refuses these; the
// drivers run the line as the rule gives it. Nothing for a device that names no serial port.
std::vector<LineFault> UnreadFaults(const LineRule& rule, const Device& device);

// Where each setting of the device's effective line comes from, in the order baud, data bits,
// parity, stop bits.
struct LineSources {
  LineSource baud, dataBits, parity, stopBits;
};
LineSources SourcesOf(const LineRule& rule, const Device& device);

}  // namespace tarveloquin::project
