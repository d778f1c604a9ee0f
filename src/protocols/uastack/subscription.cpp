#include "protocols/uastack/subscription.hpp"

#include <algorithm>
#include <cmath>

#include "protocols/uastack/status.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

// Cycles missed while the task slept are run one by one, up to this many; after a longer jump
// of the clock the schedule starts afresh.
constexpr int kMaxCatchUpCycles = 1000;

base::Duration Millis(double ms) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms));
}

bool ValidTimestamps(TimestampsToReturn t) {
  auto v = static_cast<std::int32_t>(t);
  return v >= 0 && v <= 3;
}

bool ValidMode(MonitoringMode m) {
  auto v = static_cast<std::int32_t>(m);
  return v >= 0 && v <= 2;
}

// The filter of an item, or the status that refuses it. `current` is the attribute's value.
std::expected<std::optional<DataChangeFilter>, std::uint32_t> ParseFilter(
    const ExtensionObject& filter, std::uint32_t attributeId, const DataValue& current) {
  if (filter.typeId.IsNull() && filter.encoding == ExtensionObject::Encoding::kNone)
    return std::nullopt;
  if (attributeId != attr::kValue) return std::unexpected(status::kBadFilterNotAllowed);
  const NodeId& t = filter.typeId;
  if (t == NodeId::Numeric(0, typeid_::kEventFilter) ||
      t == NodeId::Numeric(0, typeid_::kAggregateFilter)) {
    return std::unexpected(status::kBadMonitoredItemFilterUnsupported);
  }
  if (!(t == NodeId::Numeric(0, typeid_::kDataChangeFilter)) ||
      filter.encoding != ExtensionObject::Encoding::kBinary) {
    return std::unexpected(status::kBadMonitoredItemFilterInvalid);
  }
  Reader r(filter.body);
  auto f = r.Record<DataChangeFilter>();
  auto trigger = static_cast<std::int32_t>(f.trigger);
  if (!r.Ok() || trigger < 0 || trigger > 2)
    return std::unexpected(status::kBadMonitoredItemFilterInvalid);
  switch (f.deadbandType) {
    case DeadbandType::kNone:
      break;
    case DeadbandType::kAbsolute:
      if (!current.value || !IsNumeric(*current.value))
        return std::unexpected(status::kBadFilterNotAllowed);
      if (!(f.deadbandValue >= 0)) return std::unexpected(status::kBadDeadbandFilterInvalid);
      break;
    case DeadbandType::kPercent:
      // A percent deadband needs the variable's EURange, which these variables do not carry.
      return std::unexpected(status::kBadMonitoredItemFilterUnsupported);
    default:
      return std::unexpected(status::kBadDeadbandFilterInvalid);
  }
  return f;
}

// What an item needs of its node, read outside the lock (a read callback may run).
struct Sample {
  std::uint32_t status = status::kGood;
  DataValue value;
  double minimumSamplingInterval = 0;
};

Sample ReadSample(AddressSpace& nodes, const ReadValueId& item) {
  Sample s;
  auto node = nodes.Get(item.nodeId);
  if (!node) {
    s.status = status::kBadNodeIdUnknown;
    return s;
  }
  if (!item.indexRange.empty()) {
    s.status = status::kBadIndexRangeInvalid;
    return s;
  }
  if (!item.dataEncoding.name.empty()) {
    s.status = status::kBadDataEncodingInvalid;
    return s;
  }
  s.value = ReadAttribute(*node, item.attributeId);
  if (s.value.status && *s.value.status == status::kBadAttributeIdInvalid) {
    s.status = status::kBadAttributeIdInvalid;
    return s;
  }
  s.minimumSamplingInterval = node->minimumSamplingInterval;
  return s;
}

}  // namespace

struct Subscriptions::Sub {
  std::uint32_t id = 0;
  std::string session;
  double interval = 0;
  std::uint32_t lifetimeCount = 0;
  std::uint32_t maxKeepAlive = 0;
  std::uint32_t maxNotifications = 0;
  bool enabled = true;
  std::uint8_t priority = 0;

