#include "protocols/bacnetclient/frames.hpp"

#include <utility>

#include "base/json.hpp"
#include "protocols/bacnet/frames.hpp"
#include "protocols/bacnet/tags.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using bacnet::AppTag;
using bacnet::Tag;
using bacnet::Value;

// Confirmed request, no segmented response accepted (the client takes none); max APDU 1476,
// then invoke id and service.
void ConfirmedHeader(Bytes& out, std::uint8_t invokeId, std::uint8_t service) {
  out.insert(out.end(), {0x00, 0x05, invokeId, service});
}

void AppendRefBody(Bytes& out, const PropertyRef& ref) {
  bacnet::EncodeContextObjectID(out, 0, ref.object);
  bacnet::EncodeContextUnsigned(out, 1, static_cast<std::uint32_t>(ref.property));
  if (ref.arrayIndex) bacnet::EncodeContextUnsigned(out, 2, *ref.arrayIndex);
}

bool SameObject(const bacnet::ObjectID& a, const bacnet::ObjectID& b) {
  return a.type == b.type && a.instance == b.instance;
}

// A tag's content must fit in what is left after its header.
bool ContentFits(const Tag& t, std::size_t left) {
  return t.headerLength <= left && t.length <= left - t.headerLength;
}

// The position after the closing tag `number` that ends the values from `pos` on (values with
// constructed parts of their own included).
base::Result<std::size_t> SkipToClosing(ByteView data, std::size_t pos, std::uint8_t number) {
  int depth = 0;
  while (pos < data.size()) {
    auto t = bacnet::DecodeTag(data.subspan(pos));
    if (!t) return base::Fail(std::move(t.error()));
    if (t->closing && depth == 0) {
      if (t->number != number) return base::Fail("bacnet: read result closed by the wrong tag");
      return pos + t->headerLength;
    }
    if (t->opening || t->closing) {
      depth += t->opening ? 1 : -1;
      pos += t->headerLength;
      continue;
    }
    const bool boolean = !t->context && t->number == 1;  // its length is its value
    if (!boolean && !ContentFits(*t, data.size() - pos))
      return base::Fail("bacnet: truncated read result");
    pos += t->headerLength + (boolean ? 0 : t->length);
  }
  // A result cut before its closing tag ends where the data does, as before.
  return pos;
}

std::uint32_t BigEndian(ByteView content) {
  std::uint32_t v = 0;
  for (std::uint8_t b : content) v = (v << 8) | b;  // the low 32 bits of a longer number
  return v;
}

}  // namespace

base::Json IAm::ToJson() const {
  base::Json out = base::Json::object();
  out["device"] = {{"type", static_cast<std::uint32_t>(device.type)},
                   {"instance", device.instance}};
  out["maxApdu"] = maxApdu;
  out["segmentation"] = segmentation;
  out["vendorId"] = vendorId;
  out["address"] = address;
  return out;
}

Bytes BuildNPDU(ByteView apdu, bool expectingReply, std::uint16_t network, ByteView mac) {
  Bytes out;
  out.reserve(apdu.size() + 10 + mac.size());
  std::uint8_t control = expectingReply ? bacnet::kNpduExpectingReply : 0;
  if (network != 0) control |= bacnet::kNpduDestination;
  out.push_back(0x01);
  out.push_back(control);
  if (network != 0) {
    bacnet::Writer w(out);
    w.U16(network);
    w.U8(static_cast<std::uint8_t>(mac.size()));
    w.Append(mac);
    w.U8(0xFF);  // hop count
  }
  out.insert(out.end(), apdu.begin(), apdu.end());
  return out;
}

Bytes WrapBVLC(std::uint8_t function, ByteView npdu) {
  Bytes out;
  out.reserve(npdu.size() + 4);
  bacnet::Writer w(out);
  w.U8(bacnet::kBvlcType);
  w.U8(function);
  w.U16(static_cast<std::uint16_t>(npdu.size() + 4));
  w.Append(npdu);
  return out;
}

Bytes BuildReadProperty(std::uint8_t invokeId, const PropertyRef& ref) {
  Bytes out;
  ConfirmedHeader(out, invokeId, bacnet::kServiceReadProperty);
  AppendRefBody(out, ref);
  return out;
}

