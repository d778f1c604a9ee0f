// Inside the HTTP server core (http_server.hpp): what its .cpp files share. Not for use outside
// src/platform.
//
// The core is cut into files by what it instantiates. The request loop (http_serve.cpp) and the
// WebSocket sessions (http_websocket.cpp) run over one type-erased `ByteStream`, so each is
// compiled once for plain TCP and TLS alike; only the stream's own few operations are compiled
// per kind (http_stream_plain.cpp, http_stream_tls.cpp).
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "platform/http_server.hpp"

namespace tarveloquin::platform::httpcore {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Whether text holds a line break or NUL (such a header field is not sent).
bool HasBreak(std::string_view text);
// Whether a comma-separated header value holds `token` (lower case), ignoring ASCII case.
bool HasToken(std::string_view list, std::string_view token);
// A request the parser refused (as opposed to one the client broke off).
bool IsMalformed(const beast::error_code& ec);
// Now plus `d`; nothing for zero or less.
std::optional<SteadyTime> After(base::Duration d);
// A request target without its query, for reports: a query can carry a token.
std::string_view PathOf(std::string_view target);
void Report(const HttpServerOptions& options, std::string_view level, std::string_view message);
// A plain-text reply that closes the connection.
HttpServerResponse PlainReply(int status, std::string_view text);

// A request body held in a string. Beast's own string body sets aside the length the client
// declares before any byte arrives, which lets one request head ask for any amount of memory;
// this one grows with what is read (the server stops reading at the body limit and sets aside
// only what the body budget granted). The member names are the ones Beast looks for.
// NOLINTBEGIN(readability-identifier-naming)
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(http::header<IsRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (net::const_buffer b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
// NOLINTEND(readability-identifier-naming)

using RequestMessage = http::request<RequestBody>;
using TlsStream = ssl::stream<tcp::socket&>;

// The connection's byte stream, plain or TLS, behind one type. Beast's HTTP and WebSocket
// operations are compiled once over it; each read or write reaches the real stream through a
// virtual call with a type-erased completion handler. The member names are the ones Asio and
// Beast look for.
// NOLINTBEGIN(readability-identifier-naming)
class ByteStream {
 public:
  using executor_type = net::any_io_executor;
  // A read or write passes on at most this many buffers of its sequence (a write of TLS records
  // takes only the first anyway); the caller's loop comes back for the rest.
  static constexpr std::size_t kMaxBuffers = 16;
  using ConstBuffers = std::array<net::const_buffer, kMaxBuffers>;
  using MutableBuffers = std::array<net::mutable_buffer, kMaxBuffers>;
  using IoHandler = net::any_completion_handler<void(beast::error_code, std::size_t)>;
  using DoneHandler = net::any_completion_handler<void(beast::error_code)>;

  explicit ByteStream(tcp::socket& socket) : socket_(socket) {}
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& h, const MutableBuffers& b) { ReadSome(b, IoHandler(std::move(h))); },
        handler, Gather<MutableBuffers>(buffers));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& h, const ConstBuffers& b) { WriteSome(b, IoHandler(std::move(h))); }, handler,
        Gather<ConstBuffers>(buffers));
  }

  // The end of a WebSocket session's stream (Beast's teardown for the stream underneath).
  virtual void Teardown(beast::role_type role, DoneHandler handler) = 0;

 protected:
  virtual void ReadSome(const MutableBuffers& buffers, IoHandler handler) = 0;
  virtual void WriteSome(const ConstBuffers& buffers, IoHandler handler) = 0;

 private:
  template <class Out, class Buffers>
  static Out Gather(const Buffers& buffers) {
    Out out{};
    std::size_t n = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && n < out.size(); ++it) {
      typename Out::value_type b = *it;
      if (b.size() != 0) out[n++] = b;
    }
    return out;
  }

  tcp::socket& socket_;
};

