#include "support/scripted_ied.hpp"

namespace tarveloquin::testing::ied {
namespace {

struct Header {
  unsigned tag = 0;
  std::size_t length = 0;
  std::size_t size = 0;  // identifier and length bytes
};

std::optional<Header> HeaderOf(const PeerBytes& b, std::size_t at) {
  if (at + 2 > b.size()) return std::nullopt;
  Header h{.tag = b[at]};
  std::size_t pos = at + 1;
  if ((h.tag & 0x1F) == 0x1F) h.tag = h.tag * 256 + b[pos++];
  if (pos >= b.size()) return std::nullopt;
  std::size_t len = b[pos++];
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 3 || pos + n > b.size()) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | b[pos++];
  }
  if (pos + len > b.size()) return std::nullopt;
  return Header{h.tag, len, pos - at};
}

PeerBytes ContentsAt(const PeerBytes& b, std::size_t at, const Header& h) {
  return PeerBytes(b.begin() + static_cast<std::ptrdiff_t>(at + h.size),
                   b.begin() + static_cast<std::ptrdiff_t>(at + h.size + h.length));
}

}  // namespace

PeerBytes Element(unsigned tag, const PeerBytes& contents) {
  PeerBytes out;
  if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(tag));
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

PeerBytes Cat(std::initializer_list<PeerBytes> parts) {
  PeerBytes out;
  for (const PeerBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

PeerBytes IntElement(unsigned tag, std::int64_t v) {
  PeerBytes b;
  for (int i = 7; i >= 0; --i)
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  std::size_t start = 0;
  while (start < 7 && ((b[start] == 0 && !(b[start + 1] & 0x80)) ||
                       (b[start] == 0xFF && (b[start + 1] & 0x80)))) {
    ++start;
  }
  return Element(tag, PeerBytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.end()));
}

PeerBytes ConnectConfirm() {
  return {0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00,
          0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x00, 0x01, 0xC2, 0x02, 0x00, 0x01};
}

PeerBytes Tsdu(const PeerBytes& userData, std::size_t segment) {
  PeerBytes out;
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(segment, userData.size() - done);
    const std::size_t total = n + 7;
    const bool last = done + n == userData.size();
    out.insert(out.end(),
               {0x03, 0x00, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                0x02, 0xF0, static_cast<std::uint8_t>(last ? 0x80 : 0x00)});
    out.insert(out.end(), userData.begin() + static_cast<std::ptrdiff_t>(done),
               userData.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  } while (done < userData.size());
  return out;
}

PeerBytes InitiateResponse() {
  return Element(
      0xA9,
      Cat({IntElement(0x80, 65000), IntElement(0x81, 10), IntElement(0x82, 10), IntElement(0x83, 5),
           Element(0xA4, Cat({IntElement(0x80, 1), Element(0x81, {0x05, 0xF1, 0x00}),
                              Element(0x82, {0x05, 0xEE, 0x1C, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00,
                                             0x79, 0xEF, 0x18})}))}));
}

PeerBytes Accept(const PeerBytes& mmsPdu, int result) {
  const PeerBytes mmsOid{0x28, 0xCA, 0x22, 0x02, 0x03};
  const PeerBytes aare = Element(
      0x61, Cat({Element(0x80, {0x07, 0x80}), Element(0xA1, Element(0x06, mmsOid)),
                 Element(0xA2, IntElement(0x02, result)),
                 Element(0xA3, Element(0xA1, IntElement(0x02, 0))),
                 Element(0xBE, Element(0x28, Cat({Element(0x06, {0x51, 0x01}), IntElement(0x02, 3),
                                                  Element(0xA0, mmsPdu)})))}));
  const PeerBytes pdvList =
      Element(0x61, Element(0x30, Cat({IntElement(0x02, 1), Element(0xA0, aare)})));
  const PeerBytes cpa = Element(
      0x31,
      Cat({Element(0xA0, IntElement(0x80, 1)),
           Element(0xA2,
                   Cat({Element(0x83, {0x00, 0x00, 0x00, 0x01}),
                        Element(0xA5, Cat({Element(0x30, Cat({IntElement(0x80, 0),
                                                              Element(0x81, {0x51, 0x01})})),
                                           Element(0x30, Cat({IntElement(0x80, 0),
                                                              Element(0x81, {0x51, 0x01})}))})),
                        pdvList}))}));
  PeerBytes params = {0x05, 0x06, 0x13, 0x01, 0x00, 0x16, 0x01, 0x02, 0x14, 0x02, 0x00, 0x02};
  params.push_back(0xC1);
  if (cpa.size() < 255) {
    params.push_back(static_cast<std::uint8_t>(cpa.size()));
  } else {
    params.insert(params.end(), {0xFF, static_cast<std::uint8_t>(cpa.size() >> 8),
                                 static_cast<std::uint8_t>(cpa.size())});
  }
  params.insert(params.end(), cpa.begin(), cpa.end());
  PeerBytes spdu{0x0E};
  if (params.size() < 255) {
    spdu.push_back(static_cast<std::uint8_t>(params.size()));
  } else {
    spdu.insert(spdu.end(), {0xFF, static_cast<std::uint8_t>(params.size() >> 8),
                             static_cast<std::uint8_t>(params.size())});
  }
  spdu.insert(spdu.end(), params.begin(), params.end());
  return Tsdu(spdu);
}

PeerBytes Data(const PeerBytes& mmsPdu) {
  const PeerBytes pdv =
      Element(0x61, Element(0x30, Cat({IntElement(0x02, 3), Element(0xA0, mmsPdu)})));
  return Tsdu(Cat({{0x01, 0x00, 0x01, 0x00}, pdv}));
}

PeerBytes ConfirmedResponse(std::int64_t invoke, const PeerBytes& service) {
  return Element(0xA1, Cat({IntElement(0x02, invoke), service}));
}

std::optional<PeerBytes> ReadTsdu(PeerSession& s) {
  PeerBytes out;
  for (;;) {
    auto packet = s.ReadTpkt();
    if (!packet || packet->size() < 7) return std::nullopt;
    out.insert(out.end(), packet->begin() + 7, packet->end());
    if ((*packet)[6] & 0x80) return out;
  }
}

std::optional<PeerBytes> MmsOf(const PeerBytes& tsdu) {
  if (tsdu.size() < 4 || tsdu[0] != 0x01 || tsdu[2] != 0x01) return std::nullopt;
  const PeerBytes ppdu(tsdu.begin() + 4, tsdu.end());
  // 61 { 30 { 02 01 03, A0 { the MMS PDU } } }
  auto outer = HeaderOf(ppdu, 0);
  if (!outer || outer->tag != 0x61) return std::nullopt;
  auto pdv = HeaderOf(ppdu, outer->size);
  if (!pdv || pdv->tag != 0x30) return std::nullopt;
  std::size_t at = outer->size + pdv->size;
  auto id = HeaderOf(ppdu, at);
  if (!id) return std::nullopt;
  at += id->size + id->length;
  auto data = HeaderOf(ppdu, at);
  if (!data || data->tag != 0xA0) return std::nullopt;
  return ContentsAt(ppdu, at, *data);
}

std::int64_t InvokeOf(const PeerBytes& mmsPdu) {
  auto outer = HeaderOf(mmsPdu, 0);
  if (!outer) return -1;
  auto id = HeaderOf(mmsPdu, outer->size);
  if (!id || id->tag != 0x02) return -1;
  const PeerBytes c = ContentsAt(mmsPdu, outer->size, *id);
  std::uint64_t v = (!c.empty() && (c[0] & 0x80)) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

PeerBytes ServiceOf(const PeerBytes& mmsPdu) {
  auto outer = HeaderOf(mmsPdu, 0);
  if (!outer) return {};
  auto id = HeaderOf(mmsPdu, outer->size);
  if (!id) return {};
  const std::size_t at = outer->size + id->size + id->length;
  return PeerBytes(mmsPdu.begin() + static_cast<std::ptrdiff_t>(at), mmsPdu.end());
}

bool Associate(PeerSession& s) {
  if (!s.ReadTpkt()) return false;
  if (!s.Send(ConnectConfirm())) return false;
  if (!ReadTsdu(s)) return false;
  return s.Send(Accept(InitiateResponse()));
}

std::optional<PeerBytes> ReadRequest(PeerSession& s) {
  auto tsdu = ReadTsdu(s);
  if (!tsdu) return std::nullopt;
  return MmsOf(*tsdu);
}

void Serve(PeerSession& s, const Answerer& answer) {
  if (!Associate(s)) return;
  for (;;) {
    auto pdu = ReadRequest(s);
    if (!pdu || pdu->empty() || (*pdu)[0] == 0x8B) return;  // gone, or a conclude
    if ((*pdu)[0] != 0xA0) continue;                        // not a confirmed request
    if (!s.Send(Data(answer(InvokeOf(*pdu), ServiceOf(*pdu))))) return;
  }
}

}  // namespace tarveloquin::testing::ied
