// The HTTP server core: the request loop of one connection and its streamed replies, over the
// connection's ByteStream (plain TCP or TLS alike).
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <functional>

#include "base/text.hpp"
#include "platform/http_client.hpp"
#include "platform/http_core.hpp"
#include "platform/websocket.hpp"

namespace tarveloquin::platform::httpcore {

namespace {

// Writes one reply of the core's own (a refusal) that closes the connection.
bool WriteSimple(Connection& conn, ByteStream& stream, unsigned version, int status,
                 std::string_view text) {
  http::response<http::string_body> res(static_cast<http::status>(status), version);
  res.reason(StatusText(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = text;
  res.prepare_payload();
  auto ec = conn.Run(After(conn.Server().options.writeTimeout),
                     [&](auto done) { http::async_write(stream, res, done); });
  return !ec;
}

// The body of a streamed reply: the stream's task hands each piece to the connection's task,
// which writes it while it also reads the socket to notice a client that goes away.
class StreamReply : public HttpStreamWriter {
 public:
  StreamReply(Connection& conn, ByteStream& stream, bool chunked, const base::Context& parent)
      : conn_(conn), stream_(stream), chunked_(chunked), cancel_(parent) {}

  bool Write(std::string_view data) override {
    if (cancel_.Get().Done()) return false;
    if (data.empty()) return true;
    auto piece = std::make_shared<Piece>();
    piece->data.assign(data);
    net::post(conn_.Io(), [this, piece] {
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
  ByteStream& stream_;
  const bool chunked_;
  base::CancelSource cancel_;
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  std::condition_variable written_;
};

void ServeStream(Connection& conn, ByteStream& stream, const HttpServerRequest& request,
                 HttpServerResponse& response, unsigned version) {
  ServerCore& server = conn.Server();
  net::io_context& io = conn.Io();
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
  auto ec = conn.Run(std::nullopt,
                     [&](auto done) { http::async_write_header(stream, serializer, done); });
  if (ec) return;

  StreamReply writer(conn, stream, chunked, server.streamsStop.Get());
  auto guard = net::make_work_guard(io);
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
      conn.Socket().cancel(ignored);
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
                server.options, "error",
                fmt::format("http: {} {}: {}", request.method, PathOf(request.target), e.what()));
          } catch (...) {
            Report(server.options, "error",
                   fmt::format("http: {} {}: an error of unknown kind", request.method,
                               PathOf(request.target)));
          }
          net::post(io, finish);
        },
        server.options.log, writer.Context());
    io.restart();
    io.run();
  }
}

// A stream slot of one client address, given back when the stream ends.
class StreamSlot {
 public:
  StreamSlot(ServerCore& server, const std::string& address)
      : server_(server), address_(address), held_(server.TakeStream(address)) {}
  ~StreamSlot() {
    if (held_) server_.GiveStream(address_);
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  bool Held() const { return held_; }

 private:
  ServerCore& server_;
  const std::string& address_;
  const bool held_;
};

}  // namespace

void ServeRequests(Connection& conn, ByteStream& stream, SteadyTime firstDeadline) {
  ServerCore& server = conn.Server();
  const HttpServerOptions& opt = server.options;
  beast::flat_buffer buffer;
  bool first = true;
  beast::error_code ec;
  std::string peerAddress = conn.PeerAddress();
  std::uint16_t peerPort = 0;
  if (!conn.Adopted()) {
    auto peer = conn.Socket().remote_endpoint(ec);
    if (ec) return;
    peerAddress = peer.address().to_string();
    peerPort = peer.port();
  }
  for (;;) {
    if (server.shuttingDown.load() || conn.Forced()) return;
    // Wait for the first byte of the next request: the client may idle here between requests.
    if (buffer.size() == 0) {
      std::optional<SteadyTime> wait = firstDeadline;
      if (!first)
        wait =
            After(opt.idleTimeout > base::Duration::zero() ? opt.idleTimeout : opt.headerTimeout);
      conn.SetIdle(true);
      ec = conn.Run(wait, [&](auto done) {
        stream.async_read_some(buffer.prepare(65536), [&buffer, done](auto e, std::size_t n) {
          buffer.commit(n);
          done(e, n);
        });
      });
      conn.SetIdle(false);
      if (ec) return;
    }
    SteadyTime headDeadline =
        first ? firstDeadline : std::chrono::steady_clock::now() + opt.headerTimeout;
    first = false;

    http::request_parser<RequestBody> parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(opt.headerLimit, UINT32_MAX)));
    parser.body_limit(boost::none);
    ec = conn.Run(headDeadline,
                  [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
    if (ec == http::error::header_limit) {
      WriteSimple(conn, stream, 11, 431, "431 Request Header Fields Too Large");
      return;
    }
    if (IsMalformed(ec)) {
      WriteSimple(conn, stream, 11, 400, "400 Bad Request");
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
    request.peerAddress = peerAddress;
    request.peerPort = peerPort;
    request.tls = server.tls.has_value();
    request.upgrade = HasToken(head[http::field::connection], "upgrade") &&
                      head.find(http::field::upgrade) != head.end();
    request.ctx = server.requestsStop.Get();
    const unsigned version = head.version();

    // The head decides first: a refusal is answered before any byte of the body is read.
    std::optional<HttpServerResponse> early;
    std::size_t bodyLimit = opt.bodyLimit;
    if (server.service.head) {
      try {
        HttpHeadDecision decision = server.service.head(request);
        early = std::move(decision.reply);
        if (decision.bodyLimit) bodyLimit = *decision.bodyLimit;
      } catch (const std::exception& e) {
        Report(opt, "error",
               fmt::format("http: {} {}: {}", request.method, PathOf(request.target), e.what()));
        early = PlainReply(500, "internal server error");
      } catch (...) {
        Report(opt, "error",
               fmt::format("http: {} {}: an error of unknown kind", request.method,
                           PathOf(request.target)));
        early = PlainReply(500, "internal server error");
      }
      if (early) {
        // A refusal is not a way to a stream or a WebSocket.
        early->stream = nullptr;
        early->webSocket = nullptr;
      }
    }
    bool bodyUnread = !parser.is_done();

    BodyShare share(server);
    if (!early && !parser.is_done()) {
      // What the body may cost is taken from the budget before it is read: all of a declared
      // length, a chunked body piece by piece as it arrives.
      const auto declared = parser.content_length();
      const std::size_t want =
          declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, bodyLimit))
                   : std::min<std::size_t>(bodyLimit, 65536);
      if (!share.Cover(want)) {
        server.bodiesRefused.Note(opt, "warning",
                                  fmt::format("http: request bodies over the budget of {} bytes "
                                              "are refused (503)",
                                              opt.bodyBudget));
        early = PlainReply(503, "503 Service Unavailable: too many request bodies in flight");
      } else if (declared) {
        parser.get().body().reserve(want);
      }
    }

    if (!early && !parser.is_done()) {
      if (version >= 11 && base::AsciiLower(head[http::field::expect]) == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        ec = conn.Run(After(opt.writeTimeout), [&](auto done) {
          net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), done);
        });
        if (ec) return;
      }
      std::optional<SteadyTime> bodyDeadline = After(opt.bodyTimeout);
      while (!parser.is_done()) {
        ec = conn.Run(bodyDeadline,
                      [&](auto done) { http::async_read_some(stream, buffer, parser, done); });
        if (ec) {
          if (IsMalformed(ec)) {
            WriteSimple(conn, stream, version, 400, "400 Bad Request");
          }
          return;
        }
        const std::size_t have = parser.get().body().size();
        if (have > bodyLimit) {
          request.bodyTruncated = true;
          break;
        }
        if (!share.Cover(have)) {
          server.bodiesRefused.Note(opt, "warning",
                                    fmt::format("http: request bodies over the budget of {} "
                                                "bytes are refused (503)",
                                                opt.bodyBudget));
          early = PlainReply(503, "503 Service Unavailable: too many request bodies in flight");
          break;
        }
      }
      bodyUnread = !parser.is_done();
    }
    const bool headOnly = request.method == "HEAD";