  base::Instant nextCycle{};
  std::uint32_t keepAliveCounter = 0;
  std::uint32_t lifetimeCounter = 0;
  bool late = false;         // something is due and waits for a Publish request
  bool messageSent = false;  // the first message (a keep-alive at least) went out
  std::uint32_t nextSequence = 1;
  std::deque<SharedNotification> sent;  // kept for Republish until acknowledged

  struct Entry {
    std::unique_ptr<MonitoredItem> item;
    std::string key;  // node id in text form, for items on the Value attribute
  };
  std::map<std::uint32_t, Entry> items;

  bool HasNotifications() const {
    return enabled && std::any_of(items.begin(), items.end(),
                                  [](const auto& e) { return e.second.item->HasNotifications(); });
  }
  std::uint32_t TakeSequence() {
    std::uint32_t n = nextSequence;
    nextSequence = nextSequence == 0xFFFFFFFFu ? 1 : nextSequence + 1;
    return n;
  }
};

struct Subscriptions::Pending {
  RequestHeader header;
  std::vector<std::uint32_t> ackResults;
  PublishResponder respond;
  base::Instant received{};
};

struct Subscriptions::SessionState {
  std::deque<Pending> requests;
  // Answers that wait for the next request: the last word of subscriptions that expired.
  std::deque<PublishResponse> notices;
};

Subscriptions::Subscriptions(AddressSpace& nodes, base::Clock& clock, SubscriptionLimits limits)
    : nodes_(nodes), clock_(clock), limits_(limits) {}

Subscriptions::~Subscriptions() = default;

std::size_t Subscriptions::Count() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

Subscriptions::Sub* Subscriptions::FindLocked(const std::string& session, std::uint32_t id) {
  auto it = subs_.find(id);
  if (it == subs_.end() || it->second->session != session) return nullptr;
  return it->second.get();
}

void Subscriptions::Revise(Sub& sub, double interval, std::uint32_t lifetime,
                           std::uint32_t keepAlive, std::uint32_t maxNotifications) const {
  // NaN and values below the minimum take the minimum.
  if (!(interval >= limits_.minPublishingInterval)) interval = limits_.minPublishingInterval;
  sub.interval = std::min(interval, limits_.maxPublishingInterval);
  if (keepAlive == 0) keepAlive = limits_.defaultKeepAliveCount;
  sub.maxKeepAlive = std::clamp<std::uint32_t>(keepAlive, 1, limits_.maxKeepAliveCount);
  // The lifetime is at least three keep-alive periods.
  std::uint64_t least = 3ull * sub.maxKeepAlive;
  std::uint64_t life = std::max<std::uint64_t>(lifetime, least);
  life = std::min<std::uint64_t>(life, std::max<std::uint64_t>(limits_.maxLifetimeCount, least));
  sub.lifetimeCount = static_cast<std::uint32_t>(life);
  sub.maxNotifications = maxNotifications;
}

