// The service dispatch, the discovery services and the session services of one connection.
#include "protocols/uastack/server_parts.hpp"

namespace tarveloquin::protocols::uastack {

// ---- Sessions and discovery ----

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
  if (it == server_.sessions_.end())
    return std::unexpected(ServerFault{status::kBadSessionIdInvalid});
  auto& s = it->second;
  auto now = server_.clock_.Steady();
  if (s->Expired(now, server_.config_.unboundSessionTimeout)) {
    std::string ended = FormatNodeId(s->sessionId);
    server_.sessions_.erase(it);
    lock.unlock();
    server_.subscriptions_->CloseSession(ended, status::kBadSessionClosed);
    return std::unexpected(ServerFault{status::kBadSessionIdInvalid});
  }
  if (s->channelId != sec_.channelId)
    return std::unexpected(ServerFault{status::kBadSecureChannelIdInvalid});
  if (mustBeActive && !s->activated)
    return std::unexpected(ServerFault{status::kBadSessionNotActivated});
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
  bool kept = false;
  {
    // A session not yet activated may have been closed for another client's new one since it was
    // looked up: it is not activated after the fact.
    std::lock_guard lock(server_.mu_);
    auto it = server_.sessions_.find(FormatNodeId(req.header.authenticationToken));
    kept = it != server_.sessions_.end() && it->second == *session;
    if (kept) {
      (*session)->activated = true;
      (*session)->serverNonce = resp.serverNonce;
    }
  }
  if (!kept) return FaultBody(req.header, status::kBadSessionIdInvalid);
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

}  // namespace tarveloquin::protocols::uastack
