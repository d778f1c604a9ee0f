// An OPC UA client over UA-TCP: one connection, one secure channel, one session.
//
// Calls are blocking and may come from several tasks: they are carried one at a time over the
// one channel (a mutex is held for each whole exchange). The client never reconnects by itself;
// after a lost connection Connected() is false and the owner makes a new client. The channel's
// security token is renewed before a request once three quarters of its lifetime have passed
// on the client's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "protocols/uastack/connection.hpp"
#include "protocols/uastack/messages.hpp"
#include "protocols/uastack/securechannel.hpp"
#include "protocols/uastack/tcp.hpp"

namespace tarveloquin::protocols::uastack {

struct ClientSettings {
  std::string endpointUrl;
  // Replaced by the first URI of the client certificate when it carries one.
  std::string applicationUri = "urn:tarveloquin:uastack:client";
  std::string applicationName = "OPC UA client";
  std::string productUri = "urn:tarveloquin:uastack";
  base::Duration requestTimeout = std::chrono::seconds(3);
  base::Duration dialTimeout = std::chrono::seconds(3);
  base::Duration sessionTimeout = std::chrono::seconds(120);
  MessageSecurityMode securityMode = MessageSecurityMode::kNone;
  std::string securityPolicyUri{kPolicyNoneUri};
  // PEM or DER; read when the mode is Sign or SignAndEncrypt.
  std::string certificateFile;
  std::string privateKeyFile;
  // Empty: anonymous.
  std::string userName;
  std::string password;
  // Sign and SignAndEncrypt: judges the server's certificate (DER) taken from the matched
  // GetEndpoints entry, before the secure channel opens and again before each renewal. None: judges
  // the certificate a password is encrypted for, before the password goes out (an anonymous sign-in
  // asks nothing). Its error fails Connect unchanged. Called on the connecting task. Empty: a
  // certificate inside its validity period is taken (CertificateInTime).
  std::function<base::Status(const std::string& der)> checkServerCertificate;
  std::uint32_t tokenLifetimeMs = 600000;
  std::uint32_t receiveBufferSize = 65535;
  std::uint32_t sendBufferSize = 65535;
  std::uint32_t maxMessageSize = 16 * 1024 * 1024;
  std::uint32_t maxChunkCount = 4096;
};

enum class ClientState { kDisconnected, kConnected, kClosed };

// Kind of the errors that carry a status code from the server (a fault, a bad service result,
// a transport error message).
inline constexpr base::ErrorKind kServerStatus{"opc ua status"};

class Client {
 public:
  // Checks the settings and loads the certificate and key when the mode needs them. Every failed
  // setting is reported, one per line ("Failed to load certificate: ...").
  static base::Result<std::unique_ptr<Client>> Create(ClientSettings settings,
                                                      base::Clock& clock = base::SystemClock());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the connection, the secure channel and the session before ctx's deadline (or the dial
  // time-out). A failure leaves nothing open.
  base::Status Connect(const base::Context& ctx);
  ClientState State() const { return state_.load(); }
  bool Connected() const { return state_.load() == ClientState::kConnected; }

  base::Result<std::vector<DataValue>> Read(
      const base::Context& ctx, std::vector<ReadValueId> nodes,
      TimestampsToReturn timestamps = TimestampsToReturn::kSource, double maxAge = 0);
  base::Result<std::vector<std::uint32_t>> Write(const base::Context& ctx,
                                                 std::vector<WriteValue> nodes);
  base::Result<BrowseResponse> Browse(const base::Context& ctx, BrowseRequest request);
  base::Result<BrowseResponse> BrowseNext(const base::Context& ctx, BrowseNextRequest request);
  // Over the open channel, or over a channel of its own (policy None, no session) when not
  // connected.
  base::Result<std::vector<EndpointDescription>> GetEndpoints(const base::Context& ctx);
  base::Result<std::vector<ApplicationDescription>> FindServers(const base::Context& ctx);

  // Renews the channel's security token now.
  base::Status RenewChannel(const base::Context& ctx);
  // Closes the session and the channel within ctx's deadline (2 s at most); a call in progress
  // is ended first. May be called twice.
  void Close(const base::Context& ctx);

  // The server's endpoint that the client matched (secure modes) and the channel's token id.
  std::uint32_t TokenId() const;

 private:
  Client(ClientSettings settings, base::Clock& clock);

  struct Link;  // one TCP connection with its channel
  base::Status JudgeServerCertificate(const Certificate& cert) const;
  base::Status OpenLink(Link& link, base::SteadyTime deadline, bool secure);
  base::Status OpenChannel(Link& link, bool renew, base::SteadyTime deadline);
  base::Result<std::string> Exchange(Link& link, std::uint32_t typeId, std::uint32_t responseId,
                                     const std::function<void(Writer&, const RequestHeader&)>& body,
                                     base::SteadyTime deadline, bool withSession);
  base::Status ConnectLocked(base::SteadyTime deadline);
  // A discovery call without a session: over the open channel when connected, otherwise over a
  // channel opened for this call alone.
  base::Result<std::string> DiscoveryExchange(
      const base::Context& ctx, std::uint32_t typeId, std::uint32_t responseId,
      const std::function<void(Writer&, const RequestHeader&)>& body);
  // One service call over the session's channel.
  base::Result<std::string> Call(const base::Context& ctx, std::uint32_t typeId,
                                 std::uint32_t responseId,
                                 const std::function<void(Writer&, const RequestHeader&)>& fill);
  base::Result<EndpointDescription> MatchEndpoint(
      const std::vector<EndpointDescription>& endpoints) const;
  base::Result<ExtensionObject> IdentityToken(const EndpointDescription& endpoint,
                                              const std::string& serverCert,
                                              const std::string& serverNonce) const;
  void Drop(Link& link);
  // Writes CloseSession and CloseSecureChannel on the link without waiting for answers.
  void SendClose(Link& link, base::SteadyTime deadline);
  // Gives the connection up; `tellServer`: the link still carries what is written, and the
  // session is closed over it first.
  void EndLinkLocked(bool tellServer);
  // Closes the session a lost connection left on the server, over a connection of its own.
  void CloseOrphanLocked(base::SteadyTime deadline);

  // set at construction
  ClientSettings settings_;
  base::Clock& clock_;
  std::string host_;
  std::uint16_t port_ = 0;
  const SecurityPolicy* policy_ = nullptr;
  Certificate certificate_;
  RsaKey key_;

  std::atomic<ClientState> state_{ClientState::kDisconnected};
  mutable std::mutex mu_;       // held for each whole exchange over the channel
  std::unique_ptr<Link> link_;  // guarded by mu_
  NodeId authToken_;            // guarded by mu_
  // The session the server may still hold, with what taking it over on a new channel needs;
  // guarded by mu_. Set once activated, cleared once closed.
  struct Session {
    EndpointDescription endpoint;
    std::string serverCert;  // of the channel (secure modes)
    std::string tokenCert;   // the user token is encrypted for
    std::string serverNonce;
  };
  std::optional<Session> session_;
  std::uint32_t nextRequest_ = 1;  // guarded by mu_
  std::mutex wakeMu_;
  std::shared_ptr<Waker> activeWaker_;  // the channel's waker, guarded by wakeMu_: Close ends a
                                        // call in progress through it
};

}  // namespace tarveloquin::protocols::uastack