ServiceAnswer<CreateSubscriptionResponse> Subscriptions::Create(
    const std::string& session, const CreateSubscriptionRequest& req) {
  CreateSubscriptionResponse resp;
  {
    std::lock_guard lock(mu_);
    std::size_t own = static_cast<std::size_t>(std::count_if(
        subs_.begin(), subs_.end(), [&](const auto& s) { return s.second->session == session; }));
    if (own >= limits_.maxSubscriptionsPerSession)
      return std::unexpected(status::kBadTooManySubscriptions);
    auto sub = std::make_unique<Sub>();
    sub->id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    sub->session = session;
    Revise(*sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
           req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
    sub->enabled = req.publishingEnabled;
    sub->priority = req.priority;
    sub->nextCycle = clock_.Steady() + Millis(sub->interval);
    resp.subscriptionId = sub->id;
    resp.revisedPublishingInterval = sub->interval;
    resp.revisedLifetimeCount = sub->lifetimeCount;
    resp.revisedMaxKeepAliveCount = sub->maxKeepAlive;
    sessions_[session];
    subs_[sub->id] = std::move(sub);
  }
  wakeup_.Notify();
  return resp;
}

ServiceAnswer<ModifySubscriptionResponse> Subscriptions::Modify(
    const std::string& session, const ModifySubscriptionRequest& req) {
  ModifySubscriptionResponse resp;
  {
    std::lock_guard lock(mu_);
    Sub* sub = FindLocked(session, req.subscriptionId);
    if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
    double old = sub->interval;
    Revise(*sub, req.requestedPublishingInterval, req.requestedLifetimeCount,
           req.requestedMaxKeepAliveCount, req.maxNotificationsPerPublish);
    sub->priority = req.priority;
    sub->lifetimeCounter = 0;
    if (sub->interval != old) sub->nextCycle = clock_.Steady() + Millis(sub->interval);
    resp.revisedPublishingInterval = sub->interval;
    resp.revisedLifetimeCount = sub->lifetimeCount;
    resp.revisedMaxKeepAliveCount = sub->maxKeepAlive;
  }
  wakeup_.Notify();
  return resp;
}

ServiceAnswer<StatusListResponse> Subscriptions::SetPublishingMode(
    const std::string& session, const SetPublishingModeRequest& req) {
  if (req.subscriptionIds.empty()) return std::unexpected(status::kBadNothingToDo);
  StatusListResponse resp;
  std::lock_guard lock(mu_);
  for (std::uint32_t id : req.subscriptionIds) {
    Sub* sub = FindLocked(session, id);
    if (sub == nullptr) {
      resp.results.push_back(status::kBadSubscriptionIdInvalid);
      continue;
    }
    sub->enabled = req.publishingEnabled;
    sub->lifetimeCounter = 0;
    resp.results.push_back(status::kGood);
  }
  return resp;
}

void Subscriptions::RemoveLocked(std::uint32_t id) {
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  for (auto& [itemId, entry] : it->second->items) {
    if (entry.key.empty()) continue;
    auto idx = byNode_.find(entry.key);
    if (idx == byNode_.end()) continue;
    std::erase(idx->second, entry.item.get());
    if (idx->second.empty()) byNode_.erase(idx);
  }
  subs_.erase(it);
}

ServiceAnswer<StatusListResponse> Subscriptions::Delete(const std::string& session,
                                                        const DeleteSubscriptionsRequest& req) {
  if (req.subscriptionIds.empty()) return std::unexpected(status::kBadNothingToDo);
  StatusListResponse resp;
  Outgoing out;
  {
    std::lock_guard lock(mu_);
    for (std::uint32_t id : req.subscriptionIds) {
      if (FindLocked(session, id) == nullptr) {
        resp.results.push_back(status::kBadSubscriptionIdInvalid);
        continue;
      }
      RemoveLocked(id);
      resp.results.push_back(status::kGood);
    }
    // Requests queued for a session left without subscriptions have nothing to wait for.
    bool any = std::any_of(subs_.begin(), subs_.end(),
                           [&](const auto& s) { return s.second->session == session; });
    auto st = sessions_.find(session);
    if (!any && st != sessions_.end()) {
      for (auto& p : st->second.requests) {
        out.emplace_back(std::move(p.respond), PublishAnswer{status::kBadNoSubscription, {}});
      }
      st->second.requests.clear();
    }
  }
  Send(out);
  return resp;
}

ServiceAnswer<CreateMonitoredItemsResponse> Subscriptions::CreateItems(
    const std::string& session, const CreateMonitoredItemsRequest& req) {
  if (!ValidTimestamps(req.timestampsToReturn))
    return std::unexpected(status::kBadTimestampsToReturnInvalid);
  if (req.itemsToCreate.empty()) return std::unexpected(status::kBadNothingToDo);
  {
    std::lock_guard lock(mu_);
    if (FindLocked(session, req.subscriptionId) == nullptr)
      return std::unexpected(status::kBadSubscriptionIdInvalid);
  }
  std::vector<Sample> samples;
  samples.reserve(req.itemsToCreate.size());
  for (const auto& c : req.itemsToCreate) samples.push_back(ReadSample(nodes_, c.itemToMonitor));
  std::int64_t now = ToDateTime(clock_.Now());

  CreateMonitoredItemsResponse resp;
  std::lock_guard lock(mu_);
  Sub* sub = FindLocked(session, req.subscriptionId);
  if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
  sub->lifetimeCounter = 0;
  for (std::size_t i = 0; i < req.itemsToCreate.size(); ++i) {
    const auto& c = req.itemsToCreate[i];
    Sample& s = samples[i];
    MonitoredItemCreateResult res;
    auto filter = ParseFilter(c.requestedParameters.filter, c.itemToMonitor.attributeId, s.value);
    if (s.status != status::kGood) {
      res.statusCode = s.status;
    } else if (!ValidMode(c.monitoringMode)) {
      res.statusCode = status::kBadMonitoringModeInvalid;
    } else if (!filter) {
      res.statusCode = filter.error();
    } else if (sub->items.size() >= limits_.maxItemsPerSubscription) {
      res.statusCode = status::kBadTooManyMonitoredItems;
    }
    if (res.statusCode != status::kGood) {
      resp.results.push_back(std::move(res));
      continue;
    }
    const auto& p = c.requestedParameters;
    MonitoredItem::Settings settings;
    settings.clientHandle = p.clientHandle;
    // A negative interval asks for the publishing interval; none is faster than the node allows.
    double sampling = p.samplingInterval < 0 ? sub->interval : p.samplingInterval;
    if (std::isnan(sampling)) sampling = sub->interval;
    settings.samplingInterval = std::max(sampling, s.minimumSamplingInterval);
    settings.queueSize = std::clamp<std::uint32_t>(p.queueSize, 1, limits_.maxQueueSize);
    settings.discardOldest = p.discardOldest;
    settings.filter = *filter;
    settings.timestamps = req.timestampsToReturn;
    std::uint32_t id = nextItemId_++;
    if (nextItemId_ == 0) nextItemId_ = 1;
    auto item = std::make_unique<MonitoredItem>(id, c.itemToMonitor, c.monitoringMode, settings);
    if (c.itemToMonitor.attributeId == attr::kValue && !s.value.serverTimestamp)
      s.value.serverTimestamp = now;
    item->Offer(s.value);
    Sub::Entry entry;
    if (c.itemToMonitor.attributeId == attr::kValue) {
      entry.key = FormatNodeId(c.itemToMonitor.nodeId);
      byNode_[entry.key].push_back(item.get());
    }
    entry.item = std::move(item);
    sub->items[id] = std::move(entry);
    res.monitoredItemId = id;
    res.revisedSamplingInterval = settings.samplingInterval;
    res.revisedQueueSize = settings.queueSize;
    resp.results.push_back(std::move(res));
  }
  return resp;
}

ServiceAnswer<ModifyMonitoredItemsResponse> Subscriptions::ModifyItems(
    const std::string& session, const ModifyMonitoredItemsRequest& req) {
  if (!ValidTimestamps(req.timestampsToReturn))
    return std::unexpected(status::kBadTimestampsToReturnInvalid);
  if (req.itemsToModify.empty()) return std::unexpected(status::kBadNothingToDo);
  // The current values, for the check of a deadband filter against the value's type.
  std::vector<ReadValueId> watched;
  {
    std::lock_guard lock(mu_);
    Sub* sub = FindLocked(session, req.subscriptionId);
    if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
    for (const auto& m : req.itemsToModify) {
      auto it = sub->items.find(m.monitoredItemId);
      watched.push_back(it == sub->items.end() ? ReadValueId{} : it->second.item->Item());
    }
  }
  std::vector<Sample> samples;
  for (const auto& w : watched) samples.push_back(ReadSample(nodes_, w));

  ModifyMonitoredItemsResponse resp;
  std::lock_guard lock(mu_);
  Sub* sub = FindLocked(session, req.subscriptionId);
  if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
  sub->lifetimeCounter = 0;
  for (std::size_t i = 0; i < req.itemsToModify.size(); ++i) {
    const auto& m = req.itemsToModify[i];
    MonitoredItemModifyResult res;
    auto it = sub->items.find(m.monitoredItemId);
    if (it == sub->items.end()) {
      res.statusCode = status::kBadMonitoredItemIdInvalid;
      resp.results.push_back(std::move(res));
      continue;
    }
    MonitoredItem& item = *it->second.item;
    auto filter =
        ParseFilter(m.requestedParameters.filter, item.Item().attributeId, samples[i].value);
    if (!filter) {
      res.statusCode = filter.error();
      resp.results.push_back(std::move(res));
      continue;
    }
    const auto& p = m.requestedParameters;
    MonitoredItem::Settings settings = item.Current();
    settings.clientHandle = p.clientHandle;
    double sampling = p.samplingInterval < 0 || std::isnan(p.samplingInterval) ? sub->interval
                                                                               : p.samplingInterval;
    settings.samplingInterval = std::max(sampling, samples[i].minimumSamplingInterval);
    settings.queueSize = std::clamp<std::uint32_t>(p.queueSize, 1, limits_.maxQueueSize);
    settings.discardOldest = p.discardOldest;
    settings.filter = *filter;
    settings.timestamps = req.timestampsToReturn;
    item.Modify(settings);
    res.revisedSamplingInterval = settings.samplingInterval;
    res.revisedQueueSize = settings.queueSize;
    resp.results.push_back(std::move(res));
  }
  return resp;
}

ServiceAnswer<StatusListResponse> Subscriptions::SetMonitoringMode(
    const std::string& session, const SetMonitoringModeRequest& req) {
  if (!ValidMode(req.monitoringMode)) return std::unexpected(status::kBadMonitoringModeInvalid);
  if (req.monitoredItemIds.empty()) return std::unexpected(status::kBadNothingToDo);
  std::vector<ReadValueId> watched;
  {
    std::lock_guard lock(mu_);
    Sub* sub = FindLocked(session, req.subscriptionId);
    if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
    for (std::uint32_t id : req.monitoredItemIds) {
      auto it = sub->items.find(id);
      watched.push_back(it == sub->items.end() ? ReadValueId{} : it->second.item->Item());
    }
  }
  // An item that leaves Disabled starts again from the current value.
  std::vector<Sample> samples;
  for (const auto& w : watched) samples.push_back(ReadSample(nodes_, w));
  std::int64_t now = ToDateTime(clock_.Now());

  StatusListResponse resp;
  std::lock_guard lock(mu_);
  Sub* sub = FindLocked(session, req.subscriptionId);
  if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
  sub->lifetimeCounter = 0;
  for (std::size_t i = 0; i < req.monitoredItemIds.size(); ++i) {
    auto it = sub->items.find(req.monitoredItemIds[i]);
    if (it == sub->items.end()) {
      resp.results.push_back(status::kBadMonitoredItemIdInvalid);
      continue;
    }
    std::optional<DataValue> current;
    if (samples[i].status == status::kGood) {
      current = samples[i].value;
      if (!current->serverTimestamp) current->serverTimestamp = now;
    }
    it->second.item->SetMode(req.monitoringMode, current);
    resp.results.push_back(status::kGood);
  }
  return resp;
}

ServiceAnswer<StatusListResponse> Subscriptions::DeleteItems(
    const std::string& session, const DeleteMonitoredItemsRequest& req) {
  if (req.monitoredItemIds.empty()) return std::unexpected(status::kBadNothingToDo);
  StatusListResponse resp;
  std::lock_guard lock(mu_);
  Sub* sub = FindLocked(session, req.subscriptionId);
  if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
  sub->lifetimeCounter = 0;
  for (std::uint32_t id : req.monitoredItemIds) {
    auto it = sub->items.find(id);
    if (it == sub->items.end()) {
      resp.results.push_back(status::kBadMonitoredItemIdInvalid);
      continue;
    }
    if (!it->second.key.empty()) {
      auto idx = byNode_.find(it->second.key);
      if (idx != byNode_.end()) {
        std::erase(idx->second, it->second.item.get());
        if (idx->second.empty()) byNode_.erase(idx);
      }
    }
    sub->items.erase(it);
    resp.results.push_back(status::kGood);
  }
  return resp;
}

ServiceAnswer<RepublishResponse> Subscriptions::Republish(const std::string& session,
                                                          const RepublishRequest& req) {
  std::lock_guard lock(mu_);
  Sub* sub = FindLocked(session, req.subscriptionId);
  if (sub == nullptr) return std::unexpected(status::kBadSubscriptionIdInvalid);
  sub->lifetimeCounter = 0;
  for (const auto& m : sub->sent) {
    if (m->sequenceNumber == req.retransmitSequenceNumber) {
      RepublishResponse resp;
      resp.notificationMessage = m;
      return resp;
    }
  }
  return std::unexpected(status::kBadMessageNotAvailable);
}

PublishResponse Subscriptions::Build(Sub& sub, std::vector<std::uint32_t> ackResults) {
  PublishResponse resp;
  resp.subscriptionId = sub.id;
  resp.results = std::move(ackResults);
  auto made = std::make_shared<NotificationMessage>();
  NotificationMessage& msg = *made;
  msg.publishTime = ToDateTime(clock_.Now());
  if (sub.HasNotifications()) {
    std::size_t room = sub.maxNotifications;
    for (auto& [id, entry] : sub.items) {
      if (!entry.item->HasNotifications()) continue;
      std::size_t taken = entry.item->Take(msg.dataChanges, room);
      if (room != 0) {
        room -= taken;
        if (room == 0) break;
      }
    }
    msg.sequenceNumber = sub.TakeSequence();
    sub.sent.push_back(made);
    while (sub.sent.size() > limits_.maxRetransmissions) sub.sent.pop_front();
    resp.moreNotifications = sub.HasNotifications();
  } else {
    // A keep-alive carries the number the next message will have, and uses none.
    msg.sequenceNumber = sub.nextSequence;
  }
  resp.notificationMessage = std::move(made);
  for (const auto& m : sub.sent) resp.availableSequenceNumbers.push_back(m->sequenceNumber);
  sub.keepAliveCounter = 0;
  sub.lifetimeCounter = 0;
  sub.messageSent = true;
  sub.late = resp.moreNotifications;
  return resp;
}

std::optional<PublishAnswer> Subscriptions::Publish(const std::string& session,
                                                    const PublishRequest& req,
                                                    PublishResponder later) {
  Outgoing out;
  std::optional<PublishAnswer> now;
  {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> acks;
    for (const auto& a : req.subscriptionAcknowledgements) {
      Sub* sub = FindLocked(session, a.subscriptionId);
      if (sub == nullptr) {
        acks.push_back(status::kBadSubscriptionIdInvalid);
        continue;
      }
      auto it = std::find_if(sub->sent.begin(), sub->sent.end(),
                             [&](const auto& m) { return m->sequenceNumber == a.sequenceNumber; });
      if (it == sub->sent.end()) {
        acks.push_back(status::kBadSequenceNumberUnknown);
      } else {
        sub->sent.erase(it);
        acks.push_back(status::kGood);
      }
    }
    SessionState& state = sessions_[session];
    if (!state.notices.empty()) {
      now = PublishAnswer{status::kGood, std::move(state.notices.front())};
      state.notices.pop_front();
      now->response.results = std::move(acks);
      return now;
    }
    // A request received restarts the lifetime of every subscription of the session; a late
    // one answers it at once, the one of highest priority first.
    Sub* due = nullptr;
    bool any = false;
    for (auto& [id, sub] : subs_) {
      if (sub->session != session) continue;
      any = true;
      sub->lifetimeCounter = 0;
      if (sub->late && (due == nullptr || sub->priority > due->priority)) due = sub.get();
    }
    if (!any) return PublishAnswer{status::kBadNoSubscription, {}};
    if (due != nullptr) return PublishAnswer{status::kGood, Build(*due, std::move(acks))};
    if (state.requests.size() >= limits_.maxPublishRequests) {
      out.emplace_back(std::move(state.requests.front().respond),
                       PublishAnswer{status::kBadTooManyPublishRequests, {}});
      state.requests.pop_front();
    }
    state.requests.push_back(
        Pending{req.header, std::move(acks), std::move(later), clock_.Steady()});
  }
  Send(out);
  return std::nullopt;
}

void Subscriptions::CloseSession(const std::string& session, std::uint32_t status) {
  Outgoing out;
  {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, sub] : subs_) {
      if (sub->session == session) ids.push_back(id);
    }
    for (auto id : ids) RemoveLocked(id);
    auto it = sessions_.find(session);
    if (it != sessions_.end()) {
      for (auto& p : it->second.requests)
        out.emplace_back(std::move(p.respond), PublishAnswer{status, {}});
      sessions_.erase(it);
    }
  }
  Send(out);
}

