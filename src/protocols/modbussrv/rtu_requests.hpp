// Request frames of a Modbus RTU line, cut out of the bytes as they arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "protocols/modbus/frames.hpp"
#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::modbussrv {

using serialframe::Bytes;
using serialframe::ByteView;

// The length of the RTU request frame at the front of `pending` (unit id, PDU, CRC) by its
// function code: 0 when the second byte is no request function code, nothing while too few
// bytes have come to tell.
std::optional<std::size_t> RtuRequestLength(ByteView pending);

// Cuts RTU request frames out of what a serial line brings. A frame is known by the length its
// function code gives and by its CRC. Bytes that do not make a sound frame are given up one at
// a time, since a frame may begin anywhere behind noise or another slave's answer. A damaged
// frame can claim a length far beyond what follows it (a false byte count, or a false function
// 15, 16 or 23 one byte in), and the line stays quiet while the master waits for its answer; so
// a sound, complete frame that began after an inter-frame silence ends the wait for whatever lies
// before it.
class RtuRequestFramer {
 public:
  // Adds bytes as they arrived; `afterSilence` when the line was silent for at least an
  // inter-frame silence before them.
  void Add(ByteView bytes, bool afterSilence);
  // Forgets everything pending: a long silence ends whatever came before it.
  void Clear();
  // The next sound frame (unit id, PDU and CRC), or nothing while none is complete.
  std::optional<Bytes> Next();
  std::size_t Pending() const { return pending_.size(); }

 private:
  void DropFront(std::size_t n);
  // Whether a complete frame with a good CRC begins at `offset`.
  bool SoundFrameAt(std::size_t offset) const;

  Bytes pending_;
  std::vector<std::size_t> starts_;  // offsets into pending_ of bytes that came after a silence
};

}  // namespace tarveloquin::protocols::modbussrv
