// The "mqtt" destination: publishes routed messages to one broker and, on the same connection,
// takes writes for the writable tags routed to it on one command topic per tag.
//
// The connection is the client's (client.hpp); its callbacks keep the status. Send and SendRun run
// on the delivery task, Status and Test on any task; commands arrive on the client's thread and are
// applied by a few worker tasks, the commands of one topic in the order they arrived. mu_ guards
// the status and the command tables only; nothing waits on the network or logs under it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/shared_text.hpp"
#include "base/task.hpp"
#include "protocols/mqtt/client.hpp"
#include "protocols/mqtt/commands.hpp"
#include "protocols/mqtt/config.hpp"
#include "routing/connecting.hpp"
#include "routing/gathering.hpp"

namespace tarveloquin::protocols::mqtt {

inline constexpr base::Duration kAckWait = 8s;
inline constexpr base::Duration kConnectTimeout = 8s;
inline constexpr base::Duration kWriteTimeout = 15s;
inline constexpr std::string_view kTestTopic = "tarveloquin/test";
// How long a run that found the delivery worker idle waits for the rest of its burst.
inline constexpr base::Duration kGather = 2ms;

class Destination final : public adapter::Destination,
                          public adapter::WriteTarget,
                          public routing::Connecting,
                          public routing::Gathering {
 public:
  // Fails on a broker URL that does not normalise and on TLS material that does not read.
  static base::Result<std::unique_ptr<Destination>> Make(Config cfg, const adapter::Deps& deps,
                                                         base::Clock& clock = base::SystemClock());
  ~Destination() override;
  // The most publications of a run on their way at once at `qos`.
  static int InflightFor(int qos);

  void Close() override;
  base::Status Send(const base::Context& ctx, const adapter::Message& message) override;
  // Publishes the run pipelined: many messages on their way at once (InflightFor), and the run
  // counts as delivered up to the first message that did not complete (written for QoS 0,
  // acknowledged by the broker for QoS 1 and 2).
  adapter::RunResult SendRun(const base::Context& ctx,
                             std::span<const adapter::Message> messages) override;
  void Start(const base::Context& ctx) override;
  adapter::Status Status() override;
  adapter::TestResult Test(const base::Context& ctx) override;
  // The first connection attempt after Start ends within this (Status reads "connecting" until
  // then), so the delivery worker does not fail the values routed meanwhile.
  base::Duration ConnectTimeout() override { return kConnectTimeout; }
  // A burst of values goes to the library as one run (one wake-up of its tasks for all of it).
  base::Duration GatherFor() override { return kGather; }

  void ConfigureWrites(const std::vector<adapter::TagInfo>& tags) override;
  // The command topics of the writable tags, in no particular order.
  std::vector<std::string> CommandTopics();

  // The full topic of a message topic (under the base topic).
  std::string Topic(std::string_view topic) const { return FullTopic(cfg_.baseTopic, topic); }

 private:
  Destination(Config cfg, adapter::Deps deps, BrokerUrl url, base::Clock& clock);
  // Logs a change of state: a new error as "cannot reach the broker", or, with `takenOver`, as
  // the loss of the session to another client with the same identifier.
  void SetStatus(std::string_view state, std::string lastError, bool takenOver = false);
  void SetState(std::string_view state);
  void OnConnected();
  void Subscribe();
  void OnMessage(const IncomingMessage& m);
  void HandleCommand(const base::Context& ctx, const IncomingMessage& m, base::Time received,
                     base::Instant receivedAt);
  // Logs a refusal (and a bad value), records the command and publishes its reply. `writable`:
  // the topic is a writable tag's, so a failed write was the engine's and is logged there.
  // `onClientThread`: the reply is left to the replier task.
  void Answer(const IncomingMessage& m, const std::string& device, const std::string& tag,
              const base::Json& value, const std::optional<base::Error>& error, bool writable,
              base::Time received, base::Instant receivedAt, bool onClientThread = false);
  void Traffic(adapter::TrafficEvent ev);
  double MillisSince(base::Instant start) const;

  // A tag a command topic names. `writable` indexes commandIds_, kReadOnlyTag for a read-only tag.
  static constexpr std::uint32_t kReadOnlyTag = 0xFFFFFFFF;
  struct CommandTag {
    std::size_t topicHash = 0;
    base::SharedText name;     // the tag names of like devices repeat
    std::uint32_t device = 0;  // index into commandDevices_
    std::uint32_t writable = kReadOnlyTag;
  };
  // What a command on `topic` reaches: the last writable tag of the topic, else the last read-only
  // one; nothing for a topic no tag has. Called under mu_.
  struct Commanded {
    std::string id;  // empty for a read-only tag
    std::string device;
    std::string name;
    bool writable = false;
  };
  std::optional<Commanded> FindCommandLocked(std::string_view topic) const;
  std::string TopicOf(const CommandTag& tag) const;

  // Set at construction.
  const Config cfg_;
  const adapter::Deps deps_;
  const BrokerUrl url_;
  const std::string shownUrl_;  // brokerUrl without user-info and query, for logs and messages
  const std::string filter_;    // the command filter
  base::Clock& clock_;
  std::unique_ptr<Client> client_;

  base::Signal subscribeWanted_;  // notified on every (re)connection
  base::Signal repliesWaiting_;   // notified when refusedReplies_ gains one

  std::mutex mu_;
  // Guarded by mu_.
  adapter::Status status_;
  // The tags a command topic may name, writable and read-only (a read-only tag's command is refused
  // with its name), sorted by a hash of the topic: a routed tag costs a small record here, not its
  // whole description, and the topic itself is built again to check a match.
  std::vector<CommandTag> commandTags_;
  std::vector<std::string> commandIds_;      // the writable tags' identifiers
  std::vector<std::string> commandDevices_;  // the tags' device names, each once
  std::size_t writableTopics_ = 0;           // distinct topics of writable tags
  std::set<std::string> retainedSeen_;       // topics whose retained command was logged
  // Replies (topic, payload) to commands refused on the client's thread, which must not call the
  // client: the replier task publishes them.
  std::deque<std::pair<std::string, std::string>> refusedReplies_;
  bool closed_ = false;

  // Used by Start and Close only.
  std::optional<base::Task> subscriber_;
  std::optional<base::Task> replier_;
  std::unique_ptr<OrderedWorkers> workers_;
  std::mutex startMu_;
};

}  // namespace tarveloquin::protocols::mqtt
