#include "protocols/uastack/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>

#include "crypto/crypto.hpp"
#include "protocols/uastack/connection.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/trust.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

constexpr std::string_view kTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
constexpr std::string_view kAnonymousPolicyId = "anonymous";
constexpr std::string_view kUserNamePolicyId = "username";
constexpr std::size_t kMaxContinuationPoints = 10;
constexpr auto kSendTimeout = std::chrono::seconds(10);

// A failed service with the status it answers.
struct Fault {
  std::uint32_t status;
};

template <typename T>
using ServiceResult = std::expected<T, Fault>;

// How long a token is taken: its lifetime and a quarter more of grace.
base::Duration TokenLife(std::uint32_t lifetimeMs) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(lifetimeMs) * 5 / 4);
}

// Whether a user-name token under `tokenPolicyUri` (empty: the channel's policy) would carry
// its password in clear over a channel of `channelPolicyUri` and `mode`.
bool PasswordInClear(std::string_view tokenPolicyUri, std::string_view channelPolicyUri,
                     MessageSecurityMode mode) {
  const SecurityPolicy* p = FindPolicy(tokenPolicyUri.empty() ? channelPolicyUri : tokenPolicyUri);
  return (p == nullptr || p->none) && mode != MessageSecurityMode::kSignAndEncrypt;
}

// The network address of a peer "host:port" or "[host]:port", without the port.
std::string SessionPeerHost(std::string_view peer) {
  std::size_t colon = peer.rfind(':');
  std::string_view host = colon == std::string_view::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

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

// ---- Server ----

Server::Server(ServerConfig config, base::Clock& clock)
    : config_(std::move(config)), clock_(clock) {
  base::Clock* c = &clock_;
  nodes_ =
      std::make_unique<AddressSpace>(config_.applicationUri, [c] { return ToDateTime(c->Now()); });
  nodes_->SetBuildInfo({.productUri = config_.productUri,
                        .manufacturerName = config_.manufacturerName,
                        .productName = config_.productName});
  subscriptions_ = std::make_unique<Subscriptions>(*nodes_, clock_, config_.subscriptionLimits);
  nodes_->SetValueListener(
      [subs = subscriptions_.get()](const std::string& key, const DataValue& value) {
        subs->ValueChanged(key, value);
      });
}

Server::~Server() { Stop(); }

void Server::SetWriteHook(WriteHook hook) { writeHook_ = std::move(hook); }

void Server::SetUserAccessHook(UserAccessHook hook) { userAccessHook_ = std::move(hook); }

base::Status Server::Start() {
  for (const auto& s : config_.security) {
    const SecurityPolicy* p = FindPolicy(s.policyUri);
    if (p == nullptr) return base::Failf("security policy {} is not supported", s.policyUri);
    if (p->none != (s.mode == MessageSecurityMode::kNone)) {
      return base::Failf("security policy {} does not go with mode {}", s.policyUri,
                         SecurityModeName(s.mode));
    }
    if (!p->none && (config_.certificate.empty() || !config_.privateKey.Valid())) {
      return base::Failf("security policy {} needs the server certificate and private key",
                         s.policyUri);
    }
  }
  auto listener = TcpListener::Listen(config_.listenHost, config_.port, &waker_);
  if (!listener) return base::Fail(listener.error());
  listener_ = std::move(*listener);
  port_ = listener_.Port();
  if (config_.endpointUrls.empty()) {
    bool v6 = config_.listenHost.find(':') != std::string::npos;
    config_.endpointUrls.push_back(fmt::format("opc.tcp://{}{}{}:{}", v6 ? "[" : "",
                                               config_.listenHost, v6 ? "]" : "", port_));
  }
  acceptor_.emplace(
      "opc ua accept", [this](const base::Context& ctx) { AcceptLoop(ctx.Token()); }, config_.log);
  janitor_.emplace(
      "opc ua janitor", [this](const base::Context& ctx) { JanitorLoop(ctx.Token()); },
      config_.log);
  publisher_.emplace(
      "opc ua publishing", [this](const base::Context& ctx) { PublishLoop(ctx.Token()); },
      config_.log);
  return {};
}

void Server::Stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    conns.swap(connections_);
    sessions_.clear();
  }
  waker_.Fire();
  for (auto& c : conns) c->Close();
  if (acceptor_) acceptor_->Stop();
  if (janitor_) janitor_->Stop();
  if (publisher_) publisher_->Stop();
  conns.clear();  // joins each connection's task
  listener_.Close();
}

std::size_t Server::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto& c) { return !c->Done(); }));
}

std::vector<EndpointDescription> Server::Endpoints() const {
  std::vector<EndpointDescription> out;
  ApplicationDescription app;
  app.applicationUri = config_.applicationUri;
  app.productUri = config_.productUri;
  app.applicationName = LocalizedText::Of(config_.applicationName);
  app.applicationType = 0;
  app.discoveryUrls = config_.endpointUrls;
  for (const auto& url : config_.endpointUrls) {
    for (const auto& s : config_.security) {
      EndpointDescription e;
      e.endpointUrl = url;
      e.server = app;
      e.serverCertificate = config_.certificate;
      e.securityMode = s.mode;
      e.securityPolicyUri = s.policyUri;
      UserTokenPolicy anon;
      anon.policyId = kAnonymousPolicyId;
      anon.tokenType = UserTokenType::kAnonymous;
      e.userIdentityTokens.push_back(anon);
      // User-name sign-in only where the password does not travel in clear.
      if (config_.checkUser && !PasswordInClear(config_.userTokenPolicyUri, s.policyUri, s.mode)) {
        UserTokenPolicy user;
        user.policyId = kUserNamePolicyId;
        user.tokenType = UserTokenType::kUserName;
        user.securityPolicyUri = config_.userTokenPolicyUri;
        e.userIdentityTokens.push_back(user);
      }
      e.transportProfileUri = kTransportProfile;
      e.securityLevel = static_cast<std::uint8_t>(s.mode == MessageSecurityMode::kSignAndEncrypt ? 3
                                                  : s.mode == MessageSecurityMode::kSign         ? 2
                                                                                         : 0);
      out.push_back(std::move(e));
    }
  }
  return out;
}

void Server::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto stream = listener_.Accept();
    if (!stream) {
      if (base::Is(stream.error(), base::kCanceled)) return;
      diag::Logf(config_.log, "warning", "accept: {}", stream.error().Message());
      continue;
    }
    Reap();
    auto conn = std::make_shared<Connection>(*this, std::move(*stream), nextChannelId_++);
    if (!Admit(conn)) continue;  // the stream closes with conn
    conn->Start();
  }
}

