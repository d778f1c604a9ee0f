// What the client's files share: the link a client holds (one TCP connection with its secure
// channel) and the helpers its exchanges use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "protocols/uastack/binary.hpp"
#include "protocols/uastack/client.hpp"

namespace tarveloquin::protocols::uastack {

struct Client::Link {
  TcpStream stream;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  ChannelSecurity sec;
  std::unique_ptr<MessageAssembler> assembler;
  // The last exchange timed out before a byte of an answer arrived: the stream is still in step.
  bool quietTimeout = false;
  // Calls in a row that timed out so, with nothing answered between them.
  int unanswered = 0;
};

// An error of kind kServerStatus naming the status code: "<what>: <name> (0x...)".
base::Error StatusError(std::uint32_t code, std::string_view what);

// Host part lowered, a trailing slash dropped: URLs that name the same endpoint compare equal.
std::string NormalUrl(std::string_view url);

template <typename T>
base::Result<T> DecodeAs(const std::string& body) {
  Reader r(body);
  T out = r.Record<T>();
  if (auto st = r.Check(); !st) return base::Fail(st.error());
  return out;
}

// The next chunk of the stream. `quiet` tells whether a time-out came before any byte of it: the
// stream is then still in step and may carry the next request.
base::Result<std::string> NextChunk(TcpStream& stream, std::uint32_t maxSize,
                                    base::SteadyTime deadline, bool& quiet);

}  // namespace tarveloquin::protocols::uastack
