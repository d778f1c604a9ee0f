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
  static constexpr auto Fields() {
    return std::tuple{&DataChangeFilter::trigger, &DataChangeFilter::deadbandType,
                      &DataChangeFilter::deadbandValue};
  }
};

struct MonitoringParameters {
  std::uint32_t clientHandle = 0;
  double samplingInterval = 0;
  ExtensionObject filter;
  std::uint32_t queueSize = 1;
  bool discardOldest = true;
  static constexpr auto Fields() {
    return std::tuple{&MonitoringParameters::clientHandle, &MonitoringParameters::samplingInterval,
                      &MonitoringParameters::filter, &MonitoringParameters::queueSize,
                      &MonitoringParameters::discardOldest};
  }
};

struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  MonitoringMode monitoringMode = MonitoringMode::kReporting;
  MonitoringParameters requestedParameters;
  static constexpr auto Fields() {
    return std::tuple{&MonitoredItemCreateRequest::itemToMonitor,
                      &MonitoredItemCreateRequest::monitoringMode,
                      &MonitoredItemCreateRequest::requestedParameters};
  }
};

struct MonitoredItemCreateResult {
  std::uint32_t statusCode = 0;
  std::uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
  static constexpr auto Fields() {
    return std::tuple{
        &MonitoredItemCreateResult::statusCode, &MonitoredItemCreateResult::monitoredItemId,
        &MonitoredItemCreateResult::revisedSamplingInterval,
        &MonitoredItemCreateResult::revisedQueueSize, &MonitoredItemCreateResult::filterResult};
  }
};

struct MonitoredItemModifyRequest {
  std::uint32_t monitoredItemId = 0;
  MonitoringParameters requestedParameters;
  static constexpr auto Fields() {
    return std::tuple{&MonitoredItemModifyRequest::monitoredItemId,
                      &MonitoredItemModifyRequest::requestedParameters};
  }
};

struct MonitoredItemModifyResult {
  std::uint32_t statusCode = 0;
  double revisedSamplingInterval = 0;
  std::uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
  static constexpr auto Fields() {
    return std::tuple{
        &MonitoredItemModifyResult::statusCode, &MonitoredItemModifyResult::revisedSamplingInterval,
        &MonitoredItemModifyResult::revisedQueueSize, &MonitoredItemModifyResult::filterResult};
  }
};

struct CreateMonitoredItemsRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kBoth;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
  static constexpr auto Fields() {
    return std::tuple{&CreateMonitoredItemsRequest::header,
                      &CreateMonitoredItemsRequest::subscriptionId,
                      &CreateMonitoredItemsRequest::timestampsToReturn,
                      &CreateMonitoredItemsRequest::itemsToCreate};
  }
};