void Subscriptions::ValueChanged(const std::string& key, const DataValue& value) {
  std::lock_guard lock(mu_);
  auto it = byNode_.find(key);
  if (it == byNode_.end()) return;
  std::int64_t stamp = value.serverTimestamp ? 0 : ToDateTime(clock_.Now());
  for (MonitoredItem* item : it->second) item->Offer(value, stamp);
}

bool Subscriptions::Cycle(Sub& sub, base::Instant now, Outgoing& out) {
  (void)now;
  SessionState& state = sessions_[sub.session];
  if (state.requests.empty() && ++sub.lifetimeCounter >= sub.lifetimeCount) {
    // No client asked for anything for the whole lifetime: the subscription ends, and the next
    // Publish request of its session learns why.
    PublishResponse notice;
    notice.subscriptionId = sub.id;
    auto msg = std::make_shared<NotificationMessage>();
    msg->sequenceNumber = sub.TakeSequence();
    msg->publishTime = ToDateTime(clock_.Now());
    msg->statusChange = status::kBadTimeout;
    notice.notificationMessage = std::move(msg);
    state.notices.push_back(std::move(notice));
    RemoveLocked(sub.id);
    return false;
  }
  if (sub.late) return true;  // answered by the next Publish request
  bool notify = sub.HasNotifications();
  bool keepAlive = !notify && (!sub.messageSent || ++sub.keepAliveCounter >= sub.maxKeepAlive);
  if (!notify && !keepAlive) return true;
  if (state.requests.empty()) {
    sub.late = true;
    return true;
  }
  do {
    Pending p = std::move(state.requests.front());
    state.requests.pop_front();
    out.emplace_back(std::move(p.respond),
                     PublishAnswer{status::kGood, Build(sub, std::move(p.ackResults))});
  } while (sub.late && !state.requests.empty());
  return true;
}