bool Server::Admit(const std::shared_ptr<Connection>& conn) {
  std::shared_ptr<Connection> evicted;
  std::size_t open = 0;
  std::size_t pending = 0;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    for (const auto& c : connections_) {
      if (c->Done() || c->Closing()) continue;
      ++open;
      if (!c->SessionActive()) ++pending;
    }
    full = open >= config_.maxChannels || pending >= config_.maxPendingChannels;
    // The oldest pending one (connections_ is in order of acceptance) that has not activated a
    // session since it was counted.
    for (const auto& c : connections_) {
      if (!full || evicted) break;
      if (!c->Done() && !c->Closing() && c->MarkEvicted()) evicted = c;
    }
    if (!full || evicted) connections_.push_back(conn);
  }
  if (!full) return true;
  if (!evicted) {
    NoteRefusal(conn->Peer(),
                fmt::format("refused: all {} connections have an activated session", open));
    return false;
  }
  evicted->Close();
  NoteRefusal(evicted->Peer(),
              fmt::format("closed to make room for a new one: {} of {} connections open, {} "
                          "without an activated session",
                          open, config_.maxChannels, pending));
  return true;
}

void Server::NoteRefusal(std::string_view peer, std::string_view reason) {
  std::size_t unlogged = 0;
  {
    std::lock_guard lock(refusalMu_);
    auto now = clock_.Steady();
    if (refusalLoggedAt_ && now - *refusalLoggedAt_ < std::chrono::minutes(1)) {
      ++refusalsUnlogged_;
      return;
    }
    refusalLoggedAt_ = now;
    unlogged = std::exchange(refusalsUnlogged_, 0);
  }
  const diag::LogFn& log = config_.refusals ? config_.refusals : config_.log;
  if (unlogged == 0) {
    diag::Logf(log, "warning", "connection {} {}", peer, reason);
  } else {
    diag::Logf(log, "warning", "connection {} {} ({} more refused or closed since the last report)",
               peer, reason, unlogged);
  }
}

void Server::Reap() {
  std::vector<std::shared_ptr<Connection>> finished;
  std::vector<std::string> ended;
  auto now = clock_.Steady();
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->Done()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
        continue;
      }
      if (auto expiry = (*it)->Expiry(); expiry && now > *expiry) (*it)->Close();
      ++it;
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->Expired(now, config_.unboundSessionTimeout)) {
        diag::Logf(config_.log, "info", "session {} timed out",
                   FormatNodeId(it->second->sessionId));
        ended.push_back(FormatNodeId(it->second->sessionId));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& key : ended) subscriptions_->CloseSession(key, status::kBadSessionClosed);
  finished.clear();  // joins finished tasks outside the lock
}

void Server::UnbindSessions(std::uint32_t channelId) {
  auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  for (auto& [token, session] : sessions_) {
    if (session->channelId == channelId && !session->unboundAt) session->unboundAt = now;
  }
}

bool Server::AdmitSession(const std::shared_ptr<Session>& session, const std::string& peerHost,
                          std::vector<std::string>& closed, std::string& refusal) {
  if (stopped_) return false;
  std::size_t ofPeer = 0;
  for (const auto& [token, s] : sessions_) {
    if (s->peerHost == peerHost) ++ofPeer;
  }
  const bool peerFull = config_.maxSessionsPerPeer != 0 && ofPeer >= config_.maxSessionsPerPeer;
  const bool full = sessions_.size() >= config_.maxSessions;
  if (peerFull || full) {
    // The oldest unbound session: the peer's own when the peer is at its share.
    auto victim = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const Session& s = *it->second;
      if (!s.Unbound() || (peerFull && s.peerHost != peerHost)) continue;
      if (victim == sessions_.end() || s.created < victim->second->created) victim = it;
    }
    if (victim == sessions_.end()) {
      refusal =
          peerFull ? fmt::format("refused a session: this peer holds {} of at most {}", ofPeer,
                                 config_.maxSessionsPerPeer)
                   : fmt::format("refused a session: all {} sessions are in use", sessions_.size());
      return false;
    }
    closed.push_back(FormatNodeId(victim->second->sessionId));
    sessions_.erase(victim);
  }
  sessions_[FormatNodeId(session->authenticationToken)] = session;
  return true;
}

void Server::JanitorLoop(std::stop_token stop) {
  auto ctx = base::Context::FromToken(stop);
  while (clock_.Sleep(ctx, std::chrono::seconds(1)) == base::Wake::kElapsed) Reap();
}

// ---- Connection ----

void Server::Connection::Run() {
  const ServerConfig& cfg = server_.config_;
  // A peer has the Hello time-out to open its secure channel, and the pending time-out from its
  // acceptance to activate a session; until then it holds a slot that no token expiry would free.
  auto openDeadline = std::chrono::steady_clock::now() + cfg.helloTimeout;
  const base::SteadyTime sessionDeadline = accepted_ + cfg.pendingTimeout;
  if (auto st = HandleHello(); !st) {
    if (base::Is(st.error(), base::kCanceled) || base::IsLostConnection(st.error())) {
      diag::Logf(cfg.log, "debug", "connection {}: {}", peer_, st.error().Message());
    } else {
      server_.NoteRefusal(peer_, "refused: " + st.error().Message());
    }
    return;
  }
  // Until a session is activated, messages are held to the pending limit.
  ChannelLimits pendingLimits = sec_.limits;
  if (pendingLimits.maxReceiveMessageSize == 0 ||
      pendingLimits.maxReceiveMessageSize > cfg.pendingMaxMessageSize) {
    pendingLimits.maxReceiveMessageSize = cfg.pendingMaxMessageSize;
  }
  MessageAssembler assembler(pendingLimits);
  bool widened = false;
  for (;;) {
    if (!widened && SessionActive()) {
      assembler.SetLimits(sec_.limits);
      widened = true;
    }
    base::SteadyTime deadline = kNoDeadline;
    if (!widened)
      deadline = sec_.current ? sessionDeadline : std::min(openDeadline, sessionDeadline);
    auto chunk = ReadChunk(stream_, sec_.limits.receiveChunkSize, deadline);
    if (!chunk) {
      if (base::IsTimeout(chunk.error())) {
        std::string why = sec_.current ? "no session was activated in time"
                                       : "no secure channel was opened in time";
        server_.NoteRefusal(peer_, "closed: " + why);
        SendError(status::kBadTimeout, why);
      } else if (!base::Is(chunk.error(), base::kCanceled) &&
                 !base::IsLostConnection(chunk.error())) {
        SendError(status::kBadTcpMessageTooLarge, chunk.error().Message());
      }
      return;
    }
    std::string_view type = std::string_view(*chunk).substr(0, 3);
    if (type == "OPN") {
      if (auto st = HandleOpen(*chunk); !st) {
        server_.NoteRefusal(peer_, "refused: " + st.error().Message());
        SendError(status::kBadSecurityChecksFailed, st.error().Message());
        return;
      }
      continue;
    }
    if (type != "MSG" && type != "CLO") {
      SendError(status::kBadTcpMessageTypeInvalid, "unexpected message type");
      return;
    }
    if (!sec_.current) {
      SendError(status::kBadSecureChannelIdInvalid, "no secure channel is open");
      return;
    }
    base::Result<ChunkPayload> payload;
    {
      std::lock_guard lock(sendMu_);
      // The token a renewal replaced is taken until the client uses the new one or it expires.
      if (const auto& old = sec_.previous;
          old && server_.clock_.Steady() > old->created + TokenLife(old->lifetimeMs)) {
        sec_.previous.reset();
      }
      payload = sec_.DecodeSymmetric(*chunk);
    }
    if (!payload) {
      SendError(status::kBadSecurityChecksFailed, payload.error().Message());
      return;
    }
    if (type == "CLO") return;  // the client closes the channel; sessions stay until they time out
    std::uint32_t requestId = payload->requestId;
    bool abandoned = payload->chunkType == 'A';
    auto whole = assembler.Add(std::move(*payload));
    if (abandoned) continue;  // the client gave the request up: nothing to answer
    if (!whole) {
      if (!widened) {
        server_.NoteRefusal(peer_, fmt::format("closed: {} (at most {} bytes before a session "
                                               "is activated)",
                                               whole.error().Message(), cfg.pendingMaxMessageSize));
      }
      SendError(status::kBadTcpMessageTooLarge, whole.error().Message());
      return;
    }
    if (!whole->has_value()) continue;
    if (auto st = HandleMessage(requestId, **whole); !st) {
      diag::Logf(server_.config_.log, "debug", "connection {}: {}", peer_, st.error().Message());
      return;
    }
  }
}

