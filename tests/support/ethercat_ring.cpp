#include "support/ethercat_ring.hpp"

#include <algorithm>
#include <chrono>

namespace tarveloquin::testing {
namespace ecat = protocols::ethercat;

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
    if (!write) {
      if (d.cmd != ecat::kBRD) std::copy_n(s.regs.begin() + d.ado, d.data.size(), d.data.begin());
      continue;
    }
    std::copy(d.data.begin(), d.data.end(), s.regs.begin() + d.ado);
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
