#include "protocols/snmp/ber.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace tarveloquin::protocols::snmp {

namespace {

// The shared codec's fault in SNMP's words.
base::Error SnmpBerError(const ber::DecodeError& err) {
  switch (err.fault) {
    case ber::Fault::kShort:
      return base::Error("snmp: truncated BER element");
    case ber::Fault::kLongTag:
      return base::Errorf("snmp: BER tag 0x{:02X}... is not one SNMP uses", err.tag);
    case ber::Fault::kLengthForm:
      return base::Errorf("snmp: unsupported length encoding 0x{:02X}", err.lengthOctet);
    case ber::Fault::kShortLength:
      return base::Error("snmp: truncated multi-byte length");
    case ber::Fault::kOverrun:
      break;
  }
  return base::Errorf("snmp: BER element 0x{:02X} declares {} bytes, {} available", err.tag,
                      err.declared, err.available);
}

}  // namespace

base::Result<LengthField> DecodeLength(ByteView data) {
  auto len = ber::DecodeLength(data);
  if (!len && len.error().fault == ber::Fault::kShort) return base::Fail("snmp: truncated length");
  if (!len) return base::Fail(SnmpBerError(len.error()));
  return *len;
}

base::Result<Element> DecodeElement(ByteView data) {
  auto el = ber::DecodeElement(data);
  if (!el) return base::Fail(SnmpBerError(el.error()));
  if (el->tag > 0xFF) {
    return base::Failf("snmp: BER tag 0x{:04X} is not one SNMP uses", el->tag);
  }
  return Element{
      .tag = static_cast<std::uint8_t>(el->tag), .content = el->content, .consumed = el->consumed};
}

std::string OID::String() const {
  if (arcs.empty()) return ".";
  std::string out;
  out.reserve(arcs.size() * 4);
  char buf[16];
  for (std::uint32_t arc : arcs) {
    out.push_back('.');
    auto r = std::to_chars(buf, buf + sizeof buf, arc);
    out.append(buf, r.ptr);
  }
  return out;
}

bool OID::HasPrefix(const OID& prefix) const {
  return arcs.size() >= prefix.arcs.size() &&
         std::equal(prefix.arcs.begin(), prefix.arcs.end(), arcs.begin());
}

int OID::Compare(const OID& other) const {
  const std::size_t n = std::min(arcs.size(), other.arcs.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (arcs[i] != other.arcs[i]) return arcs[i] < other.arcs[i] ? -1 : 1;
  }
  if (arcs.size() == other.arcs.size()) return 0;
  return arcs.size() < other.arcs.size() ? -1 : 1;
}

base::Result<OID> ParseOID(std::string_view text) {
  std::string_view rest = base::TrimSpace(text);
  if (rest.starts_with('.')) rest.remove_prefix(1);
  if (rest.empty()) return base::Fail("snmp: empty OID");
  OID oid;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = base::TrimSpace(rest.substr(0, dot));
    std::uint32_t arc = 0;
    const char* end = part.data() + part.size();
    // Decimal digits only, so a sign, an inner blank or an empty part (two dots in a row, a
    // trailing dot) fails.
    const bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    auto r = std::from_chars(part.data(), end, arc);
    if (!digits || r.ec != std::errc() || r.ptr != end) {
      return base::Failf("snmp: {} is not a valid OID", base::Quote(text));
    }
    oid.arcs.push_back(arc);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (oid.arcs.size() < 2) {
    return base::Failf("snmp: OID {} needs at least two arcs", base::Quote(text));
  }
  if (oid.arcs[0] > 2 || (oid.arcs[0] < 2 && oid.arcs[1] >= 40)) {
    return base::Failf("snmp: OID {} has an invalid first arc pair", base::Quote(text));
  }
  return oid;
}

base::Result<std::string> CanonicalOID(std::string_view text) {
  auto oid = ParseOID(text);
  if (!oid) return base::Fail(base::Wrapf(oid.error(), "{}", text));
  return oid->String();
}

namespace {

void AppendSubidentifier(Bytes& out, std::uint64_t v) {
  std::uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0x00)));
  }
}

}  // namespace

Bytes EncodeOID(const OID& oid) {
  Bytes out;
  if (oid.arcs.size() < 2) return out;
  out.reserve(oid.arcs.size() + 4);
  AppendSubidentifier(out, std::uint64_t{40} * oid.arcs[0] + oid.arcs[1]);
  for (std::size_t i = 2; i < oid.arcs.size(); ++i) AppendSubidentifier(out, oid.arcs[i]);
  return out;
}

base::Result<OID> DecodeOID(ByteView content) {
  if (content.empty()) return base::Fail("snmp: empty OID encoding");
  if ((content.back() & 0x80) != 0) return base::Fail("snmp: OID ended mid-arc");
  OID oid;
  oid.arcs.reserve(content.size() + 1);
  std::uint32_t v = 0;  // held in 32 bits: longer runs wrap
  bool first = true;
  for (std::uint8_t b : content) {
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) != 0) continue;
    if (first) {
      if (v < 40) {
        oid.arcs.insert(oid.arcs.end(), {0, v});
      } else if (v < 80) {
        oid.arcs.insert(oid.arcs.end(), {1, v - 40});
      } else {
        oid.arcs.insert(oid.arcs.end(), {2, v - 80});
      }
      first = false;
    } else {
      oid.arcs.push_back(v);
    }
    v = 0;
  }
  return oid;
}

}  // namespace tarveloquin::protocols::snmp