void Server::Connection::SendError(std::uint32_t code, std::string reason) {
  std::lock_guard lock(sendMu_);
  if (reason.size() > 4096) reason.resize(4096);
  (void)Post(EncodeError({code, std::move(reason)}));
}

base::Status Server::Connection::Post(std::string bytes) {
  if (closed_) return base::Fail(base::Error("connection closed", &base::kCanceled));
  if (outbox_.size() >= server_.config_.maxOutboxMessages) {
    diag::Logf(server_.config_.log, "warning",
               "connection {}: closed, the client has not read its last {} answers", peer_,
               outbox_.size());
    closed_ = true;
    outbox_.clear();
    waker_.Fire();
    return base::Fail(
        base::Error("connection closed: the client does not read its answers", &base::kCanceled));
  }
  outbox_.push_back(std::move(bytes));
  outboxCv_.notify_one();
  return {};
}

void Server::Connection::WriteLoop() {
  for (;;) {
    std::string bytes;
    {
      std::unique_lock lock(sendMu_);
      outboxCv_.wait(lock, [this] { return !outbox_.empty() || closed_; });
      if (outbox_.empty()) return;
      bytes = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (auto st = stream_.WriteAll(bytes, std::chrono::steady_clock::now() + kSendTimeout); !st) {
      if (!base::Is(st.error(), base::kCanceled)) {
        diag::Logf(server_.config_.log, "debug", "connection {}: {}", peer_, st.error().Message());
      }
      std::lock_guard lock(sendMu_);
      closed_ = true;
      outbox_.clear();
      waker_.Fire();
      return;
    }
  }
}

base::Status Server::Connection::HandleHello() {
  auto deadline = std::chrono::steady_clock::now() + server_.config_.helloTimeout;
  auto chunk = ReadChunk(stream_, server_.config_.receiveBufferSize, deadline);
  if (!chunk) return base::Fail(chunk.error());
  if (chunk->substr(0, 3) != "HEL") {
    SendError(status::kBadTcpMessageTypeInvalid, "expected a Hello message");
    return base::Fail("expected a Hello message");
  }
  auto hello = DecodeHello(std::string_view(*chunk).substr(8));
  if (!hello) {
    SendError(status::kBadTcpInternalError, hello.error().Message());
    return base::Fail(hello.error());
  }
  if (hello->receiveBufferSize < kMinBufferSize || hello->sendBufferSize < kMinBufferSize) {
    SendError(status::kBadTcpInternalError, "buffer sizes below 8192 bytes");
    return base::Fail("hello: buffer sizes below 8192 bytes");
  }
  const auto& cfg = server_.config_;
  AcknowledgeMessage ack;
  ack.receiveBufferSize = std::min(cfg.receiveBufferSize, hello->sendBufferSize);
  ack.sendBufferSize = std::min(cfg.sendBufferSize, hello->receiveBufferSize);
  ack.maxMessageSize = cfg.maxMessageSize;
  ack.maxChunkCount = cfg.maxChunkCount;
  sec_.limits.receiveChunkSize = ack.receiveBufferSize;
  sec_.limits.sendChunkSize = ack.sendBufferSize;
  sec_.limits.maxSendMessageSize = hello->maxMessageSize;
  sec_.limits.maxSendChunks = hello->maxChunkCount;
  sec_.limits.maxReceiveMessageSize = cfg.maxMessageSize;
  sec_.limits.maxReceiveChunks = cfg.maxChunkCount;
  std::lock_guard lock(sendMu_);
  return Post(EncodeAcknowledge(ack));
}

base::Status Server::Connection::HandleOpen(std::string_view chunk) {
  const auto& cfg = server_.config_;
  auto header = ParseAsymmetricHeader(chunk);
  if (!header) return base::Fail(header.error());
  bool renew = sec_.current.has_value();
  if (!renew) {
    const SecurityPolicy* policy = FindPolicy(header->policyUri);
    // A channel without security is always open for discovery (GetEndpoints, FindServers);
    // sessions on it need an endpoint with policy None.
    bool offered =
        policy != nullptr && (policy->none || std::any_of(cfg.security.begin(), cfg.security.end(),
                                                          [&](const EndpointSecurity& s) {
                                                            return s.policyUri == policy->uri;
                                                          }));
    if (!offered) {
      SendError(status::kBadSecurityPolicyRejected, "security policy not offered");
      return base::Failf("security policy {} is not offered", header->policyUri);
    }
    sec_.policy = policy;
    if (!policy->none) {
      auto cert = ParseCertificate(header->senderCertificate);
      if (!cert) {
        SendError(status::kBadCertificateInvalid, cert.error().Message());
        return base::Fail(cert.error());
      }
      if (cert->publicKey.Bytes() < policy->minKeyBytes ||
          cert->publicKey.Bytes() > policy->maxKeyBytes) {
        SendError(status::kBadCertificateInvalid, "key length not allowed by the policy");
        return base::Fail("client key length not allowed by the policy");
      }
      sec_.remote = std::move(*cert);
      sec_.localKey = cfg.privateKey;
      sec_.localCertificate = cfg.certificate;
    }
  } else if (header->channelId != sec_.channelId) {
    return base::Failf("renewal names channel {}, not {}", header->channelId, sec_.channelId);
  } else if (!sec_.policy->none && header->senderCertificate != sec_.remote.der) {
    return base::Fail("renewal with another certificate");
  }
  // The signature first: an opening that does not prove it holds the certificate's key has its
  // certificate judged by no one, so a forged one leaves nothing behind (no file, no log line of
  // the judge's).
  auto payload = sec_.DecodeOpen(chunk);
  if (!payload) return base::Fail(payload.error());
  // The client's certificate is judged at each opening and each renewal, so that a channel does
  // not outlive the certificate it was opened with by more than one token's lifetime.
  if (!sec_.policy->none) {
    base::Status judged = cfg.checkClientCertificate
                              ? cfg.checkClientCertificate(sec_.remote.der)
                              : CertificateInTime(sec_.remote, server_.clock_.Now());
    if (!judged) {
      SendError(base::Is(judged.error(), kCertificateTimeInvalid)
                    ? status::kBadCertificateTimeInvalid
                    : status::kBadCertificateUntrusted,
                judged.error().Message());
      return base::Fail(std::move(judged.error()));
    }
  }
  Reader r(payload->body);
  NodeId type = r.NodeId();
  auto req = r.Record<OpenSecureChannelRequest>();
  if (auto st = r.Check(); !st) return base::Fail(st.error());
  if (!(type == NodeId::Numeric(0, typeid_::kOpenSecureChannelRequest))) {
    return base::Fail("OPN message does not carry an OpenSecureChannel request");
  }
  auto refuse = [&](std::uint32_t code, std::string why) -> base::Status {
    SendError(code, why);
    return base::Fail(std::move(why));
  };
  if (req.requestType != (renew ? 1 : 0))
    return refuse(status::kBadRequestTypeInvalid, "bad request type");
  if (renew) {
    if (req.securityMode != sec_.mode)
      return refuse(status::kBadSecurityModeRejected, "mode changed");
  } else {
    bool offered =
        std::any_of(cfg.security.begin(), cfg.security.end(), [&](const EndpointSecurity& s) {
          return s.policyUri == sec_.policy->uri && s.mode == req.securityMode;
        });
    bool discovery = sec_.policy->none && req.securityMode == MessageSecurityMode::kNone;
    if (!offered && !discovery)
      return refuse(status::kBadSecurityModeRejected, "security mode not offered");
    discoveryOnly_ = !offered;
    sec_.mode = req.securityMode;
  }
  std::string serverNonce;
  if (sec_.Secure()) {
    if (req.clientNonce.size() != sec_.policy->nonceLength) {
      return refuse(status::kBadNonceInvalid, "client nonce of the wrong length");
    }
    serverNonce = crypto::RandomBytes(sec_.policy->nonceLength);
  }
  SecurityToken token;
  token.tokenId = nextTokenId_++;
  token.createdAt = ToDateTime(server_.clock_.Now());
  token.lifetimeMs =
      std::clamp(req.requestedLifetime, cfg.minTokenLifetimeMs, cfg.maxTokenLifetimeMs);
  token.created = server_.clock_.Steady();
  sec_.DeriveKeys(req.clientNonce, serverNonce, token);

  OpenSecureChannelResponse resp;
  resp.header = Header(req.header);
  resp.securityToken = {sec_.channelId, token.tokenId, token.createdAt, token.lifetimeMs};
  resp.serverNonce = serverNonce;
  std::lock_guard sendLock(sendMu_);
  auto chunkOut =
      sec_.EncodeOpen(payload->requestId, EncodeMessage(typeid_::kOpenSecureChannelResponse, resp));
  if (!chunkOut) return base::Fail(chunkOut.error());
  {
    std::lock_guard lock(expiryMu_);
    expiry_ = token.created + TokenLife(token.lifetimeMs);
  }
  sec_.InstallToken(std::move(token));
  return Post(std::move(*chunkOut));
}

base::Status Server::Connection::Send(std::string_view type, std::uint32_t requestId,
                                      const std::string& body) {
  std::lock_guard lock(sendMu_);
  if (closed_) return base::Fail(base::Error("connection closed", &base::kCanceled));
  auto chunks = sec_.EncodeSymmetric(type, requestId, body);
  if (!chunks) return base::Fail(chunks.error());
  std::string bytes;
  for (const auto& c : *chunks) bytes += c;
  return Post(std::move(bytes));
}

base::Status Server::Connection::HandleMessage(std::uint32_t requestId, std::string_view body) {
  currentRequestId_ = requestId;
  std::string response = Dispatch(body);
  if (response.empty()) return {};  // a Publish request, answered later
  auto st = Send("MSG", requestId, response);
  if (!st && !base::Is(st.error(), base::kCanceled) && !base::IsLostConnection(st.error()) &&
      !base::IsTimeout(st.error())) {
    // Too large for the client: answer with a fault instead.
    Reader r(body);
    r.NodeId();
    RequestHeader req = r.Record<RequestHeader>();
    return Send("MSG", requestId, FaultBody(req, status::kBadResponseTooLarge));
  }
  return st;
}

ResponseHeader Server::Connection::Header(const RequestHeader& req, std::uint32_t result) const {
  ResponseHeader h;
  h.timestamp = ToDateTime(server_.clock_.Now());
  h.requestHandle = req.requestHandle;
  h.serviceResult = result;
  return h;
}

std::string Server::Connection::FaultBody(const RequestHeader& req, std::uint32_t code) const {
  return EncodeMessage(typeid_::kServiceFault, HeaderOnlyResponse{Header(req, code)});
}

std::string Server::Connection::Dispatch(std::string_view body) {
  Reader r(body);
  NodeId type = r.NodeId();
  std::size_t afterType = r.Position();
  RequestHeader req = r.Record<RequestHeader>();
  if (!r.Ok()) return FaultBody(req, status::kBadDecodingError);
  if (type.ns != 0 || type.kind != NodeId::Kind::kNumeric) {
    return FaultBody(req, status::kBadServiceUnsupported);
  }
  Reader full(body.substr(afterType));
  switch (type.numeric) {
    case typeid_::kGetEndpointsRequest:
      return GetEndpoints(full);
    case typeid_::kFindServersRequest:
      return FindServers(full);
    default:
      break;
  }
  if (discoveryOnly_) return FaultBody(req, status::kBadSecurityPolicyRejected);
  if (auto answer = SubscriptionService(type.numeric, full)) return std::move(*answer);
  switch (type.numeric) {
    case typeid_::kCreateSessionRequest:
      return CreateSession(full);
    case typeid_::kActivateSessionRequest:
      return ActivateSession(full);
    case typeid_::kCloseSessionRequest:
      return CloseSession(full);
    case typeid_::kBrowseRequest:
      return Browse(full);
    case typeid_::kBrowseNextRequest:
      return BrowseNext(full);
    case typeid_::kReadRequest:
      return Read(full);
    case typeid_::kWriteRequest:
      return Write(full);
    default:
      return FaultBody(req, status::kBadServiceUnsupported);
  }
}

ServiceResult<std::shared_ptr<Server::Session>> Server::Connection::FindSession(
    const RequestHeader& req, bool mustBeActive) {
  std::unique_lock lock(server_.mu_);
  std::string key = FormatNodeId(req.authenticationToken);
  auto it = server_.sessions_.find(key);
  if (it == server_.sessions_.end()) return std::unexpected(Fault{status::kBadSessionIdInvalid});
  auto& s = it->second;
  auto now = server_.clock_.Steady();
  if (s->Expired(now, server_.config_.unboundSessionTimeout)) {
    std::string ended = FormatNodeId(s->sessionId);
    server_.sessions_.erase(it);
    lock.unlock();
    server_.subscriptions_->CloseSession(ended, status::kBadSessionClosed);
    return std::unexpected(Fault{status::kBadSessionIdInvalid});
  }
  if (s->channelId != sec_.channelId)
    return std::unexpected(Fault{status::kBadSecureChannelIdInvalid});
  if (mustBeActive && !s->activated) return std::unexpected(Fault{status::kBadSessionNotActivated});
  s->lastUse = now;
  return s;
}

std::string Server::Connection::GetEndpoints(Reader& r) {
  auto req = r.Record<GetEndpointsRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  GetEndpointsResponse resp;
  resp.header = Header(req.header);
  for (auto& e : server_.Endpoints()) {
    bool wanted =
        req.profileUris.empty() || std::find(req.profileUris.begin(), req.profileUris.end(),
                                             e.transportProfileUri) != req.profileUris.end();
    if (wanted) resp.endpoints.push_back(std::move(e));
  }
  return EncodeMessage(typeid_::kGetEndpointsResponse, resp);
}

std::string Server::Connection::FindServers(Reader& r) {
  auto req = r.Record<FindServersRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  FindServersResponse resp;
  resp.header = Header(req.header);
  const auto& cfg = server_.config_;
  bool wanted = req.serverUris.empty() || std::find(req.serverUris.begin(), req.serverUris.end(),
                                                    cfg.applicationUri) != req.serverUris.end();
  if (wanted) {
    ApplicationDescription app;
    app.applicationUri = cfg.applicationUri;
    app.productUri = cfg.productUri;
    app.applicationName = LocalizedText::Of(cfg.applicationName);
    app.discoveryUrls = cfg.endpointUrls;
    resp.servers.push_back(app);
  }
  return EncodeMessage(typeid_::kFindServersResponse, resp);
}

std::string Server::Connection::CreateSession(Reader& r) {
  auto req = r.Record<CreateSessionRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  const auto& cfg = server_.config_;
  if (sec_.Secure()) {
    if (req.clientCertificate != sec_.remote.der)
      return FaultBody(req.header, status::kBadCertificateInvalid);
    if (req.clientNonce.size() < 32) return FaultBody(req.header, status::kBadNonceInvalid);
  }
  auto session = std::make_shared<Session>();
  session->sessionId = NodeId::Numeric(1, server_.nextSession_++);
  session->authenticationToken.kind = NodeId::Kind::kOpaque;
  session->authenticationToken.text = crypto::RandomBytes(32);
  session->channelId = sec_.channelId;
  auto requested =
      std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(
          std::max(0.0, std::min(req.requestedSessionTimeout, 1e12))));
  session->timeout = std::clamp(requested, cfg.minSessionTimeout, cfg.maxSessionTimeout);
  session->lastUse = server_.clock_.Steady();
  session->created = session->lastUse;
  session->peerHost = SessionPeerHost(peer_);
  session->serverNonce = crypto::RandomBytes(32);
  session->context.securityMode = sec_.mode;
  session->context.securityPolicyUri = std::string(sec_.policy->uri);
  session->context.clientCertificate = sec_.Secure() ? sec_.remote.der : "";
  session->context.peer = peer_;
  session->context.sessionId = session->sessionId;

  CreateSessionResponse resp;
  resp.header = Header(req.header);
  resp.sessionId = session->sessionId;
  resp.authenticationToken = session->authenticationToken;
  resp.revisedSessionTimeout = std::chrono::duration<double, std::milli>(session->timeout).count();
  resp.serverNonce = session->serverNonce;
  resp.serverCertificate = cfg.certificate;
  resp.serverEndpoints = server_.Endpoints();
  resp.maxRequestMessageSize = cfg.maxMessageSize;
  if (sec_.Secure()) {
    auto sig = RsaSign(cfg.privateKey, req.clientCertificate + req.clientNonce,
                       sec_.policy->asymmetricSignature);
    if (!sig) return FaultBody(req.header, status::kBadInternalError);
    resp.serverSignature = {std::string(sec_.policy->asymmetricSignatureUri), *sig};
  }
  std::vector<std::string> closed;
  std::string refusal;
  bool admitted = false;
  {
    std::lock_guard lock(server_.mu_);
    admitted = server_.AdmitSession(session, session->peerHost, closed, refusal);
  }
  for (const auto& id : closed) {
    diag::Logf(cfg.log, "info", "session {} closed for a new one", id);
    server_.subscriptions_->CloseSession(id, status::kBadSessionClosed);
  }
  if (!admitted) {
    if (!refusal.empty()) server_.NoteRefusal(peer_, refusal);
    return FaultBody(req.header, status::kBadTooManySessions);
  }
  return EncodeMessage(typeid_::kCreateSessionResponse, resp);
}

