// The HTTP server core: accepting, the caps, connection tasks and the shutdown. The request loop
// lives in http_serve.cpp, WebSocket sessions in http_websocket.cpp, and the plain and TLS
// streams they run over in http_stream_*.cpp.
#include "platform/http_server.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <exception>

#include "base/text.hpp"
#include "platform/http_core.hpp"

namespace tarveloquin::platform {

namespace httpcore {

namespace {

// How often a refusal or failure of one kind is reported at most.
constexpr auto kQuietReportEvery = std::chrono::minutes(1);
// Refused connections kept half-closed at once, so that their clients read the answer; the
// oldest is closed when another comes.
constexpr std::size_t kRefusedKept = 64;
// A chunked body is taken from the budget in steps of this size.
constexpr std::size_t kBodyStep = 65536;
// After a reply that left a body unread: how long, and how much, is still read and dropped.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;

constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 51\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "503 Service Unavailable: too many open connections\n";
static_assert(std::string_view("503 Service Unavailable: too many open connections\n").size() ==
              51);

}  // namespace

bool HasBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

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

bool IsMalformed(const beast::error_code& ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::optional<SteadyTime> After(base::Duration d) {
  if (d <= base::Duration::zero()) return std::nullopt;
  return std::chrono::steady_clock::now() + d;
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

void Report(const HttpServerOptions& options, std::string_view level, std::string_view message) {
  if (options.log) options.log(level, message);
}

HttpServerResponse PlainReply(int status, std::string_view text) {
  HttpServerResponse res{
      .status = status,
      .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
      .body = std::string(text) + "\n"};
  if (status == 503) res.headers.emplace_back("Retry-After", "1");
  return res;
}

void QuietReport::Note(const HttpServerOptions& options, std::string_view level,
                       const std::string& message) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::size_t unreported = 0;
  {
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < kQuietReportEvery) {
      unreported_++;
      return;
    }
    last_ = now;
    unreported = std::exchange(unreported_, 0);
  }
  if (unreported == 0) {
    Report(options, level, message);
  } else {
    Report(options, level, fmt::format("{} ({} more since the last report)", message, unreported));
  }
}

bool BodyShare::Cover(std::size_t bytes) {
  if (bytes <= held_) return true;
  std::size_t more = bytes - held_;
  more = (more + kBodyStep - 1) / kBodyStep * kBodyStep;
  if (!server_.TakeBody(more)) return false;
  held_ += more;
  return true;
}

bool ServerCore::TakeConnection(const std::string& address) {
  std::lock_guard lock(mu);
  if (openConnections >= options.maxConnections) return false;
  std::size_t& mine = connectionsFrom[address];
  if (options.maxConnectionsPerAddress > 0 && mine >= options.maxConnectionsPerAddress) {
    if (mine == 0) connectionsFrom.erase(address);
    return false;
  }
  mine++;
  openConnections++;
  return true;
}

void ServerCore::GiveConnection(const std::string& address) {
  std::lock_guard lock(mu);
  openConnections--;
  auto it = connectionsFrom.find(address);
  if (it != connectionsFrom.end() && --it->second == 0) connectionsFrom.erase(it);
}

bool ServerCore::TakeStream(const std::string& address) {
  std::lock_guard lock(mu);
  if (options.maxStreams > 0 && openStreams >= options.maxStreams) return false;
  std::size_t& mine = streamsFrom[address];
  if (options.maxStreamsPerAddress > 0 && mine >= options.maxStreamsPerAddress) {
    if (mine == 0) streamsFrom.erase(address);
    return false;
  }
  mine++;
  openStreams++;
  return true;
}

void ServerCore::GiveStream(const std::string& address) {
  std::lock_guard lock(mu);
  openStreams--;
  auto it = streamsFrom.find(address);
  if (it != streamsFrom.end() && --it->second == 0) streamsFrom.erase(it);
}

bool ServerCore::TakeBody(std::size_t bytes) {
  std::size_t used = bodyBytes.load();
  do {
    if (bytes > options.bodyBudget || used > options.bodyBudget - bytes) return false;
  } while (!bodyBytes.compare_exchange_weak(used, used + bytes));
  return true;
}

void ServerCore::GiveBody(std::size_t bytes) {
  if (bytes > 0) bodyBytes.fetch_sub(bytes);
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

void ServerCore::PauseAccepting() {
  net::steady_timer pause(acceptIo, std::chrono::milliseconds(100));
  pause.async_wait([](beast::error_code) {});
  acceptIo.restart();
  acceptIo.run();
}

void ServerCore::Refuse(tcp::socket& socket) {
  const int fd = socket.native_handle();
  if (!tls) {
    // What the client has sent already is read, so that the close below is not a reset.
    std::array<char, 4096> drop{};
    for (int i = 0; i < 16 && ::recv(fd, drop.data(), drop.size(), MSG_DONTWAIT) > 0; i++) {
    }
    [[maybe_unused]] auto sent =
        ::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
  // The descriptor leaves the socket: the socket belongs to a connection that goes now.
  beast::error_code ec;
  const int kept = socket.release(ec);
  if (ec) {
    socket.close(ec);
    return;
  }
  refused.push_back(kept);
  while (refused.size() > kRefusedKept) {
    ::close(refused.front());
    refused.pop_front();
  }
}

bool ServerCore::AcceptOne(std::string& lastError) {
  auto conn = std::make_shared<Connection>(*this);
  tcp::endpoint peer;
  beast::error_code ec;
  acceptor->async_accept(conn->Socket(), peer, [&](beast::error_code e) { ec = e; });
  acceptIo.restart();
  acceptIo.run();
  if (shuttingDown.load() || !acceptor->is_open()) return false;
  if (ec) {
    // Out of descriptors and the like: report once, pause briefly, try again.
    if (ec.message() != lastError) {
      lastError = ec.message();
      Report(options, "error", fmt::format("http: accept: {}", lastError));
    }
    PauseAccepting();
    return true;
  }
  lastError.clear();
  Reap();
  std::string address = peer.address().to_string();
  if (!TakeConnection(address)) {
    connectionsRefused.Note(options, "warning",
                            fmt::format("http: connections over the limit ({} in all, {} per "
                                        "address) are refused (503)",
                                        options.maxConnections, options.maxConnectionsPerAddress));
    Refuse(conn->Socket());
    return true;
  }
  try {
    {
      std::lock_guard lock(mu);
      conns.push_back(conn);
    }
    conn->Start(address);
  } catch (const std::exception& e) {
    // No task for this one (out of threads or memory): it is answered like one over the cap and
    // the server goes on accepting.
    {
      std::lock_guard lock(mu);
      conns.remove(conn);
    }
    GiveConnection(address);
    serveFailures.Note(options, "error",
                       fmt::format("http: cannot serve a connection: {}", e.what()));
    Refuse(conn->Socket());
  }
  return true;
}

void ServerCore::AcceptLoop(const base::Context&) {
  std::string lastError;
  for (;;) {
    try {
      if (!AcceptOne(lastError)) break;
    } catch (const std::exception& e) {
      // Whatever went wrong with one connection, the next is still accepted.
      serveFailures.Note(options, "error", fmt::format("http: accept: {}", e.what()));
      PauseAccepting();
    } catch (...) {
      serveFailures.Note(options, "error", "http: accept: an error of unknown kind");
      PauseAccepting();
    }
  }
  beast::error_code ignored;
  acceptor->close(ignored);
  for (int fd : refused) ::close(fd);
  refused.clear();
}

void Connection::Start(std::string peer) {
  peer_ = std::move(peer);
  task_.emplace(
      "http connection",
      [this](const base::Context&) {
        try {
          Serve();
        } catch (const std::exception& e) {
          // The connection's context is not run again: the socket is closed right here.
          server_.serveFailures.Note(server_.options, "error",
                                     fmt::format("http: connection: {}", e.what()));
        } catch (...) {
          server_.serveFailures.Note(server_.options, "error",
                                     "http: connection: an error of unknown kind");
        }
        beast::error_code ec;
        socket_.close(ec);
        server_.GiveConnection(peer_);
        done_.store(true);
        std::lock_guard lock(server_.mu);
        server_.changed.notify_all();
      },
      server_.options.log);
}

void Connection::CloseIfIdle() {
  net::post(io_, [this] {
    if (idle_) {
      beast::error_code ec;
      socket_.cancel(ec);
    }
  });
}

void Connection::ForceClose() {
  forced_.store(true);
  net::post(io_, [this] {
    beast::error_code ec;
    socket_.close(ec);
  });
}

void Connection::Serve() {
  SteadyTime firstDeadline = std::chrono::steady_clock::now() + server_.options.headerTimeout;
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  if (server_.tls && !adopted_) {
    ServeTlsRequests(*this, firstDeadline);
  } else {
    ServePlainRequests(*this, firstDeadline);
  }
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Connection::Linger() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const SteadyTime until = std::chrono::steady_clock::now() + kLingerTime;
  std::array<char, 16384> drop{};
  std::size_t dropped = 0;
  while (dropped < kLingerBytes && !server_.shuttingDown.load()) {
    std::size_t got = 0;
    ec = Run(until, [&](auto done) {
      socket_.async_read_some(net::buffer(drop), [&got, done](beast::error_code e, std::size_t n) {
        got = n;
        done(e, n);
      });
    });
    if (ec) return;
    dropped += got;
  }
}

}  // namespace httpcore

struct HttpServer::Impl : httpcore::ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : HttpServer(std::move(options), HttpService{{}, std::move(handler)}) {}

HttpServer::HttpServer(HttpServerOptions options, HttpService service)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(service))) {}

HttpServer::~HttpServer() { Shutdown(base::Duration::zero()); }

base::Status HttpServer::Start(HttpListener listener) {
  namespace ssl = httpcore::ssl;
  using httpcore::tcp;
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

base::Status HttpServer::ServeConnection(int fd, std::string peer) {
  Impl& s = *impl_;
  auto conn = std::make_shared<httpcore::Connection>(s);
  httpcore::beast::error_code ec;
  conn->Socket().assign(httpcore::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Failf("http server: {}", ec.message());
  }
  conn->SetAdopted();
  s.Reap();
  if (!s.TakeConnection(peer)) {
    return base::Failf("http server: connections over the limit ({} in all) are refused",
                       s.options.maxConnections);
  }
  bool late = false;
  {
    std::lock_guard lock(s.mu);
    // Checked under the lock: the shutdown takes the list under it once it has begun.
    late = s.shuttingDown.load();
    if (!late) s.conns.push_back(conn);
  }
  if (late) {
    s.GiveConnection(peer);
    return base::Failf("http server: shut down");
  }
  try {
    conn->Start(peer);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(s.mu);
      s.conns.remove(conn);
    }
    s.GiveConnection(peer);
    return base::Failf("http server: cannot serve a connection: {}", e.what());
  }
  return {};
}

void HttpServer::Shutdown(base::Duration grace) {
  Impl& s = *impl_;
  std::lock_guard one(s.shutdownMu);
  s.shuttingDown.store(true);
  if (s.acceptTask) {
    httpcore::net::post(s.acceptIo, [&s] {
      httpcore::beast::error_code ignored;
      s.acceptor->close(ignored);
    });
    s.acceptTask->Stop();
  }
  s.streamsStop.Cancel();
  std::list<std::shared_ptr<httpcore::Connection>> conns;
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
