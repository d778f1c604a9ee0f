#include "platform/mux_frame.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "base/binary_record.hpp"

namespace tarveloquin::platform {
namespace {

struct MuxWire {
  static constexpr std::endian kByteOrder = std::endian::big;
  using Length = std::uint32_t;
};

constexpr std::uint16_t kMuxKnownFlags = kMuxFlagSyn | kMuxFlagAck | kMuxFlagFin | kMuxFlagRst;

}  // namespace

MuxHeaderBytes EncodeMuxHeader(MuxFrameType type, std::uint16_t flags, std::uint32_t streamId,
                               std::uint32_t length) {
  MuxFrameHeader h;
  h.type = static_cast<std::uint8_t>(type);
  h.flags = flags;
  h.streamId = streamId;
  h.length = length;
  base::binrecord::Writer<MuxWire> w;
  base::binrecord::Put(w, h);
  MuxHeaderBytes out{};
  std::memcpy(out.data(), w.Bytes().data(), out.size());
  return out;
}

base::Result<MuxFrameHeader> DecodeMuxHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kMuxHeaderSize) {
    return base::Fail(base::Error(
        fmt::format("a frame header has {} bytes, not {}", bytes.size(), kMuxHeaderSize),
        &kMuxProtocolError));
  }
  base::binrecord::Reader<MuxWire> r(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  MuxFrameHeader h;
  base::binrecord::Get(r, h);
  if (auto st = r.Check(); !st) {
    return base::Fail(base::Error(st.error().Message(), &kMuxProtocolError));
  }
  if (h.version != 0) {
    return base::Fail(
        base::Error(fmt::format("frame version {} is not 0", h.version), &kMuxProtocolError));
  }
  if (h.type > static_cast<std::uint8_t>(MuxFrameType::kGoAway)) {
    return base::Fail(
        base::Error(fmt::format("frame type {} is unknown", h.type), &kMuxProtocolError));
  }
  if ((h.flags & ~kMuxKnownFlags) != 0) {
    return base::Fail(
        base::Error(fmt::format("frame flags {:#x} are unknown", h.flags), &kMuxProtocolError));
  }
  return h;
}

}  // namespace tarveloquin::platform
