// Message security of a secure channel: the policy table, the chunk layout of OPN (asymmetric)
// and MSG/CLO (symmetric) messages, signing, encryption, padding, sequence numbers and tokens.
//
// A ChannelSecurity belongs to one connection and is used by one thread at a time (the
// connection's owner serialises sending and receiving).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/uastack/messages.hpp"
#include "protocols/uastack/uacrypto.hpp"

namespace tarveloquin::protocols::uastack {

inline constexpr std::string_view kPolicyUriPrefix = "http://opcfoundation.org/UA/SecurityPolicy#";
inline constexpr std::string_view kPolicyNoneUri =
    "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view kPolicyBasic256Sha256Uri =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view kPolicyAes128Sha256RsaOaepUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view kPolicyAes256Sha256RsaPssUri =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";

struct SecurityPolicy {
  std::string_view name;
  std::string_view uri;
  bool none = true;
  RsaPadding asymmetricEncryption = RsaPadding::kOaepSha1;
  RsaSignature asymmetricSignature = RsaSignature::kPkcs1v15Sha256;
  std::string_view asymmetricSignatureUri;   // SignatureData.algorithm
  std::string_view asymmetricEncryptionUri;  // UserNameIdentityToken.encryptionAlgorithm
  std::size_t signingKeyLength = 0;
  std::size_t encryptingKeyLength = 0;
  std::size_t nonceLength = 0;
  std::size_t symmetricSignatureLength = 0;
  int minKeyBytes = 0;
  int maxKeyBytes = 0;
};

// The policies this stack speaks, looked up by URI.
const SecurityPolicy* FindPolicy(std::string_view uri);
const SecurityPolicy& PolicyNone();

// Sizes agreed in Hello/Acknowledge. Zero in a maximum means "no limit".
struct ChannelLimits {
  std::uint32_t sendChunkSize = 65535;
  std::uint32_t receiveChunkSize = 65535;
  std::uint32_t maxSendMessageSize = 0;
  std::uint32_t maxSendChunks = 0;
  std::uint32_t maxReceiveMessageSize = 16 * 1024 * 1024;
  std::uint32_t maxReceiveChunks = 4096;
};

struct SymmetricKeys {
  std::string signingKey;
  std::string encryptingKey;
  std::string iv;
};

struct SecurityToken {
  std::uint32_t tokenId = 0;
  std::int64_t createdAt = 0;  // DateTime
  std::uint32_t lifetimeMs = 0;
  base::Instant created{};  // on the owner's clock
  SymmetricKeys send;
  SymmetricKeys receive;
};

// One decoded chunk: its type ("OPN", "MSG", "CLO"), chunk type ('F', 'C', 'A') and body piece.
struct ChunkPayload {
  std::string messageType;
  char chunkType = 'F';
  std::uint32_t requestId = 0;
  std::uint32_t sequenceNumber = 0;
  std::uint32_t tokenId = 0;
  std::string body;
};

struct AsymmetricHeader {
  std::uint32_t channelId = 0;
  std::string policyUri;
  std::string senderCertificate;
  std::string receiverThumbprint;
};

// Reads the clear header of an OPN chunk (whole chunk, message header included).
base::Result<AsymmetricHeader> ParseAsymmetricHeader(std::string_view chunk);

class ChannelSecurity {
 public:
  const SecurityPolicy* policy = &PolicyNone();
  MessageSecurityMode mode = MessageSecurityMode::kNone;
  RsaKey localKey;               // our private key (secure policies)
  std::string localCertificate;  // our certificate, DER
  Certificate remote;            // the peer's certificate (secure policies)
  std::uint32_t channelId = 0;
  ChannelLimits limits;
  bool isServer = false;

  // Tokens: `current` is the newest; `previous` is still accepted from the peer after a renewal
  // (and used for sending by a server until the client uses the new one).
  std::optional<SecurityToken> current;
  std::optional<SecurityToken> previous;

  bool Secure() const { return !policy->none; }

  // An OPN message as one chunk, signed and encrypted with the asymmetric keys unless the
  // policy is None.
  base::Result<std::string> EncodeOpen(std::uint32_t requestId, std::string_view body);
  base::Result<ChunkPayload> DecodeOpen(std::string_view chunk);

  // A MSG or CLO message split into chunks within the agreed sizes. Fails when the message is
  // larger than the peer takes.
  base::Result<std::vector<std::string>> EncodeSymmetric(std::string_view type,
                                                         std::uint32_t requestId,
                                                         std::string_view body);
  base::Result<ChunkPayload> DecodeSymmetric(std::string_view chunk);

  // Fills the token's keys from both nonces (each side derives the same four keys).
  void DeriveKeys(std::string_view clientNonce, std::string_view serverNonce,
                  SecurityToken& token) const;

  // Installs a new token after an OpenSecureChannel exchange; the old one stays acceptable.
  void InstallToken(SecurityToken token);

 private:
  base::Status CheckSequence(std::uint32_t seq);
  const SecurityToken* SendToken() const;

  std::uint32_t sendSequence_ = 0;
  std::optional<std::uint32_t> receiveSequence_;
};

// The byte layout of the transport's own messages.
struct HelloMessage {
  std::uint32_t protocolVersion = 0;
  std::uint32_t receiveBufferSize = 65535;
  std::uint32_t sendBufferSize = 65535;
  std::uint32_t maxMessageSize = 16 * 1024 * 1024;
  std::uint32_t maxChunkCount = 4096;
  std::string endpointUrl;
  static constexpr auto Fields() {
    return std::tuple{&HelloMessage::protocolVersion, &HelloMessage::receiveBufferSize,
                      &HelloMessage::sendBufferSize,  &HelloMessage::maxMessageSize,
                      &HelloMessage::maxChunkCount,   &HelloMessage::endpointUrl};
  }
};
struct AcknowledgeMessage {
  std::uint32_t protocolVersion = 0;
  std::uint32_t receiveBufferSize = 65535;
  std::uint32_t sendBufferSize = 65535;
  std::uint32_t maxMessageSize = 16 * 1024 * 1024;
  std::uint32_t maxChunkCount = 4096;
  static constexpr auto Fields() {
    return std::tuple{&AcknowledgeMessage::protocolVersion, &AcknowledgeMessage::receiveBufferSize,
                      &AcknowledgeMessage::sendBufferSize, &AcknowledgeMessage::maxMessageSize,
                      &AcknowledgeMessage::maxChunkCount};
  }
};
struct ErrorMessage {
  std::uint32_t error = 0;
  std::string reason;
  static constexpr auto Fields() { return std::tuple{&ErrorMessage::error, &ErrorMessage::reason}; }
};

std::string EncodeHello(const HelloMessage& m);
std::string EncodeAcknowledge(const AcknowledgeMessage& m);
std::string EncodeError(const ErrorMessage& m);
// Decode the body after the 8-byte message header.
base::Result<HelloMessage> DecodeHello(std::string_view body);
base::Result<AcknowledgeMessage> DecodeAcknowledge(std::string_view body);
base::Result<ErrorMessage> DecodeError(std::string_view body);

inline constexpr std::uint32_t kMinBufferSize = 8192;

}  // namespace tarveloquin::protocols::uastack
