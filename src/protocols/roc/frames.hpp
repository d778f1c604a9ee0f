// ROC messages and parameter values. A message is destination unit and group, source unit and
// group, the opcode, a one-byte data length, the data and a CRC-16/ARC (low byte first), at most
// 248 bytes. Opcode 17 logs on, 180 reads parameters, 181 writes them and 255 is a device's
// refusal. Everything here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/roc/address.hpp"

namespace tarveloquin::protocols::roc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxMessage = 248;
inline constexpr std::size_t kMinMessage = 8;
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::uint8_t kOpLogOn = 17;
inline constexpr std::uint8_t kOpRead = 180;
inline constexpr std::uint8_t kOpWrite = 181;
inline constexpr std::uint8_t kOpError = 255;

// A parameter's value type: "bool", "int8", "uint8", "int16", "uint16", "int32", "uint32",
// "float", "double" or "string" (names in lower case, matched exactly).
using DataType = std::string;

// The width in bytes. "string" has none of its own: "roc: string parameters need an explicit
// \"length\""; another name: "roc: unknown data type \"x\"".
base::Result<std::size_t> Size(std::string_view type);

// One parameter to read or write; num, str and b are the value of a write.
struct Param {
  TLP tlp;
  DataType type;
  int length = 0;  // the width of a "string" parameter
  double num = 0;
  std::string str;
  bool b = false;
};

// The width of the parameter's value: its length for a "string" ("roc: string parameter 1,2,3
// needs an explicit \"length\"" when 0 or less), else its type's.
base::Result<std::size_t> ParamSize(const Param& p);

// One parameter read.
struct Value {
  std::string tlp;  // "46,0,0"
  DataType type;
  double value = 0;  // 0 for text
  std::string str;
  bool b = false;
  bool isStr = false;
  bool isBool = false;
};

// The value bytes of a write, little-endian. Nothing is cut: an integer outside its type, a
// number that is not finite or a float beyond single precision gives "roc: <tlp>: <value> does
// not fit a <type> parameter". Integers are the number truncated toward zero. A "string" is
// its text cut or padded with zero bytes to its length.
base::Result<Bytes> EncodeValue(const Param& p);
// A value read: number, text (trailing zero bytes and blanks removed) or boolean by type.
base::Status DecodeValue(std::string_view type, ByteView bytes, Value& out);

struct Message {
  std::uint8_t dstUnit = 0;
  std::uint8_t dstGroup = 0;
  std::uint8_t srcUnit = 0;
  std::uint8_t srcGroup = 0;
  std::uint8_t opcode = 0;
  Bytes data;
};

// The message bytes; more than 255 data bytes or a message above 248 bytes is refused.
base::Result<Bytes> BuildMessage(const Message& m);
// One whole message: at least 8 bytes, its CRC and its length byte right.
base::Result<Message> ParseMessage(ByteView bytes);
// The bytes of one whole message: the 6-byte header, then its data and CRC.
base::Result<Bytes> ReadMessage(const base::Context& ctx, linkstream::Reader& reader);

// The text of a device error code ("invalid parameter number"; "error code 99" for one the
// table does not have).
std::string ErrorText(int code);

// The log-on data: the first three bytes of the operator, padded with zero bytes, then the
// password as a 16-bit number (low byte first) when it is not empty.
Bytes LogOnData(std::string_view op, std::string_view password);
// The data of a read request: the count, then T, L, P of each parameter.
base::Result<Bytes> ReadRequestData(std::span<const Param> params);
// The data of a write request: the count, then T, L, P and the value of each parameter.
base::Result<Bytes> WriteRequestData(std::span<const Param> params);
// The values of a read answer's data in request order.
base::Result<std::vector<Value>> ParseReadAnswer(ByteView data, std::span<const Param> params);

}  // namespace tarveloquin::protocols::roc
