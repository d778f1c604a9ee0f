// The parts of the OPC UA server that its files share: a session, a connection (one client's
// transport, secure channel and services, on the connection's own task) and the helpers both use.
// Included by server.cpp, server_channel.cpp, server_sessions.cpp and server_services.cpp only.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>

#include "crypto/crypto.hpp"
#include "protocols/uastack/connection.hpp"
#include "protocols/uastack/server.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/trust.hpp"

namespace tarveloquin::protocols::uastack {

inline constexpr std::string_view kTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
inline constexpr std::string_view kAnonymousPolicyId = "anonymous";
inline constexpr std::string_view kUserNamePolicyId = "username";
inline constexpr std::size_t kMaxContinuationPoints = 10;
inline constexpr auto kSendTimeout = std::chrono::seconds(10);

// A failed service with the status it answers.
struct ServerFault {
  std::uint32_t status;
};

template <typename T>
using ServiceResult = std::expected<T, ServerFault>;

// How long a token is taken: its lifetime and a quarter more of grace.
inline base::Duration TokenLife(std::uint32_t lifetimeMs) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(lifetimeMs) * 5 / 4);
}

// Whether a user-name token under `tokenPolicyUri` (empty: the channel's policy) would carry
// its password in clear over a channel of `channelPolicyUri` and `mode`.
inline bool PasswordInClear(std::string_view tokenPolicyUri, std::string_view channelPolicyUri,
                            MessageSecurityMode mode) {
  const SecurityPolicy* p = FindPolicy(tokenPolicyUri.empty() ? channelPolicyUri : tokenPolicyUri);
  return (p == nullptr || p->none) && mode != MessageSecurityMode::kSignAndEncrypt;
}

