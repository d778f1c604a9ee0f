// Modbus TCP/UDP-to-serial converters of a project. Identifiers are kept as written; nothing
// generates them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "project/list.hpp"

namespace tarveloquin::project {

struct UnitMapping {
  std::int64_t from = 0;  // unit identifier a master sends, 0 to 255
  std::int64_t to = 0;    // slave address on the serial line, 1 to 247

  bool operator==(const UnitMapping&) const = default;
};

// Every key is always written.
struct Converter {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string transport;  // "tcp" or "udp"
  std::string bind;
  std::int64_t listenPort = 0;
  std::int64_t maxClients = 0;
  std::string framing;  // "modbus-rtu" or "modbus-ascii"
  std::string serialPort;
  std::int64_t baud = 0;
  std::int64_t dataBits = 0;
  std::int64_t stopBits = 0;
  std::string parity;         // "none", "even", "odd"
  List<UnitMapping> unitMap;  // empty passes every unit identifier unchanged
  bool allowWrites = false;
  std::int64_t timeoutMs = 0;
  std::int64_t retries = 0;
  std::int64_t minRequestIntervalMs = 0;

  bool operator==(const Converter&) const = default;
};

base::Json ToJson(const UnitMapping& v);
base::Json ToJson(const Converter& v);
base::Status FromJson(const base::Json& j, std::string path, UnitMapping& out);
base::Status FromJson(const base::Json& j, std::string path, Converter& out);

}  // namespace tarveloquin::project
