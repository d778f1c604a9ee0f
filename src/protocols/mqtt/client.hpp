// The one MQTT 3.1.1 client of the gateway, shared by everything that talks to a broker: the
// "mqtt" destination, and the MQTT sources. Plain TCP and TLS addresses ("tcp", "mqtt", "ssl",
// "mqtts") run on libmosquitto, which writes and acknowledges a stream of publications at a small
// cost each (MosquittoLink); WebSocket addresses ("ws", "wss") on Eclipse Paho, which speaks them.
//
// The client keeps its own connection task: it connects, and after a loss reconnects with a
// growing wait (the reconnect interval doubling up to the maximum); until the first connection
// succeeds it retries at a fixed interval. The loss of a connection that held (sources/held.hpp:
// it lasted the reconnect interval and was not taken by another client) is followed by an attempt
// at once and a wait that starts over; a connection lost sooner counts as a failed attempt. Two
// clients with one identifier, each taking the session from the other as it connects, thus
// reconnect at the back-off's pace, not as fast as the broker answers. While the broker takes no
// connections at all (stopped, restarting), the client looks at its address every reconnect
// interval and tries at once when it does, so a broker that is back is reached within the
// interval however far the back-off has grown.
// TLS material is given as PEM text; the library reads it only from files, so
// every connection attempt writes it to files of mode 0600 in a 0700 folder and removes them as
// soon as the attempt has ended. A client key therefore never stays on disk after a connection is
// made.
//
// Callbacks: onConnected, onConnectFailed and onReconnecting run on the connection task (or on the
// caller of ConnectNow); onLost and onMessage on the library's thread, messages one at a time and
// in arrival order: they must not block and must not call the client (the library does not take
// a publish from its own thread cleanly): hand that work to a task of your own. No callback runs
// while the client holds a lock of its own, so the connection task's callbacks may call the
// client, Close excepted. None runs after Close has returned. onLost of a connection the broker
// closed before it held comes after a look at whether the broker still takes connections (a TCP
// connection to its address, at most a second; Close ends it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"

namespace mqtt {
class async_client;
class token;
}  // namespace mqtt

namespace tarveloquin::platform {
class Resolver;
}  // namespace tarveloquin::platform

