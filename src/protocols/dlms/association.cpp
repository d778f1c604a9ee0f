#include "protocols/dlms/association.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

// Logical name referencing without ciphering (2.16.756.5.8.1.1) and low-level security
// (2.16.756.5.8.2.1), as BER object identifier contents.
constexpr std::uint8_t kContextLN[] = {0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x01};
constexpr std::uint8_t kMechanismLow[] = {0x60, 0x85, 0x74, 0x05, 0x08, 0x02, 0x01};

void AppendTLV(Bytes& out, std::uint8_t tag, ByteView contents) {
  out.push_back(tag);
  AppendLength(out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
}

Bytes BuildInitiateRequest(std::uint16_t maxPdu, std::uint32_t conformance) {
  return {0x01,
          0x00,
          0x00,
          0x00,
          kDlmsVersion,
          0x5F,
          0x1F,
          0x04,
          0x00,
          static_cast<std::uint8_t>(conformance >> 16),
          static_cast<std::uint8_t>(conformance >> 8),
          static_cast<std::uint8_t>(conformance),
          static_cast<std::uint8_t>(maxPdu >> 8),
          static_cast<std::uint8_t>(maxPdu)};
}

}  // namespace

std::string AssociationResultName(std::uint8_t result) {
  switch (result) {
    case 0:
      return "accepted";
    case 1:
      return "rejected-permanent";
    case 2:
      return "rejected-transient";
    default:
      return fmt::format("result-{}", result);
  }
}

std::string AssociationDiagnosticName(std::uint8_t diagnostic) {
  switch (diagnostic) {
    case 0:
      return "null";
    case 1:
      return "no-reason-given";
    case 2:
      return "application-context-name-not-supported";
    case 11:
      return "authentication-mechanism-name-not-recognised";
    case 12:
      return "authentication-mechanism-name-required";
    case 13:
      return "authentication-failure";
    case 14:
      return "authentication-required";
    default:
      return fmt::format("diagnostic-{}", diagnostic);
  }
}

base::Result<Bytes> BuildAARQ(std::string_view auth, std::string_view password,
                              std::uint16_t maxPdu, std::uint32_t conformance) {
  Bytes body;
  body.reserve(64 + password.size());  // one buffer, so the one zeroed below is the only copy
  Bytes oid;
  AppendTLV(oid, 0x06, kContextLN);
  AppendTLV(body, 0xA1, oid);
  if (auth == "low") {
    if (password.empty()) return base::Fail("dlms: low-level authentication needs a password");
    const std::uint8_t requirements[] = {0x07, 0x80};
    AppendTLV(body, 0x8A, requirements);
    AppendTLV(body, 0x8B, kMechanismLow);
    Bytes secret;
    AppendTLV(secret, 0x80,
              ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    AppendTLV(body, 0xAC, secret);
    std::fill(secret.begin(), secret.end(), 0);
  } else if (auth == "high") {
    return base::Fail(
        "dlms: high-level security (HLS) is not implemented — it requires a mechanism-specific "
        "challenge/response (HLS-GMAC and variants) that this driver will not guess at; use none "
        "or low, or terminate HLS in a meter head-end that supports it");
  } else if (!auth.empty() && auth != "none") {
    return base::Failf("dlms: unknown authentication {} (use none, low)", base::Quote(auth));
  }
  Bytes info;
  AppendTLV(info, 0x04, BuildInitiateRequest(maxPdu, conformance));
  AppendTLV(body, 0xBE, info);
  Bytes out;
  AppendTLV(out, 0x60, body);
  std::fill(body.begin(), body.end(), 0);
  return out;
}

Bytes BuildRLRQ() { return {0x62, 0x00}; }

base::Status WalkBER(ByteView in, const std::function<void(std::uint8_t, ByteView)>& visit) {
  std::size_t at = 0;
  while (at < in.size()) {
    const std::uint8_t tag = in[at];
    if (at + 1 >= in.size())
      return base::Failf("dlms: truncated BER element after tag 0x{:02X}", tag);
    auto n = DecodeLength(in.subspan(at + 1));
    if (!n) return base::Fail(std::move(n.error()));
    const std::size_t start = at + 1 + n->size;
    const std::size_t available = in.size() - start;
    if (n->value > available) {
      return base::Failf("dlms: BER element 0x{:02X} declares {} bytes, {} available", tag,
                         n->value, available);
    }
    visit(tag, in.subspan(start, n->value));
    at = start + n->value;
  }
  return {};
}

void ParseInitiateResponse(ByteView in, Aare& out) {
  std::size_t at = 1;
  if (in.size() > 1 && in[1] != 0 && in.size() >= 3)
    at = 3;
  else if (in.size() > 1 && in[1] == 0)
    at = 2;
  if (at < in.size()) {
    out.version = in[at];
    ++at;
  }
  if (in.size() >= at + 3 && in[at] == 0x5F && in[at + 1] == 0x1F) {
    at += 2;
    auto n = DecodeLength(in.subspan(at));
    if (n && n->value <= in.size() - at - n->size) {
      const ByteView bits = in.subspan(at + n->size, n->value);
      if (bits.size() > 3) {
        out.conformance = static_cast<std::uint32_t>(bits[1]) << 16 |
                          static_cast<std::uint32_t>(bits[2]) << 8 | bits[3];
      }
      at += n->size + n->value;
    }
  }
  if (in.size() >= at + 2) {
    out.serverMaxPdu = static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
  }
}

base::Result<Aare> ParseAARE(ByteView in) {
  if (in.size() < 2) return base::Fail("dlms: AARE too short");
  if (in[0] != 0x61)
    return base::Failf("dlms: expected AARE (0x{:02X}), got 0x{:02X}", 0x61, in[0]);
  auto n = DecodeLength(in.subspan(1));
  if (!n) return base::Fail(std::move(n.error()));
  ByteView contents = in.subspan(1 + n->size);
  if (n->value < contents.size()) contents = contents.first(n->value);
  Aare out;
  ByteView info;
  bool hasInfo = false;
  auto walked = WalkBER(contents, [&](std::uint8_t tag, ByteView c) {
    if (tag == 0xA2 && c.size() >= 3) out.result = c.back();
    if (tag == 0xA3 && c.size() >= 5) out.diagnostic = c.back();
    if (tag == 0xBE) {
      info = c;
      hasInfo = true;
    }
  });
  if (!walked) return base::Fail(std::move(walked.error()));
  if (out.result != 0) {
    return base::Failf("dlms: meter refused the association: {} ({})",
                       AssociationResultName(out.result),
                       AssociationDiagnosticName(out.diagnostic));
  }
  if (!hasInfo) return out;
  std::string serviceError;
  (void)WalkBER(info, [&](std::uint8_t tag, ByteView c) {
    if (tag != 0x04 || c.empty()) return;
    if (c[0] == 0x08) ParseInitiateResponse(c, out);
    if (c[0] == 0x0E && serviceError.empty()) serviceError = base::HexSpaced(c);
  });
  if (!serviceError.empty()) {
    return base::Failf("dlms: meter rejected the association with a confirmed service error: {}",
                       serviceError);
  }
  return out;
}

}  // namespace tarveloquin::protocols::dlms
