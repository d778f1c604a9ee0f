#include "protocols/websocket/destination.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/json.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::websocket {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::PeerProcess;
using testing::RunProcess;
using testing::TempDir;
using testing::WaitUntil;

base::Json JsonOf(std::string_view text) { return base::Json::parse(text); }

// The served tags, given out of order: they are served sorted by device, then tag name.
std::vector<adapter::TagInfo> Tags() {
  return {
      {.id = "p-temp", .name = "Temp", .device = "Pump", .unit = "°C"},
      {.id = "f-speed", .name = "Speed", .device = "Fan"},
      {.id = "p-speed", .name = "Speed", .device = "Pump", .group = "Drive"},
  };
}

adapter::TagUpdate Good(std::string id, base::Json value) {
  return {.tagId = std::move(id),
          .value = std::move(value),
          .quality = "GOOD",
          .sourceTimestamp = base::Time::FromUnix(1767225600, 250000000),
          .gatewayTimestamp = base::Time::FromUnix(1767225601)};
}

// A destination on a free loopback port with a fake clock, recording its traffic and log.
class WsDestination : public ::testing::Test {
 protected:
  void Make(const std::string& extra = "", bool configure = true) {
    auto config = JsonOf(extra.empty() ? "{}" : extra);
    if (!config.contains("listen")) config["listen"] = "127.0.0.1:0";
    auto parsed = Parse(config);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    adapter::Deps deps;
    deps.name = "Live";
    deps.clock = &clock_;
    deps.secret = [this](std::string_view field) {
      std::lock_guard lock(mu_);
      auto it = secrets_.find(std::string(field));
      return it == secrets_.end() ? std::string() : it->second;
    };
    deps.traffic = [this](const adapter::TrafficEvent& e) {
      std::lock_guard lock(mu_);
      traffic_.push_back(e);
    };
    deps.logf = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(level) + " " + std::string(message));
    };
    dest_ = std::make_unique<Destination>(*parsed, deps);
    if (configure) dest_->Configure(Tags());
  }
  void Serve() {
    dest_->Start(base::Context());
    ASSERT_TRUE(WaitUntil([&] { return !dest_->LocalAddress().empty(); }));
  }
  std::string Url(std::string_view path = "/ws", std::string_view scheme = "ws") {
    return fmt::format("{}://{}{}", scheme, dest_->LocalAddress(), path);
  }
  std::vector<std::string> Peer(std::string_view path = "/ws", std::vector<std::string> extra = {},
                                std::string_view scheme = "ws") {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  (testing::SourceDir() / "tests/support/ws_peer.py").string(),
                                  Url(path, scheme)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // curl's status code, a line break and the body.
  std::string Curl(std::vector<std::string> args, std::string_view path = "/ws") {
    std::vector<std::string> argv{"curl", "-sS", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(Url(path, "http"));
    auto r = RunProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return r.out;
    return r.out.substr(cut + 1) + "\n" + r.out.substr(0, cut);
  }
  std::vector<adapter::TrafficEvent> Traffic() {
    std::lock_guard lock(mu_);
    return traffic_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // The next message line of a peer, parsed.
  static base::Json Next(PeerProcess& peer) {
    auto line = peer.ReadLine();
    EXPECT_TRUE(line && line->starts_with("text ")) << line.value_or("(nothing)");
    if (!line || !line->starts_with("text ")) return {};
    return JsonOf(line->substr(5));
  }
  static std::vector<std::string> Names(const base::Json& snapshot) {
    std::vector<std::string> out;
    for (const auto& t : snapshot["tags"]) {
      out.push_back(t["device"].get<std::string>() + "/" + t["tag"].get<std::string>());
    }
    return out;
  }

  base::FakeClock clock_;
  std::mutex mu_;
  std::map<std::string, std::string> secrets_;
  std::vector<adapter::TrafficEvent> traffic_;
  std::vector<std::string> logs_;
  std::unique_ptr<Destination> dest_;
};

TEST_F(WsDestination, PlainRequestsGetTheSnapshotInServingOrder) {
  Make("", false);
  Serve();
  EXPECT_EQ(Curl({}),
            "200\n{\"tags\":[],\"timestamp\":\"2026-01-01T00:00:00.000Z\",\"type\":\"snapshot\"}");
  dest_->Configure(Tags());
  dest_->Update(Good("p-speed", 1450));
  dest_->Update(Good("unknown", 1));  // not served: ignored
  std::string reply = Curl({"-X", "POST", "-D", "-"});
  EXPECT_THAT(reply, HasSubstr("Content-Type: application/json"));
  const std::string body = reply.substr(reply.find("{\"tags\""));
  EXPECT_EQ(body, R"({"tags":[{"device":"Fan","tag":"Speed","value":null,"quality":""},)"
                  R"({"device":"Pump","tag":"Speed","group":"Drive","value":1450,"quality":"GOOD",)"
                  R"("timestamp":"2026-01-01T00:00:00.250Z"},)"
                  R"({"device":"Pump","tag":"Temp","value":null,"unit":"°C","quality":""}],)"
                  R"("timestamp":"2026-01-01T00:00:00.000Z","type":"snapshot"})");
  EXPECT_THAT(Curl({}, "/other"), ::testing::StartsWith("404\n"));
  EXPECT_TRUE(Traffic().empty());  // no client: updates are stored only
  EXPECT_THAT(Logs(), ::testing::Contains(HasSubstr("destination Live: WebSocket server listening "
                                                    "on 127.0.0.1:0/ws")));
}

TEST_F(WsDestination, SnapshotUpdatesAndSubscriptions) {
  Make();
  Serve();
  PeerProcess all(Peer());
  PeerProcess fans(Peer());
  PeerProcess temp(Peer());
  for (PeerProcess* p : {&all, &fans, &temp}) {
    ASSERT_EQ(p->ReadLine(), "open") << p->Stderr();
    EXPECT_THAT(Names(Next(*p)), ::testing::ElementsAre("Fan/Speed", "Pump/Speed", "Pump/Temp"));
  }
  fans.WriteLine(R"(text {"action":"subscribe","tags":["Fan/*"]})");
  EXPECT_THAT(Names(Next(fans)), ::testing::ElementsAre("Fan/Speed"));
  temp.WriteLine(R"(text {"action":"subscribe","tags":["Temp"]})");
  EXPECT_THAT(Names(Next(temp)), ::testing::ElementsAre("Pump/Temp"));
  ASSERT_EQ(dest_->Clients(), 3);

  dest_->Update(Good("p-speed", 1500.5));
  EXPECT_EQ(Next(all).dump(),
            R"({"type":"update","device":"Pump","tag":"Speed","group":"Drive","value":1500.5,)"
            R"("quality":"GOOD","timestamp":"2026-01-01T00:00:00.250Z"})");
  dest_->Update(Good("f-speed", 3));
  EXPECT_EQ(Next(all)["device"], "Fan");
  EXPECT_EQ(Next(fans)["device"], "Fan");  // the pump's update never came
  dest_->Update(Good("p-temp", 41));
  EXPECT_EQ(Next(all)["tag"], "Temp");
  EXPECT_EQ(Next(temp)["tag"], "Temp");

  // Text that is no action is ignored; "snapshot" asks again, an empty subscription wants all.
  temp.WriteLine("text {not json");
  temp.WriteLine(R"(text {"action":"dance"})");
  temp.WriteLine(R"(text {"action":"snapshot"})");
  EXPECT_THAT(Names(Next(temp)), ::testing::ElementsAre("Pump/Temp"));
  temp.WriteLine(R"(binary 7b22616374696f6e223a22737562736372696265227d)");  // subscribe, binary
  EXPECT_THAT(Names(Next(temp)), ::testing::ElementsAre("Fan/Speed", "Pump/Speed", "Pump/Temp"));

  auto traffic = Traffic();
  std::vector<std::string> updates;
  for (const auto& e : traffic) {
    EXPECT_EQ(e.protocol, "websocket");
    EXPECT_EQ(e.destination, "Live");
    EXPECT_EQ(e.status, "ok");
    if (e.action == "update") updates.push_back(e.target + " " + e.note);
  }
  EXPECT_THAT(updates, ::testing::ElementsAre("Pump/Speed 3 client(s)", "Fan/Speed 3 client(s)",
                                              "Pump/Temp 3 client(s)"));
  EXPECT_EQ(std::count_if(traffic.begin(), traffic.end(),
                          [](const auto& e) { return e.action == "connect"; }),
            3);

  all.WriteLine("close");
  EXPECT_EQ(all.ReadLine(), "closed 1000");
  EXPECT_TRUE(WaitUntil([&] { return dest_->Clients() == 2; }));
  EXPECT_TRUE(WaitUntil([&] {
    auto t = Traffic();
    return std::count_if(t.begin(), t.end(), [](const auto& e) {
             return e.action == "disconnect" && e.target.starts_with("127.0.0.1:");
           }) == 1;
  }));
}

TEST_F(WsDestination, TokensFromTheHeaderOrTheQuery) {
  secrets_["token"] = "s3cr3t-Tok";
  Make(R"({"auth":"token"})");
  Serve();
  struct Case {
    std::vector<std::string> curl;
    std::string path;
    std::string status;
  };
  const Case cases[] = {
      {{"-H", "Authorization: Bearer s3cr3t-Tok"}, "/ws", "200"},
      {{"-H", "Authorization: s3cr3t-Tok"}, "/ws", "200"},
      {{}, "/ws?token=s3cr3t-Tok", "200"},
      {{}, "/ws?a=1&token=s3cr3t%2DTok", "200"},
      {{"-H", "Authorization: bearer s3cr3t-Tok"}, "/ws", "401"},
      {{"-H", "Authorization: Bearer s3cr3t-To"}, "/ws", "401"},
      {{"-H", "Authorization: Bearer s3cr3t-Tok2"}, "/ws", "401"},
      {{}, "/ws?token=wrong", "401"},
      {{}, "/ws", "401"},
  };
  for (const Case& c : cases) {
    std::string reply = Curl(c.curl, c.path);
    EXPECT_TRUE(reply.starts_with(c.status + "\n")) << c.path << ": " << reply;
    if (c.status == "401") {
      EXPECT_EQ(reply, "401\nunauthorized\n");
    }
  }

  PeerProcess query(Peer("/ws?token=s3cr3t-Tok"));
  EXPECT_EQ(query.ReadLine(), "open") << query.Stderr();
  PeerProcess bearer(Peer("/ws", {"--header", "Authorization:Bearer s3cr3t-Tok"}));
  EXPECT_EQ(bearer.ReadLine(), "open");
  PeerProcess lower(Peer("/ws", {"--header", "Authorization:bearer s3cr3t-Tok"}));
  EXPECT_EQ(lower.ReadLine(), "refused 401");
  ASSERT_TRUE(WaitUntil([&] { return dest_->Clients() == 2; }));
  query.Stop();
  ASSERT_TRUE(WaitUntil([&] { return dest_->Clients() == 1; }));

  // The token reaches neither the log nor a traffic record.
  for (const auto& e : Traffic()) EXPECT_THAT(e.target + e.note, Not(HasSubstr("s3cr3t")));
  for (const auto& l : Logs()) EXPECT_THAT(l, Not(HasSubstr("s3cr3t")));
}

TEST_F(WsDestination, WithoutAStoredTokenEveryRequestIsRefused) {
  Make(R"({"auth":"token"})");
  Serve();
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer "}), "401\nunauthorized\n");
  EXPECT_EQ(Curl({}, "/ws?token="), "401\nunauthorized\n");
  auto test = dest_->Test(base::Context());
  EXPECT_FALSE(test.ok);
  EXPECT_EQ(test.message, "token authentication is selected but no access token is stored");
  EXPECT_EQ(test.durationMs, 0);
}

TEST_F(WsDestination, AllowedOriginsIgnoreCaseBlanksAndTrailingSlashes) {
  EXPECT_TRUE(OriginAllowed("", "https://evil.example"));
  EXPECT_TRUE(OriginAllowed("  ", "https://evil.example"));
  Make(R"({"allowedOrigins":" https://Dash.Example/ ,https://b.example//"})");
  Serve();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--origin", "https://dash.example"}, "open"},
      {{"--origin", "https://B.example/"}, "open"},
      {{}, "open"},
      {{"--origin", "https://dash.example.evil"}, "refused 403"},
      {{"--origin", "http://dash.example"}, "refused 403"},
  };
  for (const Case& c : cases) {
    PeerProcess p(Peer("/ws", c.args));
    EXPECT_EQ(p.ReadLine(), c.want) << (c.args.empty() ? "no origin" : c.args[1]);
  }
}

TEST_F(WsDestination, AtTheLimitUpgradesGet503AndPlainRequestsTheSnapshot) {
  Make(R"({"maxClients":2,"path":"/live/"})");
  Serve();
  PeerProcess a(Peer("/live/"));
  PeerProcess b(Peer("/live/x"));  // a path ending in "/" covers what lies below it
  ASSERT_EQ(a.ReadLine(), "open");
  ASSERT_EQ(b.ReadLine(), "open");
  PeerProcess c(Peer("/live/"));
  EXPECT_EQ(c.ReadLine(), "refused 503");
  EXPECT_THAT(Curl({}, "/live/"), ::testing::StartsWith("200\n{\"tags\":[{"));
  EXPECT_EQ(dest_->Clients(), 2);

  // A message above 64 KiB ends its client.
  a.WriteLine("text " + std::string(65537, 'x'));
  EXPECT_EQ(Next(a).value("type", ""), "snapshot");
  EXPECT_EQ(a.ReadLine(), "closed 1009");
  EXPECT_TRUE(WaitUntil([&] { return dest_->Clients() == 1; }));
  PeerProcess d(Peer("/live/"));
  EXPECT_EQ(d.ReadLine(), "open");
}

// Connects and completes a handshake, then reads only what the test asks for.
class SilentClient {
 public:
  explicit SilentClient(const std::string& address) {
    const auto colon = address.rfind(':');
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SilentClient() { ::close(fd_); }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  // Reads until `text` has come; false when the connection ended first.
  bool ReadUntil(std::string_view text) {
    char buf[4096];
    while (seen_.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the server closes the connection.
  bool ReadToEnd() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string seen_;
};

TEST_F(WsDestination, PingsEvery30SecondsAndDropsAClientSilentFor90) {
  Make();
  Serve();
  SilentClient silent(dest_->LocalAddress());
  ASSERT_TRUE(silent.ReadUntil("\"type\":\"snapshot\"}"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the writer waits for a message or the ping
  clock_.Advance(30s);
  EXPECT_TRUE(silent.ReadUntil(std::string("\x89\x00", 2)));  // an empty ping
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(59s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(dest_->Clients(), 1);
  clock_.Advance(1s);  // 90 s without a pong or a message
  EXPECT_TRUE(silent.ReadToEnd());
  EXPECT_TRUE(WaitUntil([&] { return dest_->Clients() == 0; }));
}

TEST_F(WsDestination, AMessageResetsTheIdleLimit) {
  Make();
  Serve();
  PeerProcess p(Peer());
  ASSERT_EQ(p.ReadLine(), "open");
  ASSERT_EQ(Next(p).value("type", ""), "snapshot");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(80s);  // pings at 30 s and 60 s (answered), nothing seen yet past 80 s
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  p.WriteLine(R"(text {"action":"snapshot"})");
  ASSERT_EQ(Next(p).value("type", ""), "snapshot");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(80s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(dest_->Clients(), 1);
}

TEST_F(WsDestination, AClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  Make();
  Serve();
  PeerProcess fast(Peer("/ws", {"--quiet"}));
  ASSERT_EQ(fast.ReadLine(), "open");
  SilentClient slow(dest_->LocalAddress());
  ASSERT_TRUE(WaitUntil([&] { return dest_->Clients() == 2; }));
  const std::string big(16384, 'v');
  int sent = 0;
  for (int round = 0; round < 100 && dest_->Clients() == 2; round++) {
    for (int i = 0; i < 100; i++, sent++)
      dest_->Update(Good("p-speed", big + std::to_string(sent)));
    // The reading client gets everything of this round before the next begins.
    ASSERT_TRUE(WaitUntil([&] {
      fast.WriteLine("count");
      return fast.ReadLine() == "count " + std::to_string(sent + 1);  // and the snapshot
    })) << "round "
        << round;
  }
  EXPECT_EQ(dest_->Clients(), 1);
  EXPECT_TRUE(slow.ReadToEnd());
}

TEST_F(WsDestination, ServesWssAndReportsCertificatesItCannotLoad) {
  TempDir dir;
  auto r = RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                       "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cert = (dir / "cert.pem").string();
  Make(
      fmt::format(R"({{"tlsCertFile":"{}","tlsKeyFile":"{}"}})", cert, (dir / "key.pem").string()));
  EXPECT_TRUE(dest_->Test(base::Context()).ok);
  Serve();
  PeerProcess p(Peer("/ws", {"--cafile", cert}, "wss"));
  ASSERT_EQ(p.ReadLine(), "open") << p.Stderr();
  EXPECT_THAT(Names(Next(p)), ::testing::ElementsAre("Fan/Speed", "Pump/Speed", "Pump/Temp"));
  dest_->Update(Good("f-speed", 2));
  EXPECT_EQ(Next(p)["type"], "update");
  dest_->Close();

  Make(fmt::format(R"({{"tlsCertFile":"{}","tlsKeyFile":"{}"}})", cert, cert));
  auto test = dest_->Test(base::Context());
  EXPECT_FALSE(test.ok);
  EXPECT_THAT(test.message, ::testing::StartsWith("TLS certificate: "));
  dest_->Start(base::Context());
  ASSERT_TRUE(WaitUntil([&] { return dest_->Status().state == "error"; }));
  EXPECT_THAT(dest_->Status().lastError, ::testing::StartsWith("TLS certificate: "));
}

TEST_F(WsDestination, ATakenAddressIsRetriedEvery5Seconds) {
  auto taken = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = taken->Address();
  Make(fmt::format(R"({{"listen":"{}"}})", address));
  auto test = dest_->Test(base::Context());
  EXPECT_FALSE(test.ok);
  EXPECT_EQ(test.message, "tcp " + address +
                              " is already in use - by the running deployment of this gateway, "
                              "or by another program.");
  EXPECT_EQ(dest_->Status().state, "disconnected");
  dest_->Start(base::Context());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto status = dest_->Status();
  EXPECT_EQ(status.state, "error");
  EXPECT_THAT(status.lastError, HasSubstr("already in use"));
  EXPECT_THAT(Logs(), ::testing::Contains("warning destination Live: " + status.lastError));

  taken = platform::HttpListener::Listen(base::Context(), "127.0.0.1:1");  // frees the address
  clock_.Advance(4s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(dest_->Status().state, "error");
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return dest_->Status().state == "connected"; }));
  EXPECT_EQ(dest_->LocalAddress(), address);
  EXPECT_TRUE(dest_->Test(base::Context())
                  .message.ends_with("already in use - by the running "
                                     "deployment of this gateway, or by "
                                     "another program."));
  dest_->Close();
  EXPECT_EQ(dest_->Status().state, "disconnected");
}

TEST_F(WsDestination, CloseEndsEveryClientPromptly) {
  Make();
  EXPECT_TRUE(dest_->Test(base::Context()).ok);
  dest_->Close();  // never started: nothing to do
  Serve();
  PeerProcess a(Peer());
  PeerProcess b(Peer());
  ASSERT_EQ(a.ReadLine(), "open");
  ASSERT_EQ(b.ReadLine(), "open");
  ASSERT_TRUE(WaitUntil([&] { return dest_->Clients() == 2; }));
  for (PeerProcess* p : {&a, &b}) EXPECT_EQ(Next(*p).value("type", ""), "snapshot");
  const auto started = std::chrono::steady_clock::now();
  dest_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(dest_->Clients(), 0);
  for (PeerProcess* p : {&a, &b}) {
    auto closed = p->ReadLine();
    EXPECT_TRUE(closed && closed->starts_with("closed")) << closed.value_or("(nothing)");
  }
  dest_->Close();
  EXPECT_EQ(dest_->Status().state, "disconnected");
}

}  // namespace
}  // namespace tarveloquin::protocols::websocket
