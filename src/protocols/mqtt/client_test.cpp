// The client wrapper on its own, against mosquitto: the will, and a takeover by a second client;
// against a peer of its own: a run counted only up to a publication that did not complete.
#include "protocols/mqtt/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "protocols/mqtt/testbroker.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using tarveloquin::testing::TempDir;
using namespace std::chrono_literals;

TEST(MqttClient, WillIsPublishedWhenTheConnectionEndsUncleanly) {
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testing::Subscriber sub(broker.Port(), "state/#");
  ASSERT_TRUE(sub.Ready());

  const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker.Port());
  int lost = 0;
  auto first = Client::Make({.serverUri = uri,
                             .clientId = "node-1",
                             .will = Will{.topic = "state/node-1", .payload = "offline", .qos = 1}},
                            {.onLost = [&lost](const Loss&) { ++lost; }}, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->ConnectNow(std::chrono::seconds(8)));
  ASSERT_TRUE((*first)->Connected());
  ASSERT_TRUE((*first)->Publish("state/node-1", "online", 1, false, std::chrono::seconds(8)));
  EXPECT_EQ(sub.Next().value_or(""), "state/node-1|1|0|online");

  // A second connection with the same identifier takes the session over: the broker drops the
  // first one without a DISCONNECT from it, and publishes its will.
  auto second = Client::Make({.serverUri = uri, .clientId = "node-1"}, {}, {});
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->ConnectNow(std::chrono::seconds(8)));
  EXPECT_EQ(sub.Next().value_or(""), "state/node-1|1|0|offline");
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return !(*first)->Connected(); }));
  (*first)->Close();
  EXPECT_EQ(lost, 1);
  auto refused = (*first)->Publish("x", "y", 0, false, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the broker connection is not open");
}

TEST(MqttClient, ConnectNowReportsTheLibrarysError) {
  auto c = Client::Make({.serverUri = "tcp://127.0.0.1:1", .clientId = "x"}, {}, {});
  ASSERT_TRUE(c);
  auto st = (*c)->ConnectNow(std::chrono::seconds(8));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());
  EXPECT_FALSE(base::IsTimeout(st.error()));
  EXPECT_FALSE(Client::Make({.serverUri = "gopher://h:1", .clientId = "x"}, {}, {}));
}

// A peer that takes TCP connections and never answers: the library is still connecting when the
// caller's time runs out, and a second attempt must neither overlap it nor wait past its own time.
TEST(MqttClient, ConnectNowKeepsItsTimeOutWhileTheLibraryStillConnects) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto c = Client::Make(
      {.serverUri = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), .clientId = "x"}, {},
      {});
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    auto st = (*c)->ConnectNow(std::chrono::seconds(2));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::IsTimeout(st.error())) << st.error().Message();
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(2900));
  }
  (*c)->Close();
  c->reset();
  ::close(fd);
}

