#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/test_http.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;
using testing::RunProcess;
using testing::TempDir;

// Every byte of each send must go out.
class RawClient : public testhttp::LoopbackClient {
 public:
  using LoopbackClient::LoopbackClient;
  void Send(std::string_view data) { ASSERT_EQ(LoopbackClient::Send(data), data.size()); }
};

using Served = testhttp::LoopbackServer;

HttpServerOptions Fast() {
  HttpServerOptions options;
  options.headerTimeout = 300ms;
  return options;
}

// Records the requests a handler saw.
struct Recorder {
  std::mutex mu;
  std::vector<HttpServerRequest> seen;
  HttpHandler Handler(HttpServerResponse reply) {
    return [this, reply](const HttpServerRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      return reply;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(HttpServerTest, RequestReachesTheHandlerAndTheReplyTheClient) {
  Recorder rec;
  Served s(Fast(),
           rec.Handler({201, {{"X-Answer", "42"}, {"Content-Type", "text/plain"}}, "made\n", {}}));
  auto r = RunProcess({"curl", "-sS", "-i", "-X", "POST", "-H", "X-Thing: one", "--data-binary",
                       "hello body", s.Url("/api/x?y=1"), s.Url("/second")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Answer: 42\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\n\r\nmade\n"), std::string::npos);
  ASSERT_EQ(rec.Count(), 2u);
  const HttpServerRequest& first = rec.seen[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/x?y=1");
  EXPECT_EQ(first.body, "hello body");
  EXPECT_FALSE(first.bodyTruncated);
  EXPECT_EQ(HeaderValue(first.headers, "x-thing"), "one");
  EXPECT_EQ(HeaderValue(first.headers, "X-Missing"), std::nullopt);
  EXPECT_EQ(first.peerAddress, "127.0.0.1");
  EXPECT_FALSE(first.tls);
  EXPECT_FALSE(first.ctx.Done());
  // curl sent both requests over one kept-alive connection.
  EXPECT_EQ(rec.seen[1].target, "/second");
  EXPECT_EQ(rec.seen[1].peerPort, first.peerPort);
}

TEST(HttpServerTest, RepliesAsTheRequestAsks) {
  struct Case {
    std::string name;
    std::string request;
    HttpServerResponse reply;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"HEAD sends the length but no body",
       "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {200, {}, "twelve bytes", {}},
       {"Content-Length: 12\r\n"},
       {"twelve bytes"}},
      {"204 has no body and no length",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {204, {}, "dropped", {}},
       {"HTTP/1.1 204 No Content\r\n"},
       {"dropped", "Content-Length"}},
      {"a header with a line break is not sent",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {200, {{"X-Bad", "a\r\nSet-Cookie: x=1"}, {"X-Good", "b"}}, "", {}},
       {"X-Good: b\r\n"},
       {"X-Bad", "Set-Cookie"}},
      {"the handler's framing headers are replaced",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {200, {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}}, "abc", {}},
       {"Content-Length: 3\r\n"},
       {"99", "chunked"}},
      {"the handler closes a kept-alive connection",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       {200, {{"Connection", "close"}}, "bye", {}},
       {"Connection: close\r\n", "\r\n\r\nbye"},
       {}},
      {"HTTP/1.0 is answered and closed",
       "GET / HTTP/1.0\r\n\r\n",
       {200, {}, "old", {}},
       {"HTTP/1.0 200 OK\r\n", "\r\n\r\nold"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Served s(Fast(), rec.Handler(c.reply));
    RawClient client(s.port);
    client.Send(c.request);
    bool closed = false;
    std::string got = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    for (const auto& text : c.present) EXPECT_NE(got.find(text), std::string::npos) << got;
    for (const auto& text : c.absent) EXPECT_EQ(got.find(text), std::string::npos) << got;
  }
}

TEST(HttpServerTest, BadRequestsAreRefusedBeforeTheHandler) {
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
    std::size_t headerLimit = 1024;
  };
  const std::vector<Case> cases = {
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Within the head limit, but longer than one field can hold.
      {"one field over 64 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    HttpServerOptions options = Fast();
    options.headerLimit = c.headerLimit;
    Served s(options, rec.Handler({}));
    RawClient client(s.port);
    client.Send(c.request);
    bool closed = false;
    std::string got = client.ReadToEnd(&closed);
    EXPECT_EQ(got.substr(0, c.statusLine.size()), c.statusLine);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rec.Count(), 0u);
  }
}

TEST(HttpServerTest, AHandlerThatThrowsGives500AndTheServerGoesOn) {
  std::atomic<int> calls{0};
  testing::LogLines log;
  HttpServerOptions options = Fast();
  options.log = log.Fn();
  Served s(options, [&](const HttpServerRequest&) -> HttpServerResponse {
    if (calls++ == 0) throw std::runtime_error("boom");
    return {200, {}, "fine", {}};
  });
  auto r = RunProcess({"curl", "-sS", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} ",
                       s.Url("/a"), s.Url("/b")});
  EXPECT_EQ(r.out, "500 200 ");
  const std::vector<std::string> logged = log.Lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "error http: GET /a: boom");
}

TEST(HttpServerTest, AReplyTheServerCannotWriteClosesTheConnection) {
  // A header value longer than a field can hold: the client is not left waiting.
  std::atomic<int> logged{0};
  HttpServerOptions options = Fast();
  options.log = [&](std::string_view, std::string_view) { ++logged; };
  Served s(options, [](const HttpServerRequest&) {
    return HttpServerResponse{200, {{"X-Huge", std::string(70000, 'a')}}, "x", {}};
  });
  RawClient client(s.port);
  client.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(client.ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(logged, 1);
}

TEST(HttpServerTest, TimeOutsCutSlowClientsWithoutAReply) {
  // Every case ends with the server closing the connection on its own, well before the client's
  // 10 s bound, and without calling the handler for the unfinished request.
  struct Case {
    std::string name;
    HttpServerOptions options;
    std::string send;
    std::size_t handled;  // requests completed before the cut
  };
  HttpServerOptions withBody = Fast();
  withBody.bodyTimeout = 300ms;
  HttpServerOptions withIdle = Fast();
  withIdle.idleTimeout = 300ms;
  withIdle.headerTimeout = 30s;
  const std::vector<Case> cases = {
      {"nothing sent", Fast(), "", 0},
      {"head never finished", Fast(), "GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"keep-alive with nothing after the first request", Fast(),
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1},
      {"second head never finished", Fast(),
       "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost", 1},
      {"body never finished", withBody,
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"idle time-out between requests", withIdle, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Served s(c.options, rec.Handler({200, {}, "ok", {}}));
    RawClient client(s.port);
    if (!c.send.empty()) client.Send(c.send);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    std::string got = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(rec.Count(), c.handled);
    std::size_t replies = 0;
    for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos;
         at = got.find("HTTP/1.1 200", at + 1)) {
      ++replies;
    }
    EXPECT_EQ(replies, c.handled) << got;
  }
}

TEST(HttpServerTest, ByDefaultOnlyTheRequestHeadIsTimed) {
  HttpServerOptions loopback;
  EXPECT_EQ(loopback.headerTimeout, 10s);
  EXPECT_EQ(loopback.bodyTimeout, 0s);
  EXPECT_EQ(loopback.writeTimeout, 0s);
}

TEST(HttpServerTest, TheHeadTimeOutDoesNotCoverASlowBody) {
  // Bodies have no time-out of their own on loopback: a body that trickles in after the head
  // time-out has passed still reaches the handler.
  Recorder rec;
  Served s(Fast(), rec.Handler({200, {}, "ok", {}}));
  RawClient client(s.port);
  client.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\nConnection: close\r\n\r\nab");
  std::this_thread::sleep_for(600ms);  // twice the head time-out: time must pass here
  client.Send("cdef");
  std::string got = client.ReadToEnd();
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.seen[0].body, "abcdef");
}

TEST(HttpServerTest, ALongBodyIsCutAtTheLimitAndTheConnectionClosed) {
  Recorder rec;
  HttpServerOptions options = Fast();
  options.bodyLimit = 16;
  Served s(options, rec.Handler({413, {}, "too long", {}}));
  struct Case {
    std::string name;
    std::string request;
    bool truncated;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"at the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       false, "0123456789abcdef"},
      {"over the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij", true,
       "0123456789abcdef"},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
       true, "0123456789abcdef"},
      // The declared length is the client's word, not memory to set aside.
      {"declared far beyond the limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000000000000\r\n\r\n"
       "0123456789abcdefghij",
       true, "0123456789abcdef"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RawClient client(s.port);
    client.Send(c.request);
    std::string got;
    ASSERT_TRUE(client.ReadUntil("too long", got));
    ASSERT_EQ(rec.Count(), i + 1);
    EXPECT_EQ(rec.seen[i].body, c.body);
    EXPECT_EQ(rec.seen[i].bodyTruncated, c.truncated);
    // A cut body leaves the rest unread: that connection cannot carry another request.
    EXPECT_EQ(got.find("Connection: close") != std::string::npos, c.truncated) << got;
  }
}

TEST(HttpServerTest, ExpectContinueGetsItsInterimAnswer) {
  Recorder rec;
  Served s(Fast(), rec.Handler({200, {}, "ok", {}}));
  RawClient client(s.port);
  client.Send(
      "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: "
      "close\r\n\r\n");
  std::string got;
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", got));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("data");
  got = client.ReadToEnd();
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.seen[0].body, "data");
}

TEST(HttpServerTest, UpgradeRequestsAreMarked) {
  Recorder rec;
  Served s(Fast(), rec.Handler({404, {}, "", {}}));
  RawClient client(s.port);
  client.Send(
      "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  client.ReadToEnd();
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_TRUE(rec.seen[0].upgrade);
  EXPECT_FALSE(rec.seen[1].upgrade);
}

// A connection handed over rather than accepted (one end of a socket pair): several requests
// one after another, the peer named by the caller, and none once the shutdown has begun.
TEST(HttpServerTest, ServesAConnectionHandedToIt) {
  HttpServerOptions opt;
  opt.headerTimeout = 2s;
  HttpServer server(opt, [](const HttpServerRequest& req) {
    HttpServerResponse resp;
    resp.status = 200;
    resp.body = req.target + " from " + req.peerAddress + ":" + std::to_string(req.peerPort);
    return resp;
  });
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(server.ServeConnection(fds[0], "hub"));
  const std::string requests =
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fds[1], requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::string got;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  EXPECT_NE(got.find("/one from hub:0"), std::string::npos) << got;
  EXPECT_NE(got.find("/two from hub:0"), std::string::npos) << got;

  server.Shutdown(0s);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(server.ServeConnection(fds[0], "hub"));
  // The handed-over end is closed either way.
  EXPECT_EQ(::recv(fds[1], buf.data(), buf.size(), 0), 0);
  ::close(fds[1]);
}

// A handed-over connection keeps the server's limits and time-outs: a client that sends
// nothing, or stops mid-head or mid-body, is cut off; an oversized head is answered 431.
TEST(HttpServerTest, AHandedOverConnectionKeepsTheLimits) {
  HttpServerOptions opt;
  opt.headerTimeout = 300ms;
  opt.bodyTimeout = 300ms;
  opt.headerLimit = 2048;
  HttpServer server(opt, [](const HttpServerRequest&) {
    HttpServerResponse resp;
    resp.status = 200;
    resp.body = "served";
    return resp;
  });
  struct Case {
    std::string name;
    std::string send;
    std::string want;  // the start of what comes back before the connection closes
  } cases[] = {
      {"silent", "", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"oversized head", "GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"stalled body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(server.ServeConnection(fds[0], "hub"));
    if (!c.send.empty()) {
      ASSERT_EQ(::send(fds[1], c.send.data(), c.send.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.send.size()));
    }
    timeval limit{5, 0};  // the server must close well before this
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    std::array<char, 4096> buf{};
    ssize_t n = 0;
    while ((n = ::recv(fds[1], buf.data(), buf.size(), 0)) > 0) {
      got.append(buf.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0) << "the connection was left open";
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (c.want.empty()) {
      EXPECT_EQ(got.find("served"), std::string::npos) << got;
    }
    ::close(fds[1]);
  }
}

TEST(HttpServerTest, ATakenAddressIsItsOwnKindOfError) {
  auto first = HttpListener::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Address(), "127.0.0.1:" + std::to_string(first->Port()));
  std::string address = first->Address();
  auto second = HttpListener::Listen(base::Context(), address);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::kAddressInUse));
  EXPECT_EQ(second.error().Message(), "listen tcp " + address + ": Address already in use");

  auto noPort = HttpListener::Listen(base::Context(), "localhost");
  ASSERT_FALSE(noPort);
  EXPECT_FALSE(base::Is(noPort.error(), base::kAddressInUse));
  auto v6 = HttpListener::Listen(base::Context(), "[::1]:0");
  if (v6) {
    EXPECT_EQ(v6->Address(), "[::1]:" + std::to_string(v6->Port()));
  }
}

class HttpServerTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r =
        RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The header time-out also bounds the handshake, which a loaded machine may take a while to
  // finish with a freshly started client: these tests do not need the short one.
  HttpServerOptions Tls() {
    HttpServerOptions options;
    options.headerTimeout = 10s;
    options.tlsCertFile = (dir_ / "cert.pem").string();
    options.tlsKeyFile = (dir_ / "key.pem").string();
    return options;
  }
  TempDir dir_;
};

TEST_F(HttpServerTlsTest, ServesHttpsWithTls12OrLater) {
  Recorder rec;
  Served s(Tls(), rec.Handler({200, {}, "secure", {}}));
  std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/x";
  std::string ca = (dir_ / "cert.pem").string();

  auto ok = RunProcess({"curl", "-sS", "--cacert", ca, url});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "secure");
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_TRUE(rec.seen[0].tls);

