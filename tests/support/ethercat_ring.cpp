#include "support/ethercat_ring.hpp"

#include <algorithm>
#include <chrono>

namespace tarveloquin::testing {
namespace ecat = protocols::ethercat;
namespace {

constexpr std::uint16_t kSm0 = 0x0800;
constexpr std::uint16_t kSm1 = 0x0808;
constexpr std::uint16_t kSm1Status = 0x080D;

void PutLe(ecat::Bytes& out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A CoE SDO response (service 3) of the command, the object and four bytes.
ecat::Bytes SdoResponse(std::uint8_t command, std::uint16_t index, std::uint8_t sub,
                        std::uint32_t four) {
  ecat::Bytes out{0x00, 0x30, command};
  PutLe(out, index, 2);
  out.push_back(sub);
  PutLe(out, four, 4);
  return out;
}

ecat::Bytes MailboxOf(const ecat::Bytes& coe) {
  ecat::Bytes out;
  PutLe(out, static_cast<std::uint32_t>(coe.size()), 2);
  PutLe(out, 0, 2);
  out.push_back(0);
  out.push_back(0x13);
  out.insert(out.end(), coe.begin(), coe.end());
  return out;
}

}  // namespace

SimSlave SimSlave::Make(std::uint32_t vendor, std::uint32_t product, std::uint16_t rxSize,
                        std::uint16_t txSize, bool coe) {
  SimSlave s;
  s.regs[0] = 0x11;  // type
  s.regs[1] = 0x02;  // revision
  s.SetReg16(2, 0x0304);
  s.regs[4] = 8;  // FMMUs
  s.regs[5] = 4;  // sync managers
  s.SetReg16(0x0130, 1);
  auto put32 = [&s](std::uint16_t word, std::uint32_t v) {
    s.sii[word] = static_cast<std::uint16_t>(v);
    s.sii[word + 1] = static_cast<std::uint16_t>(v >> 16);
  };
  put32(0x08, vendor);
  put32(0x0A, product);
  put32(0x0C, 7);
  put32(0x0E, 0x1000 + product);
  put32(0x18, 0x1000 | static_cast<std::uint32_t>(rxSize) << 16);
  put32(0x1A, 0x1080 | static_cast<std::uint32_t>(txSize) << 16);
  put32(0x1C, coe ? 0x0004 : 0x0000);
  return s;
}

SimRing::SimRing(protocols::rawlink::MemSwitch& sw, std::vector<SimSlave> slaves)
    : link_(sw.Attach()), slaves_(std::move(slaves)) {
  thread_ = std::thread([this] { Run(); });
}

SimRing::~SimRing() {
  (void)link_->Close();
  thread_.join();
}

std::vector<SimAccess> SimRing::Log() const {
  std::scoped_lock lock(mu_);
  return log_;
}

std::vector<SimSlave> SimRing::Slaves() const {
  std::scoped_lock lock(mu_);
  return slaves_;
}

void SimRing::SetSlaves(std::vector<SimSlave> slaves) {
  std::scoped_lock lock(mu_);
  slaves_ = std::move(slaves);
}

void SimRing::SendLateCopies(bool on) {
  std::scoped_lock lock(mu_);
  late_ = on;
}

void SimRing::SetSilent(bool on) {
  std::scoped_lock lock(mu_);
  silent_ = on;
}

void SimRing::LeaveReply(std::size_t slave, ecat::Bytes coe) {
  std::scoped_lock lock(mu_);
  slaves_.at(slave).outbox.push_back(MailboxOf(coe));
}

void SimRing::Serve(SimSlave& s, std::span<const std::uint8_t> message) {
  if (message.size() < 6) return;
  const std::size_t length =
      std::min<std::size_t>(message[0] | message[1] << 8, message.size() - 6);
  s.received.emplace_back(message.begin(), message.begin() + 6 + length);
  // No mailbox service in INIT; only CoE SDO requests are served.
  if ((s.Reg16(0x0130) & 0x0F) == 1 || (message[5] & 0x0F) != 3 || length < 10) return;
  const auto data = message.subspan(6, length);
  if ((data[1] >> 4) != 2) return;
  const std::uint8_t command = data[2];
  const std::uint16_t index = static_cast<std::uint16_t>(data[3] | data[4] << 8);
  const std::uint8_t sub = data[5];
  const std::uint32_t key = static_cast<std::uint32_t>(index) << 8 | sub;
  auto abort = [&](std::uint32_t code) {
    s.outbox.push_back(MailboxOf(SdoResponse(0x80, index, sub, code)));
  };
  auto it = s.objects.find(key);
  if (it == s.objects.end()) {
    const bool indexKnown = std::any_of(s.objects.begin(), s.objects.end(),
                                        [index](const auto& o) { return o.first >> 8 == index; });
    abort(indexKnown ? 0x06090011 : 0x06020000);
    return;
  }
  if (command == 0x40) {
    const ecat::Bytes& v = it->second;
    if (v.size() <= 4 && !v.empty()) {
      std::uint32_t four = 0;
      for (std::size_t i = 0; i < v.size(); ++i)
        four |= static_cast<std::uint32_t>(v[i]) << (8 * i);
      const auto n = static_cast<std::uint8_t>(v.size());
      s.outbox.push_back(
          MailboxOf(SdoResponse(static_cast<std::uint8_t>(0x43 | (4 - n) << 2), index, sub, four)));
      return;
    }
    ecat::Bytes reply = SdoResponse(0x41, index, sub, static_cast<std::uint32_t>(v.size()));
    const std::size_t room = s.Reg16(kSm1 + 2) > 16 ? s.Reg16(kSm1 + 2) - 16u : 0u;
    reply.insert(reply.end(), v.begin(),
                 v.begin() + static_cast<std::ptrdiff_t>(std::min(room, v.size())));
    s.outbox.push_back(MailboxOf(reply));
    return;
  }
  ecat::Bytes value;
  if ((command & 0xE3) == 0x23) {
    const std::size_t n = 4 - ((command >> 2) & 0x03);
    value.assign(data.begin() + 6, data.begin() + 6 + static_cast<std::ptrdiff_t>(n));
  } else if (command == 0x21) {
    const std::size_t n = std::min<std::size_t>(
        data[6] | data[7] << 8 | data[8] << 16 | static_cast<std::size_t>(data[9]) << 24,
        data.size() - 10);
    value.assign(data.begin() + 10, data.begin() + 10 + static_cast<std::ptrdiff_t>(n));
  } else {
    abort(0x05040001);
    return;
  }
  if (s.readOnly.contains(key)) {
    abort(0x06010002);
    return;
  }
  it->second = std::move(value);
  s.outbox.push_back(MailboxOf(SdoResponse(0x60, index, sub, 0)));
}

void SimRing::ShowReply(SimSlave& s) {
  if ((s.regs[kSm1Status] & 0x08) != 0 || s.outbox.empty()) return;
  if (s.delayLeft < s.replyDelay) {
    ++s.delayLeft;
    return;
  }
  s.delayLeft = 0;
  const std::uint16_t at = s.Reg16(kSm1);
  const std::uint16_t size = s.Reg16(kSm1 + 2);
  ecat::Bytes reply = std::move(s.outbox.front());
  s.outbox.pop_front();
  reply.resize(size, 0);
  if (at + reply.size() > s.regs.size()) return;
  std::copy(reply.begin(), reply.end(), s.regs.begin() + at);
  s.regs[kSm1Status] |= 0x08;
}

void SimRing::Run() {
  static constexpr std::uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const base::Context ctx;
  for (;;) {
    auto frame = link_->Receive(ctx, std::chrono::hours(1));
    if (!frame) {
      if (base::Is(frame.error(), protocols::rawlink::kNoFrame)) continue;
      return;  // closed
    }
    if (frame->type != ecat::kEtherType) continue;
    auto datagrams = ecat::Decode(frame->Payload());
    if (!datagrams) continue;
    bool late = false;
    {
      std::scoped_lock lock(mu_);
      if (silent_) continue;
      late = late_;
      for (auto& d : *datagrams) Process(d);
    }
    if (late) {
      auto copy = *datagrams;
      for (auto& d : copy) {
        d.idx = static_cast<std::uint8_t>(d.idx - 1);
        d.wkc = 99;
      }
      (void)link_->Send(kAll, {}, ecat::kEtherType, ecat::Encode(copy));
    }
    (void)link_->Send(kAll, {}, ecat::kEtherType, ecat::Encode(*datagrams));
  }
}

void SimRing::Process(ecat::Datagram& d) {
  log_.push_back({d.cmd, d.idx, d.adp, d.ado, d.data});
  auto adp = d.adp;
  for (SimSlave& s : slaves_) {
    bool addressed = false;
    switch (d.cmd) {
      case ecat::kAPRD:
      case ecat::kAPWR:
        addressed = adp == 0;
        ++adp;
        break;
      case ecat::kFPRD:
      case ecat::kFPWR:
        addressed = s.Reg16(0x0010) == d.adp;
        break;
      case ecat::kBRD:
        addressed = true;
        break;
      default:
        break;
    }
    if (!addressed || d.ado + d.data.size() > s.regs.size()) continue;
    ++d.wkc;
    const bool write = d.cmd == ecat::kAPWR || d.cmd == ecat::kFPWR;
    const std::uint16_t sm0 = s.Reg16(kSm0);
    const std::uint16_t sm1 = s.Reg16(kSm1);
    if (!write) {
      if (d.cmd == ecat::kBRD) continue;
      if (d.ado <= kSm1Status && kSm1Status < d.ado + d.data.size()) ShowReply(s);
      std::copy_n(s.regs.begin() + d.ado, d.data.size(), d.data.begin());
      // Reading the send mailbox empties it.
      if (sm1 != 0 && d.ado == sm1) s.regs[kSm1Status] &= static_cast<std::uint8_t>(~0x08);
      continue;
    }
    std::copy(d.data.begin(), d.data.end(), s.regs.begin() + d.ado);
    if (sm0 != 0 && d.ado == sm0) Serve(s, d.data);
    if (d.ado == 0x0120) {
      const std::uint16_t requested = s.Reg16(0x0120) & 0x0F;
      if (s.refuseCode != 0) {
        s.SetReg16(0x0130, static_cast<std::uint16_t>((s.Reg16(0x0130) & 0x0F) | 0x10));
        s.SetReg16(0x0134, s.refuseCode);
      } else if (!s.stuck) {
        s.SetReg16(0x0130, requested);
      }
    }
    if (d.ado == 0x0502 && (s.Reg16(0x0502) & 0x0100) != 0) {
      if (s.eepromBusy) {
        s.SetReg16(0x0502, 0x8000);
      } else if (s.eepromAckError) {
        s.SetReg16(0x0502, 0x2000);
      } else {
        const std::uint16_t word = s.Reg16(0x0504) & 0x3F;
        s.SetReg16(0x0508, s.sii[word]);
        s.SetReg16(0x050A, s.sii[(word + 1) & 0x3F]);
        s.SetReg16(0x0502, 0x0000);
      }
    }
  }
}

}  // namespace tarveloquin::testing
