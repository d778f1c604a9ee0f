// The xDLMS services with logical name referencing: GET (normal and the next block of a block
// transfer), SET and ACTION requests, the parsers of their replies and of exception replies, and
// the names of the meter's result codes. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "protocols/dlms/data.hpp"
#include "protocols/dlms/obis.hpp"

namespace tarveloquin::protocols::dlms {

// The meter answered and refused: a data-access-result, an action result or an exception reply.
inline constexpr base::ErrorKind kRefused{"refused by the meter"};

inline constexpr std::uint16_t kRegisterClass = 3;

struct AttributeDescriptor {
  std::uint16_t classId = 0;
  Obis instance;
  std::int8_t attribute = 0;

  std::string String() const;  // "class 3, 1.0.1.8.0.255, attribute 2"
};

// "object-undefined", … or "result-%d".
std::string DataAccessResultName(std::uint8_t code);
// None for 0, else "dlms: GET rejected by meter: object-undefined (4)" (kind kRefused).
base::Status ResultError(std::string_view operation, std::uint8_t code);
std::string StateErrorName(std::uint8_t code);
std::string ServiceErrorName(std::uint8_t code);

// The request byte of an invoke-id: priority high, service class confirmed.
constexpr std::uint8_t InvokeByte(std::uint8_t id) {
  return static_cast<std::uint8_t>(0xC0 | (id & 0x0F));
}

Bytes BuildGetRequestNormal(std::uint8_t invoke, const AttributeDescriptor& d);
Bytes BuildGetRequestNext(std::uint8_t invoke, std::uint32_t block);
base::Result<Bytes> BuildSetRequestNormal(std::uint8_t invoke, const AttributeDescriptor& d,
                                          const Value& v);
base::Result<Bytes> BuildActionRequestNormal(std::uint8_t invoke, std::uint16_t classId,
                                             const Obis& obis, std::int8_t method,
                                             const std::optional<Value>& params);

struct GetReply {
  bool block = false;  // a data block rather than a Normal reply
  Value value;         // Normal
  Bytes data;          // data block: its raw bytes
  std::uint32_t blockNumber = 0;
  bool last = false;
};
// `block` receives the block number of a data-block reply as soon as it is read.
base::Result<GetReply> ParseGetResponse(ByteView in, std::uint32_t* block = nullptr);
base::Status ParseSetResponse(ByteView in);

struct ActionReply {
  std::uint8_t result = 0;
  std::optional<Value> value;
};
// Fills `out` with what the reply holds, refusals included.
base::Status ParseActionResponse(ByteView in, ActionReply& out);
// "dlms: meter returned an exception: service-not-allowed / service-not-supported".
base::Error ParseExceptionResponse(ByteView in);

}  // namespace tarveloquin::protocols::dlms
