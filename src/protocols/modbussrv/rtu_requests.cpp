#include "protocols/modbussrv/rtu_requests.hpp"

#include <algorithm>

namespace tarveloquin::protocols::modbussrv {

std::optional<std::size_t> RtuRequestLength(ByteView pending) {
  if (pending.size() < 2) return std::nullopt;
  switch (pending[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return 8;
    case 15:
    case 16:
      if (pending.size() < 7) return std::nullopt;
      return 9 + std::size_t{pending[6]};
    case 22:
      return 10;
    case 23:
      if (pending.size() < 11) return std::nullopt;
      return 13 + std::size_t{pending[10]};
    default:
      return 0;
  }
}

void RtuRequestFramer::Add(ByteView bytes, bool afterSilence) {
  if (bytes.empty()) return;
  if (afterSilence && !pending_.empty()) starts_.push_back(pending_.size());
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void RtuRequestFramer::Clear() {
  pending_.clear();
  starts_.clear();
}

void RtuRequestFramer::DropFront(std::size_t n) {
  n = std::min(n, pending_.size());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  std::erase_if(starts_, [n](std::size_t s) { return s <= n; });
  for (std::size_t& s : starts_) s -= n;
}

bool RtuRequestFramer::SoundFrameAt(std::size_t offset) const {
  const ByteView rest = ByteView(pending_).subspan(offset);
  const auto length = RtuRequestLength(rest);
  return length && *length != 0 && rest.size() >= *length &&
         serialframe::CheckCRC(rest.first(*length));
}

std::optional<Bytes> RtuRequestFramer::Next() {
  for (;;) {
    const auto length = RtuRequestLength(pending_);
    if (length && *length != 0 && pending_.size() >= *length) {
      if (serialframe::CheckCRC(ByteView(pending_).first(*length))) {
        Bytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*length));
        DropFront(*length);
        return frame;
      }
      DropFront(1);  // the frame may begin one byte later
      continue;
    }
    if (length && *length == 0) {
      DropFront(1);  // not a request
      continue;
    }
    // The front waits for more bytes. A sound frame behind it that began after a silence means
    // the front is the rest of a damaged frame, not the beginning of a long one.
    const auto sound = std::find_if(starts_.begin(), starts_.end(),
                                    [this](std::size_t s) { return SoundFrameAt(s); });
    if (sound == starts_.end()) return std::nullopt;
    DropFront(*sound);
  }
}

}  // namespace tarveloquin::protocols::modbussrv
