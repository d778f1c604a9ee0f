// The transport and the secure channel of one connection: Hello, OpenSecureChannel, the
// symmetric messages and the outbox its writer sends from.
#include "protocols/uastack/server_parts.hpp"

namespace tarveloquin::protocols::uastack {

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

}  // namespace tarveloquin::protocols::uastack