// The network address of a peer "host:port" or "[host]:port", without the port.
inline std::string SessionPeerHost(std::string_view peer) {
  std::size_t colon = peer.rfind(':');
  std::string_view host = colon == std::string_view::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

struct Server::Session {
  NodeId sessionId;
  NodeId authenticationToken;
  std::uint32_t channelId = 0;
  bool activated = false;
  base::Duration timeout{};
  base::Instant lastUse{};
  base::Instant created{};
  // When the session's channel closed; none while it is open.
  std::optional<base::Instant> unboundAt;
  std::string peerHost;
  std::string serverNonce;
  RequestContext context;
  struct Continuation {
    std::vector<ReferenceDescription> rest;
    std::size_t max = 0;
  };
  std::map<std::string, Continuation> continuations;

  // Whether the session may be closed for a new one: its channel has closed, or it was never
  // activated.
  bool Unbound() const { return unboundAt.has_value() || !activated; }
  // Whether the session's time ran out at `now`: its own time-out since it was last used, or the
  // shorter time-out of an unbound session since its channel closed (since its creation for one
  // never activated).
  bool Expired(base::Instant now, base::Duration unboundTimeout) const {
    if (now - lastUse > timeout) return true;
    base::Duration limit = std::min(timeout, unboundTimeout);
    if (unboundAt) return now - *unboundAt > limit;
    return !activated && now - created > limit;
  }
};

class Server::Connection : public std::enable_shared_from_this<Server::Connection> {
 public:
  Connection(Server& server, TcpStream stream, std::uint32_t channelId)
      : server_(server), stream_(std::move(stream)) {
    stream_.SetWaker(&waker_);
    sec_.isServer = true;
    sec_.channelId = channelId;
    peer_ = stream_.Peer();
  }
  ~Connection() {
    waker_.Fire();
    thread_.reset();
  }

  void Start() {
    thread_.emplace(
        "opc ua connection",
        [this](const base::Context&) {
          base::Task writer(
              "opc ua connection writer", [this](const base::Context&) { WriteLoop(); },
              server_.config_.log);
          bool ended = false;
          auto end = [&] {
            if (std::exchange(ended, true)) return;
            {
              // Nothing more is posted: the publishing task finds the connection closed. The
              // writer sends what is still in the outbox (a last error message) unless the
              // connection was closed, then ends.
              std::lock_guard lock(sendMu_);
              closed_ = true;
            }
            outboxCv_.notify_all();
            writer.Stop();
            stream_.Close();
            server_.UnbindSessions(sec_.channelId);
            done_ = true;
          };
          try {
            Run();
          } catch (...) {
            end();  // the task reports the error; the connection ends as after any other
            throw;
          }
          end();
        },
        server_.config_.log);
  }
  void Close() {
    closing_ = true;
    waker_.Fire();
  }
  bool Done() const { return done_; }
  bool Closing() const { return closing_ || phase_ == kEvicted; }
  const std::string& Peer() const { return peer_; }
  // Whether a session has been activated over this connection; until then it is pending.
  bool SessionActive() const { return phase_ == kSessionActive; }
  // Marks a pending connection to be closed for a newer one: false when a session was activated
  // on it in the meantime (it keeps its slot then). The caller closes it.
  bool MarkEvicted() {
    std::uint8_t pending = kPending;
    return phase_.compare_exchange_strong(pending, kEvicted);
  }
  // The time after which the channel's newest token has run out (with the quarter of grace the
  // client is given to renew).
  std::optional<base::Instant> Expiry() const {
    std::lock_guard lock(expiryMu_);
    return expiry_;
  }

 private:
  void Run();
  base::Status HandleHello();
  base::Status HandleOpen(std::string_view chunk);
  base::Status HandleMessage(std::uint32_t requestId, std::string_view body);
  base::Status Send(std::string_view type, std::uint32_t requestId, const std::string& body);
  void SendError(std::uint32_t code, std::string reason);
  // Puts one encoded message into the outbox; sendMu_ held. A full outbox closes the connection.
  base::Status Post(std::string bytes);
  // The connection's writer: sends the outbox in order until the connection ends.
  void WriteLoop();
  std::string Dispatch(std::string_view body);
  // The Subscription and MonitoredItem services; nothing for another service, an empty body
  // for a Publish request that is answered later.
  std::optional<std::string> SubscriptionService(std::uint32_t type, Reader& r);
  template <typename Req, typename Fn>
  std::string ServeSubscriptions(Reader& r, std::uint32_t responseType, Fn&& fn);
  // Sends the answer of a Publish request; from any task.
  void SendAnswer(std::uint32_t requestId, const RequestHeader& req, PublishAnswer answer);
  std::string AnswerBody(const RequestHeader& req, PublishAnswer answer) const;

  ResponseHeader Header(const RequestHeader& req, std::uint32_t result = status::kGood) const;
  std::string FaultBody(const RequestHeader& req, std::uint32_t code) const;
  ServiceResult<std::shared_ptr<Session>> FindSession(const RequestHeader& req, bool mustBeActive);

  std::string GetEndpoints(Reader& r);
  std::string FindServers(Reader& r);
  std::string CreateSession(Reader& r);
  std::string ActivateSession(Reader& r);
  std::string CloseSession(Reader& r);
  std::uint32_t CheckUserName(const ExtensionObject& token, const std::string& nonce);
  std::string Browse(Reader& r);
  std::string BrowseNext(Reader& r);
  std::string Read(Reader& r);
  std::string Write(Reader& r);

  BrowseResult BrowseOne(Session& session, const BrowseDescription& d, std::size_t max);
  std::uint32_t WriteRefusal(const WriteValue& wv, bool valueOnly);
  std::vector<std::uint32_t> DefaultWrite(const std::vector<WriteValue>& values);
  DataValue UserAccessLevel(const Session& session, const Node& node, DataValue stored);

  Server& server_;
  TcpStream stream_;
  Waker waker_;
  std::optional<base::Task> thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> closing_{false};
  // Pending until a session is activated (on the connection's own task) or until the connection
  // is evicted for a newer one (by the accepting task), whichever comes first.
  static constexpr std::uint8_t kPending = 0;
  static constexpr std::uint8_t kSessionActive = 1;
  static constexpr std::uint8_t kEvicted = 2;
  std::atomic<std::uint8_t> phase_{kPending};
  const base::SteadyTime accepted_ = std::chrono::steady_clock::now();
  std::string peer_;
  // The channel's security: received messages are decoded on the connection's own task only;
  // sending (and a token's install) holds sendMu_, since Publish answers are sent from the
  // publishing task too.
  ChannelSecurity sec_;
  std::mutex sendMu_;
  bool closed_ = false;  // guarded by sendMu_
  // Encoded messages waiting for the writer, in the order their sequence numbers were given;
  // guarded by sendMu_. Answers are posted here and never written by the task that made them,
  // so a client that stops reading holds up no one but itself.
  std::deque<std::string> outbox_;
  std::condition_variable outboxCv_;
  std::uint32_t currentRequestId_ = 0;  // the request being dispatched
  std::uint32_t nextTokenId_ = 1;
  bool discoveryOnly_ = false;  // a channel without security to a server with secure endpoints only

  mutable std::mutex expiryMu_;
  std::optional<base::Instant> expiry_;  // guarded by expiryMu_
};

}  // namespace tarveloquin::protocols::uastack