std::string Server::Connection::ActivateSession(Reader& r) {
  auto req = r.Record<ActivateSessionRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, false);
  if (!session) return FaultBody(req.header, session.error().status);
  std::string nonce;
  {
    std::lock_guard lock(server_.mu_);
    nonce = (*session)->serverNonce;
  }
  if (sec_.Secure()) {
    if (!RsaVerify(sec_.remote.publicKey, server_.config_.certificate + nonce,
                   req.clientSignature.signature, sec_.policy->asymmetricSignature)) {
      return FaultBody(req.header, status::kBadApplicationSignatureInvalid);
    }
  }
  const auto& token = req.userIdentityToken;
  bool anonymous =
      token.typeId.IsNull() || token.typeId == NodeId::Numeric(0, typeid_::kAnonymousIdentityToken);
  bool userName = token.typeId == NodeId::Numeric(0, typeid_::kUserNameIdentityToken);
  if (userName && server_.config_.checkUser) {
    if (auto code = CheckUserName(token, nonce); code != status::kGood)
      return FaultBody(req.header, code);
  } else if (!anonymous) {
    // Without a user check this server signs in anonymous users only.
    bool known = userName || token.typeId == NodeId::Numeric(0, typeid_::kX509IdentityToken) ||
                 token.typeId == NodeId::Numeric(0, typeid_::kIssuedIdentityToken);
    return FaultBody(req.header,
                     known ? status::kBadIdentityTokenRejected : status::kBadIdentityTokenInvalid);
  }
  ActivateSessionResponse resp;
  resp.header = Header(req.header);
  resp.serverNonce = crypto::RandomBytes(32);
  {
    std::lock_guard lock(server_.mu_);
    (*session)->activated = true;
    (*session)->serverNonce = resp.serverNonce;
  }
  // An evicted connection is closing already: the session stays for the client's next channel.
  std::uint8_t pending = kPending;
  phase_.compare_exchange_strong(pending, kSessionActive);
  return EncodeMessage(typeid_::kActivateSessionResponse, resp);
}

