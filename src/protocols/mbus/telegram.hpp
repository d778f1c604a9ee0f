// The user data of a meter's data reply (CI 72h or 76h): the 12-byte fixed header and the chain
// of data records, each turned into a named quantity with its unit and a value scaled to that
// unit, or a text. Pure decoding: nothing here reads or writes a line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::mbus {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Header {
  std::string id;            // identification number, 8 decimal digits
  std::string manufacturer;  // three letters
  std::uint8_t version = 0;
  std::uint8_t medium = 0;
  std::string mediumName;
  std::uint8_t accessNo = 0;
  std::uint8_t status = 0;
  std::uint16_t signature = 0;
};

struct Record {
  std::uint8_t dif = 0;
  std::uint8_t vif = 0;
  Bytes dife;
  Bytes vife;
  std::string function;  // "instantaneous", "maximum", "minimum" or "duringError"
  std::uint32_t storageNumber = 0;
  std::uint32_t tariff = 0;
  std::uint32_t subunit = 0;
  std::string quantity;  // for a plain-text VIF (7Ch, FCh): its text, as is `unit`
  std::string unit;
  double value = 0;  // in `unit`, exponent applied, when `numeric`
  std::string text;  // the value when it is not a number (bytes of no known layout in hex)
  bool numeric = false;
  // The data bytes as received (without a variable-length record's length byte or a plain-text
  // VIF's text).
  Bytes raw;
};

struct Telegram {
  Header header;
  std::vector<Record> records;
  // The fault that ended the records early (the records before it are kept), if one did.
  std::optional<base::Error> cut;
};

// The header and the records. A record fault after at least one good record is no error: the
// telegram holds the records before it, and the fault as `cut`.
base::Result<Telegram> ParseVariableData(ByteView userData);

// The records of `data`, in order. On a fault the records decoded before it are kept in
// `records` and the fault is returned.
base::Status ParseRecords(ByteView data, std::vector<Record>& records);

struct VifInfo {
  std::string quantity;  // for a plain-text VIF (7Ch, FCh): its text, as is `unit`
  std::string unit;
  int exponent = 0;
  bool known = false;
};
// Quantity, unit and power of ten of a VIF (bit 7 ignored); unknown codes read "vif-0x7B".
VifInfo DecodeVif(std::uint8_t vif);

// BCD digits, most significant first; a high nibble Fh in the last byte marks a negative number.
struct Bcd {
  std::string digits;
  bool negative = false;
  bool valid = false;
};
Bcd BcdToString(ByteView bytes);
// The BCD number's value in `value`; false when a nibble is not a digit.
bool BcdToFloat(ByteView bytes, double& value);

// Type G ("2024-04-30") and type F ("2024-04-30T13:05"); empty for too few bytes.
std::string DecodeDate(ByteView bytes);
std::string DecodeDateTime(ByteView bytes);

// The three letters of a manufacturer code (1 is "A").
std::string DecodeManufacturer(std::uint16_t code);
// "water", or "medium-0x2A" for a code outside the table.
std::string MediumName(std::uint8_t medium);
// "applicationError-1", "powerLow", "permanentError", "temporaryError", in that order.
std::vector<std::string> StatusFlags(const Header& h);
// "volume = 10 m3", "busAddress = 5" or "date = 2024-04-30".
std::string RecordString(const Record& r);

}  // namespace tarveloquin::protocols::mbus
