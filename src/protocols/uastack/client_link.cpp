// The link under the client: its TCP connection, secure channel, and one request's exchange.
#include "protocols/uastack/client_link.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "crypto/crypto.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/trust.hpp"

namespace tarveloquin::protocols::uastack {

base::Error StatusError(std::uint32_t code, std::string_view what) {
  return base::Error(fmt::format("{}: {} (0x{:08X})", what, StatusCodeName(code), code),
                     &kServerStatus);
}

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

}  // namespace tarveloquin::protocols::uastack
