#include "protocols/enip/link.hpp"

namespace tarveloquin::protocols::enip {

base::Status Link::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(StoppedWaiting(ctx));
  return enip::Connect(ctx, v_, endpoint_, session_);
}

void Link::Close() {
  sources::ExchangeGuard lock(mu_);
  enip::Close(endpoint_, session_);
}

bool Link::Connected() {
  sources::ExchangeGuard lock(mu_);
  // A link the device ended while it sat idle is made again for the next request, as one never
  // made: no request is sent into it, and nothing is lost.
  if (session_.conn.PeerEnded() == platform::PeerEnd::kWhileIdle) DropLocked();
  return session_.conn.IsOpen();
}

base::Error Link::StoppedWaiting(const base::Context& ctx) const {
  return sources::StoppedWaiting(ctx, v_.prefix);
}

base::Result<Bytes> Link::ExchangeLocked(const base::Context& ctx, ByteView cip,
                                         std::size_t maxReplyBody) {
  return Exchange(ctx, v_, endpoint_, session_, cip, maxReplyBody);
}

void Link::DropLocked() {
  session_.conn.Close();
  session_.handle = 0;
}

}  // namespace tarveloquin::protocols::enip
