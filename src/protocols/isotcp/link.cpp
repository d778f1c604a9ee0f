#include "protocols/isotcp/link.hpp"

namespace tarveloquin::protocols::isotcp {

void Link::Close() {
  sources::ExchangeGuard lock(mu_);
  conn_.Close();
}

bool Link::Connected() {
  sources::ExchangeGuard lock(mu_);
  // A link the device ended while it sat idle is made again for the next request, as one never
  // made: no request is sent into it, and nothing is lost.
  conn_.CloseIfEndedWhileIdle();
  return conn_.IsOpen();
}

base::Error Link::StoppedWaiting(const base::Context& ctx) const {
  return sources::StoppedWaiting(ctx, v_.prefix);
}

base::Status Link::OpenLocked(const base::Context& ctx) {
  if (conn_.IsOpen()) return {};
  auto conn = Connect(ctx, v_, endpoint_);
  if (!conn) return base::Fail(std::move(conn.error()));
  conn_ = std::move(*conn);
  return {};
}

base::SteadyTime Link::DeadlineLocked(const base::Context& ctx) const {
  return base::DeadlineOf(ctx, endpoint_.timeout);
}

base::Status Link::SendLocked(const base::Context& ctx, std::span<const std::uint8_t> message,
                              base::SteadyTime deadline, std::string_view what) {
  if (auto sent = Send(ctx, conn_, message, deadline); !sent) {
    conn_.Close();
    if (what.empty())
      return base::Fail(base::Wrapf(std::move(sent.error()), "{}: send", v_.prefix));
    return base::Fail(base::Wrapf(std::move(sent.error()), "{}: send {}", v_.prefix, what));
  }
  return {};
}

base::Result<Bytes> Link::RecvLocked(const base::Context& ctx, base::SteadyTime deadline,
                                     std::size_t maxReply, bool* quiet) {
  auto reply = RecvData(ctx, conn_, v_, deadline, maxReply, quiet);
  if (!reply && (quiet == nullptr || !*quiet)) conn_.Close();
  return reply;
}

}  // namespace tarveloquin::protocols::isotcp
