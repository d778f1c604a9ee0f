#include "platform/websocket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/log_lines.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;
using testing::RunProcess;
using testing::TempDir;
using testing::WaitUntil;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::size_t kBig = 1 << 20;

std::string Handshake(std::string_view method, std::string_view extra) {
  return fmt::format(
      "{} /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      method, kKey, extra);
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `request` and reads the head of the reply.
std::string Exchange(std::uint16_t port, std::string_view request) {
  int fd = Connect(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// What an echoing session saw.
struct Echo {
  std::mutex mu;
  std::vector<std::string> errors;  // the error that ended each session's reads
  std::atomic<int> pongs{0};
  std::atomic<int> sessions{0};
  std::atomic<WebSocket*> current{nullptr};
  base::Status closeStatus;  // of the last "bye"; read once the session has ended
  // When set, a session whose reads ended stays (its socket object alive) until Release().
  bool holdAtEnd = false;
  std::condition_variable released;
  bool releasedFlag = false;  // guarded by mu

  // Echoes text as "echo:" and the text, binary as it came; "ping" makes the server ping, "bye"
  // close with 4000 and "going away", "big" send kBig bytes of text and then close so.
  WebSocketSession Session() {
    return [this](WebSocket& ws) {
      sessions++;
      current = &ws;
      ws.OnPong([this] { pongs++; });
      for (;;) {
        auto m = ws.Read();
        if (!m) {
          std::lock_guard lock(mu);
          errors.push_back(m.error().Message());
          break;
        }
        if (m->binary) {
          (void)ws.WriteBinary(m->data);
        } else if (m->data == "ping") {
          (void)ws.Ping();
        } else if (m->data == "bye") {
          closeStatus = ws.WriteClose(4000, "going away");
        } else if (m->data == "big") {
          (void)ws.WriteText(std::string(kBig, 'x'));
          closeStatus = ws.WriteClose(4000, "going away");
        } else {
          (void)ws.WriteText("echo:" + m->data);
        }
      }
      if (holdAtEnd) {
        std::unique_lock lock(mu);
        released.wait(lock, [this] { return releasedFlag; });
      }
      current = nullptr;
    };
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      releasedFlag = true;
    }
    released.notify_all();
  }
  // Releases a held session at the end of a scope, also when an assertion leaves it early:
  // declared after the server, so the server never waits for a session still held.
  struct ReleaseAtEnd {
    Echo& echo;
    ~ReleaseAtEnd() { echo.Release(); }
  };
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
};

struct WsServer {
  WsServer(HttpServerOptions httpOptions, WebSocketOptions wsOptions, Echo& echo)
      : server(std::move(httpOptions), [wsOptions, &echo](const HttpServerRequest& r) {
          return UpgradeWebSocket(r, wsOptions, echo.Session());
        }) {
    auto listener = HttpListener::Listen(base::Context(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Message());
    port = listener->Port();
    if (auto st = server.Start(std::move(*listener)); !st) {
      throw std::runtime_error(st.error().Message());
    }
  }
  std::string Url(std::string_view scheme = "ws") const {
    return fmt::format("{}://127.0.0.1:{}/ws", scheme, port);
  }
  HttpServer server;
  std::uint16_t port = 0;
};

std::vector<std::string> PeerArgs(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (testing::SourceDir() / "tests/support/ws_peer.py").string(), url};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

HttpServerOptions WebSocketServerOptions() {
  HttpServerOptions options;
  options.headerTimeout = 2s;
  return options;
}

// A close with a code and a reason reaches the peer; the session's waiting read ends.
TEST(WebSocketTest, ClosesWithACodeAndAReason) {
  Echo echo;
  WsServer s(WebSocketServerOptions(), {}, echo);
  PeerProcess peer(PeerArgs(s.Url()));
  ASSERT_EQ(peer.ReadLine(), "open") << peer.Stderr();
  peer.WriteLine("text bye");
  EXPECT_EQ(peer.ReadLine(), "closed 4000 going away");
  EXPECT_TRUE(WaitUntil([&] { return echo.Errors().size() == 1; }));
  EXPECT_TRUE(echo.closeStatus) << echo.closeStatus.error().Message();
}

// Opens a session on a raw socket and sends `text` in one masked text frame (mask 01 02 03 04);
// the socket's receive buffer is `rcvbuf` bytes when not 0. Returns the socket, -1 on failure.
int OpenAndSend(std::uint16_t port, std::string_view text, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string head = Handshake("GET", "");
  std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), '\x01', '\x02', '\x03',
                       '\x04'};
  for (std::size_t i = 0; i < text.size(); ++i) {
    frame.push_back(static_cast<char>(text[i] ^ static_cast<char>(i % 4 + 1)));
  }
  std::string got;
  char buf[256];
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  // Byte by byte up to the end of the head, so nothing of the frames after it is taken here.
  while (ok && !got.ends_with("\r\n\r\n")) {
    ok = ::recv(fd, buf, 1, 0) == 1;
    got.push_back(buf[0]);
  }
  ok = ok && got.starts_with("HTTP/1.1 101") &&
       ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer that never answers the close (a stalled or hostile client) gets the close frame and is
// let go within a moment, not after the write time-out.
TEST(WebSocketTest, ACloseTheClientNeverAnswersEndsTheConnectionAtOnce) {
  Echo echo;
  WsServer s(WebSocketServerOptions(), {.writeTimeout = 20s}, echo);
  const int fd = OpenAndSend(s.port, "bye");
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[4096];
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // 10 s at most
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_LT(took, 5s);
  EXPECT_NE(got.find("\x88\x0c\x0f\xa0going away"), std::string::npos);  // close 4000
  EXPECT_TRUE(WaitUntil([&] { return echo.Errors().size() == 1; }));
}

// A slow reader is not cut off by the close: what it was sent before the close, and the close
// itself, all reach it, however long it takes to read them (within the write time-out).
TEST(WebSocketTest, ASlowReaderGetsEverythingBeforeTheClose) {
  Echo echo;
  WsServer s(WebSocketServerOptions(), {.writeTimeout = 20s}, echo);
  const int fd = OpenAndSend(s.port, "big", 8192);
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // 10 s at most
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() < kBig) std::this_thread::sleep_for(2ms);  // a reader slower than the wire
  }
  ::close(fd);
  // A text frame of kBig bytes (127: a 64-bit length), then the close.
  const std::string close = "\x88\x0c\x0f\xa0going away";
  ASSERT_EQ(got.size(), 10 + kBig + close.size());
  EXPECT_EQ(got.substr(0, 2), "\x81\x7f");
  EXPECT_EQ(got.substr(10, 4), "xxxx");
  EXPECT_EQ(got.substr(10 + kBig), close);
  EXPECT_TRUE(WaitUntil([&] { return echo.Errors().size() == 1; }));
}

TEST(WebSocketTest, TextBinaryPingAndPongBothWays) {
  Echo echo;
  WsServer s(WebSocketServerOptions(), {}, echo);
  PeerProcess peer(PeerArgs(s.Url()));
  ASSERT_EQ(peer.ReadLine(), "open") << peer.Stderr();

  peer.WriteLine("text héllo");
  EXPECT_EQ(peer.ReadLine(), "text echo:héllo");
  peer.WriteLine("binary 00ff10");
  EXPECT_EQ(peer.ReadLine(), "binary 00ff10");
  peer.WriteLine("ping");  // the client pings: the server answers by itself
  EXPECT_EQ(peer.ReadLine(), "pong");
  peer.WriteLine("text ping");  // the server pings: the client's pong reaches the handler
  EXPECT_TRUE(WaitUntil([&] { return echo.pongs.load() == 1; }));

  peer.WriteLine("close");
  EXPECT_EQ(peer.ReadLine(), "closed 1000");
  EXPECT_TRUE(WaitUntil([&] { return echo.Errors().size() == 1; }));
}

TEST(WebSocketTest, RefusedHandshakesGetTheirStatusAndNoSession) {
  Echo echo;
  WebSocketOptions options;
  options.checkOrigin = [](std::string_view origin) { return origin == "https://ok.example"; };
  WsServer s(WebSocketServerOptions(), options, echo);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::string post =
      "POST /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::vector<Case> cases = {
      {"method", post, "HTTP/1.1 405"},
      {"no upgrade token",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
      {"version",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400"},
      {"key",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
      {"origin", Handshake("GET", "Origin: https://evil.example\r\n"), "HTTP/1.1 403"},
      {"origin allowed", Handshake("GET", "Origin: https://ok.example\r\n"), "HTTP/1.1 101"},
      {"no origin", Handshake("GET", ""), "HTTP/1.1 101"},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    std::string reply = Exchange(s.port, c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.name << ": " << reply;
    if (c.status.ends_with("101")) {
      accepted++;
      EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
          << reply;
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return echo.sessions.load() == accepted; }));
  EXPECT_EQ(echo.sessions.load(), accepted);

  PeerProcess refused(PeerArgs(s.Url(), {"--origin", "https://evil.example"}));
  EXPECT_EQ(refused.ReadLine(), "refused 403");
}

TEST(WebSocketTest, AMessageOverTheReadLimitEndsTheSession) {
  Echo echo;
  WebSocketOptions options;
  options.readLimit = 1000;
  WsServer s(WebSocketServerOptions(), options, echo);
  PeerProcess peer(PeerArgs(s.Url()));
  ASSERT_EQ(peer.ReadLine(), "open");
  peer.WriteLine("text " + std::string(990, 'a'));
  EXPECT_EQ(peer.ReadLine(), "text echo:" + std::string(990, 'a'));
  peer.WriteLine("text " + std::string(1001, 'a'));
  EXPECT_EQ(peer.ReadLine(), "closed 1009");
  ASSERT_TRUE(WaitUntil([&] { return echo.Errors().size() == 1; }));
}

TEST(WebSocketTest, CloseFromAnotherTaskEndsAWaitingReadAndIsHarmlessTwice) {
  Echo echo;
  // The session stays until both closes are done: its socket object ends with it.
  echo.holdAtEnd = true;
  WsServer s(WebSocketServerOptions(), {}, echo);
  Echo::ReleaseAtEnd release{echo};
  PeerProcess peer(PeerArgs(s.Url()));
  ASSERT_EQ(peer.ReadLine(), "open");
  ASSERT_TRUE(WaitUntil([&] { return echo.current.load() != nullptr; }));
  WebSocket* ws = echo.current.load();
  ws->Close();
  ws->Close();
  EXPECT_TRUE(WaitUntil([&] { return echo.Errors().size() == 1; }));
  ws->Close();
  echo.Release();
  auto closed = peer.ReadLine();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->starts_with("closed")) << *closed;
}

TEST(WebSocketTest, ShutdownEndsOpenSessionsAtOnce) {
  Echo echo;
  WsServer s(WebSocketServerOptions(), {}, echo);
  PeerProcess peer(PeerArgs(s.Url()));
  ASSERT_EQ(peer.ReadLine(), "open");
  ASSERT_TRUE(WaitUntil([&] { return echo.current.load() != nullptr; }));
  auto started = std::chrono::steady_clock::now();
  s.server.Shutdown(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(echo.Errors().size(), 1u);
}

TEST(WebSocketTest, AWriteToAPeerThatStopsReadingFailsAtTheDeadline) {
  std::atomic<bool> failed{false};
  std::string error;
  std::atomic<bool> timedOut{false};
  WebSocketOptions options;
  options.writeTimeout = 300ms;
  HttpServer server(WebSocketServerOptions(), [&](const HttpServerRequest& r) {
    return UpgradeWebSocket(r, options, [&](WebSocket& ws) {
      const std::string big(1 << 16, 'x');
      for (int i = 0; i < 100000; i++) {
        auto st = ws.WriteText(big);
        if (!st) {
          timedOut = base::IsTimeout(st.error());
          failed = true;
          break;
        }
      }
      EXPECT_FALSE(ws.WriteText("after"));  // the connection stays closed
    });
  });
  auto listener = HttpListener::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->Port();
  ASSERT_TRUE(server.Start(std::move(*listener)));
  int fd = Connect(port);
  const std::string request = Handshake("GET", "");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // and never read
  EXPECT_TRUE(WaitUntil([&] { return failed.load(); }, 20000ms));
  EXPECT_TRUE(timedOut.load());
  ::close(fd);
}

TEST(WebSocketTest, ASessionThatThrowsIsReportedWithoutTheQuery) {
  testing::LogLines reports;
  HttpServerOptions options = WebSocketServerOptions();
  options.log = reports.Fn();
  HttpServer server(options, [](const HttpServerRequest& r) {
    return UpgradeWebSocket(r, {}, [](WebSocket&) { throw std::runtime_error("boom"); });
  });
  auto listener = HttpListener::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws?token=hush", listener->Port());
  ASSERT_TRUE(server.Start(std::move(*listener)));
  PeerProcess peer(PeerArgs(url));
  ASSERT_EQ(peer.ReadLine(), "open");
  auto closed = peer.ReadLine();
  EXPECT_TRUE(closed && closed->starts_with("closed")) << closed.value_or("(nothing)");
  EXPECT_EQ(reports.Lines(), std::vector<std::string>{"error http: websocket /ws: boom"});
}

TEST(WebSocketTest, ServesWssWithTls12OrLater) {
  TempDir dir;
  auto r = RunProcess(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", (dir.Path() / "key.pem").string(), "-out", (dir.Path() / "cert.pem").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  HttpServerOptions options = WebSocketServerOptions();
  options.tlsCertFile = (dir.Path() / "cert.pem").string();
  options.tlsKeyFile = (dir.Path() / "key.pem").string();
  Echo echo;
  WsServer s(options, {}, echo);
  PeerProcess peer(PeerArgs(s.Url("wss"), {"--cafile", options.tlsCertFile}));
  ASSERT_EQ(peer.ReadLine(), "open") << peer.Stderr();
  peer.WriteLine("text secure");
  EXPECT_EQ(peer.ReadLine(), "text echo:secure");
  peer.WriteLine("close");
  EXPECT_EQ(peer.ReadLine(), "closed 1000");
}

}  // namespace
}  // namespace tarveloquin::platform
