// The OSI upper layers an MMS association rides on, from fixed byte sequences: the session
// kernel (connect, data), the presentation kernel (connect, fully encoded data), the ACSE
// association request, and the MMS initiate, conclude and confirmed PDUs. Answers are read only
// as far as the client needs them; every refusal names its layer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "protocols/iec61850/ber.hpp"

namespace tarveloquin::protocols::iec61850 {

// Presentation contexts: ACSE and MMS.
inline constexpr int kAcseContext = 1;
inline constexpr int kMmsContext = 3;

Bytes SessionConnect(ByteView userData);
Bytes SessionData(ByteView userData);
base::Result<ByteView> SessionUnwrapData(ByteView data);
// The user data of the connect answer (accept SPDU).
base::Result<ByteView> SessionUserData(ByteView spdu);

Bytes PresentationConnect(ByteView aarq);
Bytes PresentationData(ByteView mmsPdu);
base::Result<ByteView> PresentationUserData(ByteView data, int context);

Bytes AcseAssociate(ByteView initiate);
// The MMS PDU an AARE carries.
base::Result<ByteView> AcseUserInfo(ByteView data);

Bytes InitiateRequest();
Bytes ConcludeRequest();
Bytes ConfirmedRequest(std::int64_t invoke, ByteView service);

// An MMS error answer or a reject.
struct ServiceError {
  std::int64_t errorClass = 0;
  std::int64_t code = 0;
  bool reject = false;
  std::string Message() const;
};

// A service error travels as a base::Error of this kind: the connection stays open.
inline constexpr base::ErrorKind kServiceError{"mms service error"};
base::Error ToError(const ServiceError& e);

// What one MMS PDU received for request `invoke` means.
struct Skip {};         // not this request's answer: read on
struct Concluded {};    // the IED concluded the association
struct ServiceAnswer {  // the confirmed-service response element
  unsigned tag = 0;
  Bytes contents;
};
using Answer = std::variant<Skip, Concluded, ServiceAnswer, ServiceError>;
base::Result<Answer> ReadAnswer(ByteView mmsPdu, std::int64_t invoke);

}  // namespace tarveloquin::protocols::iec61850
