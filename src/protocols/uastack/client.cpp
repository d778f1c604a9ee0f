#include "protocols/uastack/client.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "crypto/crypto.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/trust.hpp"

namespace tarveloquin::protocols::uastack {

struct Client::Link {
  TcpStream stream;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  ChannelSecurity sec;
  std::unique_ptr<MessageAssembler> assembler;
  // The last exchange timed out before a byte of an answer arrived: the stream is still in step.
  bool quietTimeout = false;
  // Calls in a row that timed out so, with nothing answered between them.
  int unanswered = 0;
};

namespace {

base::Error StatusError(std::uint32_t code, std::string_view what) {
  return base::Error(fmt::format("{}: {} (0x{:08X})", what, StatusCodeName(code), code),
                     &kServerStatus);
}

// Host part lowered, a trailing slash dropped: URLs that name the same endpoint compare equal.
std::string NormalUrl(std::string_view url) {
  std::string out(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  std::size_t scheme = out.find("://");
  std::size_t path = out.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::size_t end = path == std::string::npos ? out.size() : path;
  for (std::size_t i = 0; i < end; ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

template <typename T>
base::Result<T> DecodeAs(const std::string& body) {
  Reader r(body);
  T out = r.Record<T>();
  if (auto st = r.Check(); !st) return base::Fail(st.error());
  return out;
}

// The next chunk of the stream. `quiet` tells whether a time-out came before any byte of it: the
// stream is then still in step and may carry the next request.
base::Result<std::string> NextChunk(TcpStream& stream, std::uint32_t maxSize,
                                    base::SteadyTime deadline, bool& quiet) {
  quiet = false;
  std::string chunk(8, '\0');
  if (auto st = stream.ReadFull(chunk.data(), 1, deadline); !st) {
    quiet = base::IsTimeout(st.error());
    return base::Fail(st.error());
  }
  if (auto st = stream.ReadFull(chunk.data() + 1, 7, deadline); !st) return base::Fail(st.error());
  auto type = CheckChunkHeader(chunk, maxSize);
  if (!type) return base::Fail(type.error());
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(chunk[4 + i])) << (8 * i);
  chunk.resize(size);
  if (auto st = stream.ReadFull(chunk.data() + 8, size - 8, deadline); !st)
    return base::Fail(st.error());
  return chunk;
}

}  // namespace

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

void Client::Drop(Link& link) {
  link.waker->Fire();
  link.stream.Close();
}

base::Status Client::JudgeServerCertificate(const Certificate& cert) const {
  return settings_.checkServerCertificate ? settings_.checkServerCertificate(cert.der)
                                          : CertificateInTime(cert, clock_.Now());
}

base::Status Client::OpenLink(Link& link, base::SteadyTime deadline, bool secure) {
  auto stream = TcpStream::Dial(host_, port_, deadline, link.waker.get());
  if (!stream) return base::Fail(stream.error());
  link.stream = std::move(*stream);
  link.stream.SetWaker(link.waker.get());
  HelloMessage hello;
  hello.receiveBufferSize = settings_.receiveBufferSize;
  hello.sendBufferSize = settings_.sendBufferSize;
  hello.maxMessageSize = settings_.maxMessageSize;
  hello.maxChunkCount = settings_.maxChunkCount;
  hello.endpointUrl = settings_.endpointUrl;
  if (auto st = link.stream.WriteAll(EncodeHello(hello), deadline); !st) return st;
  auto chunk = ReadChunk(
      link.stream, std::max<std::uint32_t>(settings_.receiveBufferSize, kMinBufferSize), deadline);
  if (!chunk) return base::Fail(chunk.error());
  std::string_view type = std::string_view(*chunk).substr(0, 3);
  if (type == "ERR") {
    auto err = DecodeError(std::string_view(*chunk).substr(8));
    if (!err) return base::Fail(err.error());
    return base::Fail(StatusError(err->error, "the server refused the connection: " + err->reason));
  }
  if (type != "ACK") return base::Fail("the server did not acknowledge the Hello message");
  auto ack = DecodeAcknowledge(std::string_view(*chunk).substr(8));
  if (!ack) return base::Fail(ack.error());
  if (ack->receiveBufferSize < kMinBufferSize || ack->sendBufferSize < kMinBufferSize) {
    return base::Fail("the server acknowledged buffers below 8192 bytes");
  }
  auto& l = link.sec.limits;
  l.sendChunkSize = std::min(ack->receiveBufferSize, settings_.sendBufferSize);
  l.receiveChunkSize = settings_.receiveBufferSize;
  l.maxSendMessageSize = ack->maxMessageSize;
  l.maxSendChunks = ack->maxChunkCount;
  l.maxReceiveMessageSize = settings_.maxMessageSize;
  l.maxReceiveChunks = settings_.maxChunkCount;
  link.assembler = std::make_unique<MessageAssembler>(l);
  if (secure) {
    link.sec.policy = policy_;
    link.sec.mode = settings_.securityMode;
    link.sec.localKey = key_;
    link.sec.localCertificate = certificate_.der;
  }
  return OpenChannel(link, false, deadline);
}

base::Status Client::OpenChannel(Link& link, bool renew, base::SteadyTime deadline) {
  OpenSecureChannelRequest req;
  req.header.timestamp = ToDateTime(clock_.Now());
  req.header.requestHandle = nextRequest_;
  // The server's certificate is judged again at each renewal, so that a channel does not outlive
  // it by more than one token's lifetime.
  if (renew && link.sec.Secure()) {
    if (auto st = JudgeServerCertificate(link.sec.remote); !st) return st;
  }
  req.requestType = renew ? 1 : 0;
  req.securityMode = link.sec.mode;
  req.requestedLifetime = settings_.tokenLifetimeMs;
  if (link.sec.Secure()) req.clientNonce = crypto::RandomBytes(link.sec.policy->nonceLength);
  std::uint32_t requestId = nextRequest_++;
  auto chunk =
      link.sec.EncodeOpen(requestId, EncodeMessage(typeid_::kOpenSecureChannelRequest, req));
  if (!chunk) return base::Fail(chunk.error());
  if (auto st = link.stream.WriteAll(*chunk, deadline); !st) return st;
  for (;;) {
    auto in = ReadChunk(link.stream, link.sec.limits.receiveChunkSize, deadline);
    if (!in) return base::Fail(in.error());
    std::string_view type = std::string_view(*in).substr(0, 3);
    if (type == "ERR") {
      auto err = DecodeError(std::string_view(*in).substr(8));
      if (!err) return base::Fail(err.error());
      return base::Fail(
          StatusError(err->error, "the server refused the secure channel: " + err->reason));
    }
    if (type == "MSG") {
      // A late answer to an earlier request; its request is gone.
      if (auto p = link.sec.DecodeSymmetric(*in); !p) return base::Fail(p.error());
      continue;
    }
    if (type != "OPN") return base::Fail("expected an OpenSecureChannel response");
    auto payload = link.sec.DecodeOpen(*in);
    if (!payload) return base::Fail(payload.error());
    if (payload->requestId != requestId)
      return base::Fail("OpenSecureChannel response to another request");
    Reader r(payload->body);
    NodeId typeId = r.NodeId();
    if (typeId == NodeId::Numeric(0, typeid_::kServiceFault)) {
      auto fault = r.Record<ResponseHeader>();
      return base::Fail(StatusError(fault.serviceResult, "the server refused the secure channel"));
    }
    auto resp = r.Record<OpenSecureChannelResponse>();
    if (auto st = r.Check(); !st) return base::Fail(st.error());
    if (!(typeId == NodeId::Numeric(0, typeid_::kOpenSecureChannelResponse))) {
      return base::Fail("expected an OpenSecureChannel response");
    }
    if (IsBad(resp.header.serviceResult)) {
      return base::Fail(
          StatusError(resp.header.serviceResult, "the server refused the secure channel"));
    }
    if (link.sec.Secure() && resp.serverNonce.size() != link.sec.policy->nonceLength) {
      return base::Fail(StatusError(status::kBadNonceInvalid, "the server's nonce"));
    }
    if (renew && resp.securityToken.channelId != link.sec.channelId) {
      return base::Fail("the renewed token is for another channel");
    }
    link.sec.channelId = resp.securityToken.channelId;
    SecurityToken token;
    token.tokenId = resp.securityToken.tokenId;
    token.createdAt = resp.securityToken.createdAt;
    token.lifetimeMs = resp.securityToken.revisedLifetime;
    token.created = clock_.Steady();
    link.sec.DeriveKeys(req.clientNonce, resp.serverNonce, token);
    link.sec.InstallToken(std::move(token));
    return {};
  }
}

base::Result<std::string> Client::Exchange(
    Link& link, std::uint32_t typeId, std::uint32_t responseId,
    const std::function<void(Writer&, const RequestHeader&)>& body, base::SteadyTime deadline,
    bool withSession) {
  // Set again below once the request is out: a failure before then is no quiet wait.
  link.quietTimeout = false;
  // Renew the token once three quarters of its lifetime have passed.
  if (const auto& t = link.sec.current;
      t && t->lifetimeMs != 0 &&
      clock_.Steady() - t->created >= std::chrono::milliseconds(t->lifetimeMs) * 3 / 4) {
    if (auto st = OpenChannel(link, true, deadline); !st) return base::Fail(st.error());
  }
  RequestHeader header;
  if (withSession) header.authenticationToken = authToken_;
  header.timestamp = ToDateTime(clock_.Now());
  header.requestHandle = nextRequest_;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  header.timeoutHint = static_cast<std::uint32_t>(std::max<long long>(left.count(), 1));
  std::uint32_t requestId = nextRequest_++;
  Writer w;
  w.NodeId(NodeId::Numeric(0, typeId));
  body(w, header);
  auto chunks = link.sec.EncodeSymmetric("MSG", requestId, w.Bytes());
  if (!chunks) return base::Fail(chunks.error());
  for (const auto& c : *chunks) {
    if (auto st = link.stream.WriteAll(c, deadline); !st) return base::Fail(st.error());
  }
  for (;;) {
    bool quiet = false;
    auto in = NextChunk(link.stream, link.sec.limits.receiveChunkSize, deadline, quiet);
    // Only a wait between whole messages leaves the stream in step: none of this answer's chunks
    // may have been taken yet.
    if (!in) {
      link.quietTimeout = quiet && !link.assembler->Busy();
      return base::Fail(in.error());
    }
    std::string_view type = std::string_view(*in).substr(0, 3);
    if (type == "ERR") {
      auto err = DecodeError(std::string_view(*in).substr(8));
      if (!err) return base::Fail(err.error());
      return base::Fail(base::Error::Wrap(
          StatusError(err->error, "the server closed the connection: " + err->reason).Message(),
          StatusError(err->error, err->reason), &base::kLostConnection));
    }
    if (type != "MSG") return base::Fail("unexpected message type from the server");
    auto payload = link.sec.DecodeSymmetric(*in);
    if (!payload) return base::Fail(payload.error());
    if (payload->requestId != requestId) {
      if (payload->requestId < requestId) continue;  // a late answer to an abandoned request
      return base::Fail("the server answered a request that was not sent");
    }
    auto whole = link.assembler->Add(std::move(*payload));
    if (!whole) return base::Fail(whole.error());
    if (!whole->has_value()) continue;
    std::string msg = std::move(**whole);
    Reader r(msg);
    NodeId got = r.NodeId();
    auto rh = r.Record<ResponseHeader>();
    if (auto st = r.Check(); !st) return base::Fail(st.error());
    if (got == NodeId::Numeric(0, typeid_::kServiceFault)) {
      return base::Fail(StatusError(rh.serviceResult, "the server answered with a fault"));
    }
    if (!(got == NodeId::Numeric(0, responseId))) {
      return base::Failf("the server answered with {} instead of the expected response",
                         FormatNodeId(got));
    }
    if (IsBad(rh.serviceResult))
      return base::Fail(StatusError(rh.serviceResult, "the service failed"));
    // The caller decodes the response from its start.
    Reader again(msg);
    again.NodeId();
    return msg.substr(again.Position());
  }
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

base::Result<std::string> Client::Call(
    const base::Context& ctx, std::uint32_t typeId, std::uint32_t responseId,
    const std::function<void(Writer&, const RequestHeader&)>& fill) {
  std::lock_guard lock(mu_);
  if (!link_ || state_ != ClientState::kConnected) return base::Fail("not connected");
  auto resp = Exchange(*link_, typeId, responseId, fill,
                       base::DeadlineOf(ctx, settings_.requestTimeout), true);
  if (resp) {
    link_->unanswered = 0;
    return resp;
  }
  const base::Error& err = resp.error();
  // A fault from the server leaves the channel usable.
  if (base::Is(err, kServerStatus) && !base::IsLostConnection(err)) {
    link_->unanswered = 0;
    return resp;
  }
  // One request left unanswered says nothing of the channel: its answer, should it come, is
  // matched by its request id and passed over. A second one in a row with nothing answered
  // between them is a channel that no longer carries anything.
  if (link_->quietTimeout && ++link_->unanswered < 2) return resp;
  // Anything else leaves the channel in an unknown state (a broken chunk, an answer out of
  // step): the connection is given up, and its session with it while the server still listens.
  EndLinkLocked(!base::IsLostConnection(err) && !base::Is(err, base::kCanceled));
  return resp;
}

void Client::SendClose(Link& link, base::SteadyTime deadline) {
  auto send = [&](std::string_view type, std::uint32_t typeId, const auto& fill) {
    RequestHeader h;
    h.authenticationToken = authToken_;
    h.timestamp = ToDateTime(clock_.Now());
    h.requestHandle = nextRequest_;
    Writer w;
    w.NodeId(NodeId::Numeric(0, typeId));
    fill(w, h);
    auto chunks = link.sec.EncodeSymmetric(type, nextRequest_++, w.Bytes());
    if (!chunks) return false;
    for (const auto& c : *chunks) {
      if (!link.stream.WriteAll(c, deadline)) return false;
    }
    return true;
  };
  bool sent = send("MSG", typeid_::kCloseSessionRequest, [](Writer& w, const RequestHeader& h) {
    CloseSessionRequest req;
    req.header = h;
    req.deleteSubscriptions = true;
    w.Record(req);
  });
  if (sent) {
    (void)send("CLO", typeid_::kCloseSecureChannelRequest,
               [](Writer& w, const RequestHeader& h) { w.Record(h); });
  }
  if (sent) session_.reset();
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

base::Result<std::vector<DataValue>> Client::Read(const base::Context& ctx,
                                                  std::vector<ReadValueId> nodes,
                                                  TimestampsToReturn timestamps, double maxAge) {
  auto resp = Call(ctx, typeid_::kReadRequest, typeid_::kReadResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     ReadRequest req;
                     req.header = h;
                     req.maxAge = maxAge;
                     req.timestampsToReturn = timestamps;
                     req.nodesToRead = std::move(nodes);
                     w.Record(req);
                   });
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<ReadResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->results);
}

base::Result<std::vector<std::uint32_t>> Client::Write(const base::Context& ctx,
                                                       std::vector<WriteValue> nodes) {
  auto resp = Call(ctx, typeid_::kWriteRequest, typeid_::kWriteResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     WriteRequest req;
                     req.header = h;
                     req.nodesToWrite = std::move(nodes);
                     w.Record(req);
                   });
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<WriteResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->results);
}

base::Result<BrowseResponse> Client::Browse(const base::Context& ctx, BrowseRequest request) {
  auto resp = Call(ctx, typeid_::kBrowseRequest, typeid_::kBrowseResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     request.header = h;
                     w.Record(request);
                   });
  if (!resp) return base::Fail(resp.error());
  return DecodeAs<BrowseResponse>(*resp);
}