std::uint32_t Server::Connection::CheckUserName(const ExtensionObject& token,
                                                const std::string& nonce) {
  Reader r(token.body);
  auto user = r.Record<UserNameIdentityToken>();
  if (!r.Ok() || token.encoding != ExtensionObject::Encoding::kBinary)
    return status::kBadIdentityTokenInvalid;
  const auto& cfg = server_.config_;
  const SecurityPolicy* policy =
      cfg.userTokenPolicyUri.empty() ? sec_.policy : FindPolicy(cfg.userTokenPolicyUri);
  if (policy == nullptr) return status::kBadIdentityTokenInvalid;
  // A password that came in clear is refused unread: the endpoints never asked for one.
  if (PasswordInClear(policy->uri, sec_.policy->uri, sec_.mode))
    return status::kBadIdentityTokenRejected;
  std::string password = user.password;
  if (!policy->none) {
    if (user.encryptionAlgorithm != policy->asymmetricEncryptionUri)
      return status::kBadIdentityTokenInvalid;
    auto plain = RsaDecrypt(cfg.privateKey, user.password, policy->asymmetricEncryption);
    if (!plain) return status::kBadIdentityTokenInvalid;
    // Length, then the password followed by the session's last server nonce.
    Reader pr(*plain);
    std::uint32_t len = pr.UInt32();
    if (!pr.Ok() || len != pr.Remaining() || len < nonce.size() ||
        plain->compare(plain->size() - nonce.size(), nonce.size(), nonce) != 0) {
      return status::kBadIdentityTokenInvalid;
    }
    password = plain->substr(4, len - nonce.size());
  } else if (!user.encryptionAlgorithm.empty()) {
    return status::kBadIdentityTokenInvalid;
  }
  return cfg.checkUser(user.userName, password) ? status::kGood
                                                : 0x801F0000 /* BadUserAccessDenied */;
}