    HttpServerResponse response;
    if (early) {
      response = std::move(*early);
      parser.get().body().clear();
      parser.get().body().shrink_to_fit();
    } else {
      request.body = std::move(parser.get().body());
      if (request.bodyTruncated) request.body.resize(bodyLimit);
      try {
        response = server.service.handler(request);
      } catch (const std::exception& e) {
        Report(opt, "error",
               fmt::format("http: {} {}: {}", request.method, PathOf(request.target), e.what()));
        response = HttpServerResponse{500, {}, "internal server error\n", {}};
      } catch (...) {
        Report(opt, "error",
               fmt::format("http: {} {}: an error of unknown kind", request.method,
                           PathOf(request.target)));
        response = HttpServerResponse{500, {}, "internal server error\n", {}};
      }
    }
    if (conn.Forced()) return;
    if (response.webSocket) {
      ServeWebSocket(conn, stream, parser.get(), *response.webSocket, request);
      return;
    }
    std::optional<StreamSlot> slot;
    if (response.stream) {
      slot.emplace(server, conn.PeerAddress());
      if (slot->Held()) {
        ServeStream(conn, stream, request, response, version);
        return;
      }
      server.streamsRefused.Note(
          opt, "warning",
          fmt::format("http: streams over the limit ({} in all, {} per address) are refused (503)",
                      opt.maxStreams, opt.maxStreamsPerAddress));
      response = PlainReply(503, "503 Service Unavailable: too many streams");
    }
    const bool keepAlive = parser.get().keep_alive() && !bodyUnread && !request.bodyTruncated;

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
    res.keep_alive(keepAlive && !handlerCloses && !server.shuttingDown.load());
    if (noBody) {
      res.erase(http::field::content_length);  // these replies carry no length (RFC 9110)
    } else {
      res.prepare_payload();
    }
    http::response_serializer<http::string_body> serializer(res);
    ec = conn.Run(After(opt.writeTimeout), [&](auto done) {
      if (headOnly) {
        http::async_write_header(stream, serializer, done);
      } else {
        http::async_write(stream, serializer, done);
      }
    });
    if (ec) return;
    if (bodyUnread) {
      conn.Linger();
      return;
    }
    if (!res.keep_alive()) return;
  }
}

}  // namespace tarveloquin::platform::httpcore
