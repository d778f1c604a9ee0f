// Pictures of the screen and what is done with them before they travel: halving, the fingerprint
// that tells an unchanged screen, and the binary frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::screen {

// 8-bit RGBA, 4 bytes a pixel (red, green, blue, alpha), rows top to bottom, `stride` bytes from
// one row to the next. A captured picture has stride 4 × width and alpha 255 everywhere.
struct Picture {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pix;

  // A picture of the size with stride 4 × width, every byte 0.
  static Picture Sized(int width, int height);
  // Whether the pixel storage holds every row the size and stride promise.
  bool Valid() const;
};

// Half the width and height (rounded down): pixel (x, y) is the source's (2x, 2y), the top-left
// pixel of each 2 × 2 block, not an average. An odd last row or column is dropped.
Picture Halve(const Picture& p);

// 64-bit FNV-1a over every byte of the pixel storage in order; one pass, nothing allocated.
std::uint64_t Fingerprint(const Picture& p);

// Pictures are halved until neither side exceeds this before they are encoded.
inline constexpr int kMaxFrameSide = 1920;
inline constexpr int kFrameQuality = 60;

// The binary frame: the encoded width and height, 4 bytes each, unsigned big-endian, then the
// picture as a baseline JPEG at quality 60. A picture wider or higher than 1920 is halved first,
// as often as needed. A failure to encode gives no frame.
base::Result<std::string> EncodeFrame(const Picture& p);

}  // namespace tarveloquin::screen
