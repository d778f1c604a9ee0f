#include "protocols/uastack/securechannel.hpp"

#include "crypto/crypto.hpp"
#include "protocols/uastack/status.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

constexpr SecurityPolicy kPolicies[] = {
    {.name = "None", .uri = kPolicyNoneUri, .none = true},
    {.name = "Basic256Sha256",
     .uri = kPolicyBasic256Sha256Uri,
     .none = false,
     .asymmetricEncryption = RsaPadding::kOaepSha1,
     .asymmetricSignature = RsaSignature::kPkcs1v15Sha256,
     .asymmetricSignatureUri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
     .asymmetricEncryptionUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
     .signingKeyLength = 32,
     .encryptingKeyLength = 32,
     .nonceLength = 32,
     .symmetricSignatureLength = 32,
     .minKeyBytes = 256,
     .maxKeyBytes = 512},
    // As Basic256Sha256, with AES-128 for the messages (a 16-byte encrypting key).
    {.name = "Aes128_Sha256_RsaOaep",
     .uri = kPolicyAes128Sha256RsaOaepUri,
     .none = false,
     .asymmetricEncryption = RsaPadding::kOaepSha1,
     .asymmetricSignature = RsaSignature::kPkcs1v15Sha256,
     .asymmetricSignatureUri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
     .asymmetricEncryptionUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
     .signingKeyLength = 32,
     .encryptingKeyLength = 16,
     .nonceLength = 32,
     .symmetricSignatureLength = 32,
     .minKeyBytes = 256,
     .maxKeyBytes = 512},
    // RSA-PSS signatures (SHA-256, a salt as long as the digest) and RSA-OAEP with SHA-256 and
    // MGF1-SHA-256, whose plain block is 66 bytes shorter than the key.
    {.name = "Aes256_Sha256_RsaPss",
     .uri = kPolicyAes256Sha256RsaPssUri,
     .none = false,
     .asymmetricEncryption = RsaPadding::kOaepSha256,
     .asymmetricSignature = RsaSignature::kPssSha256,
     .asymmetricSignatureUri = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256",
     .asymmetricEncryptionUri = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256",
     .signingKeyLength = 32,
     .encryptingKeyLength = 32,
     .nonceLength = 32,
     .symmetricSignatureLength = 32,
     .minKeyBytes = 256,
     .maxKeyBytes = 512},
};

constexpr std::size_t kMessageHeader = 8;
constexpr std::size_t kSymmetricHeader = 16;  // message header, channel id, token id
constexpr std::size_t kSequenceHeader = 8;
constexpr std::size_t kAesBlock = 16;

void PutUInt32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t GetUInt32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  return v;
}

base::Error StatusFail(std::uint32_t code, std::string what) {
  return base::Error(fmt::format("{} ({})", what, StatusCodeName(code)));
}

// Appends the padding of an encrypted message: the size byte, the padding bytes (each equal to
// the size's low byte) and, for keys above 2048 bits, the size's high byte.
void AppendPadding(std::string& s, std::size_t padding, bool extra) {
  auto low = static_cast<char>(padding & 0xff);
  s.push_back(low);
  s.append(padding, low);
  if (extra) s.push_back(static_cast<char>((padding >> 8) & 0xff));
}

// Removes and checks the padding at the end of `plain` (signature already taken off).
base::Result<std::size_t> StripPadding(std::string_view plain, bool extra) {
  std::size_t need = extra ? 2 : 1;
  if (plain.size() < kSequenceHeader + need) return base::Fail("padding: message too short");
  std::size_t padding = static_cast<std::uint8_t>(plain[plain.size() - need]);
  if (extra) padding |= static_cast<std::size_t>(static_cast<std::uint8_t>(plain.back())) << 8;
  if (plain.size() < kSequenceHeader + need + padding)
    return base::Fail("padding: longer than the message");
  std::size_t start = plain.size() - need - padding;
  auto low = static_cast<char>(padding & 0xff);
  for (std::size_t i = start; i < plain.size() - need; ++i) {
    if (plain[i] != low) return base::Fail("padding: bytes do not match its size");
  }
  return start;
}

}  // namespace

const SecurityPolicy* FindPolicy(std::string_view uri) {
  for (const auto& p : kPolicies) {
    if (p.uri == uri) return &p;
  }
  return nullptr;
}

const SecurityPolicy& PolicyNone() { return kPolicies[0]; }

base::Result<AsymmetricHeader> ParseAsymmetricHeader(std::string_view chunk) {
  Reader r(chunk);
  r.Raw(kMessageHeader);
  AsymmetricHeader h;
  h.channelId = r.UInt32();
  h.policyUri = r.String();
  h.senderCertificate = r.ByteString();
  h.receiverThumbprint = r.ByteString();
  if (auto st = r.Check(); !st) return base::Fail(st.error());
  return h;
}

