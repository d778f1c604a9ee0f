#include "protocols/uastack/subscriptionmessages.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

void WriteNoDiagnostics(Writer& w) { w.Int32(0); }

std::vector<std::uint32_t> UInt32Array(Reader& r) {
  return r.Array<std::uint32_t>([&] { return r.UInt32(); }, 4);
}

void StatusArray(Writer& w, const std::vector<std::uint32_t>& codes) {
  w.Array(codes, [&](std::uint32_t c) { w.UInt32(c); });
}

ReadValueId DecodeReadValueId(Reader& r) {
  ReadValueId v;
  v.nodeId = r.NodeId();
  v.attributeId = r.UInt32();
  v.indexRange = r.String();
  v.dataEncoding = r.QualifiedName();
  return v;
}

MonitoringParameters DecodeParameters(Reader& r) {
  MonitoringParameters p;
  p.clientHandle = r.UInt32();
  p.samplingInterval = r.Double();
  p.filter = r.ExtensionObject();
  p.queueSize = r.UInt32();
  p.discardOldest = r.Boolean();
  return p;
}

}  // namespace

void DataChangeFilter::Encode(Writer& w) const {
  w.Int32(static_cast<std::int32_t>(trigger));
  w.UInt32(static_cast<std::uint32_t>(deadbandType));
  w.Double(deadbandValue);
}

DataChangeFilter DataChangeFilter::Decode(Reader& r) {
  DataChangeFilter f;
  f.trigger = static_cast<DataChangeTrigger>(r.Int32());
  f.deadbandType = static_cast<DeadbandType>(r.UInt32());
  f.deadbandValue = r.Double();
  return f;
}

CreateMonitoredItemsRequest CreateMonitoredItemsRequest::Decode(Reader& r) {
  CreateMonitoredItemsRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionId = r.UInt32();
  q.timestampsToReturn = static_cast<TimestampsToReturn>(r.Int32());
  q.itemsToCreate = r.Array<MonitoredItemCreateRequest>(
      [&] {
        MonitoredItemCreateRequest item;
        item.itemToMonitor = DecodeReadValueId(r);
        item.monitoringMode = static_cast<MonitoringMode>(r.Int32());
        item.requestedParameters = DecodeParameters(r);
        return item;
      },
      40);
  return q;
}

void CreateMonitoredItemsResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(results, [&](const MonitoredItemCreateResult& res) {
    w.UInt32(res.statusCode);
    w.UInt32(res.monitoredItemId);
    w.Double(res.revisedSamplingInterval);
    w.UInt32(res.revisedQueueSize);
    w.ExtensionObject(res.filterResult);
  });
  WriteNoDiagnostics(w);
}

ModifyMonitoredItemsRequest ModifyMonitoredItemsRequest::Decode(Reader& r) {
  ModifyMonitoredItemsRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionId = r.UInt32();
  q.timestampsToReturn = static_cast<TimestampsToReturn>(r.Int32());
  q.itemsToModify = r.Array<MonitoredItemModifyRequest>(
      [&] {
        MonitoredItemModifyRequest item;
        item.monitoredItemId = r.UInt32();
        item.requestedParameters = DecodeParameters(r);
        return item;
      },
      24);
  return q;
}

void ModifyMonitoredItemsResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(results, [&](const MonitoredItemModifyResult& res) {
    w.UInt32(res.statusCode);
    w.Double(res.revisedSamplingInterval);
    w.UInt32(res.revisedQueueSize);
    w.ExtensionObject(res.filterResult);
  });
  WriteNoDiagnostics(w);
}

SetMonitoringModeRequest SetMonitoringModeRequest::Decode(Reader& r) {
  SetMonitoringModeRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionId = r.UInt32();
  q.monitoringMode = static_cast<MonitoringMode>(r.Int32());
  q.monitoredItemIds = UInt32Array(r);
  return q;
}

DeleteMonitoredItemsRequest DeleteMonitoredItemsRequest::Decode(Reader& r) {
  DeleteMonitoredItemsRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionId = r.UInt32();
  q.monitoredItemIds = UInt32Array(r);
  return q;
}

void StatusListResponse::Encode(Writer& w) const {
  header.Encode(w);
  StatusArray(w, results);
  WriteNoDiagnostics(w);
}