// How Beast's WebSocket stream ends and closes a ByteStream, found by argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.Teardown(role, ByteStream::DoneHandler(std::forward<Handler>(handler)));
}
inline void beast_close_socket(ByteStream& stream) {
  beast::error_code ignored;
  stream.Socket().close(ignored);
}
// NOLINTEND(readability-identifier-naming)

// The connection's stream over plain TCP (http_stream_plain.cpp).
class PlainByteStream final : public ByteStream {
 public:
  using ByteStream::ByteStream;

  void Teardown(beast::role_type role, DoneHandler handler) override;

 protected:
  void ReadSome(const MutableBuffers& buffers, IoHandler handler) override;
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override;
};

// The connection's stream over TLS (http_stream_tls.cpp). The WebSocket client uses both kinds
// too, so that Beast's WebSocket code is compiled once for the server and the client.
class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(tcp::socket& socket, ssl::context& tls);

  TlsStream& Tls() { return tls_; }
  // The TLS handshake, as a client or a server.
  void Handshake(ssl::stream_base::handshake_type side, DoneHandler handler);

  void Teardown(beast::role_type role, DoneHandler handler) override;

 protected:
  void ReadSome(const MutableBuffers& buffers, IoHandler handler) override;
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override;

 private:
  TlsStream tls_;
};

// Reports one kind of event at most once a minute, with the number left unreported since.
class QuietReport {
 public:
  void Note(const HttpServerOptions& options, std::string_view level, const std::string& message);

 private:
  std::mutex mu_;
  std::optional<SteadyTime> last_;  // guarded by mu_
  std::size_t unreported_ = 0;      // guarded by mu_
};

class Connection;

// What the server's tasks share.
struct ServerCore {
  ServerCore(HttpServerOptions o, HttpService s) : options(std::move(o)), service(std::move(s)) {}

  void AcceptLoop(const base::Context& ctx);
  // Accepts one connection and starts it; false when the server stops accepting.
  bool AcceptOne(std::string& lastError);
  void Reap();
  void PauseAccepting();
  // Answers a connection beyond a cap without a task, and keeps it half-closed for a while so
  // that the client reads the answer rather than a reset.
  void Refuse(tcp::socket& socket);

  // Caps; a taken slot is given back once.
  bool TakeConnection(const std::string& address);
  void GiveConnection(const std::string& address);
  bool TakeStream(const std::string& address);
  void GiveStream(const std::string& address);
  bool TakeBody(std::size_t bytes);
  void GiveBody(std::size_t bytes);

  // Set at construction.
  const HttpServerOptions options;
  const HttpService service;
  std::optional<ssl::context> tls;  // set by Start, read-only after

  base::CancelSource streamsStop;   // cancelled when the shutdown begins
  base::CancelSource requestsStop;  // cancelled when the grace has passed
  std::atomic<bool> shuttingDown{false};

  net::io_context acceptIo;
  std::optional<tcp::acceptor> acceptor;  // used by the accept task only
  std::optional<base::Task> acceptTask;
  std::deque<int> refused;  // descriptors answered and half-closed; used by the accept task only

  QuietReport connectionsRefused;
  QuietReport streamsRefused;
  QuietReport bodiesRefused;
  QuietReport serveFailures;

  std::mutex shutdownMu;  // one shutdown at a time; a second waits for the first

  std::mutex mu;
  std::condition_variable changed;                     // a connection ended
  bool started = false;                                // guarded by mu
  std::list<std::shared_ptr<Connection>> conns;        // guarded by mu
  std::size_t openConnections = 0;                     // guarded by mu
  std::map<std::string, std::size_t> connectionsFrom;  // guarded by mu
  std::size_t openStreams = 0;                         // guarded by mu
  std::map<std::string, std::size_t> streamsFrom;      // guarded by mu
  std::atomic<std::size_t> bodyBytes{0};
};

