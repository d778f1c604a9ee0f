// The BACnet client's requests and the replies it reads: confirmed ReadProperty,
// ReadPropertyMultiple, WriteProperty and WritePropertyMultiple APDUs, the unconfirmed Who-Is,
// the NPDU in front of them, and the parsers of the ReadProperty and ReadPropertyMultiple
// acknowledgements and of I-Am. Pure functions over octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "protocols/bacnet/value.hpp"
#include "protocols/bacnet/wire.hpp"
#include "protocols/bacnetclient/address.hpp"

namespace tarveloquin::protocols::bacnetclient {

using bacnet::Bytes;
using bacnet::ByteView;

// Priorities of a commanded write: 1-16, 0 for none.
inline constexpr int kMinPriority = 1;
inline constexpr int kMaxPriority = 16;

// One result of ReadPropertyMultiple: a value, or the device's error for that property.
struct PropertyResult {
  bacnet::ObjectID object;
  bacnet::PropertyID property{};
  std::optional<std::uint32_t> arrayIndex;  // the element of an array the result is for
  bacnet::Value value;
  std::optional<bacnet::APIError> err;

  friend bool operator==(const PropertyResult&, const PropertyResult&) = default;
};

// One entry of WritePropertyMultiple.
struct WriteSpec {
  PropertyRef ref;
  bacnet::Value value;
  std::uint8_t priority = 0;
};

// One answer to Who-Is.
struct IAm {
  bacnet::ObjectID device;
  std::uint32_t maxApdu = 0;
  std::uint32_t segmentation = 0;
  std::uint32_t vendorId = 0;
  std::string address;  // the sender, "10.0.0.5:47808" or "[::1]:47808"

  base::Json ToJson() const;
};

// The network-layer header (version 1) and `apdu` behind it. A network other than 0 adds the
// destination network, the MAC address and a hop count of 255.
Bytes BuildNPDU(ByteView apdu, bool expectingReply, std::uint16_t network, ByteView mac);
// The BVLC header (Original-Unicast or Original-Broadcast) in front of `npdu`.
Bytes WrapBVLC(std::uint8_t function, ByteView npdu);

Bytes BuildReadProperty(std::uint8_t invokeId, const PropertyRef& ref);
base::Result<Bytes> BuildWriteProperty(std::uint8_t invokeId, const PropertyRef& ref,
                                       std::uint8_t priority, const bacnet::Value& value);
// Adjacent references to the same object share one group.
base::Result<Bytes> BuildReadPropertyMultiple(std::uint8_t invokeId,
                                              const std::vector<PropertyRef>& refs);
base::Result<Bytes> BuildWritePropertyMultiple(std::uint8_t invokeId,
                                               const std::vector<WriteSpec>& specs);
// Limits below 0 send an unrestricted Who-Is.
Bytes BuildWhoIs(std::int32_t low, std::int32_t high);

// The value of a ReadProperty acknowledgement (the first element of a list or array).
base::Result<bacnet::Value> ParseReadPropertyACK(ByteView data);
// The results of a ReadPropertyMultiple acknowledgement; on a decoding error `out` keeps the
// results read before it.
base::Status ParseReadPropertyMultipleACK(ByteView data, std::vector<PropertyResult>& out);
// One read result behind an object's opening tag 1; gives the octets it used.
base::Result<std::size_t> ParseOneResult(ByteView data, bacnet::ObjectID object,
                                         PropertyResult& out);
base::Result<IAm> ParseIAm(ByteView data);

}  // namespace tarveloquin::protocols::bacnetclient
