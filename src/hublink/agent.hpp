// The link to the fleet hub: one outgoing WebSocket that the gateway holds for as long as it
// runs. Over it the gateway announces itself, beats every 30 s and answers the hub's requests
// (log stream and tail, resource samples and history, nudges). A link that cannot be made or
// breaks costs one log line; the agent pauses with a growing back-off and dials again.
//
// Tasks: Run's task runs the connection loop and, during a session, reads and handles every
// incoming frame. Beside it run the sampling task (for the life of Run) and, per session, the
// writer, the beat, the log flush and the silence watch. Every producer queues frames without
// waiting; only the writer writes. Every wait is on the Config's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "diag/logger.hpp"
#include "health/sampler.hpp"
#include "hublink/frames.hpp"
#include "platform/http_server.hpp"
#include "platform/websocket_client.hpp"

namespace tarveloquin::hublink {

// How the agent dials; DialWebSocket unless a test puts its own.
using Dialer = std::function<base::Result<std::unique_ptr<platform::WebSocket>>(
    const base::Context& ctx, std::string_view url, const platform::WebSocketDialOptions& options,
    platform::WebSocketRefused* refused)>;

struct Config {
  // The hub address and the device's token, asked anew before every attempt; white space around
  // the address is ignored; either empty means "no link".
  std::function<std::string()> url;
  std::function<std::string()> token;
  // The runtime's version, the installed design's version (0 when none) and whether design
  // updates are accepted automatically; asked before every attempt, hello and beat.
  std::function<std::tuple<std::string, std::int64_t, bool>()> info;
  std::string dataDir;   // the resource sampler reports the disk that holds it
  std::string platform;  // "linux/amd64" and the like
  std::string hostname;
  std::shared_ptr<diag::Logger> log;  // required
  // Called with the hub's nudge word on a task of its own; may be empty.
  std::function<void(const std::string& what)> onNudge;
  // Serves requests that arrive through a tunnel; empty: the gateway offers no remote access.
  platform::HttpHandler remote;
  // Whether the owner allows remote access now; empty counts as allowed.
  std::function<bool()> remoteAllowed;
  // Zero or less takes the default.
  base::Duration beatEvery{};    // 30 s
  base::Duration historyStep{};  // 10 s
  base::Duration minBackoff{};   // 2 s
  base::Duration maxBackoff{};   // 300 s
  base::Duration idleRetry{};    // 30 s

  // The time base of every wait; the system clock when absent. Must outlive the agent.
  base::Clock* clock = nullptr;
  // Dials the hub; DialWebSocket when empty.
  Dialer dial;
  // The seed of the pauses' random factors; 0 takes one from the system.
  std::uint64_t seed = 0;
  // The resource sampler; one over dataDir when absent.
  std::shared_ptr<health::Sampler> sampler;
};

// The link's state as the UI shows it.
struct Status {
  bool connected = false;
  std::string url;        // the (redacted) address of the current or last session
  std::string since;      // when the current session came up, UTC to the second; empty while down
  std::string lastError;  // why the last session failed or ended; empty while connected
};
// {"connected", "url", "since", "lastError"}, the texts left out when empty.
base::Json StatusJson(const Status& s);

// The tunnel's address: the hub address with its path replaced by "/v1/tunnel" and its query
// and fragment removed; scheme, user information, host and port as they are. Fails with "the
// hub's address %q is not a URL" when it does not parse or has no host.
base::Result<std::string> TunnelURL(std::string_view hubUrl);

// Tunnels open at once, from the "tunnel" frame to their end (dialling included). Each holds a
// WebSocket, a multiplexer with its tasks and an HTTP server with up to 256 streams, so a hub (or
// whoever speaks for it) that asks again and again would otherwise spend the gateway's threads and
// descriptors; a "tunnel" frame beyond the cap is answered with an "error" frame.
inline constexpr std::size_t kMaxOpenTunnels = 32;

class Agent {
 public:
  // Copies the Config, puts in the defaults and creates the sampler. Starts nothing.
  static std::unique_ptr<Agent> New(Config cfg);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the link until ctx ends; called once, on a task of the caller's. The agent must not be
  // destroyed before Run has returned.
  void Run(const base::Context& ctx);
  // A copy of the link's state.
  hublink::Status Status() const;
  // Wakes an idle agent at once; a kick given while connected or pausing ends the next idle
  // wait at once. Never waits.
  void Kick();
  // The context Run was started with; one that never ends before Run.
  base::Context Ctx() const;

 private:
  struct Link;
  // A nudge handed to the updater on a task of its own.
  struct NudgeTask {
    std::atomic<bool> finished{false};
    std::optional<base::Task> task;  // last: joined before `finished` goes
  };
  explicit Agent(Config cfg);

  std::string Session(const base::Context& ctx, const std::string& url, const std::string& token);
  void Handle(Link& link, const Frame& frame);
  void OnLog(Link& link, const diag::Entry& entry);
  void Beat(Link& link, const base::Context& ctx);
  void FlushLogs(Link& link, const base::Context& ctx);
  void WatchSilence(Link& link, const base::Context& ctx);
  void SampleLoop(const base::Context& ctx);
  std::vector<LogLine> Tail(std::string_view level, std::int64_t n) const;
  base::Json HistoryJson(std::int64_t sinceSec);
  Health ReadHealth();
  double Random();
  void Say(const std::string& key, std::string_view level, std::string message);
  void SetDown(const std::string& error);
  void RunNudge(std::string what);
  // Answers a "tunnel" frame on the link's read loop without waiting; the tunnel runs on a task
  // of its own under the run context and outlives the link (tunnel.cpp).
  void OpenTunnel(Link& link, const Frame& frame);
  // Dials the tunnel and serves HTTP on its streams until it ends; no error for an orderly end.
  base::Status ServeTunnel(const base::Context& ctx, const std::string& url,
                           const std::string& name);

  // Set at construction.
  const Config cfg_;
  base::Clock& clock_;
  const base::Instant created_;
  base::Signal kick_;         // a buffered wake-up of one
  base::Signal watchStarts_;  // ends the sampler's sleep when a watch begins

  std::mutex rngMu_;
  std::mt19937_64 rng_;  // guarded by rngMu_

  mutable std::mutex mu_;
  hublink::Status status_;               // guarded by mu_
  std::string said_;                     // guarded by mu_
  std::optional<base::Context> runCtx_;  // guarded by mu_
  std::deque<Sample> ring_;              // guarded by mu_
  base::Time ringAt_;                    // guarded by mu_
  std::shared_ptr<Link> conn_;           // guarded by mu_
  base::Time watchTo_;                   // guarded by mu_
  std::int64_t watchMs_ = 0;             // guarded by mu_
  base::Time logsTo_;                    // guarded by mu_
  int logsMin_ = 1;                      // guarded by mu_

  std::mutex nudgeMu_;
  std::vector<std::unique_ptr<NudgeTask>> nudges_;   // guarded by nudgeMu_
  std::vector<std::unique_ptr<NudgeTask>> tunnels_;  // guarded by nudgeMu_
};

}  // namespace tarveloquin::hublink