// A broker of its own for one connection: it accepts the session and acknowledges every QoS 1
// publication at once, but for the one at `withheld` (counted from 0); after acknowledging the
// one at `dropAfter` (when not negative) it closes the connection. A `deaf` peer reads nothing
// after the session is accepted.
class WithholdingPeer {
 public:
  WithholdingPeer(int withheld, int dropAfter, bool deaf = false)
      : withheld_(withheld), dropAfter_(dropAfter), deaf_(deaf) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ready_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(listener_, 1) == 0 &&
             ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    task_ = std::thread([this] { Serve(); });
  }
  ~WithholdingPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    task_.join();
    ::close(listener_);
  }
  WithholdingPeer(const WithholdingPeer&) = delete;
  WithholdingPeer& operator=(const WithholdingPeer&) = delete;
  bool Ready() const { return ready_; }
  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<unsigned char> in;
    int published = 0;
    unsigned char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.insert(in.end(), chunk, chunk + n);
      // Whole packets: a type byte, the remaining length (base 128, low digits first), the body.
      for (;;) {
        std::size_t length = 0;
        std::size_t at = 1;
        for (int shift = 0; at < in.size(); shift += 7) {
          length |= static_cast<std::size_t>(in[at] & 0x7F) << shift;
          if ((in[at++] & 0x80) == 0) break;
        }
        if (in.size() < 2 || at + length > in.size() || (in[at - 1] & 0x80) != 0) break;
        const unsigned char type = in[0] >> 4;
        const std::vector<unsigned char> body(
            in.begin() + static_cast<std::ptrdiff_t>(at),
            in.begin() + static_cast<std::ptrdiff_t>(at + length));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (type == 1) {  // CONNECT: accepted
          const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
          ::send(fd, connack, sizeof connack, MSG_NOSIGNAL);
          while (deaf_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (type == 12) {  // PINGREQ
          const unsigned char pingresp[] = {0xD0, 0x00};
          ::send(fd, pingresp, sizeof pingresp, MSG_NOSIGNAL);
        } else if (type == 3 && body.size() >= 2) {  // PUBLISH at QoS 1: the id follows the topic
          const std::size_t idAt = 2 + (static_cast<std::size_t>(body[0]) << 8 | body[1]);
          const int index = published++;
          if (index == withheld_ || idAt + 2 > body.size()) continue;
          const unsigned char puback[] = {0x40, 0x02, body[idAt], body[idAt + 1]};
          ::send(fd, puback, sizeof puback, MSG_NOSIGNAL);
          if (index == dropAfter_) ::shutdown(fd, SHUT_RDWR);
        }
      }
    }
    ::close(fd);
  }

  const int withheld_;
  const int dropAfter_;
  const bool deaf_;
  std::atomic<bool> stop_{false};
  int listener_ = -1;
  bool ready_ = false;
  int port_ = 0;
  std::thread task_;
};

// The publishing task waits for the last publication of a run once all of it is on its way; an
// earlier one that never completes still ends the count there, in order, whether its
// acknowledgement is late past the time-out or lost with the connection.
TEST(MqttClient, ARunCountsOnlyUpToAnEarlierPublicationThatDidNotComplete) {
  struct Case {
    std::string name;
    int dropAfter;
    bool timeout;  // else the connection was lost
  };
  const std::vector<Case> cases = {
      {"the acknowledgement never comes", -1, true},
      {"the connection drops after the last acknowledgement", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithholdingPeer peer(/*withheld=*/2, c.dropAfter);
    ASSERT_TRUE(peer.Ready());
    auto client = Client::Make({.serverUri = peer.Uri(), .clientId = "runs"}, {}, {});
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->ConnectNow(std::chrono::seconds(8)));
    const std::vector<Publication> run(5, Publication{.topic = "run/x", .payload = "v"});
    const RunOutcome out =
        (*client)->PublishRun(base::Context(), run, 1, false, std::chrono::milliseconds(500));
    EXPECT_EQ(out.completed, 2u);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(base::IsTimeout(out.status.error()), c.timeout) << out.status.error().Message();
    (*client)->Close();
  }
}

