// A broker named by a host name whose first addresses do not answer: the client dials each address
// in turn, over plain TCP and over TLS with the broker's certificate checked against the name.
// The name's addresses come from a resolver of the test's own, in the order a system may give
// them (localhost as ::1 ahead of 127.0.0.1); the broker is mosquitto listening on IPv4 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/resolver.hpp"
#include "protocols/mqtt/client.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using tarveloquin::testing::TempDir;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A resolver that gives every name the numeric `addresses`, in this order.
platform::Resolver NameGives(std::vector<std::string> addresses) {
  return platform::Resolver(
      [addresses](
          const std::string&, const std::string& port,
          const platform::LookupHints& hints) -> base::Result<std::vector<platform::Endpoint>> {
        std::vector<platform::Endpoint> out;
        for (const auto& a : addresses) {
          auto e = platform::SystemLookup(a, port, hints);
          if (!e) return base::Fail(e.error());
          out.insert(out.end(), e->begin(), e->end());
        }
        return out;
      });
}

// An address that takes no TCP connection and refuses none: a listener on `ip`:`port` whose
// queue of connections nobody takes is full, so that the system drops what else comes.
class SilentAddress {
 public:
  SilentAddress(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listener_, 0) == 0;
    for (int i = 0; ok_ && i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
  }
  ~SilentAddress() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;
  bool Ok() const { return ok_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  std::vector<int> fillers_;
};

#define SKIP_WITHOUT_BROKER() \
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed"

TEST(MqttAddresses, ANameWhoseFirstAddressDoesNotAnswerReachesTheBrokerOnTheNext) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  // The certificate names localhost and no address: it is checked against the name, not against
  // the address dialled.
  testing::Broker broker(dir.Path(), {.ipv4Only = true, .certificateNames = "DNS:localhost"});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testing::Subscriber sub(broker.Port(), "dialled/#");
  ASSERT_TRUE(sub.Ready());

  const base::Duration timeout = 4s;
  const struct {
    const char* name;
    bool tls;
    bool silent;  // else refused (nothing listens on ::1)
  } cases[] = {{"plain, refused first", false, false},
               {"plain, silent first", false, true},
               {"TLS, refused first", true, false},
               {"TLS, silent first", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = c.tls ? broker.TlsPort() : broker.Port();
    std::optional<SilentAddress> silent;
    if (c.silent) {
      silent.emplace("127.0.0.3", port);
      ASSERT_TRUE(silent->Ok());
    }
    const platform::Resolver resolver = NameGives({c.silent ? "127.0.0.3" : "::1", "127.0.0.1"});
    ClientOptions options{
        .serverUri = std::string(c.tls ? "ssl" : "mqtt") + "://localhost:" + std::to_string(port),
        .connectTimeout = timeout,
        .resolver = &resolver};
    if (c.tls) options.tls = TlsSettings{.caPem = broker.Certificates().ca};
    auto client = Client::Make(options, {}, {});
    ASSERT_TRUE(client);
    const auto start = SteadyClock::now();
    auto st = (*client)->ConnectNow(timeout);
    const auto took = SteadyClock::now() - start;
    ASSERT_TRUE(st) << st.error().Message();
    // A refusal hands over at once; silence after the address's share of the time-out.
    if (c.silent) {
      EXPECT_GE(took, timeout / 2 - 100ms);
    } else {
      EXPECT_LT(took, timeout / 2);
    }
    EXPECT_LT(took, timeout);
    const std::string topic = std::string("dialled/") + (c.tls ? "tls" : "plain");
    ASSERT_TRUE((*client)->Publish(topic, c.name, 1, false, 8s));
    EXPECT_EQ(sub.Next().value_or(""), topic + "|1|0|" + c.name);
    (*client)->Close();
  }
}

// An address that took the TCP connection is the broker: a broker that answers after the
// address's share of the time-out, within the whole of it, is kept. The late broker is mosquitto
// behind socat, which takes the connection and reaches the broker 2.5 s later.
TEST(MqttAddresses, AnAddressThatTookTheConnectionHasTheWholeTimeOut) {
  SKIP_WITHOUT_BROKER();
  if (tarveloquin::testing::FindOnPath("socat").empty()) GTEST_SKIP() << "socat is not installed";
  TempDir dir;
  testing::Broker broker(dir.Path(), {.ipv4Only = true});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string port = std::to_string(broker.Port());
  tarveloquin::testing::PeerProcess late(
      {"socat", "-d", "-d", "TCP-LISTEN:" + port + ",bind=127.0.0.3,reuseaddr",
       "SYSTEM:sleep 2.5; exec socat STDIO TCP\\:127.0.0.1\\:" + port},
      false);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    return late.Stderr().find("listening on") != std::string::npos;
  })) << late.Stderr();

  const platform::Resolver resolver = NameGives({"127.0.0.3", "::1"});
  const base::Duration timeout = 4s;
  auto client = Client::Make(
      {.serverUri = "mqtt://localhost:" + port, .connectTimeout = timeout, .resolver = &resolver},
      {}, {});
  ASSERT_TRUE(client);
  const auto start = SteadyClock::now();
  auto st = (*client)->ConnectNow(timeout);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GE(SteadyClock::now() - start, 2s);
  (*client)->Close();
}

