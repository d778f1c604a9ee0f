// The forms the device reads in requests and the answers it builds that do not depend on its
// objects. The readers are stricter than the wire layer's DecodeTag: no 32-bit lengths, and the
// application length values 6 and 7 read as lengths. Their errors stay inside the device: a read
// that fails ends in no answer or in a Reject.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "protocols/bacnet/frames.hpp"
#include "protocols/bacnet/wire.hpp"

namespace tarveloquin::protocols::bacnetdevice {

// The largest answer APDU; nothing is segmented.
inline constexpr std::size_t kMaxAnswerApdu = 1476;
// One datagram's receive buffer.
inline constexpr std::size_t kReceiveBuffer = 1600;

// Reject and Abort reasons, the write-refused code and the services the device tells apart.
inline constexpr std::uint8_t kRejectInvalidTag = 4;
inline constexpr std::uint8_t kRejectUnrecognizedService = 9;
inline constexpr std::uint8_t kAbortSegmentationNotSupported = 4;
inline constexpr std::uint32_t kCodeWriteAccessDenied = 40;
using bacnet::kServiceIAm;
using bacnet::kServiceReadProperty;
using bacnet::kServiceReadPropertyMultiple;
using bacnet::kServiceWhoIs;
using bacnet::kServiceWriteProperty;
using bacnet::kServiceWritePropertyMultiple;
inline constexpr std::uint8_t kServiceIHave = 1;
inline constexpr std::uint8_t kServiceWhoHas = 7;

// A decoded tag header; its content is not checked against the data.
struct TagHeader {
  std::uint8_t number = 0;
  bool context = false;
  bool opening = false;
  bool closing = false;
  std::uint32_t length = 0;  // 0 for opening and closing tags
  std::size_t headerSize = 0;
};

base::Result<TagHeader> ReadTag(bacnet::ByteView data);

// A context-tagged unsigned of 1 to 4 octets. `present` is false (nothing consumed) when the data
// is empty or begins with any other tag.
struct ContextUnsigned {
  std::uint32_t value = 0;
  std::size_t consumed = 0;
  bool present = false;
};

base::Result<ContextUnsigned> ReadContextUnsigned(bacnet::ByteView data, std::uint8_t tag);

// The Error APDU: class and code as application enumerated.
bacnet::Bytes ErrorPDU(std::uint8_t invokeId, std::uint8_t service, std::uint32_t errorClass,
                       std::uint32_t errorCode);

// The traffic record's action for a confirmed service.
std::string ServiceAction(std::uint8_t service);

}  // namespace tarveloquin::protocols::bacnetdevice