void Subscriptions::Tick() {
  Outgoing out;
  {
    std::lock_guard lock(mu_);
    auto now = clock_.Steady();
    std::vector<std::uint32_t> ids;
    for (const auto& [id, sub] : subs_) ids.push_back(id);
    for (auto id : ids) {
      auto it = subs_.find(id);
      if (it == subs_.end()) continue;
      Sub& sub = *it->second;
      auto period = Millis(sub.interval);
      int cycles = 0;
      bool alive = true;
      while (alive && sub.nextCycle <= now) {
        if (++cycles > kMaxCatchUpCycles) {
          sub.nextCycle = now + period;
          break;
        }
        sub.nextCycle += period;
        alive = Cycle(sub, now, out);
      }
    }
    // Requests that waited longer than their time-out hint are answered with BadTimeout.
    for (auto& [name, state] : sessions_) {
      for (auto it = state.requests.begin(); it != state.requests.end();) {
        auto hint = std::chrono::milliseconds(it->header.timeoutHint);
        if (it->header.timeoutHint != 0 && now - it->received >= hint) {
          out.emplace_back(std::move(it->respond), PublishAnswer{status::kBadTimeout, {}});
          it = state.requests.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  Send(out);
}

base::Duration Subscriptions::UntilNextCycle() const {
  base::Duration wait = std::chrono::seconds(1);
  std::lock_guard lock(mu_);
  auto now = clock_.Steady();
  for (const auto& [id, sub] : subs_) {
    wait =
        std::min(wait, std::max(base::Duration::zero(),
                                std::chrono::duration_cast<base::Duration>(sub->nextCycle - now)));
  }
  return wait;
}

void Subscriptions::Send(Outgoing& out) {
  for (auto& [respond, answer] : out) {
    if (respond) respond(std::move(answer));
  }
  out.clear();
}

}  // namespace tarveloquin::protocols::uastack
