// The server's subscriptions: the Subscription and MonitoredItem services, the publishing cycle
// of each subscription (notifications, keep-alives, lifetime) and the Publish requests that
// sessions leave with the server until there is something to send.
//
// Threads: the services are called on connection tasks, Tick on the server's publishing task,
// ValueChanged by whoever sets a value in the address space. One mutex guards everything and is
// never held while calling out: read callbacks of the address space and the responders of
// queued Publish requests run with no lock held. ValueChanged only queues values, so a caller
// that sets values is never held up by a client.
//
// Time runs on the clock given at construction: publishing intervals, keep-alive and lifetime
// counts, and the time-outs of queued Publish requests.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "protocols/uastack/addressspace.hpp"
#include "protocols/uastack/monitoreditem.hpp"
#include "protocols/uastack/subscriptionmessages.hpp"

namespace tarveloquin::protocols::uastack {

struct SubscriptionLimits {
  double minPublishingInterval = 50;  // milliseconds
  double maxPublishingInterval = 3600 * 1000;
  std::uint32_t maxKeepAliveCount = 12000;
  std::uint32_t maxLifetimeCount = 120000;
  std::size_t maxSubscriptionsPerSession = 100;
  std::size_t maxItemsPerSubscription = 100000;
  std::uint32_t maxQueueSize = 1000;
  std::size_t maxPublishRequests = 10;       // queued per session
  std::size_t maxRetransmissions = 100;      // sent messages kept per subscription until acked
  std::uint32_t defaultKeepAliveCount = 10;  // for a requested count of 0
};

// The answer to one Publish request: a response, or the status of a service fault. The
// response header is left to the caller, which knows the request.
struct PublishAnswer {
  std::uint32_t fault = 0;
  PublishResponse response;
};
// Sends the answer of a queued Publish request; called with no lock held, at most once.
using PublishResponder = std::function<void(PublishAnswer)>;

// A service's response, or the status of its service fault.
template <typename T>
using ServiceAnswer = std::expected<T, std::uint32_t>;

class Subscriptions {
 public:
  Subscriptions(AddressSpace& nodes, base::Clock& clock, SubscriptionLimits limits = {});
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // Sessions are named by a key of the caller's (their session id in text form); a
  // subscription belongs to the session that created it and answers no other.
  ServiceAnswer<CreateSubscriptionResponse> Create(const std::string& session,
                                                   const CreateSubscriptionRequest& req);
  ServiceAnswer<ModifySubscriptionResponse> Modify(const std::string& session,
                                                   const ModifySubscriptionRequest& req);
  ServiceAnswer<StatusListResponse> SetPublishingMode(const std::string& session,
                                                      const SetPublishingModeRequest& req);
  ServiceAnswer<StatusListResponse> Delete(const std::string& session,
                                           const DeleteSubscriptionsRequest& req);
  ServiceAnswer<CreateMonitoredItemsResponse> CreateItems(const std::string& session,
                                                          const CreateMonitoredItemsRequest& req);
  ServiceAnswer<ModifyMonitoredItemsResponse> ModifyItems(const std::string& session,
                                                          const ModifyMonitoredItemsRequest& req);
  ServiceAnswer<StatusListResponse> SetMonitoringMode(const std::string& session,
                                                      const SetMonitoringModeRequest& req);
  ServiceAnswer<StatusListResponse> DeleteItems(const std::string& session,
                                                const DeleteMonitoredItemsRequest& req);
  ServiceAnswer<RepublishResponse> Republish(const std::string& session,
                                             const RepublishRequest& req);

  // Takes the acknowledgements, then answers at once when a subscription of the session has
  // something waiting (or the session has none), else queues the request: `later` answers it
  // from Tick. Gives the immediate answer, or nothing when queued.
  std::optional<PublishAnswer> Publish(const std::string& session, const PublishRequest& req,
                                       PublishResponder later);

  // The session ended: its subscriptions go, its queued requests are answered with `status`.
  void CloseSession(const std::string& session, std::uint32_t status);

  // A new value of the variable whose node id in text form is `key`.
  void ValueChanged(const std::string& key, const DataValue& value);

  // Runs every publishing cycle that is due, and times out queued requests.
  void Tick();
  // How long the publishing task may sleep before the next Tick (at most a second).
  base::Duration UntilNextCycle() const;
  // Notified when a new or changed subscription needs an earlier Tick.
  base::Signal& Wakeup() { return wakeup_; }

  std::size_t Count() const;

 private:
  struct Sub;
  struct Pending;
  struct SessionState;
  using Outgoing = std::vector<std::pair<PublishResponder, PublishAnswer>>;

  Sub* FindLocked(const std::string& session, std::uint32_t id);
  void Revise(Sub& sub, double interval, std::uint32_t lifetime, std::uint32_t keepAlive,
              std::uint32_t maxNotifications) const;
  // Runs one publishing cycle; false when the subscription expired (it is gone then).
  bool Cycle(Sub& sub, base::Instant now, Outgoing& out);
  PublishResponse Build(Sub& sub, std::vector<std::uint32_t> ackResults);
  void RemoveLocked(std::uint32_t id);
  void Send(Outgoing& out);

  // set at construction
  AddressSpace& nodes_;
  base::Clock& clock_;
  SubscriptionLimits limits_;
  base::Signal wakeup_;

  mutable std::mutex mu_;
  std::map<std::uint32_t, std::unique_ptr<Sub>> subs_;                   // guarded by mu_
  std::map<std::string, SessionState> sessions_;                         // guarded by mu_
  std::unordered_map<std::string, std::vector<MonitoredItem*>> byNode_;  // guarded by mu_
  std::uint32_t nextId_ = 1;                                             // guarded by mu_
  std::uint32_t nextItemId_ = 1;                                         // guarded by mu_
};

}  // namespace tarveloquin::protocols::uastack
