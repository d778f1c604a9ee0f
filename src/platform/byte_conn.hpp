// A byte connection: the small interface a stream protocol runs over when it should not care
// what carries its bytes (a TCP socket, a WebSocket, a stream of a multiplexer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tcp.hpp"

namespace tarveloquin::platform {

// Contract, for every implementation:
// - Read returns what has arrived (at least one byte) into `buf`, waiting until `deadline`
//   (kTimeout) or until ctx stops (the context's own error). The end of the stream is an error of
//   kind kConnectionClosed.
// - Write writes all of `data` before `deadline`, or fails the same way.
// - One reader and one writer may work at once when both pass the same context: stopping that
//   context wakes both. Other uses are one call at a time.
// - Close releases the connection; it may be called twice, but only once no Read or Write is
//   under way (stop their context first). An implementation may say it allows more.
class ByteConn {
 public:
  virtual ~ByteConn() = default;
  virtual base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                         base::SteadyTime deadline) = 0;
  virtual base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                             base::SteadyTime deadline) = 0;
  virtual void Close() = 0;
};

// A TcpConn as a byte connection (it keeps TcpConn's own rules, which are the contract's).
std::unique_ptr<ByteConn> TcpByteConn(TcpConn conn);

}  // namespace tarveloquin::platform
