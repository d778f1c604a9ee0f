#include "protocols/uastack/subscriptionmessages.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

// The bodies of the two kinds of notification data; the diagnostics are never asked for.
struct StatusChangeNotification {
  std::uint32_t status = 0;
  static constexpr auto Fields() {
    return std::tuple{&StatusChangeNotification::status, Ignored<DiagnosticInfo>{}};
  }
};

constexpr std::size_t kDataTypeIdSize = 4;  // a four-byte node id: ns 0, id above 255

// An extension object of namespace 0 with a binary body that `body` writes in place.
template <typename F>
void BinaryExtension(Writer& w, std::uint32_t typeId, F&& body) {
  w.NodeId(NodeId::Numeric(0, typeId));
  w.Byte(static_cast<std::uint8_t>(ExtensionObject::Encoding::kBinary));
  std::size_t at = w.OpenLength();
  body();
  w.CloseLength(at);
}

}  // namespace

void EncodeNotification(Writer& w, const NotificationMessage& m) {
  w.UInt32(m.sequenceNumber);
  w.Int64(m.publishTime);
  w.Int32((m.dataChanges.empty() ? 0 : 1) + (m.statusChange ? 1 : 0));
  if (!m.dataChanges.empty()) {
    BinaryExtension(w, typeid_::kDataChangeNotification, [&] {
      w.Record(m.dataChanges);
      w.Record(Ignored<std::vector<DiagnosticInfo>>{});
    });
  }
  if (m.statusChange) {
    BinaryExtension(w, typeid_::kStatusChangeNotification,
                    [&] { w.Record(StatusChangeNotification{*m.statusChange}); });
  }
}

NotificationMessage DecodeNotification(Reader& r) {
  NotificationMessage m;
  m.sequenceNumber = r.UInt32();
  m.publishTime = r.Int64();
  // Bounded at the smallest extension object: data of a type we skip may come without a body.
  std::size_t n = r.ArrayLength(base::binrecord::MinSize<UaWire, ExtensionObject>());
  for (std::size_t i = 0; i < n && r.Ok(); ++i) {
    NodeId type = r.NodeId();
    std::uint8_t encoding = r.Byte();
    if (encoding != static_cast<std::uint8_t>(ExtensionObject::Encoding::kBinary)) {
      if (encoding != 0) r.String();
      continue;
    }
    Reader body(r.TextView());
    if (type == NodeId::Numeric(0, typeid_::kDataChangeNotification)) {
      m.dataChanges = body.Record<std::vector<MonitoredItemNotification>>();
      body.Record<Ignored<std::vector<DiagnosticInfo>>>();
    } else if (type == NodeId::Numeric(0, typeid_::kStatusChangeNotification)) {
      m.statusChange = body.Record<StatusChangeNotification>().status;
    }
    if (!body.Ok()) r.Fail(body.Error());
  }
  return m;
}

std::size_t NotificationSize(const NotificationMessage& m) {
  std::size_t n = 4 + 8 + 4;
  constexpr std::size_t kExtensionHead = kDataTypeIdSize + 1 + 4;
  if (!m.dataChanges.empty()) n += kExtensionHead + WireSize(m.dataChanges) + 4;
  if (m.statusChange) n += kExtensionHead + 4 + 1;
  return n;
}

}  // namespace tarveloquin::protocols::uastack