base::Result<Bytes> BuildWriteProperty(std::uint8_t invokeId, const PropertyRef& ref,
                                       std::uint8_t priority, const Value& value) {
  if (priority > kMaxPriority) {
    return base::Failf("bacnet: priority must be {}-{} (or 0 for none), got {}", kMinPriority,
                       kMaxPriority, priority);
  }
  Bytes out;
  ConfirmedHeader(out, invokeId, bacnet::kServiceWriteProperty);
  AppendRefBody(out, ref);
  out.push_back(0x3E);
  if (auto st = bacnet::EncodeValue(out, value); !st) return base::Fail(std::move(st.error()));
  out.push_back(0x3F);
  if (priority != 0) bacnet::EncodeContextUnsigned(out, 4, priority);
  return out;
}

base::Result<Bytes> BuildReadPropertyMultiple(std::uint8_t invokeId,
                                              const std::vector<PropertyRef>& refs) {
  if (refs.empty()) return base::Fail("bacnet: ReadPropertyMultiple needs at least one property");
  Bytes out;
  ConfirmedHeader(out, invokeId, bacnet::kServiceReadPropertyMultiple);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i == 0 || !SameObject(refs[i].object, refs[i - 1].object)) {
      if (i != 0) out.push_back(0x1F);
      bacnet::EncodeContextObjectID(out, 0, refs[i].object);
      out.push_back(0x1E);
    }
    bacnet::EncodeContextUnsigned(out, 0, static_cast<std::uint32_t>(refs[i].property));
    if (refs[i].arrayIndex) bacnet::EncodeContextUnsigned(out, 1, *refs[i].arrayIndex);
  }
  out.push_back(0x1F);
  return out;
}

base::Result<Bytes> BuildWritePropertyMultiple(std::uint8_t invokeId,
                                               const std::vector<WriteSpec>& specs) {
  if (specs.empty()) return base::Fail("bacnet: WritePropertyMultiple needs at least one property");
  Bytes out;
  ConfirmedHeader(out, invokeId, bacnet::kServiceWritePropertyMultiple);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const WriteSpec& s = specs[i];
    if (s.priority > kMaxPriority) {
      return base::Failf("bacnet: priority must be {}-{} (or 0), got {}", kMinPriority,
                         kMaxPriority, s.priority);
    }
    if (i == 0 || !SameObject(s.ref.object, specs[i - 1].ref.object)) {
      if (i != 0) out.push_back(0x1F);
      bacnet::EncodeContextObjectID(out, 0, s.ref.object);
      out.push_back(0x1E);
    }
    bacnet::EncodeContextUnsigned(out, 0, static_cast<std::uint32_t>(s.ref.property));
    if (s.ref.arrayIndex) bacnet::EncodeContextUnsigned(out, 1, *s.ref.arrayIndex);
    out.push_back(0x2E);
    if (auto st = bacnet::EncodeValue(out, s.value); !st) return base::Fail(std::move(st.error()));
    out.push_back(0x2F);
    if (s.priority != 0) bacnet::EncodeContextUnsigned(out, 3, s.priority);
  }
  out.push_back(0x1F);
  return out;
}

Bytes BuildWhoIs(std::int32_t low, std::int32_t high) {
  Bytes out{0x10, bacnet::kServiceWhoIs};
  if (low >= 0 && high >= 0) {
    bacnet::EncodeContextUnsigned(out, 0, static_cast<std::uint32_t>(low));
    bacnet::EncodeContextUnsigned(out, 1, static_cast<std::uint32_t>(high));
  }
  return out;
}

base::Result<Value> ParseReadPropertyACK(ByteView data) {
  // An acknowledgement cut short, or one without a value, does not read as an answer: it proves
  // no more than silence would. A whole value the client cannot take is the device's answer.
  const auto unread = [](base::Error err) {
    return base::Fail(std::move(err).WithKind(sources::kUnreadAnswer));
  };
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto t = bacnet::DecodeTag(data.subspan(pos));
    if (!t) return unread(std::move(t.error()));
    if (t->opening && t->number == 3) {
      const ByteView rest = data.subspan(pos + t->headerLength);
      auto first = bacnet::DecodeTag(rest);
      if (!first) return unread(std::move(first.error()));
      const bool sized =
          !first->opening && !first->closing && (first->context || first->number != 1);
      if (sized && !ContentFits(*first, rest.size())) {
        return unread(base::Error("bacnet: truncated ReadProperty ACK"));
      }
      Value v;
      auto used = bacnet::DecodeValue(rest, v);
      if (!used) return base::Fail(std::move(used.error()));
      return v;
    }
    if (!ContentFits(*t, data.size() - pos)) {
      return unread(base::Error("bacnet: truncated ReadProperty ACK"));
    }
    pos += t->headerLength + t->length;
  }
  return unread(base::Error("bacnet: ReadProperty ACK contained no value"));
}

