#include "protocols/uastack/client.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "crypto/crypto.hpp"
#include "protocols/uastack/client_link.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/trust.hpp"

namespace tarveloquin::protocols::uastack {

base::Result<std::unique_ptr<Client>> Client::Create(ClientSettings settings, base::Clock& clock) {
  std::unique_ptr<Client> c(new Client(std::move(settings), clock));
  auto& s = c->settings_;
  auto url = ParseEndpointUrl(s.endpointUrl);
  if (!url) return base::Fail(url.error());
  c->host_ = url->first;
  c->port_ = url->second;
  c->policy_ = FindPolicy(s.securityPolicyUri);
  if (c->policy_ == nullptr)
    return base::Failf("security policy {} is not supported", s.securityPolicyUri);
  if (s.securityMode != MessageSecurityMode::kNone &&
      s.securityMode != MessageSecurityMode::kSign &&
      s.securityMode != MessageSecurityMode::kSignAndEncrypt) {
    return base::Fail("security mode must be None, Sign or SignAndEncrypt");
  }
  if (c->policy_->none != (s.securityMode == MessageSecurityMode::kNone)) {
    return base::Failf("security policy {} cannot be used with security mode {}", c->policy_->name,
                       SecurityModeName(s.securityMode));
  }
  if (s.securityMode != MessageSecurityMode::kNone) {
    std::vector<std::string> errors;
    auto cert = LoadCertificateFile(s.certificateFile);
    if (!cert) errors.push_back("Failed to load certificate: " + cert.error().Message());
    auto key = LoadPrivateKeyFile(s.privateKeyFile);
    if (!key) errors.push_back("Failed to load private key: " + key.error().Message());
    if (!errors.empty()) return base::Failf("{}", fmt::join(errors, "\n"));
    c->certificate_ = std::move(*cert);
    c->key_ = std::move(*key);
    if (!c->certificate_.applicationUri.empty()) s.applicationUri = c->certificate_.applicationUri;
  }
  return c;
}

Client::Client(ClientSettings settings, base::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

Client::~Client() { Close(base::Context().WithTimeout(std::chrono::seconds(2))); }

std::uint32_t Client::TokenId() const {
  std::lock_guard lock(mu_);
  return link_ && link_->sec.current ? link_->sec.current->tokenId : 0;
}

base::Result<EndpointDescription> Client::MatchEndpoint(
    const std::vector<EndpointDescription>& endpoints) const {
  std::string want = NormalUrl(settings_.endpointUrl);
  for (const auto& e : endpoints) {
    if (NormalUrl(e.endpointUrl) == want && e.securityPolicyUri == policy_->uri &&
        e.securityMode == settings_.securityMode) {
      return e;
    }
  }
  return base::Failf("the server offers no endpoint {} with security policy {} and mode {}",
                     settings_.endpointUrl, policy_->name,
                     SecurityModeName(settings_.securityMode));
}

base::Result<ExtensionObject> Client::IdentityToken(const EndpointDescription& endpoint,
                                                    const std::string& serverCert,
                                                    const std::string& serverNonce) const {
  bool anonymous = settings_.userName.empty();
  UserTokenType want = anonymous ? UserTokenType::kAnonymous : UserTokenType::kUserName;
  const UserTokenPolicy* policy = nullptr;
  for (const auto& p : endpoint.userIdentityTokens) {
    if (p.tokenType == want) {
      policy = &p;
      break;
    }
  }
  if (policy == nullptr) {
    return base::Failf("the server's endpoint offers no {} sign-in",
                       anonymous ? "anonymous" : "user name");
  }
  ExtensionObject eo;
  eo.encoding = ExtensionObject::Encoding::kBinary;
  if (anonymous) {
    eo.typeId = NodeId::Numeric(0, typeid_::kAnonymousIdentityToken);
    eo.body = Encode([&](Writer& w) { w.Record(AnonymousIdentityToken{policy->policyId}); });
    return eo;
  }
  const SecurityPolicy* tokenPolicy =
      policy->securityPolicyUri.empty() ? policy_ : FindPolicy(policy->securityPolicyUri);
  if (tokenPolicy == nullptr) {
    return base::Failf("the user token's security policy {} is not supported",
                       policy->securityPolicyUri);
  }
  UserNameIdentityToken token;
  token.policyId = policy->policyId;
  token.userName = settings_.userName;
  if (tokenPolicy->none) {
    // A password never travels in clear: only an encrypting channel may carry it as it is.
    if (settings_.securityMode != MessageSecurityMode::kSignAndEncrypt) {
      return base::Fail(
          "refusing to send the password in clear: neither the channel nor the server's user "
          "token policy encrypts it");
    }
    token.password = settings_.password;
  } else {
    auto cert = ParseCertificate(serverCert);
    if (!cert) return base::Fail(base::Wrapf(cert.error(), "the server's certificate"));
    // Without a secure channel nothing has judged the certificate the password is encrypted
    // for: the judge sees it before the password goes out.
    if (settings_.securityMode == MessageSecurityMode::kNone) {
      if (auto st = JudgeServerCertificate(*cert); !st) return base::Fail(std::move(st.error()));
    }
    Writer secret;
    secret.UInt32(static_cast<std::uint32_t>(settings_.password.size() + serverNonce.size()));
    secret.Raw(settings_.password);
    secret.Raw(serverNonce);
    auto enc = RsaEncrypt(cert->publicKey, secret.Bytes(), tokenPolicy->asymmetricEncryption);
    if (!enc) return base::Fail(enc.error());
    token.password = std::move(*enc);
    token.encryptionAlgorithm = std::string(tokenPolicy->asymmetricEncryptionUri);
  }
  eo.typeId = NodeId::Numeric(0, typeid_::kUserNameIdentityToken);
  eo.body = Encode([&](Writer& w) { w.Record(token); });
  return eo;
}

base::Status Client::Connect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (link_ && state_ == ClientState::kConnected) return {};
  auto st = ConnectLocked(base::DeadlineOf(ctx, settings_.dialTimeout));
  if (!st) {
    if (link_) Drop(*link_);
    link_.reset();
    state_ = ClientState::kDisconnected;
  }
  return st;
}

base::Status Client::ConnectLocked(base::SteadyTime deadline) {
  bool secure = !policy_->none;
  std::string serverCert;
  std::optional<EndpointDescription> endpoint;
  if (secure) {
    // The server's certificate comes from its own endpoint list, over a channel without security.
    Link probe;
    if (auto st = OpenLink(probe, deadline, false); !st) return st;
    auto resp = Exchange(
        probe, typeid_::kGetEndpointsRequest, typeid_::kGetEndpointsResponse,
        [&](Writer& w, const RequestHeader& h) {
          GetEndpointsRequest req;
          req.header = h;
          req.endpointUrl = settings_.endpointUrl;
          w.Record(req);
        },
        deadline, false);
    Drop(probe);
    if (!resp) return base::Fail(resp.error());
    Reader r(*resp);
    auto eps = r.Record<GetEndpointsResponse>();
    if (auto st = r.Check(); !st) return st;
    auto match = MatchEndpoint(eps.endpoints);
    if (!match) return base::Fail(match.error());
    endpoint = *match;
    auto cert = ParseCertificate(match->serverCertificate);
    if (!cert) return base::Fail(base::Wrapf(cert.error(), "the server's certificate"));
    int bytes = cert->publicKey.Bytes();
    if (bytes < policy_->minKeyBytes || bytes > policy_->maxKeyBytes) {
      return base::Failf(
          "the server's certificate has a {}-bit key, which policy {} does not allow", bytes * 8,
          policy_->name);
    }
    serverCert = cert->der;
    if (auto st = JudgeServerCertificate(*cert); !st) return st;
  }
  link_ = std::make_unique<Link>();
  {
    std::lock_guard wake(wakeMu_);
    activeWaker_ = link_->waker;
  }
  Link& link = *link_;
  if (secure) {
    auto cert = ParseCertificate(serverCert);
    link.sec.remote = std::move(*cert);
  }
  if (auto st = OpenLink(link, deadline, secure); !st) return st;

  std::string clientNonce = crypto::RandomBytes(32);
  auto created = Exchange(
      link, typeid_::kCreateSessionRequest, typeid_::kCreateSessionResponse,
      [&](Writer& w, const RequestHeader& h) {
        CreateSessionRequest req;
        req.header = h;
        req.clientDescription.applicationUri = settings_.applicationUri;
        req.clientDescription.productUri = settings_.productUri;
        req.clientDescription.applicationName = LocalizedText::Of(settings_.applicationName);
        req.clientDescription.applicationType = 1;
        req.endpointUrl = settings_.endpointUrl;
        req.sessionName = settings_.applicationName + " session";
        req.clientNonce = clientNonce;
        if (secure) req.clientCertificate = certificate_.der;
        req.requestedSessionTimeout =
            std::chrono::duration<double, std::milli>(settings_.sessionTimeout).count();
        req.maxResponseMessageSize = settings_.maxMessageSize;
        w.Record(req);
      },
      deadline, false);
  if (!created) return base::Fail(created.error());
  Reader r(*created);
  auto session = r.Record<CreateSessionResponse>();
  if (auto st = r.Check(); !st) return st;
  if (secure) {
    if (session.serverCertificate != serverCert) {
      return base::Fail(
          StatusError(status::kBadCertificateInvalid,
                      "the session's server certificate differs from the endpoint's"));
    }
    if (!RsaVerify(link.sec.remote.publicKey, certificate_.der + clientNonce,
                   session.serverSignature.signature, policy_->asymmetricSignature)) {
      return base::Fail(
          StatusError(status::kBadApplicationSignatureInvalid, "the server's session signature"));
    }
  } else {
    // Without a probe, the token policies come from the session's endpoint list.
    for (const auto& e : session.serverEndpoints) {
      if (e.securityMode == MessageSecurityMode::kNone && e.securityPolicyUri == policy_->uri &&
          (!endpoint || NormalUrl(e.endpointUrl) == NormalUrl(settings_.endpointUrl))) {
        endpoint = e;
      }
    }
    if (!endpoint) {
      return base::Failf("the server offers no endpoint {} with security policy None",
                         settings_.endpointUrl);
    }
  }
  authToken_ = session.authenticationToken;
  std::string tokenCert =
      session.serverCertificate.empty() ? endpoint->serverCertificate : session.serverCertificate;
  auto identity = IdentityToken(*endpoint, tokenCert, session.serverNonce);
  if (!identity) return base::Fail(identity.error());
  SignatureData clientSig;
  if (secure) {
    auto sig = RsaSign(key_, serverCert + session.serverNonce, policy_->asymmetricSignature);
    if (!sig) return base::Fail(sig.error());
    clientSig = {std::string(policy_->asymmetricSignatureUri), *sig};
  }
  auto activated = Exchange(
      link, typeid_::kActivateSessionRequest, typeid_::kActivateSessionResponse,
      [&](Writer& w, const RequestHeader& h) {
        ActivateSessionRequest req;
        req.header = h;
        req.clientSignature = clientSig;
        req.localeIds = {"en"};
        req.userIdentityToken = *identity;
        w.Record(req);
      },
      deadline, true);
  if (!activated) return base::Fail(activated.error());
  auto active = DecodeAs<ActivateSessionResponse>(*activated);
  session_ = Session{.endpoint = *endpoint,
                     .serverCert = serverCert,
                     .tokenCert = tokenCert,
                     .serverNonce = active ? active->serverNonce : session.serverNonce};
  state_ = ClientState::kConnected;
  return {};
}

void Client::EndLinkLocked(bool tellServer) {
  // Written without waiting for the answers, which a channel out of step cannot be trusted to
  // bring: the server closes the session as it reads the request.
  if (tellServer && state_ == ClientState::kConnected) {
    SendClose(*link_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  Drop(*link_);
  state_ = ClientState::kDisconnected;
}

void Client::CloseOrphanLocked(base::SteadyTime deadline) {
  if (!session_) return;
  Session s = std::move(*session_);
  session_.reset();
  // The session outlived its channel: it is taken over on a channel of its own and closed there,
  // so that it does not hold one of the server's sessions until it times out.
  Link link;
  bool secure = !policy_->none;
  if (secure) {
    auto cert = ParseCertificate(s.serverCert);
    if (!cert) return;
    link.sec.remote = std::move(*cert);
  }
  if (!OpenLink(link, deadline, secure)) {
    Drop(link);
    return;
  }
  auto identity = IdentityToken(s.endpoint, s.tokenCert, s.serverNonce);
  SignatureData clientSig;
  if (secure) {
    auto sig = RsaSign(key_, s.serverCert + s.serverNonce, policy_->asymmetricSignature);
    if (sig) clientSig = {std::string(policy_->asymmetricSignatureUri), *sig};
  }
  if (identity) {
    auto activated = Exchange(
        link, typeid_::kActivateSessionRequest, typeid_::kActivateSessionResponse,
        [&](Writer& w, const RequestHeader& h) {
          ActivateSessionRequest req;
          req.header = h;
          req.clientSignature = clientSig;
          req.localeIds = {"en"};
          req.userIdentityToken = *identity;
          w.Record(req);
        },
        deadline, true);
    if (activated) {
      (void)Exchange(
          link, typeid_::kCloseSessionRequest, typeid_::kCloseSessionResponse,
          [](Writer& w, const RequestHeader& h) {
            CloseSessionRequest req;
            req.header = h;
            req.deleteSubscriptions = true;
            w.Record(req);
          },
          deadline, true);
    }
  }
  Drop(link);
}

void Client::Close(const base::Context& ctx) {
  auto deadline = base::DeadlineOf(ctx, std::chrono::seconds(2));
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A call still holds the channel: end it now (it fails and gives the connection up).
    {
      std::lock_guard wake(wakeMu_);
      if (activeWaker_) activeWaker_->Fire();
    }
    lock.lock();
  }
  if (!link_) {
    if (state_ != ClientState::kDisconnected) state_ = ClientState::kClosed;
    return;
  }
  if (state_ == ClientState::kConnected) {
    auto closed = Exchange(
        *link_, typeid_::kCloseSessionRequest, typeid_::kCloseSessionResponse,
        [](Writer& w, const RequestHeader& h) {
          CloseSessionRequest req;
          req.header = h;
          w.Record(req);
        },
        deadline, true);
    if (closed || base::Is(closed.error(), kServerStatus)) session_.reset();
    RequestHeader h;
    h.timestamp = ToDateTime(clock_.Now());
    h.requestHandle = nextRequest_;
    Writer w;
    w.NodeId(NodeId::Numeric(0, typeid_::kCloseSecureChannelRequest));
    w.Record(h);
    if (auto chunks = link_->sec.EncodeSymmetric("CLO", nextRequest_++, w.Bytes())) {
      for (const auto& c : *chunks) {
        if (!link_->stream.WriteAll(c, deadline)) break;
      }
    }
  }
  Drop(*link_);
  // A session whose connection was lost (or did not answer its closing) is closed over a new one.
  CloseOrphanLocked(deadline);
  link_.reset();
  {
    std::lock_guard wake(wakeMu_);
    activeWaker_.reset();
  }
  state_ = ClientState::kClosed;
}

}  // namespace tarveloquin::protocols::uastack
