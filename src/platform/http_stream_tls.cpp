// The HTTP server core over TLS: the handshake, then the TLS stream as the connection's
// ByteStream.
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http_core.hpp"

namespace tarveloquin::platform::httpcore {

namespace {

class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(tcp::socket& socket, ssl::context& tls) : ByteStream(socket), tls_(socket, tls) {}

  TlsStream& Tls() { return tls_; }

  void Teardown(beast::role_type role, DoneHandler handler) override {
    // Bound to the socket's executor, as for plain TCP (http_stream_plain.cpp).
    beast::async_teardown(role, tls_, net::bind_executor(get_executor(), std::move(handler)));
  }

 protected:
  void ReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    tls_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    tls_.async_write_some(buffers, std::move(handler));
  }

 private:
  TlsStream tls_;
};

}  // namespace

void ServeTlsRequests(Connection& conn, SteadyTime firstDeadline) {
  TlsByteStream stream(conn.Socket(), *conn.Server().tls);
  auto ec = conn.Run(firstDeadline, [&](auto done) {
    stream.Tls().async_handshake(ssl::stream_base::server, [done](auto e) { done(e, 0); });
  });
  if (!ec) ServeRequests(conn, stream, firstDeadline);
}

}  // namespace tarveloquin::platform::httpcore
