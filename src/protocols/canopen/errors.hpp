// The errors of the CAN bus and the CANopen master. Kinds are compared by identity (base::Is),
// never by text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "protocols/canopen/sdo_abort.hpp"

namespace tarveloquin::protocols::canopen {

// A Receive that saw no frame within its time-out ("canopen: no frame arrived in time"); such an
// error is a time-out too (base::IsTimeout).
inline constexpr base::ErrorKind kNoFrame{"canopen: no frame arrived in time"};
// A node that refused an SDO request with an abort (see AbortError).
inline constexpr base::ErrorKind kAborted{"canopen: SDO transfer aborted"};
// A node that did not answer an SDO request in time; also a time-out.
inline constexpr base::ErrorKind kNoAnswer{"canopen: no SDO answer"};
// An SDO answer that does not read as the answer to the request: cut short, of another service,
// or a segment out of step.
inline constexpr base::ErrorKind kUnreadSdo{"canopen: an SDO answer that does not read"};

base::Error NoFrameError();
// "canopen: port closed", of kind base::kLostConnection.
base::Error PortClosedError();
// "canopen: master closed", of kind base::kLostConnection.
base::Error MasterClosedError();

// What an SDO abort names: the object and the reason.
struct Abort {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
  std::uint32_t code = 0;
};

// "canopen: node refused 0x%04X/%d: <AbortText of the code>"; of kind kAborted.
base::Error AbortError(const Abort& abort);
// "canopen: node %d did not answer the SDO request", of kind kNoAnswer and a time-out.
base::Error NoAnswerError(int node);

}  // namespace tarveloquin::protocols::canopen