// A broker that stops reading leaves publications unwritten; closing the client must not wait
// for the connection to give up (the keep-alive here is a minute).
TEST(MqttClient, CloseDoesNotWaitForABrokerThatStopsReading) {
  WithholdingPeer peer(-1, -1, /*deaf=*/true);
  ASSERT_TRUE(peer.Ready());
  auto client =
      Client::Make({.serverUri = peer.Uri(), .clientId = "deaf", .keepAlive = 60s}, {}, {});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->ConnectNow(std::chrono::seconds(8)));
  // More than the connection's buffers take.
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 64; ++i) (*client)->PublishNoWait("deaf/x", big, 0, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  (*client)->Close(250ms);
  client->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A gateway polling many devices holds descriptors beyond the 1 024 that select() can watch; a
// broker connection made after them still works.
TEST(MqttClient, WorksWithADescriptorBeyondWhatSelectWatches) {
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2048) GTEST_SKIP() << "too few descriptors";
  rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  TempDir dir;
  testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  std::vector<int> held;
  while (held.empty() || held.back() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  std::vector<std::string> got;
  std::mutex gotMu;
  auto client = Client::Make(
      {.serverUri = "tcp://127.0.0.1:" + std::to_string(broker.Port()), .clientId = "many"},
      {.onMessage =
           [&](const IncomingMessage& m) {
             std::lock_guard lock(gotMu);
             got.push_back(m.topic + "=" + m.payload);
           }},
      {});
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->ConnectNow(std::chrono::seconds(8)));
  auto subscribed = (*client)->Subscribe("many/#", 1, std::chrono::seconds(8));
  EXPECT_TRUE(subscribed) << (subscribed ? "" : subscribed.error().Message());
  EXPECT_TRUE((*client)->Publish("many/x", "1", 1, false, std::chrono::seconds(8)));
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(gotMu);
    return got == std::vector<std::string>{"many/x=1"};
  }));
  (*client)->Close();
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// A TLS broker of its own for one connection, with the test broker's certificate: it accepts the
// session, reads and drops whatever comes, and on Send writes `packets` in one TLS record.
class TlsRecordPeer {
 public:
  TlsRecordPeer(const std::filesystem::path& certificates, std::string packets)
      : packets_(std::move(packets)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ready_ = ctx_ != nullptr &&
             SSL_CTX_use_certificate_chain_file(ctx_, (certificates / "server.pem").c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx_, (certificates / "server.key").c_str(),
                                         SSL_FILETYPE_PEM) == 1 &&
             ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(listener_, 1) == 0 &&
             ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ready_) task_ = std::thread([this] { Serve(); });
  }
  ~TlsRecordPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (task_.joinable()) task_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  TlsRecordPeer(const TlsRecordPeer&) = delete;
  TlsRecordPeer& operator=(const TlsRecordPeer&) = delete;
  bool Ready() const { return ready_; }
  std::string Uri() const { return "ssl://127.0.0.1:" + std::to_string(port_); }
  void Send() { send_ = true; }

 private:
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    char buf[16384];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {  // CONNECT
      const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
      SSL_write(ssl, connack, sizeof connack);
      const timeval slice{.tv_sec = 0, .tv_usec = 20000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
      bool sent = false;
      while (!stop_) {
        if (send_ && !sent) {
          SSL_write(ssl, packets_.data(), static_cast<int>(packets_.size()));
          sent = true;
        }
        if (SSL_read(ssl, buf, sizeof buf) <= 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) break;
          ERR_clear_error();
        }
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  const std::string packets_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  bool ready_ = false;
  int port_ = 0;
  std::atomic<bool> send_{false};
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// A TLS record can carry several packets; once decrypted they are in the TLS library's hands, out
// of sight of the socket: every one must be read at once, not when the next bytes come (the
// keep-alive is a minute here). The publications before it fill what the MQTT library uses to
// wake its own loop, after which it stops reading on each acknowledgement it queues.
TEST(MqttClient, ReadsEveryPacketOfATlsRecordAtOnce) {
  TempDir dir;
  testing::Broker certificates(dir.Path());  // not started: its test certificates only
  ASSERT_FALSE(certificates.Certificates().ca.empty());
  std::string packets;
  for (int i = 1; i <= 5; ++i) {
    // PUBLISH at QoS 1: topic "t", identifier i, payload "x"
    packets += std::string{'\x32', 6, 0, 1, 't', 0, static_cast<char>(i), 'x'};
  }
  TlsRecordPeer peer(dir.Path() / "broker", packets);
  ASSERT_TRUE(peer.Ready());
  std::atomic<int> got{0};
  auto client = Client::Make({.serverUri = peer.Uri(),
                              .clientId = "records",
                              .keepAlive = 60s,
                              .tls = TlsSettings{.caPem = certificates.Certificates().ca}},
                             {.onMessage = [&](const IncomingMessage&) { ++got; }}, {});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->ConnectNow(std::chrono::seconds(8)));
  const std::vector<Publication> run(400, Publication{.topic = "fill/x", .payload = "v"});
  EXPECT_EQ((*client)->PublishRun(base::Context(), run, 0, false, 8s).completed, run.size());
  peer.Send();
  EXPECT_TRUE(
      tarveloquin::testing::WaitUntil([&] { return got.load() == 5; }, std::chrono::seconds(5)))
      << got.load() << " of 5";
  (*client)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
