// Reading UA-TCP chunks off a stream and putting multi-chunk messages back together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocols/uastack/securechannel.hpp"
#include "protocols/uastack/tcp.hpp"

namespace tarveloquin::protocols::uastack {

// Reads one whole chunk (message header included). The size the peer announces is checked
// against `maxSize` before anything is read into memory.
base::Result<std::string> ReadChunk(TcpStream& stream, std::uint32_t maxSize,
                                    base::SteadyTime deadline);

// Checks a chunk's message header: a known type, a valid chunk type and a size that matches
// the chunk. Gives the three-letter type.
base::Result<std::string> CheckChunkHeader(std::string_view chunk, std::uint32_t maxSize);

// Collects the chunks of one message at a time.
class MessageAssembler {
 public:
  explicit MessageAssembler(const ChannelLimits& limits) : limits_(limits) {}
  // The whole body once the final chunk arrives; nothing for an intermediate chunk. An abort
  // chunk, too many chunks or too many bytes fail (and drop what was collected).
  base::Result<std::optional<std::string>> Add(ChunkPayload chunk);
  // Limits for the chunks from now on.
  void SetLimits(const ChannelLimits& limits) { limits_ = limits; }
  // Part of a message was taken and its final chunk has not come.
  bool Busy() const { return requestId_.has_value(); }

 private:
  ChannelLimits limits_;
  std::optional<std::uint32_t> requestId_;
  std::size_t chunks_ = 0;
  std::string body_;
};

}  // namespace tarveloquin::protocols::uastack
