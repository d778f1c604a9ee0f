#include "protocols/uastack/server.hpp"

#include "protocols/uastack/server_parts.hpp"

namespace tarveloquin::protocols::uastack {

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

void Server::PublishLoop(std::stop_token stop) {
  auto ctx = base::Context::FromToken(stop);
  while (clock_.Sleep(ctx, subscriptions_->UntilNextCycle(), &subscriptions_->Wakeup()) !=
         base::Wake::kStopped) {
    subscriptions_->Tick();
  }
}

}  // namespace tarveloquin::protocols::uastack