std::string Server::Connection::CloseSession(Reader& r) {
  auto req = r.Record<CloseSessionRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, false);
  if (!session) return FaultBody(req.header, session.error().status);
  {
    std::lock_guard lock(server_.mu_);
    server_.sessions_.erase(FormatNodeId(req.header.authenticationToken));
  }
  server_.subscriptions_->CloseSession(FormatNodeId((*session)->sessionId),
                                       status::kBadSessionClosed);
  return EncodeMessage(typeid_::kCloseSessionResponse, HeaderOnlyResponse{Header(req.header)});
}

BrowseResult Server::Connection::BrowseOne(Session& session, const BrowseDescription& d,
                                           std::size_t max) {
  BrowseResult result;
  auto& nodes = *server_.nodes_;
  auto node = nodes.Get(d.nodeId);
  if (!node) {
    result.statusCode = status::kBadNodeIdUnknown;
    return result;
  }
  if (static_cast<std::int32_t>(d.browseDirection) < 0 ||
      static_cast<std::int32_t>(d.browseDirection) > 2) {
    result.statusCode = status::kBadBrowseDirectionInvalid;
    return result;
  }
  if (!d.referenceTypeId.IsNull()) {
    auto type = nodes.Get(d.referenceTypeId);
    if (!type || type->nodeClass != NodeClass::kReferenceType) {
      result.statusCode = status::kBadReferenceTypeIdInvalid;
      return result;
    }
  }
  std::vector<ReferenceDescription> refs;
  for (const auto& ref : node->references) {
    if (d.browseDirection == BrowseDirection::kForward && !ref.isForward) continue;
    if (d.browseDirection == BrowseDirection::kInverse && ref.isForward) continue;
    if (!d.referenceTypeId.IsNull() &&
        !nodes.IsReferenceType(ref.referenceTypeId, d.referenceTypeId, d.includeSubtypes)) {
      continue;
    }
    auto target = nodes.Get(ref.target);
    if (!target) continue;
    if (d.nodeClassMask != 0 &&
        (d.nodeClassMask & static_cast<std::uint32_t>(target->nodeClass)) == 0) {
      continue;
    }
    ReferenceDescription rd;
    rd.nodeId.nodeId = ref.target;
    if (d.resultMask & 0x01) rd.referenceTypeId = ref.referenceTypeId;
    if (d.resultMask & 0x02) rd.isForward = ref.isForward;
    if (d.resultMask & 0x04) rd.nodeClass = target->nodeClass;
    if (d.resultMask & 0x08) rd.browseName = target->browseName;
    if (d.resultMask & 0x10) rd.displayName = target->displayName;
    if ((d.resultMask & 0x20) &&
        (target->nodeClass == NodeClass::kObject || target->nodeClass == NodeClass::kVariable)) {
      for (const auto& tr : target->references) {
        if (tr.isForward && tr.referenceTypeId == NodeId::Numeric(0, ns0::kHasTypeDefinition)) {
          rd.typeDefinition.nodeId = tr.target;
        }
      }
    }
    refs.push_back(std::move(rd));
  }
  if (max != 0 && refs.size() > max) {
    std::lock_guard lock(server_.mu_);
    if (session.continuations.size() >= kMaxContinuationPoints) {
      result.statusCode = status::kBadNoContinuationPoints;
      return result;
    }
    Session::Continuation rest;
    rest.rest.assign(std::make_move_iterator(refs.begin() + static_cast<std::ptrdiff_t>(max)),
                     std::make_move_iterator(refs.end()));
    rest.max = max;
    refs.resize(max);
    result.continuationPoint = crypto::RandomBytes(16);
    session.continuations[result.continuationPoint] = std::move(rest);
  }
  result.references = std::move(refs);
  return result;
}