base::Result<std::size_t> ParseOneResult(ByteView data, bacnet::ObjectID object,
                                         PropertyResult& out) {
  out = PropertyResult{.object = object};
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto t = bacnet::DecodeTag(data.subspan(pos));
    if (!t) return base::Fail(std::move(t.error()));
    const bool plain = t->context && !t->opening && !t->closing;
    if (plain && t->number == 2) {
      if (!ContentFits(*t, data.size() - pos))
        return base::Fail("bacnet: truncated property identifier");
      out.property = static_cast<bacnet::PropertyID>(
          BigEndian(data.subspan(pos + t->headerLength, t->length)));
      pos += t->headerLength + t->length;
      continue;
    }
    if (plain && t->number == 3) {
      if (!ContentFits(*t, data.size() - pos)) return base::Fail("bacnet: incomplete read result");
      out.arrayIndex = BigEndian(data.subspan(pos + t->headerLength, t->length));
      pos += t->headerLength + t->length;
      continue;
    }
    if (t->opening && t->number == 4) {
      pos += t->headerLength;
      auto used = bacnet::DecodeValue(data.subspan(pos), out.value);
      if (!used) return base::Fail(std::move(used.error()));
      pos += *used;
      // The first element is the value, as a ReadProperty reads it; the rest of a list or an
      // array is passed over to the closing tag, where the next result starts.
      auto end = SkipToClosing(data, pos, 4);
      if (!end) return base::Fail(std::move(end.error()));
      return *end;
    }
    if (t->opening && t->number == 5) {
      pos += t->headerLength;
      Value cls;
      Value code;
      auto a = bacnet::DecodeValue(data.subspan(pos), cls);
      if (!a) return base::Fail(std::move(a.error()));
      pos += *a;
      auto b = bacnet::DecodeValue(data.subspan(pos), code);
      if (!b) return base::Fail(std::move(b.error()));
      pos += *b;
      out.err = bacnet::APIError{.errorClass = cls.uintValue, .code = code.uintValue};
      if (auto c = bacnet::DecodeTag(data.subspan(pos)); c && c->closing && c->number == 5)
        pos += c->headerLength;
      return pos;
    }
    return base::Failf("bacnet: unexpected tag {} in a read result", t->number);
  }
  return base::Fail("bacnet: incomplete read result");
}

base::Status ParseReadPropertyMultipleACK(ByteView data, std::vector<PropertyResult>& out) {
  bacnet::ObjectID object{};
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto t = bacnet::DecodeTag(data.subspan(pos));
    if (!t) return base::Fail(std::move(t.error()));
    if (t->context && t->number == 0 && !t->opening && !t->closing) {
      if (!ContentFits(*t, data.size() - pos))
        return base::Fail("bacnet: truncated object identifier in RPM ACK");
      if (t->length == 4)
        object = bacnet::ObjectID::Decode(BigEndian(data.subspan(pos + t->headerLength, 4)));
      pos += t->headerLength + t->length;
      continue;
    }
    if (t->opening && t->number == 1) {
      pos += t->headerLength;
      for (;;) {
        auto r = bacnet::DecodeTag(data.subspan(pos));
        if (!r) return base::Fail(std::move(r.error()));
        if (r->closing && r->number == 1) {
          pos += r->headerLength;
          break;
        }
        PropertyResult result;
        auto used = ParseOneResult(data.subspan(pos), object, result);
        if (!used) return base::Fail(std::move(used.error()));
        out.push_back(std::move(result));
        pos += *used;
      }
      continue;
    }
    // Anything else is passed over, its declared content with it.
    pos += t->headerLength + (t->opening || t->closing ? 0 : t->length);
  }
  return {};
}

base::Result<IAm> ParseIAm(ByteView data) {
  IAm out;
  std::size_t pos = 0;
  for (int i = 0; i < 4 && pos < data.size(); ++i) {
    Value v;
    auto used = bacnet::DecodeValue(data.subspan(pos), v);
    if (!used) return base::Fail(std::move(used.error()));
    pos += *used;
    switch (i) {
      case 0:
        if (v.tag != AppTag::kObjectIdentifier)
          return base::Fail("bacnet: I-Am did not start with an object identifier");
        out.device = v.objectId;
        break;
      case 1:
        out.maxApdu = v.uintValue;
        break;
      case 2:
        out.segmentation = v.uintValue;
        break;
      default:
        out.vendorId = v.uintValue;
        break;
    }
  }
  return out;
}

}  // namespace tarveloquin::protocols::bacnetclient
