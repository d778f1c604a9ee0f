// The IED side of an MMS association for the IEC 61850 client's tests, built on the scripted
// peer from the layers' own definitions (RFC 1006 TPKT, class 0 COTP, the session and
// presentation kernels, ACSE and MMS): it reads what the client sends and answers with the
// PDUs a test puts together, well-formed or not.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>

#include "support/scripted_peer.hpp"

namespace tarveloquin::testing::ied {

// A BER element of a one- or two-byte tag with a definite length.
PeerBytes Element(unsigned tag, const PeerBytes& contents);
PeerBytes Cat(std::initializer_list<PeerBytes> parts);
// An INTEGER-like element holding `v` in its shortest two's-complement form.
PeerBytes IntElement(unsigned tag, std::int64_t v);

// The connection confirm.
PeerBytes ConnectConfirm();
// `userData` in data TPDUs of at most `segment` bytes, each in its own TPKT.
PeerBytes Tsdu(const PeerBytes& userData, std::size_t segment = 1021);
// The accept SPDU carrying the presentation accept, the AARE (with `result`) and `mmsPdu`.
PeerBytes Accept(const PeerBytes& mmsPdu, int result = 0);
// The initiate response.
PeerBytes InitiateResponse();
// `mmsPdu` as session data in presentation context 3, as TPKT packets.
PeerBytes Data(const PeerBytes& mmsPdu);
PeerBytes ConfirmedResponse(std::int64_t invoke, const PeerBytes& service);

// One TSDU the client sent, its DT TPDUs joined; nothing when the client went away.
std::optional<PeerBytes> ReadTsdu(PeerSession& s);
// The MMS PDU of a data TSDU the client sent; nothing when it is not one.
std::optional<PeerBytes> MmsOf(const PeerBytes& tsdu);
// The invoke identifier of a confirmed request PDU (A0 { 02 id, service }).
std::int64_t InvokeOf(const PeerBytes& mmsPdu);
// The service element of a confirmed request PDU.
PeerBytes ServiceOf(const PeerBytes& mmsPdu);

// Plays the connection confirm and an accepted association; false when the client went away.
bool Associate(PeerSession& s);
// Reads the client's next confirmed request and returns its MMS PDU.
std::optional<PeerBytes> ReadRequest(PeerSession& s);

// Associates, then answers every confirmed request with the MMS PDU `answer` gives for its
// invoke identifier and service element, until the client concludes or goes away; other PDUs
// are not answered.
using Answerer = std::function<PeerBytes(std::int64_t invoke, const PeerBytes& service)>;
void Serve(PeerSession& s, const Answerer& answer);

}  // namespace tarveloquin::testing::ied
