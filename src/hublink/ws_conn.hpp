// A byte stream over one WebSocket connection, the tunnel's carrier for the stream multiplexer:
// every binary message is a piece of the stream, text and empty messages are passed over, and
// message boundaries mean nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/byte_conn.hpp"
#include "platform/websocket.hpp"

namespace tarveloquin::hublink {

// One reader and one writer may work at once, each with a context whose stop closes the
// WebSocket (which wakes the other too: the connection is gone). Write sends the bytes as one
// binary message within the WebSocket's own write time-out. Close closes the connection at
// once, without a closing handshake.
class WSConn final : public platform::ByteConn {
 public:
  explicit WSConn(std::unique_ptr<platform::WebSocket> ws);
  ~WSConn() override;
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline) override;
  base::Status Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                     base::SteadyTime deadline) override;
  void Close() override;

 private:
  std::unique_ptr<platform::WebSocket> ws_;
  std::mutex rmu_;  // one read at a time
  std::string r_;   // the binary message being read; guarded by rmu_
  std::size_t rpos_ = 0;
  std::mutex wmu_;  // one write at a time
};

}  // namespace tarveloquin::hublink
