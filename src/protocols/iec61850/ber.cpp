#include "protocols/iec61850/ber.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

// The shared codec's fault in MMS's words.
base::Error MmsBerError(const ber::DecodeError& err) {
  switch (err.fault) {
    case ber::Fault::kShort:
      return base::Error(err.highTag ? "ber: truncated high tag" : "ber: truncated element");
    case ber::Fault::kLongTag:
      return base::Error("ber: tag number above 127");
    case ber::Fault::kLengthForm:
    case ber::Fault::kShortLength:
      return base::Error("ber: bad long length");
    case ber::Fault::kOverrun:
      break;
  }
  return base::Errorf("ber: element of {} bytes in {} remaining", err.declared, err.available);
}

}  // namespace

Bytes Enc(unsigned tag, ByteView contents) {
  Bytes out;
  out.reserve(contents.size() + 7);
  ber::AppendElement(out, tag, contents);
  return out;
}

Bytes EncStr(unsigned tag, std::string_view text) {
  return Enc(tag, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes EncInt(unsigned tag, std::int64_t v) { return Enc(tag, ber::EncodeInteger(v)); }

Bytes EncUint(unsigned tag, std::uint64_t v) { return Enc(tag, ber::EncodeUnsigned(v)); }

Bytes EncBool(unsigned tag, bool v) {
  const std::uint8_t b = v ? 0xFF : 0x00;
  return Enc(tag, ByteView(&b, 1));
}

Bytes Seq(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

base::Result<Decoded> DecodeOne(ByteView in) {
  auto el = ber::DecodeElement(in);
  if (!el) return base::Fail(MmsBerError(el.error()));
  return Decoded{{el->tag, el->content}, in.subspan(el->consumed)};
}

DecodedAll DecodeAll(ByteView in) {
  DecodedAll out;
  while (!in.empty()) {
    auto one = DecodeOne(in);
    if (!one) {
      out.error = std::move(one.error());
      break;
    }
    out.elements.push_back(one->element);
    in = one->rest;
  }
  return out;
}

std::optional<ByteView> Child(ByteView in, unsigned tag) {
  for (const Tlv& t : DecodeAll(in).elements) {
    if (t.tag == tag) return t.value;
  }
  return std::nullopt;
}

}  // namespace tarveloquin::protocols::iec61850
