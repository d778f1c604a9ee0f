// The association PDUs of a DLMS/COSEM client with logical name referencing and no ciphering: the
// AARQ (no authentication or a low-level password), the meter's AARE with the xDLMS
// InitiateResponse inside, and the release request. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocols/dlms/data.hpp"

namespace tarveloquin::protocols::dlms {

// What the client proposes: DLMS version 6, 1024-byte PDUs and the conformance block of GET, SET,
// ACTION, selective access, multiple references and block transfer.
inline constexpr std::uint8_t kDlmsVersion = 6;
inline constexpr std::uint16_t kProposedMaxPdu = 1024;
inline constexpr std::uint32_t kProposedConformance = 0x001A1D;

// "accepted", "rejected-permanent", … or "result-%d".
std::string AssociationResultName(std::uint8_t result);
// "authentication-failure", … or "diagnostic-%d".
std::string AssociationDiagnosticName(std::uint8_t diagnostic);

// The AARQ for authentication "none" (or empty) or "low" with `password`. The bytes carry the
// password: callers never log them.
base::Result<Bytes> BuildAARQ(std::string_view auth, std::string_view password,
                              std::uint16_t maxPdu, std::uint32_t conformance);
// The release request with no fields: 62 00.
Bytes BuildRLRQ();

// Calls `visit` with the tag and the contents of each BER element at this level, in order.
// Constructed elements are not entered.
base::Status WalkBER(ByteView in, const std::function<void(std::uint8_t, ByteView)>& visit);

struct Aare {
  std::uint8_t result = 0;
  std::uint8_t diagnostic = 0;
  std::uint16_t serverMaxPdu = 0;  // 0 when the meter sent no InitiateResponse
  std::uint32_t conformance = 0;
  std::uint8_t version = 0;
};
// The AARE; a refused association or a confirmed service error in it is an error.
base::Result<Aare> ParseAARE(ByteView in);
// Reads what an InitiateResponse (contents starting 08) holds into `out`; never fails.
void ParseInitiateResponse(ByteView in, Aare& out);

}  // namespace tarveloquin::protocols::dlms
