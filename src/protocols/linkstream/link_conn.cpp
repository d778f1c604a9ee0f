#include "protocols/linkstream/link_conn.hpp"

namespace tarveloquin::protocols::linkstream {

base::Status LinkConn::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return ConnectLocked(ctx);
}

void LinkConn::Close() {
  sources::ExchangeGuard lock(mu_);
  CloseLocked();
}

bool LinkConn::Connected() {
  sources::ExchangeGuard lock(mu_);
  // A link the device ended while it sat idle is made again for the next request, as one never
  // made: no request is sent into it, and nothing is lost.
  if (s_ && s_->EndedWhileIdle()) CloseLocked();
  return s_ != nullptr;
}

base::Status LinkConn::ConnectLocked(const base::Context& ctx) {
  if (s_) return {};
  auto opened = Open(ctx);
  if (!opened) return base::Fail(std::move(opened.error()));
  s_ = std::move(*opened);
  rd_ = std::make_unique<Reader>(*s_);
  return {};
}

void LinkConn::CloseLocked() {
  rd_.reset();
  if (s_) s_->Close();
  s_.reset();
}

base::Error LinkConn::Stopped(const base::Context& ctx) const {
  return sources::StoppedWaiting(ctx, prefix_, "the link");
}

}  // namespace tarveloquin::protocols::linkstream
