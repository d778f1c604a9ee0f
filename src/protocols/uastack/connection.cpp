#include "protocols/uastack/connection.hpp"

#include "protocols/uastack/status.hpp"

namespace tarveloquin::protocols::uastack {

base::Result<std::string> CheckChunkHeader(std::string_view chunk, std::uint32_t maxSize) {
  if (chunk.size() < 8) return base::Fail("chunk: header too short");
  std::string type(chunk.substr(0, 3));
  if (type != "HEL" && type != "ACK" && type != "ERR" && type != "OPN" && type != "MSG" &&
      type != "CLO" && type != "RHE") {
    return base::Failf("chunk: unknown message type ({})",
                       StatusCodeName(status::kBadTcpMessageTypeInvalid));
  }
  char ct = chunk[3];
  bool transport = type == "HEL" || type == "ACK" || type == "ERR" || type == "RHE";
  if (ct != 'F' && (transport || (ct != 'C' && ct != 'A'))) {
    return base::Failf("chunk: bad chunk type ({})",
                       StatusCodeName(status::kBadTcpMessageTypeInvalid));
  }
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(chunk[4 + i])) << (8 * i);
  std::uint32_t min = type == "MSG" || type == "CLO" ? 24 : type == "OPN" ? 12 : 8;
  if (size < min || size > maxSize) {
    return base::Failf("chunk: size {} outside {}..{} ({})", size, min, maxSize,
                       StatusCodeName(status::kBadTcpMessageTooLarge));
  }
  return type;
}

base::Result<std::string> ReadChunk(TcpStream& stream, std::uint32_t maxSize,
                                    base::SteadyTime deadline) {
  std::string chunk(8, '\0');
  if (auto st = stream.ReadFull(chunk.data(), 8, deadline); !st) return base::Fail(st.error());
  auto type = CheckChunkHeader(chunk, maxSize);
  // A bad header cannot be trusted past this point; the caller closes the connection.
  if (!type) return base::Fail(type.error());
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(chunk[4 + i])) << (8 * i);
  chunk.resize(size);
  if (auto st = stream.ReadFull(chunk.data() + 8, size - 8, deadline); !st)
    return base::Fail(st.error());
  return chunk;
}

base::Result<std::optional<std::string>> MessageAssembler::Add(ChunkPayload chunk) {
  if (chunk.chunkType == 'A') {
    requestId_.reset();
    body_.clear();
    chunks_ = 0;
    Reader r(chunk.body);
    std::uint32_t code = r.UInt32();
    std::string reason = r.String();
    return base::Failf("the peer abandoned the message: {} {}", StatusCodeName(code), reason);
  }
  if (requestId_ && *requestId_ != chunk.requestId) {
    requestId_.reset();
    body_.clear();
    chunks_ = 0;
    return base::Fail("chunks of two messages interleave");
  }
  requestId_ = chunk.requestId;
  ++chunks_;
  body_ += chunk.body;
  if ((limits_.maxReceiveChunks != 0 && chunks_ > limits_.maxReceiveChunks) ||
      (limits_.maxReceiveMessageSize != 0 && body_.size() > limits_.maxReceiveMessageSize)) {
    requestId_.reset();
    body_ = std::string();  // gives the memory back, not only the length
    chunks_ = 0;
    return base::Failf("message larger than allowed ({})",
                       StatusCodeName(status::kBadTcpMessageTooLarge));
  }
  if (chunk.chunkType == 'C') return std::optional<std::string>();
  requestId_.reset();
  chunks_ = 0;
  return std::optional<std::string>(std::exchange(body_, {}));
}

}  // namespace tarveloquin::protocols::uastack
