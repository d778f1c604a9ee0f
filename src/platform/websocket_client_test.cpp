#include "platform/websocket_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/http_server.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// A server whose WebSocket sessions echo text as "echo:" and the text; "ping" makes the server
// ping, "big N" makes it send N bytes. Paths other than /ws are refused with their number:
// "/status/404" answers 404.
struct DialPeer {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> heads;  // guarded by mu: the last request's
  std::atomic<int> pongs{0};

  DialPeer()
      : server(HttpServerOptions{}, [this](const HttpServerRequest& r) { return Serve(r); }) {
    auto listener = HttpListener::Listen(base::Context(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Message());
    port = listener->Port();
    if (auto st = server.Start(std::move(*listener)); !st) {
      throw std::runtime_error(st.error().Message());
    }
  }

  HttpServerResponse Serve(const HttpServerRequest& r) {
    {
      std::lock_guard lock(mu);
      heads = r.headers;
    }
    if (r.target.starts_with("/status/")) {
      return HttpServerResponse{.status = std::stoi(r.target.substr(8)), .body = "no\n"};
    }
    return UpgradeWebSocket(r, WebSocketOptions{}, [this](WebSocket& ws) {
      ws.OnPong([this] { pongs++; });
      for (;;) {
        auto m = ws.Read();
        if (!m) return;
        if (m->data == "ping") {
          (void)ws.Ping();
        } else if (m->data.starts_with("big ")) {
          (void)ws.WriteText(std::string(std::stoul(m->data.substr(4)), 'b'));
        } else if (m->binary) {
          (void)ws.WriteBinary(m->data);
        } else {
          (void)ws.WriteText("echo:" + m->data);
        }
      }
    });
  }

  std::optional<std::string> Head(std::string_view name) {
    std::lock_guard lock(mu);
    auto v = HeaderValue(heads, name);
    if (!v) return std::nullopt;
    return std::string(*v);
  }

  std::string Url(std::string_view path = "/ws") const {
    return fmt::format("ws://127.0.0.1:{}{}", port, path);
  }

  HttpServer server;
  std::uint16_t port = 0;
};

TEST(DialWebSocketTest, HeadersMessagesPingsAndPongs) {
  DialPeer peer;
  WebSocketDialOptions options;
  options.headers = {{"Authorization", "Bearer t0k"}, {"User-Agent", "Test/1"}};
  auto ws = DialWebSocket(base::Context(), peer.Url("/ws?a=1"), options);
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(peer.Head("Authorization"), "Bearer t0k");
  EXPECT_EQ(peer.Head("User-Agent"), "Test/1");
  EXPECT_EQ(peer.Head("Host"), fmt::format("127.0.0.1:{}", peer.port));
  EXPECT_FALSE(peer.Head("Sec-WebSocket-Extensions"));  // no compression offered
  EXPECT_EQ((*ws)->PeerAddress(), fmt::format("127.0.0.1:{}", peer.port));

  std::atomic<int> pings{0}, pongs{0};
  (*ws)->OnPing([&](std::string_view) { pings++; });
  (*ws)->OnPong([&] { pongs++; });

  ASSERT_TRUE((*ws)->WriteText("héllo"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "echo:héllo");
  EXPECT_FALSE(m->binary);
  ASSERT_TRUE((*ws)->WriteBinary(std::string("\x00\xff", 2)));
  m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x00\xff", 2));

  // The server pings: the hook sees it and the connection answers by itself.
  ASSERT_TRUE((*ws)->WriteText("ping"));
  ASSERT_TRUE((*ws)->Ping());
  ASSERT_TRUE((*ws)->WriteText("after"));
  m = (*ws)->Read();  // the server's ping and pong arrive while this read waits
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "echo:after");
  EXPECT_EQ(pings.load(), 1);
  EXPECT_EQ(pongs.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return peer.pongs.load() == 1; }));

  (*ws)->Close();
  (*ws)->Close();
  EXPECT_FALSE((*ws)->Read());
  EXPECT_FALSE((*ws)->WriteText("x"));
}

TEST(DialWebSocketTest, RefusedHandshakeGivesItsStatusLine) {
  DialPeer peer;
  struct Case {
    int status;
    std::string line;
  } cases[] = {{401, "401 Unauthorized"}, {404, "404 Not Found"}, {503, "503 Service Unavailable"}};
  for (const auto& c : cases) {
    WebSocketRefused refused;
    auto ws =
        DialWebSocket(base::Context(), peer.Url(fmt::format("/status/{}", c.status)), {}, &refused);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(base::Is(ws.error(), kHandshakeRefused)) << ws.error().Message();
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.statusLine, c.line);
  }
}

TEST(DialWebSocketTest, ReadLimitAndReadDeadline) {
  DialPeer peer;
  WebSocketDialOptions options;
  options.readLimit = 1000;
  auto ws = DialWebSocket(base::Context(), peer.Url(), options);
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->WriteText("big 1000"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 1000u);
  ASSERT_TRUE((*ws)->WriteText("big 1001"));
  EXPECT_FALSE((*ws)->Read());

  ws = DialWebSocket(base::Context(), peer.Url(), options);
  ASSERT_TRUE(ws);
  // A deadline moved on before it passes does not end the connection.
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::this_thread::sleep_for(300ms);  // the first deadline passes unused
  ASSERT_TRUE((*ws)->WriteText("still"));
  m = (*ws)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "echo:still");
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  auto started = std::chrono::steady_clock::now();
  m = (*ws)->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::kTimeout)) << m.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A server that accepts the connection and never answers: the handshake time-out and a stopped
// context both end the dial.
TEST(DialWebSocketTest, SilentServerTimesOutOrIsStopped) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("ws://127.0.0.1:{}/", ntohs(addr.sin_port));

  WebSocketDialOptions options;
  options.handshakeTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto ws = DialWebSocket(base::Context(), url, options);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(base::Is(ws.error(), base::kTimeout)) << ws.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  base::CancelSource cancel;
  options.handshakeTimeout = 30s;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  started = std::chrono::steady_clock::now();
  ws = DialWebSocket(cancel.Get(), url, options);
  stopper.join();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(base::Is(ws.error(), base::kCanceled)) << ws.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(fd);
}

TEST(DialWebSocketTest, RefusesWhatItCannotDial) {
  struct Case {
    std::string url;
    WebSocketDialOptions options;
  } cases[] = {
      {"http://127.0.0.1:1/", {}},
      {"ws:///nohost", {}},
      {"ws://127.0.0.1:1/", {.headers = {{"X-Bad", "a\r\nInjected: 1"}}}},
      {"wss://127.0.0.1:1/", {.caFile = "/nonexistent/ca.pem"}},
  };
  for (const auto& c : cases) {
    auto ws = DialWebSocket(base::Context(), c.url, c.options);
    EXPECT_FALSE(ws) << c.url;
  }
}

}  // namespace
}  // namespace tarveloquin::platform
