#include "protocols/bacnetdevice/services.hpp"

#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "protocols/bacnetdevice/destination.hpp"

namespace tarveloquin::protocols::bacnetdevice {

namespace {

using bacnet::kBvlcType;
constexpr std::uint8_t kNpduVersion = 0x01;

// The first octet of an answer: the PDU type in the upper nibble.
constexpr std::uint8_t kPduComplexAck = bacnet::kComplexAck << 4;
constexpr std::uint8_t kPduReject = bacnet::kRejectPdu << 4;
constexpr std::uint8_t kPduAbortByServer = bacnet::kAbortPdu << 4 | 0x01;  // sent by a server
constexpr std::uint8_t kSegmentedBit = 0x08;

base::Error Truncated() { return base::Error("bacnet: truncated data"); }

Bytes Reject(std::uint8_t invokeId, std::uint8_t reason) { return {kPduReject, invokeId, reason}; }
Bytes Abort(std::uint8_t invokeId) {
  return {kPduAbortByServer, invokeId, kAbortSegmentationNotSupported};
}

void AppendId4(Bytes& out, std::uint32_t id) {
  out.push_back(0x0C);
  bacnet::Writer(out).U32(id);
}

std::uint16_t TypeOf(std::uint32_t id) { return static_cast<std::uint16_t>(id >> 22); }
std::uint32_t InstanceOf(std::uint32_t id) { return id & kWildcardInstance; }

std::uint32_t WithoutWildcard(std::uint32_t id, std::uint32_t device) {
  return id == ObjectId(kDeviceType, kWildcardInstance) ? device : id;
}

// The object name "<device>.<tag>" (or the tag alone) compared without building it.
bool NameIs(const Object& obj, ByteView name) {
  std::string_view n(reinterpret_cast<const char*>(name.data()), name.size());
  const std::string& dev = obj.info.device;
  if (dev.empty()) return n == obj.info.name;
  return n.size() == dev.size() + 1 + obj.info.name.size() && n.starts_with(dev) &&
         n[dev.size()] == '.' && n.substr(dev.size() + 1) == obj.info.name;
}

// A forwarded request is answered at the original source it names, which only the forwarding
// device vouches for. That source must be one device's address: never an unspecified, broadcast,
// multicast or reserved address, nor port 0; and a loopback address only when the forwarding
// device is itself on this host, so that a datagram from the network cannot direct answers at
// this host's own services. (Subnet broadcasts are refused by the kernel: the socket allows
// broadcasts only while it sends the announcement.)
bool AnswerableSource(ByteView bip, const platform::UdpPeer& sender) {
  const std::uint8_t first = bip[0];
  const std::uint16_t port = static_cast<std::uint16_t>(bip[4] << 8 | bip[5]);
  if (port == 0 || first == 0 || first >= 224) return false;
  if (first != 127) return true;
  const auto* from = reinterpret_cast<const sockaddr_in*>(&sender.addr);
  return from->sin_family == AF_INET && (ntohl(from->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

base::Result<TagHeader> ReadTag(ByteView data) {
  bacnet::Reader in(data);
  const auto first = in.U8();
  if (!first) return base::Fail(Truncated());
  TagHeader t;
  t.number = static_cast<std::uint8_t>(*first >> 4);
  if (t.number == 15) {
    const auto number = in.U8();
    if (!number) return base::Fail(Truncated());
    t.number = *number;
  }
  t.context = (*first & 0x08) != 0;
  const std::uint8_t lv = *first & 0x07;
  if (t.context && lv == 6) {
    t.opening = true;
  } else if (t.context && lv == 7) {
    t.closing = true;
  } else if (lv == 5) {
    const auto ext = in.U8();
    if (!ext) return base::Fail(Truncated());
    if (*ext == 254) {
      const auto length = in.U16();
      if (!length) return base::Fail(Truncated());
      t.length = *length;
    } else if (*ext == 255) {
      // No request the device serves carries a value that long.
      return base::Fail("unsupported BACnet length");
    } else {
      t.length = *ext;
    }
  } else {
    t.length = lv;
  }
  t.headerSize = in.Position();
  return t;
}

base::Result<ContextUnsigned> ReadContextUnsigned(ByteView data, std::uint8_t tag) {
  if (data.empty()) return ContextUnsigned{};
  auto t = ReadTag(data);
  if (!t) return base::Fail(t.error());
  if (!t->context || t->number != tag || t->opening || t->closing) return ContextUnsigned{};
  bacnet::Reader in(data);
  in.Skip(t->headerSize);
  const auto content = t->length >= 1 && t->length <= 4 ? in.Take(t->length) : std::nullopt;
  if (!content) return base::Fail(Truncated());
  ContextUnsigned r{.consumed = in.Position(), .present = true};
  for (std::uint8_t b : *content) r.value = r.value << 8 | b;
  return r;
}

Bytes ErrorPDU(std::uint8_t invokeId, std::uint8_t service, std::uint32_t errorClass,
               std::uint32_t errorCode) {
  Bytes out{bacnet::kErrorPdu << 4, invokeId, service};
  AppendEnumerated(out, errorClass);
  AppendEnumerated(out, errorCode);
  return out;
}

std::string ServiceAction(std::uint8_t service) {
  switch (service) {
    case kServiceReadProperty:
      return "ReadProperty";
    case kServiceReadPropertyMultiple:
      return "ReadPropertyMultiple";
    case kServiceWriteProperty:
      return "WriteProperty";
    case kServiceWritePropertyMultiple:
      return "WritePropertyMultiple";
    default:
      return fmt::format("service {}", service);
  }
}

std::optional<Reply> Destination::HandleFrame(ByteView d, const platform::UdpPeer& sender) {
  if (d.size() < 6 || d[0] != kBvlcType) return std::nullopt;
  if (static_cast<std::size_t>(d[2] << 8 | d[3]) != d.size()) return std::nullopt;
  Reply reply{.to = sender};
  std::size_t pos = 4;
  switch (d[1]) {
    case bacnet::kForwardedNpdu: {
      if (d.size() < 10 || !AnswerableSource(d.subspan(4, 6), sender)) return std::nullopt;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr.s_addr, &d[4], 4);  // already in network order
      to.sin_port = htons(static_cast<std::uint16_t>(d[8] << 8 | d[9]));
      reply.to = platform::UdpPeer{};
      std::memcpy(&reply.to.addr, &to, sizeof to);
      reply.to.len = sizeof to;
      pos = 10;
      break;
    }
    case bacnet::kOriginalUnicast:
    case bacnet::kOriginalBroadcast:
      break;
    default:
      return std::nullopt;
  }
  const ByteView npdu = d.subspan(pos);
  if (npdu.size() < 2 || npdu[0] != kNpduVersion) return std::nullopt;
  const std::uint8_t control = npdu[1];
  std::size_t at = 2;
  const bool destination = (control & bacnet::kNpduDestination) != 0;
  if (destination) {
    if (npdu.size() < 5 || npdu[2] != 0xFF || npdu[3] != 0xFF) return std::nullopt;
    at = 5 + std::size_t{npdu[4]};
    if (at > npdu.size()) return std::nullopt;
  }
  ByteView source;  // SNET, SLEN and SADR
  if ((control & bacnet::kNpduSource) != 0) {
    if (at + 3 > npdu.size()) return std::nullopt;
    const std::size_t end = at + 3 + npdu[at + 2];
    if (end > npdu.size()) return std::nullopt;
    source = npdu.subspan(at, end - at);
    at = end;
  }
  if ((control & bacnet::kNpduNetworkMessage) != 0) return std::nullopt;
  if (destination) ++at;  // the hop count
  if (at >= npdu.size()) return std::nullopt;

  std::optional<Bytes> apdu = HandleAPDU(npdu.subspan(at), sender);
  if (!apdu) return std::nullopt;
  Bytes& out = reply.datagram;
  out.reserve(4 + 3 + source.size() + apdu->size());
  out = {kBvlcType, bacnet::kOriginalUnicast, 0, 0, kNpduVersion};
  if (source.empty()) {
    out.push_back(0x00);
  } else {
    out.push_back(bacnet::kNpduDestination);
    out.insert(out.end(), source.begin(), source.end());
    out.push_back(0xFF);
  }
  out.insert(out.end(), apdu->begin(), apdu->end());
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return reply;
}

std::optional<Bytes> Destination::HandleAPDU(ByteView apdu, const platform::UdpPeer& sender) {
  if (apdu.empty()) return std::nullopt;
  const std::uint8_t type = apdu[0] >> 4;
  if (type == bacnet::kUnconfirmedRequest && apdu.size() >= 2) {
    if (apdu[1] == kServiceWhoHas) return WhoHas(apdu.subspan(2));
    if (apdu[1] == kServiceWhoIs) return WhoIs(apdu.subspan(2), sender);
    return std::nullopt;
  }
  if (type != bacnet::kConfirmedRequest || apdu.size() < 4) return std::nullopt;
  const std::uint8_t invokeId = apdu[2];
  const std::uint8_t service = apdu[3];
  if ((apdu[0] & kSegmentedBit) != 0) return Abort(invokeId);
  const base::Instant start = clock_.Steady();
  const ByteView data = apdu.subspan(4);
  Answer a;
  switch (service) {
    case kServiceReadProperty:
      a = ReadProperty(invokeId, data);
      break;
    case kServiceReadPropertyMultiple:
      a = ReadPropertyMultiple(invokeId, data);
      break;
    case kServiceWriteProperty:
    case kServiceWritePropertyMultiple:
      a = {ErrorPDU(invokeId, service, kClassProperty, kCodeWriteAccessDenied),
           "write refused: the gateway is read-only"};
      break;
    default:
      a = {Reject(invokeId, kRejectUnrecognizedService),
           fmt::format("service {} is not supported", service)};
      break;
  }
  Traffic(service, sender, apdu.size(), a.apdu, std::move(a.note), start);
  return std::move(a.apdu);
}

std::optional<Bytes> Destination::WhoIs(ByteView data, const platform::UdpPeer& sender) {
  if (!data.empty()) {
    auto low = ReadContextUnsigned(data, 0);
    if (!low || !low->present) return std::nullopt;
    auto high = ReadContextUnsigned(data.subspan(low->consumed), 1);
    if (!high || !high->present) return std::nullopt;
    if (cfg_.deviceInstance < low->value || cfg_.deviceInstance > high->value) return std::nullopt;
  }
  if (deps_.traffic) {
    deps_.traffic(adapter::TrafficEvent{.time = clock_.Now(),
                                        .protocol = "bacnet",
                                        .destination = deps_.name,
                                        .action = "Who-Is",
                                        .target = sender.ToString(),
                                        .bytes = static_cast<std::int64_t>(data.size() + 2),
                                        .status = "ok",
                                        .note = "answered with I-Am"});
  }
  return IAm();
}

std::optional<Bytes> Destination::WhoHas(ByteView data) const {
  auto low = ReadContextUnsigned(data, 0);
  if (!low) return std::nullopt;
  if (low->present) {
    auto high = ReadContextUnsigned(data.subspan(low->consumed), 1);
    if (!high || !high->present) return std::nullopt;
    if (cfg_.deviceInstance < low->value || cfg_.deviceInstance > high->value) return std::nullopt;
    data = data.subspan(low->consumed + high->consumed);
  }
  std::shared_lock lock(mu_);
  const Object* found = nullptr;
  auto byId = ReadContextUnsigned(data, 2);
  if (!byId) return std::nullopt;
  if (byId->present) {
    found = FindObject(byId->value);
  } else {
    auto t = ReadTag(data);
    if (!t || !t->context || t->number != 3 || t->opening || t->closing || t->length < 2) {
      return std::nullopt;
    }
    // The character set octet, then the name.
    bacnet::Reader in(data);
    in.Skip(t->headerSize + 1);
    const auto name = in.Take(t->length - 1);
    if (!name) return std::nullopt;
    for (const auto& [id, obj] : objects_) {
      if (NameIs(obj, *name)) {
        found = &obj;
        break;
      }
    }
  }
  if (found == nullptr) return std::nullopt;
  Bytes out{0x10, kServiceIHave};
  AppendObjectId(out, DeviceID());
  AppendObjectId(out, found->Id());
  AppendCharacterString(out, found->Name());
  return out;
}

Bytes Destination::IAm() const {
  Bytes out{0x10, kServiceIAm};
  AppendObjectId(out, DeviceID());
  AppendUnsigned(out, static_cast<std::uint32_t>(kMaxAnswerApdu));
  AppendEnumerated(out, 3);  // no-segmentation
  AppendUnsigned(out, cfg_.vendorId);
  return out;
}

Bytes Destination::Announcement() const {
  Bytes out{kBvlcType, bacnet::kOriginalBroadcast, 0, 0, kNpduVersion, 0x00};
  Bytes apdu = IAm();
  out.insert(out.end(), apdu.begin(), apdu.end());
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

Answer Destination::ReadProperty(std::uint8_t invokeId, ByteView data) const {
  auto obj = ReadContextUnsigned(data, 0);
  if (!obj || !obj->present) return {Reject(invokeId, kRejectInvalidTag), "malformed request"};
  data = data.subspan(obj->consumed);
  auto prop = ReadContextUnsigned(data, 1);
  if (!prop || !prop->present) return {Reject(invokeId, kRejectInvalidTag), "malformed request"};
  data = data.subspan(prop->consumed);
  std::optional<std::uint32_t> index;
  if (auto i = ReadContextUnsigned(data, 2); i && i->present) index = i->value;

  Answer a;
  a.note = fmt::format("{}:{} property {}", TypeName(TypeOf(obj->value)), InstanceOf(obj->value),
                       prop->value);
  Bytes value;
  std::optional<LookupError> err;
  {
    std::shared_lock lock(mu_);
    err = Lookup(obj->value, prop->value, index, value);
  }
  if (err) {
    a.apdu = ErrorPDU(invokeId, kServiceReadProperty, err->errorClass, err->errorCode);
    a.note += " (error)";
    return a;
  }
  Bytes& out = a.apdu;
  out.reserve(16 + value.size());
  out = {kPduComplexAck, invokeId, kServiceReadProperty};
  AppendId4(out, WithoutWildcard(obj->value, DeviceID()));
  AppendContextUnsigned(out, 1, prop->value);
  if (index) AppendContextUnsigned(out, 2, *index);
  out.push_back(0x3E);
  out.insert(out.end(), value.begin(), value.end());
  out.push_back(0x3F);
  if (out.size() > kMaxAnswerApdu) {
    out = Abort(invokeId);
    a.note += " (too large; read it by array index)";
  }
  return a;
}

Answer Destination::ReadPropertyMultiple(std::uint8_t invokeId, ByteView data) const {
  const Answer malformed{Reject(invokeId, kRejectInvalidTag), "malformed request"};
  const Answer tooLarge{Abort(invokeId), "response too large; request fewer properties"};
  std::shared_lock lock(mu_);
  Answer a;
  Bytes& out = a.apdu;
  out.reserve(kMaxAnswerApdu + 64);
  out = {kPduComplexAck, invokeId, kServiceReadPropertyMultiple};
  std::size_t results = 0;
  std::vector<std::uint32_t> one(1);
  while (!data.empty()) {
    auto obj = ReadContextUnsigned(data, 0);
    if (!obj || !obj->present) return malformed;
    data = data.subspan(obj->consumed);
    auto open = ReadTag(data);
    if (!open || !open->context || !open->opening || open->number != 1) return malformed;
    data = data.subspan(open->headerSize);
    const std::uint32_t id = WithoutWildcard(obj->value, DeviceID());
    AppendId4(out, id);
    out.push_back(0x1E);
    for (;;) {
      auto t = ReadTag(data);
      if (!t) return malformed;
      if (t->context && t->closing && t->number == 1) {
        data = data.subspan(t->headerSize);
        break;
      }
      auto prop = ReadContextUnsigned(data, 0);
      if (!prop || !prop->present) return malformed;
      data = data.subspan(prop->consumed);
      std::optional<std::uint32_t> index;
      if (auto i = ReadContextUnsigned(data, 1); i && i->present) {
        index = i->value;
        data = data.subspan(i->consumed);
      }
      std::vector<std::uint32_t> selected;
      std::span<const std::uint32_t> props;
      if (prop->value == kPropAll || prop->value == kPropRequired || prop->value == kPropOptional) {
        selected = Select(id, prop->value);
        props = selected;
      } else {
        one[0] = prop->value;
        props = one;
      }
      for (std::uint32_t p : props) {
        AppendContextUnsigned(out, 2, p);
        if (index) AppendContextUnsigned(out, 3, *index);
        out.push_back(0x4E);
        if (auto err = Lookup(id, p, index, out)) {
          out.back() = 0x5E;
          AppendEnumerated(out, err->errorClass);
          AppendEnumerated(out, err->errorCode);
          out.push_back(0x5F);
        } else {
          out.push_back(0x4F);
        }
        ++results;
        if (out.size() > kMaxAnswerApdu) return tooLarge;
      }
    }
    out.push_back(0x1F);
  }
  if (out.size() > kMaxAnswerApdu) return tooLarge;
  a.note = fmt::format("{} properties", results);
  return a;
}

void Destination::Traffic(std::uint8_t service, const platform::UdpPeer& sender,
                          std::size_t requestLength, const Bytes& answer, std::string note,
                          base::Instant start) {
  if (!deps_.traffic) return;
  const base::Time now = clock_.Now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Steady() - start);
  deps_.traffic(adapter::TrafficEvent{
      .time = now,
      .protocol = "bacnet",
      .destination = deps_.name,
      .action = ServiceAction(service),
      .target = sender.ToString(),
      .bytes = static_cast<std::int64_t>(requestLength + answer.size()),
      .durationMs = static_cast<double>(us.count()) / 1000.0,
      .status = !answer.empty() && answer[0] == kPduComplexAck ? "ok" : "error",
      .note = std::move(note)});
}

}  // namespace tarveloquin::protocols::bacnetdevice
