#include "support/dlms_meter.hpp"

#include <algorithm>

namespace tarveloquin::testing {
namespace {

std::uint16_t Be16(const PeerBytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The BER length field of `n` (n < 65536).
void PutLength(PeerBytes& out, std::size_t n) {
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
}

// The password of a low-level AARQ (element AC around 80), if any.
std::optional<std::string> PasswordOf(const PeerBytes& aarq) {
  // Walk the elements inside 60 L ...
  std::size_t at = 1;
  if (at >= aarq.size()) return std::nullopt;
  at += aarq[at] < 0x80 ? 1 : 1 + (aarq[at] & 0x7F);
  while (at + 1 < aarq.size()) {
    const std::uint8_t tag = aarq[at++];
    std::size_t len = aarq[at];
    std::size_t field = 1;
    if (len >= 0x80) {
      field = 1 + (len & 0x7F);
      len = 0;
      for (std::size_t i = 1; i < field && at + i < aarq.size(); ++i) len = len << 8 | aarq[at + i];
    }
    at += field;
    if (at + len > aarq.size()) return std::nullopt;
    if (tag == 0xAC && len >= 2 && aarq[at] == 0x80) {
      std::size_t inner = aarq[at + 1];
      std::size_t innerField = 1;
      if (inner >= 0x80) {
        innerField = 1 + (inner & 0x7F);
        inner = 0;
        for (std::size_t i = 1; i < innerField; ++i) inner = inner << 8 | aarq[at + 1 + i];
      }
      const std::size_t from = at + 1 + innerField;
      if (from + inner > aarq.size()) return std::nullopt;
      return std::string(aarq.begin() + static_cast<std::ptrdiff_t>(from),
                         aarq.begin() + static_cast<std::ptrdiff_t>(from + inner));
    }
    at += len;
  }
  return std::nullopt;
}

PeerBytes Block(std::uint8_t invoke, bool last, std::uint32_t number, const PeerBytes& data) {
  PeerBytes out{0xC4,
                0x02,
                invoke,
                static_cast<std::uint8_t>(last ? 1 : 0),
                static_cast<std::uint8_t>(number >> 24),
                static_cast<std::uint8_t>(number >> 16),
                static_cast<std::uint8_t>(number >> 8),
                static_cast<std::uint8_t>(number),
                0x00};
  PutLength(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

DlmsMeter::DlmsMeter(Options options)
    : options_(std::move(options)), peer_([this](PeerSession& s) { Serve(s); }) {}

void DlmsMeter::Set(const ObisBytes& obis, int attribute, Attribute a) {
  std::lock_guard lock(mu_);
  attributes_[{obis, attribute}] = std::move(a);
}

std::vector<DlmsMeter::Frame> DlmsMeter::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

PeerBytes DlmsMeter::AcceptedAare() {
  return {0x61, 0x29, 0xA1, 0x09, 0x06, 0x07, 0x60, 0x85, 0x74, 0x05, 0x08, 0x01, 0x01, 0xA2, 0x03,
          0x02, 0x01, 0x00, 0xA3, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x00, 0xBE, 0x10, 0x04, 0x0E, 0x08,
          0x00, 0x06, 0x5F, 0x1F, 0x04, 0x00, 0x00, 0x1A, 0x1D, 0x04, 0x00, 0x00, 0x07};
}

PeerBytes DlmsMeter::RefusedAare(std::uint8_t result, std::uint8_t diagnostic) {
  PeerBytes out = AcceptedAare();
  out[17] = result;
  out[24] = diagnostic;
  return out;
}

PeerBytes DlmsMeter::Wrap(const PeerBytes& apdu, std::uint16_t version) {
  PeerBytes out{static_cast<std::uint8_t>(version >> 8),
                static_cast<std::uint8_t>(version),
                0x00,
                0x01,
                0x00,
                0x10,
                static_cast<std::uint8_t>(apdu.size() >> 8),
                static_cast<std::uint8_t>(apdu.size())};
  out.insert(out.end(), apdu.begin(), apdu.end());
  return out;
}

PeerBytes DlmsMeter::Answer(const PeerBytes& apdu, bool& silent, bool& associated) {
  std::lock_guard lock(mu_);
  silent = false;
  if (apdu[0] == 0x60) {
    if (options_.refuseAll) return RefusedAare(1, 1);
    if (options_.password && PasswordOf(apdu) != options_.password) return RefusedAare(1, 13);
    associated = true;
    return AcceptedAare();
  }
  if (!associated) return {0xD8, 0x01, 0x01};
  if (apdu.size() >= 13 && apdu[0] == 0xC0 && apdu[1] == 0x01) {
    const std::uint8_t invoke = apdu[2];
    ObisBytes obis;
    std::copy(apdu.begin() + 5, apdu.begin() + 11, obis.begin());
    auto found = attributes_.find({obis, static_cast<std::int8_t>(apdu[11])});
    if (found == attributes_.end()) return {0xC4, 0x01, invoke, 0x01, 0x04};
    const Attribute& a = found->second;
    switch (a.reply) {
      case Reply::kData: {
        PeerBytes out{0xC4, 0x01, invoke, 0x00};
        out.insert(out.end(), a.data.begin(), a.data.end());
        return out;
      }
      case Reply::kWrongInvoke: {
        PeerBytes out{0xC4, 0x01, static_cast<std::uint8_t>(0xC0 | ((invoke + 1) & 0x0F)), 0x00};
        out.insert(out.end(), a.data.begin(), a.data.end());
        return out;
      }
      case Reply::kRefuse:
        return {0xC4, 0x01, invoke, 0x01, a.result};
      case Reply::kSilence:
        silent = true;
        return {};
      case Reply::kEndless:
        endless_ = true;
        blockSize_ = a.blockSize;
        block_ = 1;
        return Block(invoke, false, block_, PeerBytes(blockSize_, 0x11));
      case Reply::kBlocks: {
        const std::size_t n = std::min(a.blockSize, a.data.size());
        pending_.assign(a.data.begin() + static_cast<std::ptrdiff_t>(n), a.data.end());
        blockSize_ = a.blockSize;
        block_ = 1;
        endless_ = false;
        return Block(invoke, pending_.empty(), block_,
                     PeerBytes(a.data.begin(), a.data.begin() + static_cast<std::ptrdiff_t>(n)));
      }
    }
  }
  if (apdu.size() >= 7 && apdu[0] == 0xC0 && apdu[1] == 0x02) {
    const std::uint8_t invoke = apdu[2];
    ++block_;
    if (endless_) return Block(invoke, false, block_, PeerBytes(blockSize_, 0x11));
    if (pending_.empty()) return {0xC4, 0x01, invoke, 0x01, 0x10};
    const std::size_t n = std::min(blockSize_, pending_.size());
    PeerBytes part(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return Block(invoke, pending_.empty(), block_, part);
  }
  return {0xD8, 0x02, 0x02};
}

void DlmsMeter::Serve(PeerSession& s) {
  bool associated = false;
  for (;;) {
    auto header = s.Read(8);
    if (!header) return;
    Frame f{Be16(*header, 0), Be16(*header, 2), Be16(*header, 4), {}};
    auto apdu = s.Read(Be16(*header, 6));
    if (!apdu) return;
    f.apdu = *apdu;
    {
      std::lock_guard lock(mu_);
      received_.push_back(f);
    }
    if (f.apdu.empty()) return;
    if (f.apdu[0] == 0x62) {
      associated = false;
      continue;  // a release is not answered: the client does not wait for it
    }
    bool silent = false;
    const PeerBytes reply = Answer(f.apdu, silent, associated);
    if (silent) {
      s.Silence(std::chrono::seconds(5));
      return;
    }
    s.Send(Wrap(reply));
  }
}

}  // namespace tarveloquin::testing
