// The HTTP server core over plain TCP: the connection's socket as its ByteStream.
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "platform/http_core.hpp"

namespace tarveloquin::platform::httpcore {

void PlainByteStream::Teardown(beast::role_type role, DoneHandler handler) {
  // Bound to the socket's executor: Beast posts the completion, and a type-erased handler's own
  // executor cannot be asked for that in this Boost.
  beast::websocket::async_teardown(role, Socket(),
                                   net::bind_executor(get_executor(), std::move(handler)));
}

void PlainByteStream::ReadSome(const MutableBuffers& buffers, IoHandler handler) {
  Socket().async_read_some(buffers, std::move(handler));
}

void PlainByteStream::WriteSome(const ConstBuffers& buffers, IoHandler handler) {
  Socket().async_write_some(buffers, std::move(handler));
}

void ServePlainRequests(Connection& conn, SteadyTime firstDeadline) {
  PlainByteStream stream(conn.Socket());
  ServeRequests(conn, stream, firstDeadline);
}

}  // namespace tarveloquin::platform::httpcore
