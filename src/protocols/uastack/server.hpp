// An OPC UA server over UA-TCP: endpoints (URL x policy x mode), secure channels, anonymous
// sessions, and the discovery, session, Browse, Read and Write services over an AddressSpace.
//
// Threads: Start opens the listener and one task that accepts connections; each connection has
// its own task, which handles its requests in order. A janitor task closes sessions and channels
// whose time ran out on the server's clock. Stop wakes every task (through eventfds) and joins
// them; Stop may be called twice. Value callbacks and the write hook run on connection tasks
// with no server lock held. A publishing task runs the subscriptions' cycles and answers the
// Publish requests they hold. Neither task writes to a socket: each connection has an outbox
// that its own writer task sends from, so a client that stops reading delays only itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "protocols/uastack/addressspace.hpp"
#include "protocols/uastack/securechannel.hpp"
#include "protocols/uastack/subscription.hpp"
#include "protocols/uastack/tcp.hpp"

namespace tarveloquin::protocols::uastack {

struct EndpointSecurity {
  MessageSecurityMode mode = MessageSecurityMode::kNone;
  std::string policyUri{kPolicyNoneUri};
};

// Who asks: handed to the write hook.
struct RequestContext {
  MessageSecurityMode securityMode = MessageSecurityMode::kNone;
  std::string securityPolicyUri;
  std::string clientCertificate;  // DER; empty with policy None
  std::string peer;               // "host:port" of the client's connection
  NodeId sessionId;
};

// Answers the nodes of one Write request, one status per node in order.
using WriteHook = std::function<std::vector<std::uint32_t>(const RequestContext&,
                                                           const std::vector<WriteValue>&)>;

// The UserAccessLevel a variable shows to the session asking (its stored level is the most any
// session gets). Called on a connection task with no server lock held.
using UserAccessHook = std::function<std::uint8_t(const RequestContext&, const Node&)>;

struct ServerConfig {
  std::string listenHost = "127.0.0.1";
  std::uint16_t port = 4840;  // 0 picks a free port
  // Advertised endpoint URLs; empty: one "opc.tcp://<listenHost>:<port>".
  std::vector<std::string> endpointUrls;
  std::vector<EndpointSecurity> security = {EndpointSecurity{}};
  std::string applicationUri = "urn:tarveloquin:uastack:server";
  std::string productUri = "urn:tarveloquin:uastack";
  std::string applicationName = "OPC UA server";
  // Served with productUri in the server's build information.
  std::string manufacturerName;
  std::string productName;
  // The application instance certificate (DER) and its key; needed by secure endpoints.
  std::string certificate;
  RsaKey privateKey;
  // Judges the certificate a client opens a secure channel with (DER), on the connection's task,
  // at the opening and again at each renewal; a failure refuses the channel and closes it. Empty:
  // only the validity period is checked (CertificateInTime). A failure of kind
  // kCertificateTimeInvalid is answered BadCertificateTimeInvalid, any other
  // BadCertificateUntrusted.
  std::function<base::Status(const std::string& der)> checkClientCertificate;
  std::uint32_t receiveBufferSize = 65535;
  std::uint32_t sendBufferSize = 65535;
  std::uint32_t maxMessageSize = 16 * 1024 * 1024;
  std::uint32_t maxChunkCount = 4096;
  std::size_t maxChannels = 100;
  std::size_t maxSessions = 100;
  // Sessions no peer can use up: a session whose channel has closed, or that was never activated,
  // is kept at most unboundSessionTimeout (its own time-out when shorter), and when the limit is
  // reached the oldest such session is closed for a new one rather than the new one refused. One
  // peer (one network address: every local client counts as one) holds at most
  // maxSessionsPerPeer; beyond that its own oldest unbound session makes room, or it is refused.
  base::Duration unboundSessionTimeout = std::chrono::seconds(30);
  std::size_t maxSessionsPerPeer = 50;
  // A connection without an activated session yet (a client signing in, or one that only asks for
  // the endpoints) is "pending": its messages may hold at most pendingMaxMessageSize bytes, it must
  // activate a session within pendingTimeout of its acceptance or it is closed, and at most
  // maxPendingChannels of them are open. A new connection beyond that limit, or beyond
  // maxChannels, closes the oldest pending one instead of being turned away, so idle or
  // half-sent connections never lock out clients and the slots stay with real sessions.
  std::uint32_t pendingMaxMessageSize = 64 * 1024;
  base::Duration pendingTimeout = std::chrono::seconds(10);
  std::size_t maxPendingChannels = 20;
  base::Duration helloTimeout = std::chrono::seconds(10);
  base::Duration minSessionTimeout = std::chrono::seconds(10);
  base::Duration maxSessionTimeout = std::chrono::hours(1);
  std::uint32_t minTokenLifetimeMs = 1000;
  std::uint32_t maxTokenLifetimeMs = 3600 * 1000;
  std::uint32_t maxReferencesPerNode = 1000;
  // Answers a connection may have waiting for its client to read them; one more closes the
  // connection, so a client that stops reading costs bounded memory and holds up no one else.
  std::size_t maxOutboxMessages = 128;
  // When set, endpoints also offer user-name sign-in, checked by this function (called on a
  // connection task, no lock held). The password is encrypted with `userTokenPolicyUri` (empty:
  // the channel's policy). Where that would leave it in clear (a token policy None on a channel
  // that does not encrypt), the endpoint offers no user-name sign-in and refuses one.
  std::function<bool(const std::string& user, const std::string& password)> checkUser;
  std::string userTokenPolicyUri{kPolicyBasic256Sha256Uri};
  SubscriptionLimits subscriptionLimits;
  diag::LogFn log;
  // Where refused and closed connections are reported (at "warning", at most one line a minute);
  // empty: `log`.
  diag::LogFn refusals;
};

class Server {
 public:
  Server(ServerConfig config, base::Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  AddressSpace& Nodes() { return *nodes_; }
  // Replaces the default Write handling (which stores values into writable variables of a
  // matching type). Set before Start. The hook sees only the nodes that pass the checks every
  // write meets (a known node, its Value attribute, a writable variable, no index range, a value);
  // and since a hook passes the value on and keeps nothing else, a write that carries a status
  // code or time stamps is refused before it with BadWriteNotSupported.
  void SetWriteHook(WriteHook hook);
  // Narrows the UserAccessLevel attribute per session. Set before Start.
  void SetUserAccessHook(UserAccessHook hook);

  // Listens and starts serving. Fails when the configuration is unusable (a secure endpoint
  // without certificate and key) or the port cannot be listened on.
  base::Status Start();
  void Stop();
  std::uint16_t Port() const { return port_; }
  std::vector<EndpointDescription> Endpoints() const;
  // Open sessions and connections, for tests and status.
  std::size_t SessionCount() const;
  std::size_t ConnectionCount() const;
  std::size_t SubscriptionCount() const { return subscriptions_->Count(); }

 private:
  class Connection;
  struct Session;
  friend class Connection;

  void AcceptLoop(std::stop_token stop);
  void JanitorLoop(std::stop_token stop);
  // Runs the subscriptions' publishing cycles on the server's clock.
  void PublishLoop(std::stop_token stop);
  void Reap();
  // Called when a connection ends: its sessions are unbound from then on.
  void UnbindSessions(std::uint32_t channelId);
  // Takes a new session into sessions_ (mu_ held), closing the oldest unbound one where a limit is
  // reached; false when no room can be made. `closed` receives the session closed for it.
  bool AdmitSession(const std::shared_ptr<Session>& session, const std::string& peerHost,
                    std::vector<std::string>& closed, std::string& refusal);
  // Takes a new connection into connections_, closing the oldest pending one where the limits
  // are reached; false when every slot belongs to a connection with an activated session.
  bool Admit(const std::shared_ptr<Connection>& conn);
  // Logs a refused or closed connection at warning, at most once a minute; the refusals in
  // between are counted into the next line.
  void NoteRefusal(std::string_view peer, std::string_view reason);

  // set at construction
  ServerConfig config_;
  base::Clock& clock_;
  std::unique_ptr<AddressSpace> nodes_;
  std::unique_ptr<Subscriptions> subscriptions_;  // fed by the values set in nodes_
  WriteHook writeHook_;
  UserAccessHook userAccessHook_;
  Waker waker_;

  std::uint16_t port_ = 0;
  TcpListener listener_;
  std::optional<base::Task> acceptor_;
  std::optional<base::Task> janitor_;
  std::optional<base::Task> publisher_;
  std::atomic<std::uint32_t> nextChannelId_{1};
  std::atomic<std::uint32_t> nextSession_{1};

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Session>>
      sessions_;          // by authentication token, guarded by mu_
  bool stopped_ = false;  // guarded by mu_

  std::mutex refusalMu_;
  std::optional<base::Instant> refusalLoggedAt_;  // guarded by refusalMu_
  std::size_t refusalsUnlogged_ = 0;              // guarded by refusalMu_
};

}  // namespace tarveloquin::protocols::uastack