namespace tarveloquin::protocols::mqtt {

using namespace std::chrono_literals;

class MosquittoLink;

// TLS settings as PEM text. Empty `caPem` trusts the system's store.
struct TlsSettings {
  std::string caPem;
  std::string certPem;
  std::string keyPem;
  bool insecureSkipVerify = false;
};

// Checks TLS material before a client is made: the CA text must hold at least one certificate
// ("CA certificate is not valid PEM"); a client certificate needs its key ("a client certificate
// needs its private key") and the two must match ("client certificate and private key do not
// match: <reason>").
base::Status CheckTls(const TlsSettings& tls);

// Whether the broker address `serverUri` (any scheme the client takes) takes a TCP connection
// now: a look of at most a second, ended by `ctx`. False for an address it cannot read.
bool TakesConnections(const base::Context& ctx, std::string_view serverUri);
// The same through `resolver`.
bool TakesConnections(const base::Context& ctx, std::string_view serverUri,
                      const platform::Resolver& resolver);

struct Will {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

struct ClientOptions {
  std::string serverUri;  // tcp://host:port, ssl://…, ws://host:port/path, wss://…
  std::string clientId;
  std::string username;
  std::string password;
  base::Duration keepAlive = 30s;
  bool cleanSession = true;
  std::optional<Will> will;
  std::optional<TlsSettings> tls;  // with an ssl:// or wss:// URI
  // Where the TLS files of a WebSocket connection attempt are written: a folder created with mode
  // 0700 (the gateway gives one under its data directory).
  std::filesystem::path tlsDir;
  base::Duration connectTimeout = 8s;
  // Looks up the broker's host name (TCP and TLS addresses); the system's when absent. Outlives
  // the client.
  const platform::Resolver* resolver = nullptr;
  // The most QoS 1 and 2 publications of a run (PublishRun) on their way at once; 0: no limit.
  // Kept by the client itself: the library's own limit holds the rest back until its sending
  // thread next wakes by itself, up to a second later.
  int maxInflight = 0;
  // Small packets may wait for the broker's acknowledgement of earlier ones to go out together
  // (TCP and TLS addresses): fewer, fuller packets for a stream of QoS 1 and 2 publications, whose
  // acknowledgements come back at once. Off, every packet goes out at once: a QoS 0 stream would
  // otherwise wait for acknowledgements the broker's system delays.
  bool coalesce = false;
  base::Duration firstRetry = 3s;     // between attempts until the first connection
  base::Duration maxReconnect = 60s;  // the longest wait between reconnection attempts
  // The first wait of the back-off, and how long a connection must last to hold.
  base::Duration reconnectInterval = 1s;
  // A connection the broker closes without a word sooner than this, while it still takes new
  // connections, was most likely taken by another client with the same identifier, and did not
  // hold (zero: maxReconnect plus connectTimeout). Longer than the longest wait of whoever
  // reconnects, so that a client that takes the session back after that wait is still seen.
  base::Duration takeoverWindow{};
};

struct IncomingMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// One message of a run published at once (the texts stay the caller's during PublishRun).
struct Publication {
  std::string_view topic;
  std::string_view payload;
};

// How far a run of publications got: the first `completed` completed, in order; when that is
// not all of them, `status` holds the error that stopped the next one.
struct RunOutcome {
  std::size_t completed = 0;
  base::Status status;
};

// How a connection ended without the client asking.
struct Loss {
  std::string cause;  // "connection lost", the library's reason, or the takeover below
  // The connection held (sources/held.hpp: it lasted ClientOptions::reconnectInterval and was not
  // taken over): whoever reconnects may start its back-off over. One that did not counts as a
  // failed attempt.
  bool held = false;
  // The broker closed a connection that had not held, with no error on this side, and still takes
  // new connections: most likely another client with the same client identifier took the session
  // (MQTT 3.1.1 gives no reason; mosquitto closes the older connection without a word, as it
  // closes every connection when it stops, but it stops listening first). `cause` says so.
  bool takenOver = false;
};

struct ClientCallbacks {
  std::function<void()> onConnected;
  // The first connection attempt (of Start) failed; later failed attempts are not reported.
  std::function<void(const std::string& error)> onConnectFailed;
  std::function<void(const Loss& loss)> onLost;
  std::function<void()> onReconnecting;
  std::function<void(const IncomingMessage&)> onMessage;
};

class Client {
 public:
  // Makes the client without connecting; fails when the library refuses the URI or identifier.
  static base::Result<std::unique_ptr<Client>> Make(ClientOptions options,
                                                    ClientCallbacks callbacks, diag::LogFn logf,
                                                    base::Clock& clock = base::SystemClock());
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connection task (once). Returns at once.
  void Start();
  // When not connected, makes one connection attempt now (waiting for one the task is making
  // first) and waits for it at most `timeout`, or until `ctx` stops. Used by connection tests and
  // by owners that reconnect by themselves instead of starting the connection task.
  base::Status ConnectNow(base::Duration timeout, const base::Context& ctx = base::Context());
  // True only while the library's connection is open.
  bool Connected() const;

  // Publishes and waits up to `timeout` for completion (for QoS 1 and 2, the broker's
  // acknowledgement): "timed out waiting for the broker to acknowledge" when it does not come.
  // Fails at once with "the broker connection is not open" when not connected.
  base::Status Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                       base::Duration timeout);
  // Publishes the run in order without waiting between publications (the library keeps them on
  // their way at once, at QoS 1 and 2 at most maxInflight), and counts them as they complete:
  // written to the connection for QoS 0, the broker's acknowledgement for QoS 1 and 2. Counts the
  // completed ones up to the first that did not complete; a later one that did is not counted (the
  // caller sends it again). A lost connection ends the wait at once ("the broker connection was
  // lost"); so does `timeout` passing without another completion ("timed out waiting for the broker
  // to acknowledge"). Once `ctx` is done no further publication starts, but those started are still
  // waited for. Fails at once with "the broker connection is not open" when not connected.
  RunOutcome PublishRun(const base::Context& ctx, std::span<const Publication> run, int qos,
                        bool retain, base::Duration timeout);
  // Publishes without waiting; nothing is kept when the connection is down.
  void PublishNoWait(std::string_view topic, std::string_view payload, int qos, bool retain);
  // Subscribes and waits up to `timeout` for the broker's acknowledgement.
  base::Status Subscribe(std::string_view filter, int qos, base::Duration timeout);

