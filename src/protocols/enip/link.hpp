// One client's connection to an EtherNet/IP device: the lock over its exchanges, the session and
// where it goes. A client keeps one, runs each request under its lock, and gets Connect, Close and
// Connected (the sources::Conn operations) worded with its own prefix.
#pragma once

#include <cstddef>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/enip/enip.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::enip {

class Link {
 public:
  Link(const Variant& v, Endpoint endpoint) : v_(v), endpoint_(std::move(endpoint)) {}

  // Connects and registers a session unless one is held; the lock wait ends with ctx.
  base::Status Connect(const base::Context& ctx);
  // Unregisters the session and closes the connection.
  void Close();
  bool Connected();

  // The lock a request holds from its first exchange to its last.
  sources::ExchangeLock& Lock() { return mu_; }
  // Why a lock wait ended without the lock: "<prefix>: waiting for the connection: <cause>".
  base::Error StoppedWaiting(const base::Context& ctx) const;

  // The caller holds the lock. One SendRRData round trip (see enip::Exchange).
  base::Result<Bytes> ExchangeLocked(const base::Context& ctx, ByteView cip,
                                     std::size_t maxReplyBody);
  // The caller holds the lock. Drops the connection: a reply out of step with its request.
  void DropLocked();

 private:
  const Variant v_;
  const Endpoint endpoint_;
  sources::ExchangeLock mu_;
  Session session_;
};

}  // namespace tarveloquin::protocols::enip