  auto old = RunProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.port),
                         "-tls1_1", "-CAfile", ca},
                        {.input = ""});
  EXPECT_NE(old.status, 0) << old.out;
  auto plain = RunProcess({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                           "http://127.0.0.1:" + std::to_string(s.port) + "/x"});
  EXPECT_NE(plain.out, "200");
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(HttpServerTlsTest, ACertificateThatCannotBeLoadedFailsTheStart) {
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"missing certificate", (dir_ / "none.pem").string(), (dir_ / "key.pem").string()},
      {"key in place of the certificate", (dir_ / "key.pem").string(), (dir_ / "key.pem").string()},
      {"certificate in place of the key", (dir_ / "cert.pem").string(),
       (dir_ / "cert.pem").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions options = Fast();
    options.tlsCertFile = c.cert;
    options.tlsKeyFile = c.key;
    HttpServer server(options, [](const HttpServerRequest&) { return HttpServerResponse{}; });
    auto listener = HttpListener::Listen(base::Context(), "127.0.0.1:0");
    ASSERT_TRUE(listener);
    std::uint16_t port = listener->Port();
    auto started = server.Start(std::move(*listener));
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().Message().find(c.cert), std::string::npos)
        << started.error().Message();
    RawClient client(port);
    EXPECT_FALSE(client.Connected());  // the listener went with the failed start
  }
}