base::Result<BrowseResponse> Client::BrowseNext(const base::Context& ctx,
                                                BrowseNextRequest request) {
  auto resp = Call(ctx, typeid_::kBrowseNextRequest, typeid_::kBrowseNextResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     request.header = h;
                     w.Record(request);
                   });
  if (!resp) return base::Fail(resp.error());
  return DecodeAs<BrowseResponse>(*resp);
}

base::Result<std::string> Client::DiscoveryExchange(
    const base::Context& ctx, std::uint32_t typeId, std::uint32_t responseId,
    const std::function<void(Writer&, const RequestHeader&)>& body) {
  std::lock_guard lock(mu_);
  auto deadline = base::DeadlineOf(ctx, settings_.requestTimeout);
  if (link_ && state_ == ClientState::kConnected) {
    return Exchange(*link_, typeId, responseId, body, deadline, false);
  }
  Link probe;
  if (auto st = OpenLink(probe, deadline, false); !st) return base::Fail(st.error());
  auto resp = Exchange(probe, typeId, responseId, body, deadline, false);
  Drop(probe);
  return resp;
}

base::Result<std::vector<EndpointDescription>> Client::GetEndpoints(const base::Context& ctx) {
  auto fill = [&](Writer& w, const RequestHeader& h) {
    GetEndpointsRequest req;
    req.header = h;
    req.endpointUrl = settings_.endpointUrl;
    w.Record(req);
  };
  auto resp =
      DiscoveryExchange(ctx, typeid_::kGetEndpointsRequest, typeid_::kGetEndpointsResponse, fill);
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<GetEndpointsResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->endpoints);
}

base::Result<std::vector<ApplicationDescription>> Client::FindServers(const base::Context& ctx) {
  auto fill = [&](Writer& w, const RequestHeader& h) {
    FindServersRequest req;
    req.header = h;
    req.endpointUrl = settings_.endpointUrl;
    w.Record(req);
  };
  auto resp =
      DiscoveryExchange(ctx, typeid_::kFindServersRequest, typeid_::kFindServersResponse, fill);
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<FindServersResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->servers);
}

base::Status Client::RenewChannel(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!link_ || state_ != ClientState::kConnected) return base::Fail("not connected");
  auto st = OpenChannel(*link_, true, base::DeadlineOf(ctx, settings_.requestTimeout));
  if (!st) {
    Drop(*link_);
    state_ = ClientState::kDisconnected;
  }
  return st;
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
