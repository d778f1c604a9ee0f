// The golden datagrams of the BACnet tests: what UnwrapBVLC and ParseAPDU make of each, and
// whether it is a well-formed BACnet/IP datagram that tshark must decode without a note. The
// mutation pass starts from the same datagrams.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocols/bacnet/wire.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnet {

struct GoldenDatagram {
  std::string_view name;
  std::string_view hex;
  bool wellFormed;           // decoded by tshark as BACnet with no expert note
  std::string_view unwrap;   // UnwrapBVLC's error, else ""
  std::string_view apduHex;  // what it unwraps to
  std::uint8_t pduType;      // ParseAPDU of that (when the unwrap succeeds and is not empty)
  std::uint8_t invokeId;
  std::uint8_t service;
  std::string_view dataHex;    // the service data
  std::string_view apduError;  // ParseAPDU's error, else ""
};

inline const std::vector<GoldenDatagram>& GoldenDatagrams() {
  static const std::vector<GoldenDatagram> kTable = {
      {"read-property request", "81 0A 00 11 01 04 02 05 01 0C 0C 00 00 00 01 19 55", true, "",
       "02 05 01 0C 0C 00 00 00 01 19 55", 0, 0, 0, "", "bacnet: unexpected PDU type 0"},
      {"read-property ack, real 72.5",
       "81 0A 00 17 01 00 30 01 0C 0C 00 00 00 01 19 55 3E 44 42 91 00 00 3F", true, "",
       "30 01 0C 0C 00 00 00 01 19 55 3E 44 42 91 00 00 3F", 3, 1, 12,
       "0C 00 00 00 01 19 55 3E 44 42 91 00 00 3F", ""},
      {"who-is broadcast", "81 0B 00 08 01 00 10 08", true, "", "10 08", 1, 0, 8, "", ""},
      {"BVLC result 0", "81 00 00 06 00 00", true, "", "", 0, 0, 0, "", ""},
      {"BVLC result 0x0030", "81 00 00 06 00 30", true, "bacnet: BVLC result code 0x0030", "", 0, 0,
       0, "", ""},
      {"forwarded i-am",
       "81 04 00 1A C0 A8 01 0A BA C0 01 00 10 00 C4 02 00 00 0A 22 05 C4 91 03 21 0F", true, "",
       "10 00 C4 02 00 00 0A 22 05 C4 91 03 21 0F", 1, 0, 0, "C4 02 00 00 0A 22 05 C4 91 03 21 0F",
       ""},
      // Destination (DLEN 6) and source (SLEN 1) specifiers: 16 octets of NPDU.
      {"16-octet NPDU", "81 0A 00 17 01 28 00 05 06 0A 00 00 05 BA C0 00 07 01 03 FF 20 05 0F",
       true, "", "20 05 0F", 2, 5, 15, "", ""},
      {"network-layer message", "81 0B 00 07 01 80 00", true,
       "bacnet: received a network-layer message, not an APDU", "", 0, 0, 0, "", ""},
      {"segmented ComplexACK", "81 0A 00 12 01 00 38 07 00 01 0C 0C 00 00 00 01 19 55", true, "",
       "38 07 00 01 0C 0C 00 00 00 01 19 55", 3, 0, 0, "",
       "bacnet: segmented responses are not supported by this client; read fewer properties per "
       "request, or a smaller array slice"},
      {"reject 9", "81 0A 00 09 01 00 60 05 09", true, "", "60 05 09", 6, 5, 0, "",
       "bacnet: device rejected the request: unrecognized-service"},
      {"reject 64", "81 0A 00 09 01 00 60 05 40", true, "", "60 05 40", 6, 5, 0, "",
       "bacnet: device rejected the request: reason-64"},
      {"abort 4", "81 0A 00 09 01 00 71 06 04", true, "", "71 06 04", 7, 6, 0, "",
       "bacnet: device aborted the request: segmentation-not-supported"},
      {"error object/unknown-object", "81 0A 00 0D 01 00 50 03 0C 91 01 91 1F", true, "",
       "50 03 0C 91 01 91 1F", 5, 3, 12, "", "bacnet: device returned error object/unknown-object"},
      {"error class-9/code-99", "81 0A 00 0D 01 00 50 04 0C 91 09 91 63", true, "",
       "50 04 0C 91 09 91 63", 5, 4, 12, "", "bacnet: device returned error class-9/code-99"},
      {"BVLC longer than the datagram", "81 0A 00 20 01 00 20 05 0F", false,
       "bacnet: BVLC declares 32 bytes, 9 received", "", 0, 0, 0, "", ""},
      {"octets past the BVLC length", "81 0A 00 09 01 00 20 05 0F AA BB", false, "", "20 05 0F", 2,
       5, 15, "", ""},
      {"BVLC length 3", "81 0A 00 03 01 00", false,
       "bacnet: BVLC length 3 is shorter than its header", "", 0, 0, 0, "", ""},
  };
  return kTable;
}

inline std::vector<Bytes> GoldenDatagramBytes() {
  std::vector<Bytes> out;
  for (const GoldenDatagram& d : GoldenDatagrams()) {
    out.push_back(tarveloquin::testing::BytesFromHex(d.hex));
  }
  return out;
}

}  // namespace tarveloquin::protocols::bacnet
