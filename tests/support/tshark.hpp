// Golden bytes decoded by tshark: the frames of one TCP or UDP conversation (or whole Ethernet
// frames) are written as a text dump, turned into a capture by text2pcap and decoded; a test
// checks the decoded fields and that no expert note (a malformed or suspicious field) came up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarveloquin::testing {

struct TsharkFrame {
  // one TCP segment's or UDP datagram's payload; a whole frame for kEthernet
  std::vector<std::uint8_t> payload;
  bool fromClient = true;  // client port -> server port, else the other way
};

struct TsharkDecode {
  bool available = false;  // tshark and text2pcap are on PATH
  std::string text;        // tshark -V output
  std::string expert;      // the expert notes, empty when there are none
  std::string error;       // why the decode did not run
};

// kEthernet: the payloads are whole Ethernet frames (no IP), decoded by their EtherType.
enum class TsharkTransport { kTcp, kUdp, kEthernet };

struct TsharkOptions {
  TsharkTransport transport = TsharkTransport::kTcp;
  // The dissector for the server port ("tpkt", "enip"); empty leaves the choice to tshark, which
  // knows each protocol's own port (102, 44818, 47808, 9600).
  std::string decodeAs;
};

// Decodes the frames as TCP segments (or UDP datagrams) between 127.0.0.1 ports 40000 and
// `serverPort`, or as whole Ethernet frames (kEthernet; `serverPort` unused). `dir` holds the
// dump and the capture.
TsharkDecode DecodeWithTshark(const std::vector<TsharkFrame>& frames, std::uint16_t serverPort,
                              const std::filesystem::path& dir, const TsharkOptions& options = {});

}  // namespace tarveloquin::testing
