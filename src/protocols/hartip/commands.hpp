// The HART commands' records and their reply layouts: the command 0 identity, device variables,
// the dynamic variables of command 3 and the tag, descriptor and date of command 13, with the
// parsers of each read's reply data (after the status bytes) and the request data of the writes.
// Pure functions; the client (client.hpp) sends them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocols/hartip/frames.hpp"

namespace tarveloquin::protocols::hartip {

// The decoded command 0 reply.
struct Identity {
  // Revision 7 on: the expanded device type (bytes 1 and 2); before: the manufacturer's device
  // type (byte 2).
  std::uint16_t deviceType = 0;
  std::uint32_t deviceId = 0;
  // Revision 7 on: bytes 17 and 18 when sent, else 0; before: byte 1.
  std::uint16_t manufacturerId = 0;
  std::uint16_t privateLabel = 0;
  std::uint8_t hartRevision = 0;
  std::uint8_t deviceRevision = 0;
  std::uint8_t softwareRevision = 0;
  std::uint8_t hardwareRevision = 0;
  std::uint8_t minPreambles = 0;
  std::uint8_t maxDeviceVars = 0;
  std::uint16_t configChangeCount = 0;
  std::uint8_t deviceProfile = 0;
  std::uint8_t flags = 0;

  // The unique address the device answers long frames at: 14 bits and the device id. Up to
  // revision 6 the 14 bits are the manufacturer code's low 6 bits and the device type; from
  // revision 7 the expanded device type's low 14 bits. The two bits above them belong to the
  // frame (master and burst), not to the device.
  Address LongAddress() const {
    const std::uint16_t high = hartRevision >= 7
                                   ? deviceType
                                   : static_cast<std::uint16_t>(manufacturerId << 8 | deviceType);
    return {.isLong = true,
            .polling = 0,
            .deviceType = static_cast<std::uint16_t>(high & 0x3FFF),
            .deviceId = deviceId};
  }
};

// One device variable.
struct Variable {
  std::uint8_t code = 0;
  std::uint8_t units = 0;
  std::string unit;  // UnitName(units)
  float value = 0;
  std::uint8_t classification = 0;
  std::uint8_t status = 0;
};

// The command 3 reply.
struct Dynamic {
  float loopCurrentmA = 0;
  std::vector<Variable> variables;
};

// The command 13 reply; year is the full year.
struct TagDescDate {
  std::string tag;
  std::string descriptor;
  int day = 0;
  int month = 0;
  int year = 0;
};

struct CurrentPercent {
  float currentmA = 0;
  float percent = 0;
};

base::Json ToJson(const Identity& id);
// "value" is null for NaN and infinities; zero codes, classifications and statuses are left out.
base::Json ToJson(const Variable& v);
base::Json ToJson(const Dynamic& d);
base::Json ToJson(const TagDescDate& t);

// Reply data (after the status bytes) of each read.
base::Result<Identity> DecodeIdentity(ByteView data);
base::Result<Variable> ParsePV(ByteView data);                            // command 1
base::Result<CurrentPercent> ParseCurrentPercent(ByteView data);          // command 2
base::Result<Dynamic> ParseDynamic(ByteView data);                        // command 3
base::Result<std::vector<Variable>> ParseDeviceVariables(ByteView data);  // command 9
base::Result<TagDescDate> ParseTagDescDate(ByteView data);                // command 13

// The texts a field device keeps, with the room each has.
enum class TextField { kMessage, kTag, kDescriptor, kLongTag };

// Refuses a text the field cannot hold whole ("hart: %q does not fit a %s"): more characters
// than it has room for, a character Packed ASCII cannot carry, or for the long tag more than
// 32 Latin-1 bytes or a character outside Latin-1. Nothing is ever cut.
base::Status CheckText(std::string_view text, TextField field);
// The long tag's 32 bytes: the text in Latin-1, 0-filled. The text must pass CheckText.
Bytes EncodeLongTag(std::string_view text);
// Command 18's 21 bytes.
Bytes EncodeTagDescDate(const TagDescDate& t);
// Command 79's 8 bytes.
Bytes EncodeDeviceVariable(std::uint8_t code, std::uint8_t units, float value);

// Runs every reply parser over `input` (the fuzz target's body).
void FuzzCommandReplies(ByteView input);

}  // namespace tarveloquin::protocols::hartip