std::string Server::Connection::Browse(Reader& r) {
  auto req = r.Record<BrowseRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.nodesToBrowse.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  std::size_t max = server_.config_.maxReferencesPerNode;
  if (req.requestedMaxReferencesPerNode != 0) {
    max = max == 0 ? req.requestedMaxReferencesPerNode
                   : std::min<std::size_t>(max, req.requestedMaxReferencesPerNode);
  }
  BrowseResponse resp;
  resp.header = Header(req.header);
  for (const auto& d : req.nodesToBrowse) resp.results.push_back(BrowseOne(**session, d, max));
  return EncodeMessage(typeid_::kBrowseResponse, resp);
}

std::string Server::Connection::BrowseNext(Reader& r) {
  auto req = r.Record<BrowseNextRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.continuationPoints.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  BrowseResponse resp;
  resp.header = Header(req.header);
  std::lock_guard lock(server_.mu_);
  auto& cps = (*session)->continuations;
  for (const auto& cp : req.continuationPoints) {
    BrowseResult result;
    auto it = cps.find(cp);
    if (it == cps.end()) {
      result.statusCode = status::kBadContinuationPointInvalid;
    } else if (req.releaseContinuationPoints) {
      cps.erase(it);
    } else {
      auto& c = it->second;
      std::size_t n = std::min(c.max, c.rest.size());
      result.references.assign(c.rest.begin(), c.rest.begin() + static_cast<std::ptrdiff_t>(n));
      c.rest.erase(c.rest.begin(), c.rest.begin() + static_cast<std::ptrdiff_t>(n));
      if (c.rest.empty()) {
        cps.erase(it);
      } else {
        // A fresh point for the rest; the one used is spent.
        std::string next = crypto::RandomBytes(16);
        cps[next] = std::move(c);
        cps.erase(cp);
        result.continuationPoint = next;
      }
    }
    resp.results.push_back(std::move(result));
  }
  return EncodeMessage(typeid_::kBrowseNextResponse, resp);
}

std::string Server::Connection::Read(Reader& r) {
  auto req = r.Record<ReadRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.nodesToRead.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  if (req.maxAge < 0) return FaultBody(req.header, 0x80700000 /* BadMaxAgeInvalid */);
  auto ts = static_cast<std::int32_t>(req.timestampsToReturn);
  if (ts < 0 || ts > 3) return FaultBody(req.header, status::kBadTimestampsToReturnInvalid);
  ReadResponse resp;
  resp.header = Header(req.header);
  std::int64_t now = ToDateTime(server_.clock_.Now());
  for (const auto& item : req.nodesToRead) {
    auto node = server_.nodes_->Get(item.nodeId);
    DataValue dv;
    if (!node) {
      dv.status = status::kBadNodeIdUnknown;
    } else if (!item.indexRange.empty()) {
      dv.status = status::kBadIndexRangeInvalid;
    } else {
      dv = ReadAttribute(*node, item.attributeId);
      if (item.attributeId == attr::kUserAccessLevel)
        dv = UserAccessLevel(**session, *node, std::move(dv));
      if (item.attributeId == attr::kValue && dv.value) {
        if (!dv.serverTimestamp) dv.serverTimestamp = now;
        if (req.timestampsToReturn == TimestampsToReturn::kServer ||
            req.timestampsToReturn == TimestampsToReturn::kNeither) {
          dv.sourceTimestamp.reset();
          dv.sourcePicoseconds.reset();
        }
        if (req.timestampsToReturn == TimestampsToReturn::kSource ||
            req.timestampsToReturn == TimestampsToReturn::kNeither) {
          dv.serverTimestamp.reset();
          dv.serverPicoseconds.reset();
        }
      }
      if (dv.status && *dv.status == status::kGood) dv.status.reset();
    }
    resp.results.push_back(std::move(dv));
  }
  return EncodeMessage(typeid_::kReadResponse, resp);
}

DataValue Server::Connection::UserAccessLevel(const Session& session, const Node& node,
                                              DataValue stored) {
  if (!server_.userAccessHook_ || !stored.value) return stored;
  RequestContext ctx;
  {
    std::lock_guard lock(server_.mu_);
    ctx = session.context;
  }
  auto level = static_cast<std::uint8_t>(server_.userAccessHook_(ctx, node) & node.accessLevel);
  return DataValue{.value = Variant::Of(BuiltinType::kByte, level)};
}

// What every write meets, whoever answers it: a known node, its Value attribute, a variable whose
// access level takes writes, no index range (no variable here holds an array a range could
// address), and a value. `valueOnly`: the answer passes the value on and keeps nothing else, so a
// status code or a time stamp it would drop is refused rather than dropped in silence.
std::uint32_t Server::Connection::WriteRefusal(const WriteValue& wv, bool valueOnly) {
  auto node = server_.nodes_->Get(wv.nodeId);
  if (!node) return status::kBadNodeIdUnknown;
  if (wv.attributeId != attr::kValue || node->nodeClass != NodeClass::kVariable ||
      (node->accessLevel & access::kCurrentWrite) == 0) {
    return status::kBadNotWritable;
  }
  if (!wv.indexRange.empty()) return status::kBadIndexRangeInvalid;
  if (!wv.value.value) return status::kBadTypeMismatch;
  const DataValue& dv = wv.value;
  if (valueOnly && (dv.status || dv.sourceTimestamp || dv.sourcePicoseconds || dv.serverTimestamp ||
                    dv.serverPicoseconds)) {
    return status::kBadWriteNotSupported;
  }
  return status::kGood;
}