const SecurityToken* ChannelSecurity::SendToken() const {
  // A server keeps answering with the old token until the client has used the new one.
  if (isServer && previous) return &*previous;
  return current ? &*current : nullptr;
}

void ChannelSecurity::InstallToken(SecurityToken token) {
  if (current) previous = std::move(current);
  current = std::move(token);
}

void ChannelSecurity::DeriveKeys(std::string_view clientNonce, std::string_view serverNonce,
                                 SecurityToken& token) const {
  if (!Secure()) return;
  std::size_t len = policy->signingKeyLength + policy->encryptingKeyLength + kAesBlock;
  auto split = [&](const std::string& bytes) {
    SymmetricKeys k;
    k.signingKey = bytes.substr(0, policy->signingKeyLength);
    k.encryptingKey = bytes.substr(policy->signingKeyLength, policy->encryptingKeyLength);
    k.iv = bytes.substr(policy->signingKeyLength + policy->encryptingKeyLength, kAesBlock);
    return k;
  };
  SymmetricKeys clientKeys = split(PSha256(serverNonce, clientNonce, len));
  SymmetricKeys serverKeys = split(PSha256(clientNonce, serverNonce, len));
  token.send = isServer ? serverKeys : clientKeys;
  token.receive = isServer ? clientKeys : serverKeys;
}

base::Status ChannelSecurity::CheckSequence(std::uint32_t seq) {
  if (receiveSequence_) {
    std::uint32_t last = *receiveSequence_;
    bool next = seq == last + 1 || (last >= 0xFFFFFBFFu && seq < 1024);
    if (!next) {
      return base::Fail(StatusFail(status::kBadSequenceNumberInvalid,
                                   fmt::format("sequence number {} after {}", seq, last)));
    }
  }
  receiveSequence_ = seq;
  return {};
}

base::Result<std::string> ChannelSecurity::EncodeOpen(std::uint32_t requestId,
                                                      std::string_view body) {
  Writer w;
  w.Raw("OPNF");
  w.UInt32(0);  // size, set below
  w.UInt32(channelId);
  w.String(policy->uri);
  if (Secure()) {
    if (!remote.publicKey.Valid() || !localKey.Valid()) {
      return base::Fail("secure channel: certificates and keys are missing");
    }
    w.ByteString(localCertificate);
    w.ByteString(Sha1(remote.der));
  } else {
    w.ByteString("");
    w.ByteString("");
  }
  std::size_t headerEnd = w.Size();
  w.UInt32(++sendSequence_);
  w.UInt32(requestId);
  w.Raw(body);
  std::string msg = w.Take();
  if (!Secure()) {
    PutUInt32(msg, 4, static_cast<std::uint32_t>(msg.size()));
    return msg;
  }
  const RsaKey& their = remote.publicKey;
  auto plainBlock = static_cast<std::size_t>(RsaPlainBlock(their, policy->asymmetricEncryption));
  auto cipherBlock = static_cast<std::size_t>(their.Bytes());
  auto sigSize = static_cast<std::size_t>(localKey.Bytes());
  bool extra = their.Bytes() > 256;
  std::size_t plainLen = (msg.size() - headerEnd) + 1 + (extra ? 1 : 0) + sigSize;
  std::size_t padding = (plainBlock - plainLen % plainBlock) % plainBlock;
  AppendPadding(msg, padding, extra);
  std::size_t blocks = (msg.size() - headerEnd + sigSize) / plainBlock;
  PutUInt32(msg, 4, static_cast<std::uint32_t>(headerEnd + blocks * cipherBlock));
  auto sig = RsaSign(localKey, msg, policy->asymmetricSignature);
  if (!sig) return base::Fail(sig.error());
  msg += *sig;
  auto enc =
      RsaEncrypt(their, std::string_view(msg).substr(headerEnd), policy->asymmetricEncryption);
  if (!enc) return base::Fail(enc.error());
  msg.resize(headerEnd);
  msg += *enc;
  return msg;
}

