// The HTTP server core over TLS: the handshake, then the TLS stream as the connection's
// ByteStream.
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http_core.hpp"

namespace tarveloquin::platform::httpcore {

TlsByteStream::TlsByteStream(tcp::socket& socket, ssl::context& tls)
    : ByteStream(socket), tls_(socket, tls) {}

void TlsByteStream::Handshake(ssl::stream_base::handshake_type side, DoneHandler handler) {
  tls_.async_handshake(side, std::move(handler));
}

void TlsByteStream::Teardown(beast::role_type role, DoneHandler handler) {
  // Bound to the socket's executor, as for plain TCP (http_stream_plain.cpp).
  beast::async_teardown(role, tls_, net::bind_executor(get_executor(), std::move(handler)));
}

void TlsByteStream::ReadSome(const MutableBuffers& buffers, IoHandler handler) {
  tls_.async_read_some(buffers, std::move(handler));
}

void TlsByteStream::WriteSome(const ConstBuffers& buffers, IoHandler handler) {
  tls_.async_write_some(buffers, std::move(handler));
}

void ServeTlsRequests(Connection& conn, SteadyTime firstDeadline) {
  TlsByteStream stream(conn.Socket(), *conn.Server().tls);
  auto ec = conn.Run(firstDeadline, [&](auto done) {
    stream.Handshake(ssl::stream_base::server, [done](beast::error_code e) { done(e, 0); });
  });
  if (!ec) ServeRequests(conn, stream, firstDeadline);
}

}  // namespace tarveloquin::platform::httpcore