// Stores values into variables of a matching type (values that pass WriteRefusal).
std::vector<std::uint32_t> Server::Connection::DefaultWrite(const std::vector<WriteValue>& values) {
  std::vector<std::uint32_t> out;
  for (const auto& wv : values) {
    auto node = server_.nodes_->Get(wv.nodeId);
    if (!node) {
      out.push_back(status::kBadNodeIdUnknown);
      continue;
    }
    if (node->read) {  // a value read through a callback has nowhere to be stored
      out.push_back(status::kBadNotWritable);
      continue;
    }
    const auto& dt = node->dataType;
    bool builtin = dt.ns == 0 && dt.kind == NodeId::Kind::kNumeric && dt.numeric >= 1 &&
                   dt.numeric <= 25 && dt.numeric != ns0::kBaseDataType;
    if (builtin && static_cast<std::uint32_t>(wv.value.value->type) != dt.numeric) {
      out.push_back(status::kBadTypeMismatch);
      continue;
    }
    DataValue stored = wv.value;
    if (!stored.serverTimestamp) stored.serverTimestamp = ToDateTime(server_.clock_.Now());
    server_.nodes_->SetValue(wv.nodeId, std::move(stored));
    out.push_back(status::kGood);
  }
  return out;
}

std::string Server::Connection::Write(Reader& r) {
  auto req = r.Record<WriteRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.nodesToWrite.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  RequestContext ctx;
  {
    std::lock_guard lock(server_.mu_);
    ctx = (*session)->context;
  }
  WriteResponse resp;
  resp.header = Header(req.header);
  // Only the nodes that pass the common checks reach the hook or the default handling.
  const auto& all = req.nodesToWrite;
  const bool hook = static_cast<bool>(server_.writeHook_);
  resp.results.assign(all.size(), status::kGood);
  std::vector<std::size_t> passed;
  passed.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    resp.results[i] = WriteRefusal(all[i], hook);
    if (resp.results[i] == status::kGood) passed.push_back(i);
  }
  if (!passed.empty()) {
    std::vector<WriteValue> some;
    if (passed.size() < all.size()) {
      some.reserve(passed.size());
      for (std::size_t i : passed) some.push_back(all[i]);
    }
    const auto& asked = passed.size() < all.size() ? some : all;
    std::vector<std::uint32_t> answers =
        hook ? server_.writeHook_(ctx, asked) : DefaultWrite(asked);
    answers.resize(asked.size(), status::kBadInternalError);
    for (std::size_t j = 0; j < passed.size(); ++j) resp.results[passed[j]] = answers[j];
  }
  return EncodeMessage(typeid_::kWriteResponse, resp);
}

// ---- Subscriptions ----

void Server::PublishLoop(std::stop_token stop) {
  auto ctx = base::Context::FromToken(stop);
  while (clock_.Sleep(ctx, subscriptions_->UntilNextCycle(), &subscriptions_->Wakeup()) !=
         base::Wake::kStopped) {
    subscriptions_->Tick();
  }
}

template <typename Req, typename Fn>
std::string Server::Connection::ServeSubscriptions(Reader& r, std::uint32_t responseType, Fn&& fn) {
  auto req = r.Record<Req>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  auto answer = fn(*server_.subscriptions_, FormatNodeId((*session)->sessionId), req);
  if (!answer) return FaultBody(req.header, answer.error());
  answer->header = Header(req.header);
  return EncodeMessage(responseType, *answer);
}

std::optional<std::string> Server::Connection::SubscriptionService(std::uint32_t type, Reader& r) {
  using S = Subscriptions;
  switch (type) {
    case typeid_::kCreateSubscriptionRequest:
      return ServeSubscriptions<CreateSubscriptionRequest>(
          r, typeid_::kCreateSubscriptionResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Create(key, req); });
    case typeid_::kModifySubscriptionRequest:
      return ServeSubscriptions<ModifySubscriptionRequest>(
          r, typeid_::kModifySubscriptionResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Modify(key, req); });
    case typeid_::kSetPublishingModeRequest:
      return ServeSubscriptions<SetPublishingModeRequest>(
          r, typeid_::kSetPublishingModeResponse,
          [](S& s, const std::string& key, const auto& req) {
            return s.SetPublishingMode(key, req);
          });
    case typeid_::kDeleteSubscriptionsRequest:
      return ServeSubscriptions<DeleteSubscriptionsRequest>(
          r, typeid_::kDeleteSubscriptionsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Delete(key, req); });
    case typeid_::kCreateMonitoredItemsRequest:
      return ServeSubscriptions<CreateMonitoredItemsRequest>(
          r, typeid_::kCreateMonitoredItemsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.CreateItems(key, req); });
    case typeid_::kModifyMonitoredItemsRequest:
      return ServeSubscriptions<ModifyMonitoredItemsRequest>(
          r, typeid_::kModifyMonitoredItemsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.ModifyItems(key, req); });
    case typeid_::kSetMonitoringModeRequest:
      return ServeSubscriptions<SetMonitoringModeRequest>(
          r, typeid_::kSetMonitoringModeResponse,
          [](S& s, const std::string& key, const auto& req) {
            return s.SetMonitoringMode(key, req);
          });
    case typeid_::kDeleteMonitoredItemsRequest:
      return ServeSubscriptions<DeleteMonitoredItemsRequest>(
          r, typeid_::kDeleteMonitoredItemsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.DeleteItems(key, req); });
    case typeid_::kRepublishRequest:
      return ServeSubscriptions<RepublishRequest>(
          r, typeid_::kRepublishResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Republish(key, req); });
    case typeid_::kPublishRequest:
      break;
    default:
      return std::nullopt;
  }
  auto req = r.Record<PublishRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  std::weak_ptr<Connection> self = weak_from_this();
  std::uint32_t requestId = currentRequestId_;
  auto now =
      server_.subscriptions_->Publish(FormatNodeId((*session)->sessionId), req,
                                      [self, requestId, header = req.header](PublishAnswer answer) {
                                        if (auto conn = self.lock())
                                          conn->SendAnswer(requestId, header, std::move(answer));
                                      });
  if (!now) return std::string();
  return AnswerBody(req.header, std::move(*now));
}

std::string Server::Connection::AnswerBody(const RequestHeader& req, PublishAnswer answer) const {
  if (answer.fault != status::kGood) return FaultBody(req, answer.fault);
  answer.response.header = Header(req);
  return EncodeMessage(typeid_::kPublishResponse, answer.response);
}

void Server::Connection::SendAnswer(std::uint32_t requestId, const RequestHeader& req,
                                    PublishAnswer answer) {
  if (auto st = Send("MSG", requestId, AnswerBody(req, std::move(answer))); !st) {
    diag::Logf(server_.config_.log, "debug", "connection {}: publish answer: {}", peer_,
               st.error().Message());
  }
}

}  // namespace tarveloquin::protocols::uastack