// None of the name's addresses answers: the error is the one a single such address gives over
// plain TCP (a refusal at once, silence within the one time-out), over TLS too.
TEST(MqttAddresses, ANameNoneOfWhoseAddressesAnswerFailsAsOneAddressDoes) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  const testing::Broker unstarted(dir.Path());  // only for its CA
  const int port = tarveloquin::testing::FreePort();
  const base::Duration timeout = 3s;
  auto connect = [&](const std::string& uri, const platform::Resolver* resolver) {
    ClientOptions options{.serverUri = uri, .connectTimeout = timeout, .resolver = resolver};
    if (uri.starts_with("ssl")) options.tls = TlsSettings{.caPem = unstarted.Certificates().ca};
    auto client = Client::Make(options, {}, {});
    EXPECT_TRUE(client);
    return (*client)->ConnectNow(timeout);
  };
  const std::string at = ":" + std::to_string(port);
  const auto refusedOne = connect("mqtt://127.0.0.2" + at, nullptr);
  ASSERT_FALSE(refusedOne);
  ASSERT_FALSE(base::IsTimeout(refusedOne.error()));

  SilentAddress first("127.0.0.3", port);
  SilentAddress second("127.0.0.4", port);
  ASSERT_TRUE(first.Ok() && second.Ok());
  const platform::Resolver refusing = NameGives({"::1", "127.0.0.2"});
  const platform::Resolver silent = NameGives({"127.0.0.3", "127.0.0.4"});
  const struct {
    const char* scheme;
    const platform::Resolver* resolver;
    std::string error;
    bool timedOut;
  } cases[] = {{"mqtt", &refusing, refusedOne.error().Message(), false},
               {"ssl", &refusing, refusedOne.error().Message(), false},
               {"mqtt", &silent, "timed out connecting", true},
               {"ssl", &silent, "timed out connecting", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.timedOut ? ", silent" : ", refused"));
    const auto start = SteadyClock::now();
    const auto st = connect(std::string(c.scheme) + "://localhost" + at, c.resolver);
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(base::IsTimeout(st.error()), c.timedOut);
    if (c.timedOut) {
      EXPECT_GE(took, timeout - 100ms);
      EXPECT_LT(took, timeout + 900ms);
    } else {
      EXPECT_LT(took, timeout / 2);
    }
  }
}

// The name the client gives TLS (SNI) is the broker's name, not the address dialled. The peer is
// OpenSSL's own server side, which reports the name it was given.
TEST(MqttAddresses, TlsNamesTheBrokerByItsNameWhicheverAddressIsDialled) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  testing::Broker broker(dir.Path());  // only for its certificates
  const std::filesystem::path pki = dir.Path() / "broker";

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, (pki / "server.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (pki / "server.key").c_str(), SSL_FILETYPE_PEM), 1);
  static std::mutex nameMu;
  static std::string named;
  {
    std::lock_guard lock(nameMu);
    named = "(none)";
  }
  SSL_CTX_set_tlsext_servername_callback(
      ctx, +[](SSL* ssl, int*, void*) {
        const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(nameMu);
        named = n != nullptr ? n : "(none)";
        return SSL_TLSEXT_ERR_OK;
      });

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // One handshake, then the connection is closed: the client's attempt fails, its name is kept.
  std::thread server([&] {
    pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10000) != 1) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  });

  const platform::Resolver resolver = NameGives({"::1", "127.0.0.1"});
  const std::string port = std::to_string(ntohs(a.sin_port));
  auto client = Client::Make({.serverUri = "ssl://localhost:" + port,
                              .tls = TlsSettings{.caPem = broker.Certificates().ca},
                              .connectTimeout = 3s,
                              .resolver = &resolver},
                             {}, {});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->ConnectNow(3s));
  server.join();
  ::close(listener);
  SSL_CTX_free(ctx);
  std::lock_guard lock(nameMu);
  EXPECT_EQ(named, "localhost");
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
