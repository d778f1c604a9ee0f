// Application service data units of the IEC 60870-5-104 controlling station: the received ASDU
// and its points, the name tables of type identifications and causes, the CP56Time2a time tag and
// the layout of every ASDU the client sends. Field widths are the companion standard's: cause of
// transmission 2 bytes (cause, originator), common address 2 bytes, object address 3 bytes, all
// low byte first. No state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::iec104 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Type identification.
enum class TypeID : std::uint8_t {
  kMSpNa1 = 1,
  kMDpNa1 = 3,
  kMStNa1 = 5,
  kMBoNa1 = 7,
  kMMeNa1 = 9,
  kMMeNb1 = 11,
  kMMeNc1 = 13,
  kMItNa1 = 15,
  kMSpTb1 = 30,
  kMDpTb1 = 31,
  kMStTb1 = 32,
  kMBoTb1 = 33,
  kMMeTd1 = 34,
  kMMeTe1 = 35,
  kMMeTf1 = 36,
  kMItTb1 = 37,
  kCScNa1 = 45,
  kCDcNa1 = 46,
  kCRcNa1 = 47,
  kCSeNa1 = 48,
  kCSeNb1 = 49,
  kCSeNc1 = 50,
  kCBoNa1 = 51,
  kMEiNa1 = 70,
  kCIcNa1 = 100,
  kCCiNa1 = 101,
  kCRdNa1 = 102,
  kCCsNa1 = 103,
  kCTsNa1 = 104,
  kCRpNa1 = 105,
};

// The type's name ("M_ME_NA_1"), or "type%d" when the table has none.
std::string String(TypeID t);

// Causes of transmission the client sends or looks for.
inline constexpr std::uint8_t kCausePeriodic = 1;
inline constexpr std::uint8_t kCauseBackground = 2;
inline constexpr std::uint8_t kCauseSpontaneous = 3;
inline constexpr std::uint8_t kCauseInitialized = 4;
inline constexpr std::uint8_t kCauseRequest = 5;
inline constexpr std::uint8_t kCauseActivation = 6;
inline constexpr std::uint8_t kCauseActivationConfirmation = 7;
inline constexpr std::uint8_t kCauseActivationTermination = 10;

// "spontaneous", "interrogationGroup3", "counterInterrogationGroup1", "cause50".
std::string CauseName(std::uint8_t cause);

struct Quality {
  bool invalid = false;
  bool notTopical = false;
  bool substituted = false;
  bool blocked = false;
  bool overflow = false;
  bool adjusted = false;  // CA of a counter
  bool carry = false;     // CY of a counter
  bool Good() const {
    return !invalid && !notTopical && !substituted && !blocked && !overflow && !adjusted && !carry;
  }
  friend bool operator==(const Quality&, const Quality&) = default;
};

// A point's value: none, boolean, integer or real.
using PointValue = std::variant<std::monostate, bool, std::int64_t, double>;

// One information object.
struct Point {
  std::uint32_t ioa = 0;  // 0 to 16777215
  TypeID type{};
  std::string name;   // String(type)
  std::string cause;  // CauseName of its ASDU's cause
  PointValue value;
  Quality quality;
  std::optional<base::Time> time;  // the CP56Time2a tag, for the types that carry one
  bool select = false;             // S/E of a command
  int qualifier = 0;               // QU of a command, QL of a set point
  bool transient = false;          // of a step position
  int sequence = 0;                // of an integrated total
};

// One received ASDU.
struct ASDU {
  TypeID type{};
  bool sequence = false;  // SQ: the objects follow one address
  std::uint8_t cause = 0;
  bool negative = false;  // P/N
  bool test = false;      // T
  std::uint8_t originator = 0;
  std::uint16_t commonAddr = 0;
  std::vector<Point> points;
};

// The element length in bytes of a type, or nothing when the type is not supported.
std::optional<std::size_t> ElementSize(TypeID t);
// True for the time-tagged monitor types 30 to 37.
bool TimeTagged(TypeID t);
// The quality descriptor (QDS) byte.
Quality QualityOf(std::uint8_t qds);

// The ASDU bytes of one I-frame. A type that ElementSize does not know gives the header with no
// points and no error. Bytes after the last object are ignored.
base::Result<ASDU> DecodeASDU(ByteView data);
// One element of a known type (ioa and cause are left to DecodeASDU). `element` holds at least
// ElementSize(t) bytes.
Point DecodeElement(TypeID t, ByteView element);

// CP56Time2a: the calendar fields of `t` in its own zone, IV and SU clear.
Bytes EncodeCP56(base::Time t);
// Seven bytes read in the machine's local zone; fields out of range roll over as a calendar does.
base::Time DecodeCP56(ByteView b);

// A fraction to a normalized value: clamped to -1..+1, times 32768, rounded half away from zero,
// at most 32767.
std::int16_t Normalized(double x);

// Header fields of an outgoing ASDU: every one carries exactly one object.
struct Outgoing {
  TypeID type{};
  std::uint8_t cause = kCauseActivation;
  std::uint8_t originator = 0;
  std::uint16_t commonAddr = 0;
  std::uint32_t ioa = 0;  // low 24 bits sent
};
Bytes EncodeASDU(const Outgoing& head, ByteView element);

// Element encoders. Bit 7 of the last element byte is S/E: clear to execute.
std::uint8_t EncSCO(bool on, int qualifier, bool select);
// `on`: 2 (on, step higher) when true, 1 (off, step lower) when false.
std::uint8_t EncDCO(bool on, int qualifier, bool select);
std::uint8_t EncQOS(int qualifier, bool select);
Bytes EncSetFloat(float v, int qualifier, bool select);
// The low 16 bits of `v`, unclamped.
Bytes EncSetScaled(std::int64_t v, int qualifier, bool select);
Bytes EncBitstring(std::uint32_t bits);
// The test pattern 0x55AA of C_TS_NA_1.
inline constexpr std::uint16_t kTestPattern = 0x55AA;

}  // namespace tarveloquin::protocols::iec104
