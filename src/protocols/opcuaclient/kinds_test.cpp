// The kind of every failure of a Read, through the real client against node-opcua's server behind
// a relay that passes every byte but does to the server's Read answers what the fault says: what
// the fault policy is told of a node read alone and of two read in one request, and what the read
// says of the device. A failure that reaches the poller without its kind fails its row.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "protocols/opcuaclient/nodeopcua_fixture.hpp"
#include "support/kind_table.hpp"

namespace tarveloquin::protocols::opcuaclient::peertest {
namespace {
namespace kinds {  // the test build joins files: names of their own

using tarveloquin::testing::Told;

// What the relay does to the server's answers to Read.
enum class Fault : std::uint8_t {
  kNone,
  kSilent,     // drops them
  kClose,      // ends the connection instead
  kError,      // sends an ERR message instead, and ends the connection
  kFailed,     // a Bad service result in the answer's header
  kRetyped,    // the answer's type made a Write response's
  kNoResults,  // the answer's results cut to none
};

std::uint32_t Le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

void PutLe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A message chunk of the binary protocol over a channel without security: 8 bytes of header,
// channel id, token id, sequence number and request id, then the body: for the first chunk of an
// answer, its type (a four-byte node id) and its response header.
constexpr std::size_t kBodyAt = 24;
// The type of a Read answer (634) and of a Write answer (676), as four-byte node ids.
const std::string kReadResponse("\x01\x00\x7A\x02", 4);
const std::string kWriteResponse("\x01\x00\xA4\x02", 4);

bool IsReadAnswer(const std::string& chunk) {
  return chunk.compare(0, 3, "MSG") == 0 && chunk.size() > kBodyAt + 4 &&
         chunk.compare(kBodyAt, 4, kReadResponse) == 0;
}

// The offset of the results' count in a Read answer's chunk: past the type, the timestamp, the
// request handle, the service result, an empty diagnostic, the string table and an empty
// additional header. None when the header holds more than that.
std::optional<std::size_t> ResultsAt(const std::string& chunk) {
  std::size_t at = kBodyAt + 4 + 8 + 4 + 4;
  if (chunk.size() < at + 1 || chunk[at] != 0) return std::nullopt;
  ++at;
  if (chunk.size() < at + 4) return std::nullopt;
  const auto strings = static_cast<std::int32_t>(Le32(chunk, at));
  if (strings > 0) return std::nullopt;
  at += 4;
  if (chunk.size() < at + 3 || chunk.compare(at, 3, std::string("\x00\x00\x00", 3)) != 0) {
    return std::nullopt;
  }
  return at + 3;
}

// Listens on 127.0.0.1 and passes each connection on to `upstream`, one poll loop for all.
class Relay {
 public:
  explicit Relay(std::uint16_t upstream) : upstream_(upstream) {
    int port = 0;
    listener_ = testing::BoundLoopback(SOCK_STREAM, port);
    port_ = static_cast<std::uint16_t>(port);
    if (listener_ >= 0 && ::listen(listener_, 8) == 0) thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Pair& p : pairs_) Shut(p);
    if (listener_ >= 0) ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t Port() const { return port_; }
  void Play(Fault f) { fault_ = f; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string fromServer;     // bytes of a chunk not yet whole
    std::uint32_t dropped = 0;  // answers dropped: the chunks after them are numbered down
  };

  static void Shut(Pair& p) {
    if (p.client >= 0) ::close(p.client);
    if (p.server >= 0) ::close(p.server);
    p.client = p.server = -1;
  }
  static void SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int Dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Passes the server's whole chunks on, the Read answers as the fault says; false when the
  // connection is to end.
  bool Pass(Pair& p) {
    while (p.fromServer.size() >= 8) {
      const std::size_t size = Le32(p.fromServer, 4);
      if (size < 8 || p.fromServer.size() < size) return true;
      std::string chunk = p.fromServer.substr(0, size);
      p.fromServer.erase(0, size);
      const Fault fault = IsReadAnswer(chunk) ? fault_.load() : Fault::kNone;
      // A server that does not answer spends no sequence number on it.
      if (chunk.compare(0, 3, "MSG") == 0 && chunk.size() >= kBodyAt) {
        PutLe32(chunk, 16, Le32(chunk, 16) - p.dropped);
      }
      switch (fault) {
        case Fault::kNone:
          break;
        case Fault::kSilent:
          ++p.dropped;
          continue;
        case Fault::kClose:
          return false;
        case Fault::kError: {
          std::string err = "ERRF" + std::string(4, '\0');
          err += std::string("\x00\x00\x02\x80", 4);  // BadInternalError
          err += std::string("\x04\x00\x00\x00", 4) + "gone";
          PutLe32(err, 4, static_cast<std::uint32_t>(err.size()));
          SendAll(p.client, err);
          return false;
        }
        case Fault::kFailed:
          PutLe32(chunk, kBodyAt + 4 + 8 + 4, 0x80020000);  // BadInternalError
          break;
        case Fault::kRetyped:
          chunk.replace(kBodyAt, 4, kWriteResponse);
          break;
        case Fault::kNoResults:
          if (auto at = ResultsAt(chunk)) {
            chunk.resize(*at);
            chunk += std::string("\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 8);  // no results, no infos
            PutLe32(chunk, 4, static_cast<std::uint32_t>(chunk.size()));
          }
          break;
      }
      SendAll(p.client, chunk);
    }
    return true;
  }

  void Run() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? Dial() : -1;
        if (server >= 0) {
          pairs_.push_back({client, server, {}});
        } else if (client >= 0) {
          ::close(client);
        }
      }
      for (std::size_t i = 0; i < pairs_.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
        Pair& p = pairs_[i];
        bool open = true;
        if ((fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
          } else {
            SendAll(p.server, std::string(buf, static_cast<std::size_t>(n)));
          }
        }
        if (open && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
          if (n <= 0) {
            open = false;
          } else {
            p.fromServer.append(buf, static_cast<std::size_t>(n));
            open = Pass(p);
          }
        }
        if (!open) Shut(p);
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
  }