// Body bytes taken from the server's budget for one request, given back when it ends.
class BodyShare {
 public:
  explicit BodyShare(ServerCore& server) : server_(server) {}
  ~BodyShare() { server_.GiveBody(held_); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Holds at least `bytes` in all; false when the budget cannot grant the rest.
  bool Cover(std::size_t bytes);

 private:
  ServerCore& server_;
  std::size_t held_ = 0;
};

// One accepted connection and its task. Every socket operation runs on the task, through the
// connection's own io_context; other tasks reach the socket only by posting to that context.
class Connection {
 public:
  explicit Connection(ServerCore& server) : server_(server), socket_(io_) {}

  tcp::socket& Socket() { return socket_; }
  bool Done() const { return done_.load(); }
  ServerCore& Server() { return server_; }
  net::io_context& Io() { return io_; }
  bool Forced() const { return forced_.load(); }
  const std::string& PeerAddress() const { return peer_; }
  void SetIdle(bool idle) { idle_ = idle; }
  // Taken over through ServeConnection: no TLS, and the peer is the name given.
  void SetAdopted() { adopted_ = true; }
  bool Adopted() const { return adopted_; }

  // Starts the connection's task for a client at `peer` (its slot is taken). Throws when no task
  // can be started.
  void Start(std::string peer);
  // Closes the connection when it waits for a request. Any task.
  void CloseIfIdle();
  // Closes the connection whatever it does. Any task.
  void ForceClose();
  void Join() {
    if (task_) task_->Stop();
  }

  // Runs one asynchronous operation on the connection's context until it completes, the
  // deadline passes (the operation is cancelled; the result is timed_out) or the connection is
  // closed from outside.
  template <class Begin>
  beast::error_code Run(std::optional<SteadyTime> deadline, Begin begin) {
    if (forced_.load()) return net::error::operation_aborted;
    beast::error_code result;
    bool finished = false;
    bool timedOut = false;
    net::steady_timer timer(io_);
    begin([&](beast::error_code ec, std::size_t) {
      result = ec;
      finished = true;
      timer.cancel();
    });
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([&](beast::error_code ec) {
        if (ec || finished) return;
        timedOut = true;
        beast::error_code ignored;
        socket_.cancel(ignored);
      });
    }
    io_.restart();
    try {
      io_.run();
    } catch (const std::length_error&) {
      // Beast throws, rather than fails, on a header field longer than it can hold (64 KiB).
      // The operation is gone; the timer's wait ends as cancelled before Run returns.
      timer.cancel();
      io_.restart();
      io_.run();
      return http::error::header_limit;
    }
    if (timedOut && result) return net::error::timed_out;
    return result;
  }

  // After a reply to a request whose body was left unread: stops sending and reads what the
  // client still sends for a short while, so that closing does not reset the connection before
  // the client has read the reply.
  void Linger();

 private:
  void Serve();

  ServerCore& server_;
  net::io_context io_;
  tcp::socket socket_;
  std::string peer_;  // set before the task starts
  std::atomic<bool> done_{false};
  std::atomic<bool> forced_{false};
  bool idle_ = false;     // the task waits for a request; touched on the task only
  bool adopted_ = false;  // set before the task starts
  std::optional<base::Task> task_;
};

// The request loop of one connection, until it closes (http_serve.cpp), over a plain stream
// (http_stream_plain.cpp) or TLS from the handshake on (http_stream_tls.cpp).
void ServeRequests(Connection& conn, ByteStream& stream, SteadyTime firstDeadline);
void ServePlainRequests(Connection& conn, SteadyTime firstDeadline);
void ServeTlsRequests(Connection& conn, SteadyTime firstDeadline);

// Takes the connection over for a WebSocket session and returns when it has ended
// (http_websocket.cpp).
void ServeWebSocket(Connection& conn, ByteStream& stream, RequestMessage& head,
                    const WebSocketUpgrade& upgrade, const HttpServerRequest& request);

}  // namespace tarveloquin::platform::httpcore