CreateSubscriptionRequest CreateSubscriptionRequest::Decode(Reader& r) {
  CreateSubscriptionRequest q;
  q.header = RequestHeader::Decode(r);
  q.requestedPublishingInterval = r.Double();
  q.requestedLifetimeCount = r.UInt32();
  q.requestedMaxKeepAliveCount = r.UInt32();
  q.maxNotificationsPerPublish = r.UInt32();
  q.publishingEnabled = r.Boolean();
  q.priority = r.Byte();
  return q;
}

void CreateSubscriptionResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.UInt32(subscriptionId);
  w.Double(revisedPublishingInterval);
  w.UInt32(revisedLifetimeCount);
  w.UInt32(revisedMaxKeepAliveCount);
}

ModifySubscriptionRequest ModifySubscriptionRequest::Decode(Reader& r) {
  ModifySubscriptionRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionId = r.UInt32();
  q.requestedPublishingInterval = r.Double();
  q.requestedLifetimeCount = r.UInt32();
  q.requestedMaxKeepAliveCount = r.UInt32();
  q.maxNotificationsPerPublish = r.UInt32();
  q.priority = r.Byte();
  return q;
}

void ModifySubscriptionResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Double(revisedPublishingInterval);
  w.UInt32(revisedLifetimeCount);
  w.UInt32(revisedMaxKeepAliveCount);
}

SetPublishingModeRequest SetPublishingModeRequest::Decode(Reader& r) {
  SetPublishingModeRequest q;
  q.header = RequestHeader::Decode(r);
  q.publishingEnabled = r.Boolean();
  q.subscriptionIds = UInt32Array(r);
  return q;
}

DeleteSubscriptionsRequest DeleteSubscriptionsRequest::Decode(Reader& r) {
  DeleteSubscriptionsRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionIds = UInt32Array(r);
  return q;
}

PublishRequest PublishRequest::Decode(Reader& r) {
  PublishRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionAcknowledgements = r.Array<SubscriptionAcknowledgement>(
      [&] {
        SubscriptionAcknowledgement a;
        a.subscriptionId = r.UInt32();
        a.sequenceNumber = r.UInt32();
        return a;
      },
      8);
  return q;
}

void NotificationMessage::Encode(Writer& w) const {
  w.UInt32(sequenceNumber);
  w.Int64(publishTime);
  std::vector<ExtensionObject> data;
  if (!dataChanges.empty()) {
    ExtensionObject eo;
    eo.typeId = NodeId::Numeric(0, typeid_::kDataChangeNotification);
    eo.encoding = ExtensionObject::Encoding::kBinary;
    eo.body = uastack::Encode([&](Writer& b) {
      b.Array(dataChanges, [&](const MonitoredItemNotification& n) {
        b.UInt32(n.clientHandle);
        b.DataValue(n.value);
      });
      WriteNoDiagnostics(b);
    });
    data.push_back(std::move(eo));
  }
  if (statusChange) {
    ExtensionObject eo;
    eo.typeId = NodeId::Numeric(0, typeid_::kStatusChangeNotification);
    eo.encoding = ExtensionObject::Encoding::kBinary;
    eo.body = uastack::Encode([&](Writer& b) {
      b.UInt32(*statusChange);
      b.Byte(0);  // no diagnostic info
    });
    data.push_back(std::move(eo));
  }
  w.Array(data, [&](const ExtensionObject& eo) { w.ExtensionObject(eo); });
}

void PublishResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.UInt32(subscriptionId);
  w.Array(availableSequenceNumbers, [&](std::uint32_t n) { w.UInt32(n); });
  w.Boolean(moreNotifications);
  (notificationMessage ? *notificationMessage : NotificationMessage{}).Encode(w);
  StatusArray(w, results);
  WriteNoDiagnostics(w);
}

RepublishRequest RepublishRequest::Decode(Reader& r) {
  RepublishRequest q;
  q.header = RequestHeader::Decode(r);
  q.subscriptionId = r.UInt32();
  q.retransmitSequenceNumber = r.UInt32();
  return q;
}

void RepublishResponse::Encode(Writer& w) const {
  header.Encode(w);
  (notificationMessage ? *notificationMessage : NotificationMessage{}).Encode(w);
}

}  // namespace tarveloquin::protocols::uastack
