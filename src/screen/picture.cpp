#include "screen/picture.hpp"

#include <turbojpeg.h>

#include <cstring>
#include <limits>
#include <memory>

namespace tarveloquin::screen {

Picture Picture::Sized(int width, int height) {
  Picture p;
  p.width = width < 0 ? 0 : width;
  p.height = height < 0 ? 0 : height;
  p.stride = static_cast<std::size_t>(p.width) * 4;
  p.pix.assign(p.stride * static_cast<std::size_t>(p.height), 0);
  return p;
}

bool Picture::Valid() const {
  if (width < 0 || height < 0) return false;
  if (width == 0 || height == 0) return true;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (stride < row || pix.size() < row) return false;
  // Divided rather than multiplied: a stride × height that wraps around must not pass.
  return (pix.size() - row) / stride >= static_cast<std::size_t>(height - 1);
}

Picture Halve(const Picture& p) {
  if (!p.Valid()) return {};
  Picture out = Picture::Sized(p.width / 2, p.height / 2);
  for (int y = 0; y < out.height; y++) {
    const std::uint8_t* src = p.pix.data() + static_cast<std::size_t>(2 * y) * p.stride;
    std::uint8_t* dst = out.pix.data() + static_cast<std::size_t>(y) * out.stride;
    for (int x = 0; x < out.width; x++) std::memcpy(dst + 4 * x, src + 8 * x, 4);
  }
  return out;
}

std::uint64_t Fingerprint(const Picture& p) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint8_t byte : p.pix) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

namespace {

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjFree {
  void operator()(unsigned char* buf) const { tjFree(buf); }
};

void PutBigEndian32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

base::Result<std::string> EncodeFrame(const Picture& picture) {
  if (!picture.Valid()) {
    return base::Fail("the picture cannot be encoded: its pixels do not fill its size");
  }
  // Only a picture that is too large is copied; the usual one is encoded where it lies.
  Picture halved;
  const Picture* p = &picture;
  while (p->width > kMaxFrameSide || p->height > kMaxFrameSide) {
    halved = Halve(*p);
    p = &halved;
  }
  if (p->width == 0 || p->height == 0) {
    return base::Failf("the picture cannot be encoded: it is {}x{} pixels", p->width, p->height);
  }
  if (p->stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Fail("the picture cannot be encoded: its rows are too far apart");
  }
  std::unique_ptr<void, TjCloser> tj(tjInitCompress());
  if (!tj) return base::Failf("the picture cannot be encoded: {}", tjGetErrorStr2(nullptr));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;  // NOLINT(google-runtime-int): the library's own type
  // Flags 0: a baseline (not progressive) JPEG with the library's usual 4:2:0 chroma.
  const int rc = tjCompress2(tj.get(), p->pix.data(), p->width, static_cast<int>(p->stride),
                             p->height, TJPF_RGBX, &jpeg, &size, TJSAMP_420, kFrameQuality, 0);
  std::unique_ptr<unsigned char, TjFree> owned(jpeg);
  if (rc != 0) return base::Failf("the picture cannot be encoded: {}", tjGetErrorStr2(tj.get()));
  std::string frame;
  frame.reserve(8 + size);
  PutBigEndian32(frame, static_cast<std::uint32_t>(p->width));
  PutBigEndian32(frame, static_cast<std::uint32_t>(p->height));
  frame.append(reinterpret_cast<const char*>(jpeg), size);
  return frame;
}

}  // namespace tarveloquin::screen
