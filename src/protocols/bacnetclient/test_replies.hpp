// Replies a device sends the client, as the tests and the mutation pass use them.
#pragma once

#include "protocols/bacnetclient/frames.hpp"

namespace tarveloquin::protocols::bacnetclient {

// A ReadProperty ComplexACK's service data: analog-input 1 present-value, the real 21.5.
inline const Bytes kReadAckReal{0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55,
                                0x3E, 0x44, 0x41, 0xAC, 0x00, 0x00, 0x3F};
// A ReadPropertyMultiple ComplexACK's service data: analog-input 1, present-value 21.5 and units
// answered with the error property/unknown-property.
inline const Bytes kRpmAckWithError{0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55,
                                    0x4E, 0x44, 0x41, 0xAC, 0x00, 0x00, 0x4F, 0x29,
                                    0x75, 0x5E, 0x91, 0x02, 0x91, 0x20, 0x5F, 0x1F};
// An I-Am's service data: device 1234, max APDU 1476, no segmentation, vendor 260.
inline const Bytes kIAmData{0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22, 0x05,
                            0xC4, 0x91, 0x03, 0x22, 0x01, 0x04};

// A reply datagram: BVLC Original-Unicast, an NPDU without addresses, then `apdu`.
inline Bytes DeviceDatagram(ByteView apdu) { return WrapBVLC(0x0A, BuildNPDU(apdu, false, 0, {})); }
// A ComplexACK of `service` carrying `data`.
inline Bytes ComplexAck(std::uint8_t invokeId, std::uint8_t service, ByteView data) {
  Bytes apdu{0x30, invokeId, service};
  apdu.insert(apdu.end(), data.begin(), data.end());
  return apdu;
}

}  // namespace tarveloquin::protocols::bacnetclient
