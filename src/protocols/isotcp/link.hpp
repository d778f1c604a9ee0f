// One client's ISO-on-TCP connection: the lock over its exchanges, the transport connection and
// where it goes. A client keeps one, runs each request under its lock, and gets Close, Connected
// and the lock wait's failure worded with its own prefix; what it stands up over the transport
// after the confirm (a setup, a session) stays its own. A send or receive that fails drops the
// connection: the stream is out of step from there on.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tcp.hpp"
#include "protocols/isotcp/isotcp.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::isotcp {

class Link {
 public:
  Link(const Variant& v, Endpoint endpoint) : v_(v), endpoint_(std::move(endpoint)) {}

  // Closes the connection.
  void Close();
  bool Connected();

  // The lock a request holds from its first exchange to its last.
  sources::ExchangeLock& Lock() { return mu_; }
  // Why a lock wait ended without the lock: "<prefix>: waiting for the connection: <cause>".
  base::Error StoppedWaiting(const base::Context& ctx) const;

  // The caller holds the lock (so do the rest). Whether the transport connection is up.
  bool ConnectedLocked() const { return conn_.IsOpen(); }
  // Dials and stands the transport connection (CR, then CC) unless it is up.
  base::Status OpenLocked(const base::Context& ctx);
  // Drops the connection.
  void DropLocked() { conn_.Close(); }
  // The end of one exchange: the earlier of now + the time-out and the context's deadline.
  base::SteadyTime DeadlineLocked(const base::Context& ctx) const;
  // Sends `message` in one data packet; a failure is "<prefix>: send[ <what>]: <cause>".
  base::Status SendLocked(const base::Context& ctx, std::span<const std::uint8_t> message,
                          base::SteadyTime deadline, std::string_view what = {});
  // The message of one data TPDU of at most `maxReply` bytes. `quiet`, when given, tells whether
  // the read timed out before one byte came; the connection then stays up for the caller to
  // keep or drop.
  base::Result<Bytes> RecvLocked(const base::Context& ctx, base::SteadyTime deadline,
                                 std::size_t maxReply, bool* quiet = nullptr);

 private:
  const Variant v_;
  const Endpoint endpoint_;
  sources::ExchangeLock mu_;
  platform::TcpConn conn_;
};

}  // namespace tarveloquin::protocols::isotcp
