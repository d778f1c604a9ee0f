#include "platform/http_server.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>

#include "base/task.hpp"
#include "base/text.hpp"
#include "platform/http_client.hpp"
#include "platform/resolver.hpp"
#include "platform/udp.hpp"
#include "platform/websocket.hpp"

namespace tarveloquin::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using base::Fail;
using SteadyTime = std::chrono::steady_clock::time_point;

std::optional<std::string> HeaderValue(const HeaderList& headers, std::string_view name) {
  std::string want = base::AsciiLower(name);
  for (const auto& [key, value] : headers) {
    if (base::AsciiLower(key) == want) return value;
  }
  return std::nullopt;
}

// ---- listener ----

base::Result<HttpListener> HttpListener::Listen(const base::Context& ctx,
                                                std::string_view address) {
  std::string what = fmt::format("listen tcp {}", address);
  auto parts = SplitHostPort(address);
  if (!parts) return Fail(base::Error::Wrap(what + ": " + parts.error().Message(), parts.error()));
  auto list = SystemResolver().Resolve(ctx, parts->first, parts->second,
                                       LookupHints{SOCK_STREAM, IPPROTO_TCP, true});
  if (!list) return Fail(base::Error::Wrap(what + ": " + list.error().Message(), list.error()));
  base::Error last(what + ": no address");
  for (const Endpoint& ep : *list) {
    int fd = ::socket(ep.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = base::ErrnoError(what, errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ep.Addr(), ep.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = base::ErrnoError(what, errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      last = base::ErrnoError(what, errno);
      ::close(fd);
      continue;
    }
    std::uint16_t port = bound.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return HttpListener(fd, SockaddrString(reinterpret_cast<const sockaddr*>(&bound)), port);
  }
  return Fail(last);
}

HttpListener::HttpListener(HttpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)), port_(other.port_) {}

HttpListener& HttpListener::operator=(HttpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

HttpListener::~HttpListener() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- server ----

namespace {

bool HasBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Whether a comma-separated header value holds `token` (lower case), ignoring ASCII case.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    if (base::AsciiLower(base::TrimSpace(part)) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A request the parser refused (as opposed to one the client broke off).
bool IsMalformed(const beast::error_code& ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::optional<SteadyTime> After(base::Duration d) {
  if (d <= base::Duration::zero()) return std::nullopt;
  return std::chrono::steady_clock::now() + d;
}

// A request target without its query, for reports: a query can carry a token.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

void Report(const HttpServerOptions& options, std::string_view level, std::string_view message) {
  if (options.log) options.log(level, message);
}

// A request body held in a string. Beast's own string body sets aside the length the client
// declares before any byte arrives, which lets one request head ask for any amount of memory;
// this one grows with what is read (the server stops reading at the body limit).
// The member names are the ones Beast looks for.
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

}  // namespace

class Connection;
template <class Stream>
class StreamReply;
template <class Stream>
class WebSocketConn;

// What the server's tasks share.
struct ServerCore {
  ServerCore(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {}

  void AcceptLoop(const base::Context& ctx);
  void Reap();

  // Set at construction.
  const HttpServerOptions options;
  const HttpHandler handler;
  std::optional<ssl::context> tls;  // set by Start, read-only after

  base::CancelSource streamsStop;   // cancelled when the shutdown begins
  base::CancelSource requestsStop;  // cancelled when the grace has passed
  std::atomic<bool> shuttingDown{false};

  net::io_context acceptIo;
  std::optional<tcp::acceptor> acceptor;  // used by the accept task only
  std::optional<base::Task> acceptTask;

  std::mutex shutdownMu;  // one shutdown at a time; a second waits for the first

  std::mutex mu;
  std::condition_variable changed;               // a connection ended
  bool started = false;                          // guarded by mu
  std::list<std::shared_ptr<Connection>> conns;  // guarded by mu
};

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// One accepted connection and its task. Every socket operation runs on the task, through the
// connection's own io_context; other tasks reach the socket only by posting to that context.
class Connection {
 public:
  explicit Connection(ServerCore& server) : server_(server), socket_(io_) {}

  tcp::socket& Socket() { return socket_; }
  bool Done() const { return done_.load(); }

  void Start() {
    task_.emplace(
        "http connection",
        [this](const base::Context&) {
          try {
            Serve();
          } catch (const std::exception& e) {
            // The connection's context is not run again: the socket is closed right here.
            Report(server_.options, "error", fmt::format("http: connection: {}", e.what()));
            beast::error_code ec;
            socket_.close(ec);
          }
          done_.store(true);
          std::lock_guard lock(server_.mu);
          server_.changed.notify_all();
        },
        server_.options.log);
  }

  // Closes the connection when it waits for a request. Any task.
  void CloseIfIdle() {
    net::post(io_, [this] {
      if (idle_) {
        beast::error_code ec;
        socket_.cancel(ec);
      }
    });
  }

  // Closes the connection whatever it does. Any task.
  void ForceClose() {
    forced_.store(true);
    net::post(io_, [this] {
      beast::error_code ec;
      socket_.close(ec);
    });
  }

  void Join() {
    if (task_) task_->Stop();
  }

 private:
  template <class Stream>
  friend class StreamReply;
  template <class Stream>
  friend class WebSocketConn;

  // Runs one asynchronous operation on the connection's context until it completes, the
  // deadline passes (the operation is cancelled; the result is timed_out) or the connection is
  // closed from outside.
  template <class Start>
  beast::error_code Run(std::optional<SteadyTime> deadline, Start start) {
    if (forced_.load()) return net::error::operation_aborted;
    beast::error_code result;
    bool finished = false;
    bool timedOut = false;
    net::steady_timer timer(io_);
    start([&](beast::error_code ec, std::size_t) {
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

  void Serve();
  template <class Stream>
  void ServeRequests(Stream& stream, SteadyTime firstDeadline);
  template <class Stream>
  bool WriteSimple(Stream& stream, unsigned version, int status, std::string_view text);
  template <class Stream>
  void ServeStream(Stream& stream, const HttpServerRequest& request, HttpServerResponse& response,
                   unsigned version);
  template <class Stream, class Head>
  void ServeWebSocket(Stream& stream, Head& head, const WebSocketUpgrade& upgrade,
                      const HttpServerRequest& request);

  ServerCore& server_;
  net::io_context io_;
  tcp::socket socket_;
  std::atomic<bool> done_{false};
  std::atomic<bool> forced_{false};
  bool idle_ = false;  // the task waits for a request; touched on the task only
  std::optional<base::Task> task_;
};

void Connection::Serve() {
  SteadyTime firstDeadline = std::chrono::steady_clock::now() + server_.options.headerTimeout;
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  if (server_.tls) {
    ssl::stream<tcp::socket&> stream(socket_, *server_.tls);
    ec = Run(firstDeadline, [&](auto done) {
      stream.async_handshake(ssl::stream_base::server, [done](auto e) { done(e, 0); });
    });
    if (!ec) ServeRequests(stream, firstDeadline);
  } else {
    ServeRequests(socket_, firstDeadline);
  }
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

template <class Stream>
bool Connection::WriteSimple(Stream& stream, unsigned version, int status, std::string_view text) {
  http::response<http::string_body> res(static_cast<http::status>(status), version);
  res.reason(StatusText(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = text;
  res.prepare_payload();
  auto ec = Run(After(server_.options.writeTimeout),
                [&](auto done) { http::async_write(stream, res, done); });
  return !ec;
}

template <class Stream>
void Connection::ServeRequests(Stream& stream, SteadyTime firstDeadline) {
  const HttpServerOptions& opt = server_.options;
  beast::flat_buffer buffer;
  bool first = true;
  beast::error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (ec) return;
  for (;;) {
    if (server_.shuttingDown.load() || forced_.load()) return;
    // Wait for the first byte of the next request: the client may idle here between requests.
    if (buffer.size() == 0) {
      std::optional<SteadyTime> wait = firstDeadline;
      if (!first)
        wait =
            After(opt.idleTimeout > base::Duration::zero() ? opt.idleTimeout : opt.headerTimeout);
      idle_ = true;
      ec = Run(wait, [&](auto done) {
        stream.async_read_some(buffer.prepare(65536), [&buffer, done](auto e, std::size_t n) {
          buffer.commit(n);
          done(e, n);
        });
      });
      idle_ = false;
      if (ec) return;
    }
    SteadyTime headDeadline =
        first ? firstDeadline : std::chrono::steady_clock::now() + opt.headerTimeout;
    first = false;

    http::request_parser<RequestBody> parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(opt.headerLimit, UINT32_MAX)));
    parser.body_limit(boost::none);
    ec = Run(headDeadline,
             [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
    if (ec == http::error::header_limit) {
      WriteSimple(stream, 11, 431, "431 Request Header Fields Too Large");
      return;
    }
    if (IsMalformed(ec)) {
      WriteSimple(stream, 11, 400, "400 Bad Request");
      return;
    }
    if (ec) return;

    auto& head = parser.get();
    HttpServerRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.peerAddress = peer.address().to_string();
    request.peerPort = peer.port();
    request.tls = server_.tls.has_value();
    request.upgrade = HasToken(head[http::field::connection], "upgrade") &&
                      head.find(http::field::upgrade) != head.end();
    request.ctx = server_.requestsStop.Get();
    const unsigned version = head.version();

    if (!parser.is_done()) {
      if (version >= 11 && base::AsciiLower(head[http::field::expect]) == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        ec = Run(After(opt.writeTimeout), [&](auto done) {
          net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), done);
        });
        if (ec) return;
      }
      std::optional<SteadyTime> bodyDeadline = After(opt.bodyTimeout);
      while (!parser.is_done()) {
        ec = Run(bodyDeadline,
                 [&](auto done) { http::async_read_some(stream, buffer, parser, done); });
        if (ec) {
          if (IsMalformed(ec)) {
            WriteSimple(stream, version, 400, "400 Bad Request");
          }
          return;
        }
        if (parser.get().body().size() > opt.bodyLimit) {
          request.bodyTruncated = true;
          break;
        }
      }
    }
    request.body = std::move(parser.get().body());
    if (request.bodyTruncated) request.body.resize(opt.bodyLimit);
    const bool keepAlive = parser.get().keep_alive() && !request.bodyTruncated;
    const bool headOnly = request.method == "HEAD";

    HttpServerResponse response;
    try {
      response = server_.handler(request);
    } catch (const std::exception& e) {
      Report(opt, "error",
             fmt::format("http: {} {}: {}", request.method, PathOf(request.target), e.what()));
      response = HttpServerResponse{500, {}, "internal server error\n", {}};
    }
    if (forced_.load()) return;
    if (response.webSocket) {
      ServeWebSocket(stream, parser.get(), *response.webSocket, request);
      return;
    }
    if (response.stream) {
      ServeStream(stream, request, response, version);
      return;
    }

    http::response<http::string_body> res(static_cast<http::status>(response.status), version);
    res.reason(StatusText(response.status));
    for (const auto& [name, value] : response.headers) {
      if (name.empty() || HasBreak(name) || HasBreak(value)) continue;
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      res.insert(name, value);
    }
    const bool noBody =
        response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (!noBody) res.body() = std::move(response.body);
    const bool handlerCloses = HasToken(res[http::field::connection], "close");
    res.keep_alive(keepAlive && !handlerCloses && !server_.shuttingDown.load());
    if (noBody) {
      res.erase(http::field::content_length);  // these replies carry no length (RFC 9110)
    } else {
      res.prepare_payload();
    }
    http::response_serializer<http::string_body> serializer(res);
    ec = Run(After(opt.writeTimeout), [&](auto done) {
      if (headOnly) {
        http::async_write_header(stream, serializer, done);
      } else {
        http::async_write(stream, serializer, done);
      }
    });
    if (ec || !res.keep_alive()) return;
  }
}

// The body of a streamed reply: the stream's task hands each piece to the connection's task,
// which writes it while it also reads the socket to notice a client that goes away.
template <class Stream>
class StreamReply : public HttpStreamWriter {
 public:
  StreamReply(Connection& conn, Stream& stream, bool chunked, const base::Context& parent)
      : conn_(conn), stream_(stream), chunked_(chunked), cancel_(parent) {}

  bool Write(std::string_view data) override {
    if (cancel_.Get().Done()) return false;
    if (data.empty()) return true;
    auto piece = std::make_shared<Piece>();
    piece->data.assign(data);
    net::post(conn_.io_, [this, piece] {
      auto done = [this, piece](beast::error_code ec, std::size_t) {
        if (ec) Break();
        std::lock_guard lock(mu_);
        piece->done = true;
        piece->ok = !ec;
        written_.notify_all();
      };
      if (chunked_) {
        net::async_write(stream_, http::make_chunk(net::buffer(piece->data)), done);
      } else {
        net::async_write(stream_, net::buffer(piece->data), done);
      }
    });
    std::unique_lock lock(mu_);
    written_.wait(lock, [&] { return piece->done; });
    return piece->ok && !cancel_.Get().Done();
  }

  const base::Context& Context() const override { return cancel_.Get(); }

  // The client is gone or a write failed.
  void Break() {
    broken_.store(true);
    cancel_.Cancel();
  }
  bool Broken() const { return broken_.load(); }

 private:
  struct Piece {
    std::string data;
    bool done = false;
    bool ok = false;
  };

  Connection& conn_;
  Stream& stream_;
  const bool chunked_;
  base::CancelSource cancel_;
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  std::condition_variable written_;
};

template <class Stream>
void Connection::ServeStream(Stream& stream, const HttpServerRequest& request,
                             HttpServerResponse& response, unsigned version) {
  const bool chunked = version >= 11;
  http::response<http::empty_body> head(static_cast<http::status>(response.status), version);
  head.reason(StatusText(response.status));
  for (const auto& [name, value] : response.headers) {
    if (name.empty() || HasBreak(name) || HasBreak(value)) continue;
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    head.insert(name, value);
  }
  head.keep_alive(false);
  if (chunked) head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  auto ec =
      Run(std::nullopt, [&](auto done) { http::async_write_header(stream, serializer, done); });
  if (ec) return;

  StreamReply<Stream> writer(*this, stream, chunked, server_.streamsStop.Get());
  auto guard = net::make_work_guard(io_);
  // Anything the client sends now is dropped; its end (or a broken connection) ends the stream.
  std::array<char, 512> sink{};
  std::function<void()> watch = [&] {
    stream.async_read_some(net::buffer(sink), [&](beast::error_code e, std::size_t) {
      if (e) {
        writer.Break();
        return;
      }
      watch();
    });
  };
  watch();
  auto finish = [&] {
    auto end = [&](beast::error_code, std::size_t) {
      guard.reset();
      beast::error_code ignored;
      socket_.cancel(ignored);
    };
    if (chunked && !writer.Broken()) {
      net::async_write(stream, http::make_chunk_last(), end);
    } else {
      end({}, 0);
    }
  };
  {
    base::Task task(
        "http stream",
        [&](const base::Context&) {
          try {
            response.stream(writer);
          } catch (const std::exception& e) {
            Report(
                server_.options, "error",
                fmt::format("http: {} {}: {}", request.method, PathOf(request.target), e.what()));
          }
          net::post(io_, finish);
        },
        server_.options.log, writer.Context());
    io_.restart();
    io_.run();
  }
}

// An open WebSocket: the session's tasks hand each operation to the connection's task, which
// runs them on the connection's context, and wait for its end.
template <class Stream>
class WebSocketConn final : public WebSocket {
 public:
  WebSocketConn(Connection& conn, Stream& stream, std::string peer, base::Duration writeTimeout)
      : conn_(conn), ws_(stream), peer_(std::move(peer)), writeTimeout_(writeTimeout) {}

  websocket::stream<Stream&>& Ws() { return ws_; }

  base::Result<WebSocketMessage> Read() override {
    if (closed_.load()) return Fail(Closed());
    auto op = std::make_shared<Op>();
    net::post(conn_.io_, [this, op] {
      ws_.async_read(buffer_, [this, op](beast::error_code ec, std::size_t) {
        op->binary = !ws_.got_text();
        Finish(*op, ec);
      });
    });
    Wait(*op);
    if (op->ec) {
      closed_.store(true);
      return Fail(base::Error("websocket: " + op->ec.message(), &base::kLostConnection));
    }
    WebSocketMessage message{op->binary, beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return message;
  }

  base::Status WriteText(std::string_view text) override { return Send(text, Kind::kText); }
  base::Status WriteBinary(std::string_view data) override { return Send(data, Kind::kBinary); }
  base::Status Ping() override { return Send({}, Kind::kPing); }

  void OnPong(std::function<void()> handler) override {
    std::lock_guard lock(pongMu_);
    onPong_ = std::move(handler);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    net::post(conn_.io_, [this] { CloseSocket(); });
  }

  const std::string& PeerAddress() const override { return peer_; }

  // On the connection's task, for every control frame a read meets.
  void Control(websocket::frame_type kind) {
    if (kind != websocket::frame_type::pong) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(pongMu_);
      handler = onPong_;
    }
    if (handler) handler();
  }

 private:
  enum class Kind { kText, kBinary, kPing };
  struct Op {
    bool done = false;
    bool binary = false;
    bool timedOut = false;
    beast::error_code ec;
  };

  static base::Error Closed() {
    return base::Error("websocket: the connection is closed", &base::kLostConnection);
  }

  void CloseSocket() {
    beast::error_code ignored;
    conn_.socket_.close(ignored);
  }

  void Finish(Op& op, beast::error_code ec) {
    std::lock_guard lock(mu_);
    op.ec = ec;
    op.done = true;
    cv_.notify_all();
  }

  void Wait(Op& op) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return op.done; });
  }

  base::Status Send(std::string_view data, Kind kind) {
    std::lock_guard turn(writeMu_);  // one write at a time, whoever calls
    if (closed_.load()) return Fail(Closed());
    auto op = std::make_shared<Op>();
    net::post(conn_.io_, [this, op, data, kind] {
      auto timer = std::make_shared<net::steady_timer>(conn_.io_);
      if (writeTimeout_ > base::Duration::zero()) {
        timer->expires_after(writeTimeout_);
        timer->async_wait([this, op](beast::error_code ec) {
          if (ec || op->done) return;
          op->timedOut = true;
          CloseSocket();
        });
      }
      auto done = [this, op, timer](beast::error_code ec) {
        timer->cancel();
        Finish(*op, ec);
      };
      if (kind == Kind::kPing) {
        ws_.async_ping({}, done);
      } else {
        ws_.text(kind == Kind::kText);
        ws_.async_write(net::buffer(data.data(), data.size()),
                        [done](beast::error_code ec, std::size_t) { done(ec); });
      }
    });
    Wait(*op);
    if (op->timedOut) {
      closed_.store(true);
      return Fail(base::Error("websocket: write timed out", &base::kTimeout));
    }
    if (op->ec) {
      closed_.store(true);
      CloseSocketLater();
      return Fail(base::Error("websocket: " + op->ec.message(), &base::kLostConnection));
    }
    return {};
  }

  void CloseSocketLater() {
    net::post(conn_.io_, [this] { CloseSocket(); });
  }

  Connection& conn_;
  websocket::stream<Stream&> ws_;
  const std::string peer_;
  const base::Duration writeTimeout_;
  beast::flat_buffer buffer_;  // the message being read; touched by the reader between reads
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex pongMu_;
  std::function<void()> onPong_;  // guarded by pongMu_
};

template <class Stream, class Head>
void Connection::ServeWebSocket(Stream& stream, Head& head, const WebSocketUpgrade& upgrade,
                                const HttpServerRequest& request) {
  const std::string peer = request.peerAddress.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", request.peerAddress, request.peerPort)
                               : fmt::format("{}:{}", request.peerAddress, request.peerPort);
  WebSocketConn<Stream> ws(*this, stream, peer, upgrade.options.writeTimeout);
  ws.Ws().read_message_max(upgrade.options.readLimit);
  ws.Ws().auto_fragment(false);
  ws.Ws().control_callback(
      [&ws](websocket::frame_type kind, beast::string_view) { ws.Control(kind); });
  auto ec = Run(After(upgrade.options.handshakeTimeout), [&](auto done) {
    ws.Ws().async_accept(head, [done](beast::error_code e) { done(e, 0); });
  });
  if (ec) return;

  auto guard = net::make_work_guard(io_);
  // A session never ends by itself: the shutdown ends it at once, as it ends streams.
  std::stop_callback onShutdown(server_.streamsStop.Get().Token(), [&ws] { ws.Close(); });
  base::Task task(
      "websocket session",
      [&](const base::Context&) {
        try {
          upgrade.session(ws);
        } catch (const std::exception& e) {
          Report(server_.options, "error",
                 fmt::format("http: websocket {}: {}", PathOf(request.target), e.what()));
        }
        ws.Close();
        net::post(io_, [&guard] { guard.reset(); });
      },
      server_.options.log);
  io_.restart();
  io_.run();
}

void ServerCore::Reap() {
  std::list<std::shared_ptr<Connection>> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->Done()) {
        ended.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& conn : ended) conn->Join();
}

void ServerCore::AcceptLoop(const base::Context&) {
  std::string lastError;
  for (;;) {
    auto conn = std::make_shared<Connection>(*this);
    beast::error_code ec;
    acceptor->async_accept(conn->Socket(), [&](beast::error_code e) { ec = e; });
    acceptIo.restart();
    acceptIo.run();
    if (shuttingDown.load() || !acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors and the like: report once, pause briefly, try again.
      if (ec.message() != lastError) {
        lastError = ec.message();
        Report(options, "error", fmt::format("http: accept: {}", lastError));
      }
      net::steady_timer pause(acceptIo, std::chrono::milliseconds(100));
      pause.async_wait([](beast::error_code) {});
      acceptIo.restart();
      acceptIo.run();
      continue;
    }
    lastError.clear();
    Reap();
    {
      std::lock_guard lock(mu);
      conns.push_back(conn);
    }
    conn->Start();
  }
  beast::error_code ignored;
  acceptor->close(ignored);
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { Shutdown(base::Duration::zero()); }

base::Status HttpServer::Start(HttpListener listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->shuttingDown.load()) {
      return base::Failf("http server: already started");
    }
    impl_->started = true;
  }
  const HttpServerOptions& opt = impl_->options;
  if (!opt.tlsCertFile.empty() || !opt.tlsKeyFile.empty()) {
    try {
      ssl::context tls(ssl::context::tls_server);
      tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
      SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
      tls.use_certificate_chain_file(opt.tlsCertFile);
      tls.use_private_key_file(opt.tlsKeyFile, ssl::context::pem);
      impl_->tls.emplace(std::move(tls));
    } catch (const boost::system::system_error& e) {
      return base::Failf("tls: cannot load the certificate {} with the key {}: {}", opt.tlsCertFile,
                         opt.tlsKeyFile, e.code().message());
    }
  }
  try {
    impl_->acceptor.emplace(impl_->acceptIo);
    const int fd = std::exchange(listener.fd_, -1);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->acceptor->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
  } catch (const boost::system::system_error& e) {
    return base::Failf("http server: {}", e.code().message());
  }
  impl_->acceptTask.emplace(
      "http accept", [impl = impl_.get()](const base::Context& ctx) { impl->AcceptLoop(ctx); },
      opt.log);
  return {};
}

void HttpServer::Shutdown(base::Duration grace) {
  Impl& s = *impl_;
  std::lock_guard one(s.shutdownMu);
  s.shuttingDown.store(true);
  if (s.acceptTask) {
    net::post(s.acceptIo, [&s] {
      beast::error_code ignored;
      s.acceptor->close(ignored);
    });
    s.acceptTask->Stop();
  }
  s.streamsStop.Cancel();
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::unique_lock lock(s.mu);
    for (auto& conn : s.conns) conn->CloseIfIdle();
    auto deadline = std::chrono::steady_clock::now() + grace;
    s.changed.wait_until(lock, deadline, [&] {
      for (auto& conn : s.conns) {
        if (!conn->Done()) return false;
      }
      return true;
    });
    conns.swap(s.conns);
  }
  // Closed first, so a handler that ends on the stop below finds its connection gone.
  for (auto& conn : conns) {
    if (!conn->Done()) conn->ForceClose();
  }
  s.requestsStop.Cancel();
  for (auto& conn : conns) conn->Join();
}

}  // namespace tarveloquin::platform
