// The "modbus-server" destination's configuration: its form, how it is read and what validation
// says of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/descriptor.hpp"
#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::protocols::modbussrv {

inline constexpr std::string_view kKind = "modbus-server";

// The label of the "badQuality" field, named in the warning of a refused read.
inline constexpr std::string_view kBadQualityLabel = "When a tag's quality is not good";

// One fixed location of the register map.
struct MapEntry {
  std::string tag;    // "Device/Tag" or "Tag"
  std::string space;  // "holding", "input", "coil" or "discrete", any case
  std::int64_t address = 0;
};

struct Config {
  std::string transport = "tcp";  // lower case once read
  std::string listen = "0.0.0.0:502";
  std::int64_t maxClients = 8;  // below 1 becomes 8
  std::string serialPort;
  std::int64_t baud = 9600;
  std::int64_t dataBits = 8;
  std::int64_t stopBits = 1;
  std::string parity = "none";  // as written
  std::int64_t unitId = 1;
  std::int64_t startAddress = 0;
  std::string numberType = "float32";    // lower case once read
  std::string byteOrder = "ABCD";        // upper case once read
  std::string badQuality = "exception";  // lower case once read
  std::vector<MapEntry> map;
};

// The words a number takes when served as `numberType`: 1, 2 or 4; 0 for an unknown type.
int WordsOf(std::string_view numberType);
// Whether `space` (lower case) is one of the four register spaces.
bool IsSpace(std::string_view space);
// Whether `space` (lower case) holds 16-bit registers (holding, input) rather than bits.
bool IsRegisterSpace(std::string_view space);

base::Status FromJson(const base::Json& j, std::string path, MapEntry& out);

// The defaults with what `config` sets over them, cases folded as the fields say; fails with a
// ConfigDecodeError.
base::Result<Config> Parse(const base::Json& config);
// The findings on a configuration that reads, in the order of the form.
std::vector<adapter::Issue> Validate(const Config& config);

adapter::Descriptor Describe();

}  // namespace tarveloquin::protocols::modbussrv