  const std::uint16_t upstream_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;  // the relay's task only
  std::thread thread_;
};

TEST_F(NodeOpcuaSource, EveryFaultOfAReadTellsThePolicyItsKind) {
  struct Row {
    std::string fault;
    Fault play;
    Told alone;             // one node read alone
    sources::Heard heard;   // what the read alone says of the server
    std::string_view text;  // the start of the error of the read alone
    Told many;              // two nodes in one Read
  };
  const std::vector<Row> rows = {
      {"never answers", Fault::kSilent, Told::kTimeout, sources::Heard::kSilent, "",
       Told::kTimeout},
      {"ends the connection", Fault::kClose, Told::kLinkLost, sources::Heard::kLinkDown, "",
       Told::kLinkLost},
      {"ends the channel with an error", Fault::kError, Told::kLinkLost, sources::Heard::kLinkDown,
       "the server closed the connection", Told::kLinkLost},
      {"fails the service", Fault::kFailed, Told::kAnswered, sources::Heard::kAnswered,
       "the service failed", Told::kManyFailed},
      {"answers with another service's answer", Fault::kRetyped, Told::kLinkLost,
       sources::Heard::kLinkDown, "the server answered with i=676", Told::kLinkLost},
      {"answers with no results", Fault::kNoResults, Told::kAnswered, sources::Heard::kSilent,
       "the server answered with no result", Told::kManyFailed},
  };
  Relay relay(suitePort);
  ASSERT_GT(relay.Port(), 0);
  const ua::NodeId one = PeerNode("Bench.1");
  const ua::NodeId two = PeerNode("Bench.2");
  const std::vector<const ua::NodeId*> both = {&one, &two};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    for (const bool many : {false, true}) {
      SCOPED_TRACE(many ? "two nodes in one Read" : "one node alone");
      relay.Play(Fault::kNone);
      auto client = DialPeer(Data(), relay.Port(), {});
      ASSERT_TRUE(client->Connect(PeerSourceCtx()));
      // The limit of nodes a Read is read once, before the fault.
      auto fine = client->ReadValues(PeerSourceCtx(), both);
      ASSERT_TRUE(fine) << fine.error().Message();
      relay.Play(row.play);
      // A server that answers does so at once: the long wait only keeps a loaded machine from
      // turning its answer into silence, and only the silent row waits one out.
      const base::Context ctx =
          base::Context().WithTimeout(row.play == Fault::kSilent ? 800ms : 3s);
      if (many) {
        auto got = client->ReadValues(ctx, both);
        // A whole call's error, or each node's: the read alone's.
        std::optional<base::Error> err;
        if (!got) {
          err = got.error();
        } else if (!got->at(0)) {
          err = got->at(0).error();
        }
        ASSERT_TRUE(err) << "the fault went unnoticed";
        EXPECT_EQ(NameOf(testing::TellOf(*err, client->Connected())), NameOf(row.many))
            << err->Message();
      } else {
        auto got = client->ReadValue(ctx, one);
        ASSERT_FALSE(got) << "the fault went unnoticed";
        const bool connected = client->Connected();
        EXPECT_EQ(NameOf(testing::TellOf(got.error(), connected)), NameOf(row.alone))
            << got.error().Message();
        EXPECT_EQ(testing::HeardName(sources::HeardOf(got.error(), !connected)),
                  testing::HeardName(row.heard))
            << got.error().Message();
        EXPECT_TRUE(got.error().Message().starts_with(row.text)) << got.error().Message();
      }
      client->Close();
    }
  }

  // Through the driver's test read, on one link made once: what the tag shows, and what the read
  // says of the server.
  project::Device d = testing::LocalDevice(kProtocol, relay.Port(), 800);
  testing::LogLines log;
  auto driver = PollPeer(d, {"Bench.1"}, log);
  ASSERT_TRUE(driver);
  project::Tag tag = testing::PolledTag("Bench.1", "ns=1;s=Bench.1", "float64");
  tag.source.deviceId = d.id;
  auto play = [&](Fault f) { return [&relay, f] { relay.Play(f); }; };
  using sources::Heard;
  testing::CheckKinds(
      *driver, d.id, tag,
      {
          {"answers", play(Fault::kNone), Heard::kAnswered, tags::kGood},
          {"never answers", play(Fault::kSilent), Heard::kSilent, tags::kTimeout},
          {"answers again", play(Fault::kNone), Heard::kAnswered, tags::kGood},
          {"fails the service", play(Fault::kFailed), Heard::kAnswered, tags::kBad},
          // Shown as silence is.
          {"answers with no results", play(Fault::kNoResults), Heard::kSilent, tags::kTimeout},
          {"answers with another service's answer", play(Fault::kRetyped), Heard::kLinkDown,
           tags::kDisconnected},
          {"ends the connection", play(Fault::kClose), Heard::kLinkDown, tags::kDisconnected},
          {"ends the channel with an error", play(Fault::kError), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers on a new link", play(Fault::kNone), Heard::kAnswered, tags::kGood},
      },
      5s);
  driver->Close();
}

}  // namespace kinds
}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient::peertest