base::Result<ChunkPayload> ChannelSecurity::DecodeOpen(std::string_view chunk) {
  auto header = ParseAsymmetricHeader(chunk);
  if (!header) return base::Fail(header.error());
  if (header->policyUri != policy->uri) {
    return base::Fail(
        StatusFail(status::kBadSecurityPolicyRejected, "secure channel: policy changed"));
  }
  Reader hr(chunk);
  hr.Raw(kMessageHeader + 4);
  hr.String();
  hr.ByteString();
  hr.ByteString();
  std::size_t headerEnd = hr.Position();
  std::string plain;
  std::string_view bodyView;
  if (!Secure()) {
    bodyView = chunk.substr(headerEnd);
  } else {
    if (header->receiverThumbprint != Sha1(localCertificate)) {
      return base::Fail(StatusFail(status::kBadCertificateInvalid,
                                   "secure channel: the message is for another certificate"));
    }
    auto dec = RsaDecrypt(localKey, chunk.substr(headerEnd), policy->asymmetricEncryption);
    if (!dec) {
      return base::Fail(
          StatusFail(status::kBadSecurityChecksFailed, "secure channel: " + dec.error().Message()));
    }
    plain = std::move(*dec);
    auto sigSize = static_cast<std::size_t>(remote.publicKey.Bytes());
    if (plain.size() < kSequenceHeader + sigSize) {
      return base::Fail(
          StatusFail(status::kBadSecurityChecksFailed, "secure channel: message too short"));
    }
    std::string signedPart(chunk.substr(0, headerEnd));
    signedPart.append(plain, 0, plain.size() - sigSize);
    if (!RsaVerify(remote.publicKey, signedPart,
                   std::string_view(plain).substr(plain.size() - sigSize),
                   policy->asymmetricSignature)) {
      return base::Fail(
          StatusFail(status::kBadSecurityChecksFailed, "secure channel: bad signature"));
    }
    auto start = StripPadding(std::string_view(plain).substr(0, plain.size() - sigSize),
                              localKey.Bytes() > 256);
    if (!start)
      return base::Fail(StatusFail(status::kBadSecurityChecksFailed, start.error().Message()));
    plain.resize(*start);
    bodyView = plain;
  }
  if (bodyView.size() < kSequenceHeader) return base::Fail("secure channel: message too short");
  ChunkPayload out;
  out.messageType = std::string(chunk.substr(0, 3));
  out.chunkType = chunk[3];
  out.sequenceNumber = GetUInt32(bodyView, 0);
  out.requestId = GetUInt32(bodyView, 4);
  out.body = std::string(bodyView.substr(kSequenceHeader));
  if (auto st = CheckSequence(out.sequenceNumber); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<std::string>> ChannelSecurity::EncodeSymmetric(std::string_view type,
                                                                        std::uint32_t requestId,
                                                                        std::string_view body) {
  const SecurityToken* token = SendToken();
  if (token == nullptr) return base::Fail("secure channel: not open");
  bool sign = Secure() && mode != MessageSecurityMode::kNone;
  bool encrypt = Secure() && mode == MessageSecurityMode::kSignAndEncrypt;
  std::size_t sigSize = sign ? policy->symmetricSignatureLength : 0;
  std::size_t chunkSize = limits.sendChunkSize;
  std::size_t maxBody = 0;
  if (encrypt) {
    maxBody =
        (chunkSize - kSymmetricHeader) / kAesBlock * kAesBlock - kSequenceHeader - sigSize - 1;
  } else {
    maxBody = chunkSize - kSymmetricHeader - kSequenceHeader - sigSize;
  }
  std::size_t chunks = body.empty() ? 1 : (body.size() + maxBody - 1) / maxBody;
  if ((limits.maxSendChunks != 0 && chunks > limits.maxSendChunks) ||
      (limits.maxSendMessageSize != 0 && body.size() > limits.maxSendMessageSize)) {
    return base::Fail(
        StatusFail(isServer ? status::kBadResponseTooLarge : status::kBadRequestTooLarge,
                   fmt::format("message of {} bytes is larger than the peer takes", body.size())));
  }
  std::vector<std::string> out;
  out.reserve(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    std::string_view piece = body.substr(i * maxBody, maxBody);
    Writer w;
    w.Raw(type);
    w.Byte(i + 1 == chunks ? 'F' : 'C');
    w.UInt32(0);
    w.UInt32(channelId);
    w.UInt32(token->tokenId);
    w.UInt32(++sendSequence_);
    w.UInt32(requestId);
    w.Raw(piece);
    std::string msg = w.Take();
    std::size_t size = msg.size() + sigSize;
    std::size_t padding = 0;
    if (encrypt) {
      padding = (kAesBlock - (msg.size() - kSymmetricHeader + 1 + sigSize) % kAesBlock) % kAesBlock;
      size += padding + 1;
    }
    PutUInt32(msg, 4, static_cast<std::uint32_t>(size));
    if (encrypt) AppendPadding(msg, padding, false);
    if (sign) msg += HmacSha256(token->send.signingKey, msg);
    if (encrypt) {
      auto enc = AesCbc(true, token->send.encryptingKey, token->send.iv,
                        std::string_view(msg).substr(kSymmetricHeader));
      if (!enc) return base::Fail(enc.error());
      msg.resize(kSymmetricHeader);
      msg += *enc;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

base::Result<ChunkPayload> ChannelSecurity::DecodeSymmetric(std::string_view chunk) {
  if (chunk.size() < kSymmetricHeader + kSequenceHeader) {
    return base::Fail(StatusFail(status::kBadDecodingError, "secure channel: chunk too short"));
  }
  std::uint32_t channel = GetUInt32(chunk, 8);
  std::uint32_t tokenId = GetUInt32(chunk, 12);
  if (channel != channelId) {
    return base::Fail(StatusFail(status::kBadTcpSecureChannelUnknown,
                                 fmt::format("secure channel: unknown channel {}", channel)));
  }
  const SecurityToken* token = nullptr;
  if (current && current->tokenId == tokenId) {
    token = &*current;
  } else if (previous && previous->tokenId == tokenId) {
    token = &*previous;
  } else {
    return base::Fail(StatusFail(status::kBadSecureChannelTokenUnknown,
                                 fmt::format("secure channel: unknown token {}", tokenId)));
  }
  bool sign = Secure() && mode != MessageSecurityMode::kNone;
  bool encrypt = Secure() && mode == MessageSecurityMode::kSignAndEncrypt;
  std::string plain(chunk);
  if (encrypt) {
    if ((plain.size() - kSymmetricHeader) % kAesBlock != 0) {
      return base::Fail(
          StatusFail(status::kBadSecurityChecksFailed, "secure channel: bad block length"));
    }
    auto dec = AesCbc(false, token->receive.encryptingKey, token->receive.iv,
                      std::string_view(plain).substr(kSymmetricHeader));
    if (!dec) return base::Fail(dec.error());
    plain.replace(kSymmetricHeader, std::string::npos, *dec);
  }
  std::size_t end = plain.size();
  if (sign) {
    std::size_t sigSize = policy->symmetricSignatureLength;
    if (end < kSymmetricHeader + kSequenceHeader + sigSize) {
      return base::Fail(
          StatusFail(status::kBadSecurityChecksFailed, "secure channel: chunk too short"));
    }
    end -= sigSize;
    std::string expect =
        HmacSha256(token->receive.signingKey, std::string_view(plain).substr(0, end));
    if (!crypto::ConstantTimeEqual(expect, std::string_view(plain).substr(end))) {
      return base::Fail(
          StatusFail(status::kBadSecurityChecksFailed, "secure channel: bad signature"));
    }
  }
  std::string_view rest = std::string_view(plain).substr(kSymmetricHeader, end - kSymmetricHeader);
  if (encrypt) {
    auto start = StripPadding(rest, false);
    if (!start)
      return base::Fail(StatusFail(status::kBadSecurityChecksFailed, start.error().Message()));
    rest = rest.substr(0, *start);
  }
  if (rest.size() < kSequenceHeader) {
    return base::Fail(StatusFail(status::kBadDecodingError, "secure channel: chunk too short"));
  }
  ChunkPayload out;
  out.messageType = std::string(chunk.substr(0, 3));
  out.chunkType = chunk[3];
  out.tokenId = tokenId;
  out.sequenceNumber = GetUInt32(rest, 0);
  out.requestId = GetUInt32(rest, 4);
  out.body = std::string(rest.substr(kSequenceHeader));
  if (auto st = CheckSequence(out.sequenceNumber); !st) return base::Fail(st.error());
  // The peer has moved to the newest token: the old one is no longer needed.
  if (previous && current && tokenId == current->tokenId) previous.reset();
  return out;
}

namespace {

// A transport message: its type, its size (the whole message) and its fields.
template <typename T>
std::string EncodeTransport(std::string_view type, const T& m) {
  Writer w;
  w.Raw(type);
  w.UInt32(0);
  w.Record(m);
  std::string s = w.Take();
  PutUInt32(s, 4, static_cast<std::uint32_t>(s.size()));
  return s;
}

template <typename T>
base::Result<T> DecodeTransport(std::string_view body) {
  Reader r(body);
  T m = r.Record<T>();
  if (auto st = r.Check(); !st) return base::Fail(st.error());
  return m;
}

}  // namespace

std::string EncodeHello(const HelloMessage& m) { return EncodeTransport("HELF", m); }
std::string EncodeAcknowledge(const AcknowledgeMessage& m) { return EncodeTransport("ACKF", m); }
std::string EncodeError(const ErrorMessage& m) { return EncodeTransport("ERRF", m); }

base::Result<HelloMessage> DecodeHello(std::string_view body) {
  auto m = DecodeTransport<HelloMessage>(body);
  if (m && m->endpointUrl.size() > 4096) {
    return base::Fail("hello: endpoint URL longer than 4096 bytes");
  }
  return m;
}

base::Result<AcknowledgeMessage> DecodeAcknowledge(std::string_view body) {
  return DecodeTransport<AcknowledgeMessage>(body);
}

base::Result<ErrorMessage> DecodeError(std::string_view body) {
  return DecodeTransport<ErrorMessage>(body);
}

}  // namespace tarveloquin::protocols::uastack
