// A scripted DLMS/COSEM meter over the TCP wrapper for the client's and the driver's tests: it
// answers an AARQ with an AARE (accepted, or refused when it asks for another password or no
// association at all), GET-Request-Normal from a table of attributes (data, a refusal, silence, a
// value sent in blocks, an endless block transfer, a wrong invoke-id) and the release request. It
// records every wrapper frame it receives.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/scripted_peer.hpp"

namespace tarveloquin::testing {

struct DlmsMeterOptions {
  std::optional<std::string> password;  // when set, an AARQ must carry exactly this one
  bool refuseAll = false;               // every association refused (rejected-permanent)
};

class DlmsMeter {
 public:
  using ObisBytes = std::array<std::uint8_t, 6>;
  struct Frame {
    std::uint16_t version = 0, source = 0, destination = 0;
    PeerBytes apdu;
  };
  enum class Reply { kData, kRefuse, kSilence, kBlocks, kEndless, kWrongInvoke };
  struct Attribute {
    Reply reply = Reply::kData;
    PeerBytes data;             // the encoded value (kData, kBlocks, kWrongInvoke)
    std::uint8_t result = 0;    // kRefuse: the data-access-result
    std::size_t blockSize = 4;  // kBlocks, kEndless: raw data per block
  };
  using Options = DlmsMeterOptions;

  explicit DlmsMeter(Options options = {});
  std::uint16_t Port() const { return peer_.Port(); }
  int Accepted() const { return peer_.Accepted(); }

  void Set(const ObisBytes& obis, int attribute, Attribute a);
  std::vector<Frame> Received();

  // The AARE of an accepted association (max PDU 1024, conformance 001A1D, version 6), and of a
  // refused one with the result and diagnostic given.
  static PeerBytes AcceptedAare();
  static PeerBytes RefusedAare(std::uint8_t result, std::uint8_t diagnostic);
  // A wrapper frame around `apdu`, from server 1 to client 16.
  static PeerBytes Wrap(const PeerBytes& apdu, std::uint16_t version = 1);

 private:
  void Serve(PeerSession& s);
  PeerBytes Answer(const PeerBytes& apdu, bool& silent, bool& associated);

  Options options_;
  std::mutex mu_;
  std::map<std::tuple<ObisBytes, int>, Attribute> attributes_;
  std::vector<Frame> received_;
  PeerBytes pending_;  // block transfer: what is left to send
  std::uint32_t block_ = 0;
  std::size_t blockSize_ = 4;
  bool endless_ = false;
  ScriptedPeer peer_;  // last: its thread starts once everything above exists
};

}  // namespace tarveloquin::testing