struct CreateMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<MonitoredItemCreateResult> results;
  static constexpr auto Fields() {
    return std::tuple{&CreateMonitoredItemsResponse::header, &CreateMonitoredItemsResponse::results,
                      Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

struct ModifyMonitoredItemsRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kBoth;
  std::vector<MonitoredItemModifyRequest> itemsToModify;
  static constexpr auto Fields() {
    return std::tuple{&ModifyMonitoredItemsRequest::header,
                      &ModifyMonitoredItemsRequest::subscriptionId,
                      &ModifyMonitoredItemsRequest::timestampsToReturn,
                      &ModifyMonitoredItemsRequest::itemsToModify};
  }
};

struct ModifyMonitoredItemsResponse {
  ResponseHeader header;
  std::vector<MonitoredItemModifyResult> results;
  static constexpr auto Fields() {
    return std::tuple{&ModifyMonitoredItemsResponse::header, &ModifyMonitoredItemsResponse::results,
                      Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

struct SetMonitoringModeRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  MonitoringMode monitoringMode = MonitoringMode::kReporting;
  std::vector<std::uint32_t> monitoredItemIds;
  static constexpr auto Fields() {
    return std::tuple{&SetMonitoringModeRequest::header, &SetMonitoringModeRequest::subscriptionId,
                      &SetMonitoringModeRequest::monitoringMode,
                      &SetMonitoringModeRequest::monitoredItemIds};
  }
};

struct DeleteMonitoredItemsRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  std::vector<std::uint32_t> monitoredItemIds;
  static constexpr auto Fields() {
    return std::tuple{&DeleteMonitoredItemsRequest::header,
                      &DeleteMonitoredItemsRequest::subscriptionId,
                      &DeleteMonitoredItemsRequest::monitoredItemIds};
  }
};

// The response of the services that answer one status per operation: SetMonitoringMode,
// DeleteMonitoredItems, SetPublishingMode and DeleteSubscriptions.
struct StatusListResponse {
  ResponseHeader header;
  std::vector<std::uint32_t> results;
  static constexpr auto Fields() {
    return std::tuple{&StatusListResponse::header, &StatusListResponse::results,
                      Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

struct CreateSubscriptionRequest {
  RequestHeader header;
  double requestedPublishingInterval = 0;
  std::uint32_t requestedLifetimeCount = 0;
  std::uint32_t requestedMaxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  std::uint8_t priority = 0;
  static constexpr auto Fields() {
    return std::tuple{&CreateSubscriptionRequest::header,
                      &CreateSubscriptionRequest::requestedPublishingInterval,
                      &CreateSubscriptionRequest::requestedLifetimeCount,
                      &CreateSubscriptionRequest::requestedMaxKeepAliveCount,
                      &CreateSubscriptionRequest::maxNotificationsPerPublish,
                      &CreateSubscriptionRequest::publishingEnabled,
                      &CreateSubscriptionRequest::priority};
  }
};

struct CreateSubscriptionResponse {
  ResponseHeader header;
  std::uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  static constexpr auto Fields() {
    return std::tuple{&CreateSubscriptionResponse::header,
                      &CreateSubscriptionResponse::subscriptionId,
                      &CreateSubscriptionResponse::revisedPublishingInterval,
                      &CreateSubscriptionResponse::revisedLifetimeCount,
                      &CreateSubscriptionResponse::revisedMaxKeepAliveCount};
  }
};

struct ModifySubscriptionRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  double requestedPublishingInterval = 0;
  std::uint32_t requestedLifetimeCount = 0;
  std::uint32_t requestedMaxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;
  std::uint8_t priority = 0;
  static constexpr auto Fields() {
    return std::tuple{&ModifySubscriptionRequest::header,
                      &ModifySubscriptionRequest::subscriptionId,
                      &ModifySubscriptionRequest::requestedPublishingInterval,
                      &ModifySubscriptionRequest::requestedLifetimeCount,
                      &ModifySubscriptionRequest::requestedMaxKeepAliveCount,
                      &ModifySubscriptionRequest::maxNotificationsPerPublish,
                      &ModifySubscriptionRequest::priority};
  }
};

struct ModifySubscriptionResponse {
  ResponseHeader header;
  double revisedPublishingInterval = 0;
  std::uint32_t revisedLifetimeCount = 0;
  std::uint32_t revisedMaxKeepAliveCount = 0;
  static constexpr auto Fields() {
    return std::tuple{&ModifySubscriptionResponse::header,
                      &ModifySubscriptionResponse::revisedPublishingInterval,
                      &ModifySubscriptionResponse::revisedLifetimeCount,
                      &ModifySubscriptionResponse::revisedMaxKeepAliveCount};
  }
};

struct SetPublishingModeRequest {
  RequestHeader header;
  bool publishingEnabled = true;
  std::vector<std::uint32_t> subscriptionIds;
  static constexpr auto Fields() {
    return std::tuple{&SetPublishingModeRequest::header,
                      &SetPublishingModeRequest::publishingEnabled,
                      &SetPublishingModeRequest::subscriptionIds};
  }
};

struct DeleteSubscriptionsRequest {
  RequestHeader header;
  std::vector<std::uint32_t> subscriptionIds;
  static constexpr auto Fields() {
    return std::tuple{&DeleteSubscriptionsRequest::header,
                      &DeleteSubscriptionsRequest::subscriptionIds};
  }
};

struct SubscriptionAcknowledgement {
  std::uint32_t subscriptionId = 0;
  std::uint32_t sequenceNumber = 0;
  static constexpr auto Fields() {
    return std::tuple{&SubscriptionAcknowledgement::subscriptionId,
                      &SubscriptionAcknowledgement::sequenceNumber};
  }
};

struct PublishRequest {
  RequestHeader header;
  std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
  static constexpr auto Fields() {
    return std::tuple{&PublishRequest::header, &PublishRequest::subscriptionAcknowledgements};
  }
};

struct MonitoredItemNotification {
  std::uint32_t clientHandle = 0;
  DataValue value;
  static constexpr auto Fields() {
    return std::tuple{&MonitoredItemNotification::clientHandle, &MonitoredItemNotification::value};
  }
};

// A notification message; its data is at most one DataChangeNotification (the item
// notifications) and one StatusChangeNotification, each an extension object. A keep-alive
// carries neither. Its wire form wraps what it holds, so it has a codec of its own (below).
struct NotificationMessage {
  std::uint32_t sequenceNumber = 0;
  std::int64_t publishTime = 0;
  std::vector<MonitoredItemNotification> dataChanges;
  std::optional<std::uint32_t> statusChange;
  bool KeepAlive() const { return dataChanges.empty() && !statusChange; }
};

void EncodeNotification(Writer& w, const NotificationMessage& m);
// Data of other types (events) is skipped.
NotificationMessage DecodeNotification(Reader& r);
std::size_t NotificationSize(const NotificationMessage& m);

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
  static constexpr auto Fields() {
    return std::tuple{&PublishResponse::header,
                      &PublishResponse::subscriptionId,
                      &PublishResponse::availableSequenceNumbers,
                      &PublishResponse::moreNotifications,
                      &PublishResponse::notificationMessage,
                      &PublishResponse::results,
                      Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

struct RepublishRequest {
  RequestHeader header;
  std::uint32_t subscriptionId = 0;
  std::uint32_t retransmitSequenceNumber = 0;
  static constexpr auto Fields() {
    return std::tuple{&RepublishRequest::header, &RepublishRequest::subscriptionId,
                      &RepublishRequest::retransmitSequenceNumber};
  }
};

struct RepublishResponse {
  ResponseHeader header;
  SharedNotification notificationMessage;
  static constexpr auto Fields() {
    return std::tuple{&RepublishResponse::header, &RepublishResponse::notificationMessage};
  }
};

}  // namespace tarveloquin::protocols::uastack

namespace tarveloquin::base::binrecord {

// A response's notification message; an absent one is sent as an empty message.
template <>
struct Codec<protocols::uastack::SharedNotification> {
  using Shared = protocols::uastack::SharedNotification;
  static constexpr std::size_t kMinSize = 16;  // sequence number, publish time, data count
  static void Encode(protocols::uastack::Writer& w, const Shared& m) {
    protocols::uastack::EncodeNotification(w, m ? *m : protocols::uastack::NotificationMessage{});
  }
  static void Decode(protocols::uastack::Reader& r, Shared& m) {
    m = std::make_shared<const protocols::uastack::NotificationMessage>(
        protocols::uastack::DecodeNotification(r));
  }
  static std::size_t Size(const Shared& m) {
    return protocols::uastack::NotificationSize(m ? *m : protocols::uastack::NotificationMessage{});
  }
};

}  // namespace tarveloquin::base::binrecord