  // Stops the connection task and disconnects, allowing `grace` for work in progress. Twice is
  // harmless.
  void Close(base::Duration grace = 250ms);

 private:
  Client(ClientOptions options, ClientCallbacks callbacks, diag::LogFn logf, base::Clock& clock);
  void Run(const base::Context& ctx);
  // One connection at a time: waits (until `deadline`, if given) for no attempt to run and marks
  // one running. False when the deadline passed first.
  bool TakeAttempt(std::optional<std::chrono::steady_clock::time_point> deadline);
  void ReleaseAttempt();
  // One connection attempt (between TakeAttempt and ReleaseAttempt), with its TLS files written
  // and removed around it. With `exact` the wait ends at `timeout` even when the library's own
  // time-out (whole seconds, checked about once a second) has not yet ended the attempt.
  base::Status Attempt(const base::Context& ctx, base::Duration timeout, bool exact = false);
  // Attempt on Paho's client (WebSocket addresses).
  base::Status AttemptLibrary(const base::Context& ctx, base::Duration timeout, bool exact);
  // The common start of the names of one attempt's TLS files, in a folder made private.
  base::Result<std::filesystem::path> WriteTlsFiles();
  void HandleLost(const std::string& cause);
  // ClientOptions::takeoverWindow, or its default.
  base::Duration TakeoverWindow() const;
  // The pause after a failed attempt; while the broker takes no connections, ended as soon as it
  // takes one again (looked at every reconnect interval).
  void PauseAfterFailure(const base::Context& ctx, base::Duration pause);
  // Whether the broker's address takes a TCP connection now (bounded, ended by Close).
  bool BrokerTakesConnections();
  std::shared_ptr<::mqtt::async_client> Library() const;
  // Makes a library client with its callbacks and puts it in place of the current one.
  base::Status NewLibraryClient();
  // The same for a plain TCP or TLS address: a new link, for one connection.
  base::Status NewLink();
  std::shared_ptr<MosquittoLink> Link() const;
  base::Status AttemptLink(const base::Context& ctx, base::Duration timeout);

  // Counts a callback of the library while it runs; inactive once the client is closed.
  class CallbackGuard {
   public:
    explicit CallbackGuard(Client& c);
    ~CallbackGuard();
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;
    bool Active() const { return active_; }

   private:
    Client& c_;
    bool active_ = false;
  };

  // Set at construction.
  const ClientOptions options_;
  const ClientCallbacks callbacks_;
  const diag::LogFn logf_;
  base::Clock& clock_;
  // Plain TCP and TLS addresses: a MosquittoLink per connection attempt, in place of Paho's client.
  const bool mosquitto_;
  // The library's client, made anew for a connection after a loss (NewLibraryClient), or the
  // link of the current connection attempt (NewLink).
  mutable std::mutex clientMu_;
  std::shared_ptr<MosquittoLink> link_;                  // guarded by clientMu_
  std::atomic<std::uint64_t> linkNumber_{0};             // link_'s, for its callbacks
  std::shared_ptr<::mqtt::async_client> client_;         // guarded by clientMu_
  std::atomic<::mqtt::async_client*> current_{nullptr};  // client_, for its callbacks
  std::uint64_t lossesAtClient_ = 0;  // losses_ when client_ was made; used by attempts only

  base::Signal lost_;                     // notified by the library's connection-lost callback
  std::atomic<std::uint64_t> losses_{0};  // connections lost so far
  // When the current connection was made (its attempt's start until the attempt succeeds).
  std::atomic<base::Instant> connectedAt_{};
  std::atomic<bool> lastLossHeld_{false};  // of the latest loss; set before losses_ counts it
  base::CancelSource closing_;             // cancelled by Close: ends a look at the broker
  std::mutex mu_;
  std::condition_variable idle_;         // inflight_ fell to 0
  std::condition_variable attemptDone_;  // attempting_ became false
  // Guarded by mu_.
  bool closed_ = false;
  int inflight_ = 0;         // library callbacks running
  bool attempting_ = false;  // a connection attempt is running
  // Used between TakeAttempt and ReleaseAttempt only: a connection attempt the library still
  // runs after its wait ended; the next attempt waits for it first.
  std::shared_ptr<::mqtt::token> unfinished_;
  std::chrono::steady_clock::time_point unfinishedLimit_;
  std::optional<base::Task> task_;
};

}  // namespace tarveloquin::protocols::mqtt
