#include "protocols/snmp/ber.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace tarveloquin::protocols::snmp {

base::Result<LengthField> DecodeLength(ByteView data) {
  if (data.empty()) return base::Fail("snmp: truncated length");
  const std::uint8_t first = data[0];
  if (first < 0x80) return LengthField{.length = first, .used = 1};
  const std::size_t n = first & 0x7F;
  if (n == 0 || n > 4) return base::Failf("snmp: unsupported length encoding 0x{:02X}", first);
  if (data.size() - 1 < n) return base::Fail("snmp: truncated multi-byte length");
  std::size_t length = 0;
  for (std::size_t i = 1; i <= n; ++i) length = (length << 8) | data[i];
  return LengthField{.length = length, .used = n + 1};
}

base::Result<Element> DecodeElement(ByteView data) {
  if (data.size() < 2) return base::Fail("snmp: truncated BER element");
  auto len = DecodeLength(data.subspan(1));
  if (!len) return base::Fail(len.error());
  const std::size_t available = data.size() - 1 - len->used;
  if (len->length > available) {
    return base::Failf("snmp: BER element 0x{:02X} declares {} bytes, {} available", data[0],
                       len->length, available);
  }
  const std::size_t start = 1 + len->used;
  return Element{
      .tag = data[0], .content = data.subspan(start, len->length), .consumed = start + len->length};
}

void AppendLength(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  int k = 0;
  for (std::size_t v = length; v != 0; v >>= 8) ++k;
  out.push_back(static_cast<std::uint8_t>(0x80 + k));
  for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

std::size_t HeaderSize(std::size_t length) {
  std::size_t size = 2;
  if (length >= 0x80) {
    for (std::size_t v = length; v != 0; v >>= 8) ++size;
  }
  return size;
}

void AppendElement(Bytes& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes EncodeInteger(std::int64_t value) {
  if (value == 0) return Bytes{0x00};
  Bytes reversed;
  std::int64_t v = value;
  do {
    reversed.push_back(static_cast<std::uint8_t>(v & 0xFF));
    v >>= 8;  // arithmetic: a negative value keeps its sign
  } while (v != 0 && v != -1);
  const bool topSet = (reversed.back() & 0x80) != 0;
  if (value > 0 && topSet) reversed.push_back(0x00);
  if (value < 0 && !topSet) reversed.push_back(0xFF);
  return Bytes(reversed.rbegin(), reversed.rend());
}

Bytes EncodeUnsigned(std::uint64_t value) {
  if (value == 0) return Bytes{0x00};
  Bytes reversed;
  for (std::uint64_t v = value; v != 0; v >>= 8) reversed.push_back(static_cast<std::uint8_t>(v));
  if ((reversed.back() & 0x80) != 0) reversed.push_back(0x00);
  return Bytes(reversed.rbegin(), reversed.rend());
}

std::int64_t ReadSigned(ByteView content) {
  if (content.empty()) return 0;
  // Shifted as unsigned so that long contents drop their high octets without undefined shifts.
  std::uint64_t v = (content[0] & 0x80) != 0 ? ~std::uint64_t{0xFF} | content[0] : content[0];
  for (std::size_t i = 1; i < content.size(); ++i) v = (v << 8) | content[i];
  return static_cast<std::int64_t>(v);
}

std::uint64_t ReadUnsigned(ByteView content) {
  std::uint64_t v = 0;
  for (std::uint8_t b : content) v = (v << 8) | b;
  return v;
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
