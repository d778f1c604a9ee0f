// The structures of the Subscription and MonitoredItem services, as the server reads their
// requests and writes their responses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocols/uastack/messages.hpp"

namespace tarveloquin::protocols::uastack {

namespace typeid_ {
inline constexpr std::uint32_t kDataChangeFilter = 724;
inline constexpr std::uint32_t kEventFilter = 727;
inline constexpr std::uint32_t kAggregateFilter = 730;
inline constexpr std::uint32_t kCreateMonitoredItemsRequest = 751;
inline constexpr std::uint32_t kCreateMonitoredItemsResponse = 754;
inline constexpr std::uint32_t kModifyMonitoredItemsRequest = 763;
inline constexpr std::uint32_t kModifyMonitoredItemsResponse = 766;
inline constexpr std::uint32_t kSetMonitoringModeRequest = 769;
inline constexpr std::uint32_t kSetMonitoringModeResponse = 772;
inline constexpr std::uint32_t kDeleteMonitoredItemsRequest = 781;
inline constexpr std::uint32_t kDeleteMonitoredItemsResponse = 784;
inline constexpr std::uint32_t kCreateSubscriptionRequest = 787;
inline constexpr std::uint32_t kCreateSubscriptionResponse = 790;
inline constexpr std::uint32_t kModifySubscriptionRequest = 793;
inline constexpr std::uint32_t kModifySubscriptionResponse = 796;
inline constexpr std::uint32_t kSetPublishingModeRequest = 799;
inline constexpr std::uint32_t kSetPublishingModeResponse = 802;
inline constexpr std::uint32_t kDataChangeNotification = 811;
inline constexpr std::uint32_t kStatusChangeNotification = 820;
inline constexpr std::uint32_t kPublishRequest = 826;
inline constexpr std::uint32_t kPublishResponse = 829;
inline constexpr std::uint32_t kRepublishRequest = 832;
inline constexpr std::uint32_t kRepublishResponse = 835;
inline constexpr std::uint32_t kDeleteSubscriptionsRequest = 847;
inline constexpr std::uint32_t kDeleteSubscriptionsResponse = 850;
}  // namespace typeid_

enum class MonitoringMode : std::int32_t { kDisabled = 0, kSampling = 1, kReporting = 2 };

enum class DataChangeTrigger : std::int32_t {
  kStatus = 0,
  kStatusValue = 1,
  kStatusValueTimestamp = 2
};

enum class DeadbandType : std::uint32_t { kNone = 0, kAbsolute = 1, kPercent = 2 };

struct DataChangeFilter {
  DataChangeTrigger trigger = DataChangeTrigger::kStatusValue;
  DeadbandType deadbandType = DeadbandType::kNone;
  double deadbandValue = 0;
  void Encode(Writer& w) const;
  static DataChangeFilter Decode(Reader& r);
};

struct MonitoringParameters {
  std::uint32_t clientHandle = 0;
  double samplingInterval = 0;
  ExtensionObject filter;
  std::uint32_t queueSize = 1;
  bool discardOldest = true;
};

struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  MonitoringMode monitoringMode = MonitoringMode::kReporting;
  MonitoringParameters requestedParameters;
};

struct MonitoredItemCreateResult {
  std::uint32_t statusCode = 0;
  std::uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
};

struct MonitoredItemModifyRequest {
  std::uint32_t monitoredItemId = 0;
  MonitoringParameters requestedParameters;
};

struct MonitoredItemModifyResult {
  std::uint32_t statusCode = 0;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
};

struct CreateMonitoredItemsRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kBoth;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
  static CreateMonitoredItemsRequest Decode(Reader& r);
};

struct CreateMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<MonitoredItemCreateResult> results;
  void Encode(Writer& w) const;
};

struct ModifyMonitoredItemsRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kBoth;
  std::vector<MonitoredItemModifyRequest> itemsToModify;
  static ModifyMonitoredItemsRequest Decode(Reader& r);
};

struct ModifyMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<MonitoredItemModifyResult> results;
  void Encode(Writer& w) const;
};

struct SetMonitoringModeRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  MonitoringMode monitoringMode = MonitoringMode::kReporting;
  std::vector<std::uint32_t> monitoredItemIds;
  static SetMonitoringModeRequest Decode(Reader& r);
};

struct DeleteMonitoredItemsRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  std::vector<std::uint32_t> monitoredItemIds;
  static DeleteMonitoredItemsRequest Decode(Reader& r);
};

// The response of the services that answer one status per operation: SetMonitoringMode,
// DeleteMonitoredItems, SetPublishingMode and DeleteSubscriptions.
struct StatusListResponse {
  ResponseHeader header;
  std::vector<std::uint32_t> results;
  void Encode(Writer& w) const;
};

struct CreateSubscriptionRequest {
  RequestHeader header;
  double requestedPublishingInterval = 0;
  std::uint32_t requestedLifetimeCount = 0;
  std::uint32_t requestedMaxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  std::uint8_t priority = 0;
  static CreateSubscriptionRequest Decode(Reader& r);
};

struct CreateSubscriptionResponse {
  ResponseHeader header;
  std::uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  void Encode(Writer& w) const;
};

struct ModifySubscriptionRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  double requestedPublishingInterval = 0;
  std::uint32_t requestedLifetimeCount = 0;
  std::uint32_t requestedMaxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;
  std::uint8_t priority = 0;
  static ModifySubscriptionRequest Decode(Reader& r);
};

struct ModifySubscriptionResponse {
  ResponseHeader header;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  void Encode(Writer& w) const;
};

struct SetPublishingModeRequest {
  RequestHeader header;
  bool publishingEnabled = true;
  std::vector<std::uint32_t> subscriptionIds;
  static SetPublishingModeRequest Decode(Reader& r);
};

struct DeleteSubscriptionsRequest {
  RequestHeader header;
  std::vector<std::uint32_t> subscriptionIds;
  static DeleteSubscriptionsRequest Decode(Reader& r);
};

struct SubscriptionAcknowledgement {
  std::uint32_t subscriptionId = 0;
  std::uint32_t sequenceNumber = 0;
};

struct PublishRequest {
  RequestHeader header;
  std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
  static PublishRequest Decode(Reader& r);
};

struct MonitoredItemNotification {
  std::uint32_t clientHandle = 0;
  DataValue value;
};

// A notification message; its data is at most one DataChangeNotification (the item
// notifications) and one StatusChangeNotification. A keep-alive carries neither.
struct NotificationMessage {
  std::uint32_t sequenceNumber = 0;
  std::int64_t publishTime = 0;
  std::vector<MonitoredItemNotification> dataChanges;
  std::optional<std::uint32_t> statusChange;
  bool KeepAlive() const { return dataChanges.empty() && !statusChange; }
  void Encode(Writer& w) const;
};

// The notification message is shared with the subscription's retransmission queue, never
// changed once made.
using SharedNotification = std::shared_ptr<const NotificationMessage>;

struct PublishResponse {
  ResponseHeader header;
  std::uint32_t subscriptionId = 0;
  std::vector<std::uint32_t> availableSequenceNumbers;
  bool moreNotifications = false;
  SharedNotification notificationMessage;  // never null in a response that is sent
  std::vector<std::uint32_t> results;      // one per acknowledgement of the request
  void Encode(Writer& w) const;
};

struct RepublishRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  std::uint32_t retransmitSequenceNumber = 0;
  static RepublishRequest Decode(Reader& r);
};

struct RepublishResponse {
  ResponseHeader header;
  SharedNotification notificationMessage;
  void Encode(Writer& w) const;
};

}  // namespace tarveloquin::protocols::uastack