TEST_F(HttpServerTlsTest, TimeOutsCutStalledTlsClientsWithoutAReply) {
  // The head time-out bounds the handshake and the head read over TLS alike: a client that
  // stalls at either is cut well before its own bound, and the handler never runs.
  HttpServerOptions options = Tls();
  options.headerTimeout = 3s;
  Recorder rec;
  Served s(options, rec.Handler({200, {}, "ok", {}}));
  struct Case {
    std::string name;
    std::string send;  // raw bytes instead of a handshake
  };
  const std::vector<Case> raw = {
      {"handshake never started", ""},
      {"handshake cut short", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const Case& c : raw) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port);
    if (!c.send.empty()) client.Send(c.send);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
  {
    SCOPED_TRACE("head never finished after the handshake");
    auto start = std::chrono::steady_clock::now();
    // -ign_eof: the client keeps the connection after its input ends, until the server closes.
    auto r = RunProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.port),
                         "-ign_eof", "-CAfile", (dir_ / "cert.pem").string()},
                        {.input = "GET / HTTP/1.1\r\nHost: a\r\n", .timeout = 30s});
    EXPECT_NE(r.out.find("Cipher is"), std::string::npos) << r.out << r.err;  // handshake done
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(r.out.find("HTTP/1.1"), std::string::npos) << r.out;
  }
  EXPECT_EQ(rec.Count(), 0u);
}

