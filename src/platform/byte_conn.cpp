#include "platform/byte_conn.hpp"

#include <utility>

namespace tarveloquin::platform {
namespace {

class TcpAsByteConn final : public ByteConn {
 public:
  explicit TcpAsByteConn(TcpConn conn) : conn_(std::move(conn)) {}
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline) override {
    return conn_.Read(ctx, buf, deadline);
  }
  base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                     base::SteadyTime deadline) override {
    return conn_.Write(ctx, data, deadline);
  }
  void Close() override { conn_.Close(); }

 private:
  TcpConn conn_;
};

}  // namespace

std::unique_ptr<ByteConn> TcpByteConn(TcpConn conn) {
  return std::make_unique<TcpAsByteConn>(std::move(conn));
}

}  // namespace tarveloquin::platform
