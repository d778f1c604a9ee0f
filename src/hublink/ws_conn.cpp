#include "hublink/ws_conn.hpp"

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <string_view>
#include <utility>

namespace tarveloquin::hublink {

WSConn::WSConn(std::unique_ptr<platform::WebSocket> ws) : ws_(std::move(ws)) {}

WSConn::~WSConn() { Close(); }

base::Result<std::size_t> WSConn::Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                       base::SteadyTime deadline) {
  std::lock_guard lock(rmu_);
  if (buf.empty()) return std::size_t{0};
  if (auto err = ctx.Err()) return std::unexpected(*err);
  // A stopped context closes the connection: the read under way ends, and so does a write.
  std::stop_callback onStop(ctx.Token(), [this] { ws_->Close(); });
  if (deadline != base::SteadyTime::max()) ws_->SetReadDeadline(deadline);
  while (rpos_ >= r_.size()) {
    auto msg = ws_->Read();
    if (!msg) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      return std::unexpected(msg.error());
    }
    if (!msg->binary || msg->data.empty()) continue;
    r_ = std::move(msg->data);
    rpos_ = 0;
  }
  const std::size_t n = std::min(buf.size(), r_.size() - rpos_);
  std::memcpy(buf.data(), r_.data() + rpos_, n);
  rpos_ += n;
  if (rpos_ == r_.size()) {
    r_.clear();
    rpos_ = 0;
  }
  return n;
}

base::Status WSConn::Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                           base::SteadyTime) {
  std::lock_guard lock(wmu_);
  if (auto err = ctx.Err()) return std::unexpected(*err);
  std::stop_callback onStop(ctx.Token(), [this] { ws_->Close(); });
  auto st =
      ws_->WriteBinary(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!st) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return st;
  }
  return {};
}

void WSConn::Close() {
  if (ws_) ws_->Close();
}

}  // namespace tarveloquin::hublink