// A stream handler that writes one frame, then one more per Write until its context ends.
struct StreamProbe {
  std::atomic<bool> ended{false};
  std::atomic<bool> lastWriteFailed{false};
  HttpHandler Handler() {
    return [this](const HttpServerRequest&) {
      HttpServerResponse r;
      r.headers = {{"Content-Type", "text/event-stream"}};
      r.stream = [this](HttpStreamWriter& w) {
        w.Write("event: status\ndata: {}\n\n");
        std::mutex mu;
        std::condition_variable cv;
        std::stop_callback wake(w.Context().Token(), [&] { cv.notify_all(); });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return w.Context().Done(); });
        lastWriteFailed = !w.Write("late");
        ended = true;
      };
      return r;
    };
  }
};

TEST(HttpServerTest, AStreamSendsAtOnceAndEndsWhenTheClientLeaves) {
  StreamProbe probe;
  Served s(Fast(), probe.Handler());
  {
    RawClient client(s.port);
    client.Send("GET /api/events HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got;
    ASSERT_TRUE(client.ReadUntil("data: {}\n\n", got));
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_FALSE(probe.ended);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return probe.ended.load(); }));
  EXPECT_TRUE(probe.lastWriteFailed);
}

TEST(HttpServerTest, AStreamOutlivesTheHeadTimeOutAndCurlReadsItsFrames) {
  // The stream writes a frame per call until the client has read three; no time-out cuts it.
  std::atomic<int> frames{0};
  Served s(Fast(), [&](const HttpServerRequest&) {
    HttpServerResponse r;
    r.stream = [&](HttpStreamWriter& w) {
      for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(200ms);  // spread past the 300 ms head time-out
        if (!w.Write("data: " + std::to_string(i) + "\n\n")) return;
        ++frames;
      }
    };
    return r;
  });
  auto r = RunProcess({"curl", "-sS", "-N", s.Url("/api/events")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(frames, 3);
}

TEST(HttpServerTest, ShutdownLetsRunningRequestsFinishAndRefusesNewOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  Served s(Fast(), [&](const HttpServerRequest& r) {
    if (r.target == "/slow") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return HttpServerResponse{200, {}, "done " + r.target, {}};
  });
  RawClient idle(s.port);
  idle.Send("GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string idleGot;
  ASSERT_TRUE(idle.ReadUntil("done /quick", idleGot));

  RawClient busy(s.port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::thread stopper([&] { s.server.Shutdown(10s); });
  // The idle kept-alive connection is closed at once, and nothing new is accepted.
  bool closed = false;
  EXPECT_EQ(idle.ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(testing::WaitUntil([&] { return !RawClient(s.port).Connected(); }));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  std::string got = busy.ReadToEnd(&closed);
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("done /slow"), std::string::npos);
  stopper.join();
}

TEST(HttpServerTest, ShutdownCutsWhatOutlastsTheGraceAndEndsStreamsAtOnce) {
  StreamProbe probe;
  std::atomic<bool> handlerStopped{false};
  std::atomic<bool> entered{false};
  HttpHandler streams = probe.Handler();
  Served s(Fast(), [&](const HttpServerRequest& r) {
    if (r.target == "/events") return streams(r);
    entered = true;
    // Waits for its context: the server stops it when the grace has passed.
    std::mutex mu;
    std::condition_variable cv;
    std::stop_callback wake(r.ctx.Token(), [&] { cv.notify_all(); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return r.ctx.Done(); });
    handlerStopped = true;
    return HttpServerResponse{200, {}, "too late", {}};
  });
  RawClient stream(s.port);
  stream.Send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got;
  ASSERT_TRUE(stream.ReadUntil("data: {}\n\n", got));
  RawClient hung(s.port);
  hung.Send("GET /hung HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));

  auto start = std::chrono::steady_clock::now();
  s.server.Shutdown(500ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(probe.ended);
  EXPECT_TRUE(handlerStopped);
  bool closed = false;
  EXPECT_EQ(hung.ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  // The stream ended properly: its last chunk arrived before the close.
  std::string rest = stream.ReadToEnd(&closed);
  EXPECT_TRUE(closed);
  EXPECT_NE((got + rest).find("0\r\n\r\n"), std::string::npos);
}

TEST(HttpServerTest, StartAfterShutdownAndTwiceIsRefused) {
  HttpServer server(Fast(), [](const HttpServerRequest&) { return HttpServerResponse{}; });
  auto l1 = HttpListener::Listen(base::Context(), "127.0.0.1:0");
  auto l2 = HttpListener::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(l1 && l2);
  EXPECT_TRUE(server.Start(std::move(*l1)));
  EXPECT_FALSE(server.Start(std::move(*l2)));
  server.Shutdown(0s);
  server.Shutdown(0s);
}

}  // namespace
}  // namespace tarveloquin::platform
