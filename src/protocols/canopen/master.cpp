#include "protocols/canopen/master.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "protocols/canopen/sdo.hpp"

namespace tarveloquin::protocols::canopen {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kReceiveSlice = 500ms;
constexpr std::size_t kAnswerQueue = 8;

struct MasterRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Master>, std::less<>> masters;  // guarded by mu
};

MasterRegistry& Masters() {
  static MasterRegistry* registry =
      new MasterRegistry();  // never destroyed: masters may outlive main
  return *registry;
}

base::Status CheckNode(int node) {
  if (node < 1 || node > 127) return base::Failf("canopen: node id {} is not 1-127", node);
  return {};
}

}  // namespace

// One SDO transfer: holds the transfer lock and the node's answer queue from start to end, on
// every way out. The lock is waited for as long as `ctx` allows: Held() is false when it ended
// first.
class Master::Transfer {
 public:
  Transfer(Master& m, const base::Context& ctx, int node, std::uint16_t index,
           std::uint8_t subindex)
      : m_(m), lock_(m.sdoMu_, ctx), index_(index), subindex_(subindex) {
    if (!lock_.Held()) return;
    wait_.node = node;
    std::lock_guard state(m_.mu_);
    m_.sdoWait_ = &wait_;
  }
  ~Transfer() {
    if (!lock_.Held()) return;
    std::lock_guard state(m_.mu_);
    m_.sdoWait_ = nullptr;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The caller's error when its context ended before the transfer could start.
  std::optional<base::Error> Refused(const base::Context& ctx) const {
    if (lock_.Held() && !ctx.Done()) return std::nullopt;
    return ctx.Err().value_or(base::Error("canopen: stopped waiting for the SDO transfer"));
  }

  // Sends one request and waits for its answer. An answer naming another object (a late answer
  // of an earlier request) is passed over; the time-out is not restarted for it.
  base::Result<Bytes> Exchange(const sdo::Request& request) {
    if (auto sent = m_.SendFrame(0x600 + static_cast<std::uint32_t>(wait_.node), request); !sent) {
      return base::Fail(sent.error());
    }
    const base::Instant deadline = m_.clock_.Steady() + m_.timeout_;
    const base::Context ctx;
    for (;;) {
      std::optional<Frame> answer;
      {
        std::lock_guard state(m_.mu_);
        if (m_.done_) return base::Fail(MasterClosedError());
        if (!wait_.answers.empty()) {
          answer = std::move(wait_.answers.front());
          wait_.answers.pop_front();
        }
      }
      if (answer) {
        const auto data = answer->Payload();
        if (sdo::NamesAnotherObject(data, index_, subindex_)) continue;
        if (auto ok = sdo::CheckAnswer(data); !ok) return base::Fail(ok.error());
        return Bytes(data.begin(), data.begin() + 8);
      }
      const base::Duration left = deadline - m_.clock_.Steady();
      if (left <= base::Duration::zero()) return base::Fail(NoAnswerError(wait_.node));
      m_.clock_.Sleep(ctx, left, &wait_.arrived);
    }
  }

 private:
  Master& m_;
  sources::ExchangeGuard lock_;
  const std::uint16_t index_;
  const std::uint8_t subindex_;
  SdoWait wait_;
};

Master::Master(std::string iface, std::shared_ptr<Bus> bus, base::Duration timeout,
               base::Clock& clock)
    : iface_(std::move(iface)),
      timeout_(timeout > base::Duration::zero() ? timeout : base::Duration(2s)),
      clock_(clock),
      bus_(std::move(bus)) {
  reader_.emplace("canopen " + iface_, [this](const base::Context& ctx) { ReadLoop(ctx); });
}

Master::~Master() { Shutdown(); }

std::optional<base::Error> Master::Failed() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Master::Shutdown() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      first = true;
      done_ = true;
      if (!err_) err_ = MasterClosedError();
      if (sdoWait_ != nullptr) sdoWait_->arrived.Notify();
    }
  }
  if (first) (void)bus_->Close();
  if (reader_) reader_->Stop();
}

void Master::Close() {
  Shutdown();
  MasterRegistry& reg = Masters();
  std::shared_ptr<Master> keep;  // the registry's reference, dropped after the lock
  std::lock_guard lock(reg.mu);
  if (auto it = reg.masters.find(iface_); it != reg.masters.end() && it->second.get() == this) {
    keep = std::move(it->second);
    reg.masters.erase(it);
  }
}

void Master::Release() {
  MasterRegistry& reg = Masters();
  std::shared_ptr<Master> keep;  // the registry's reference, dropped after the lock
  {
    std::lock_guard lock(reg.mu);
    if (users_ > 0) --users_;
    if (users_ > 0) return;
    if (auto it = reg.masters.find(iface_); it != reg.masters.end() && it->second.get() == this) {
      keep = std::move(it->second);
      reg.masters.erase(it);
    }
  }
  Shutdown();
}

void Master::ReadLoop(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
    }
    auto got = bus_->Receive(ctx, kReceiveSlice);
    if (!got) {
      if (base::Is(got.error(), kNoFrame)) continue;
      std::lock_guard lock(mu_);
      if (!done_ && !err_) err_ = got.error();
      return;
    }
    if (!got->extended && !got->rtr) File(*got);
  }
}

void Master::File(const Frame& frame) {
  const base::Time at = clock_.Now();
  const base::Instant steady = clock_.Steady();
  const auto data = frame.Payload();
  const std::uint32_t function = frame.id & 0x780;
  const int node = static_cast<int>(frame.id & 0x7F);
  std::lock_guard lock(mu_);
  switch (function) {
    case 0x700:
      if (!data.empty()) {
        NodeInfo& info = nodes_[node];
        info.state = data[0] & 0x7F;
        info.interval = info.stateAt ? steady - info.stateSteady : base::Duration::zero();
        info.stateAt = at;
        info.stateSteady = steady;
      }
      break;
    case 0x080:
      // Node 0 is the SYNC frame.
      if (node != 0 && data.size() >= 3) {
        NodeInfo& info = nodes_[node];
        info.emergencies.push_back(Emergency{static_cast<std::uint8_t>(node),
                                             static_cast<std::uint16_t>(data[0] | data[1] << 8),
                                             data[2], Bytes(data.begin() + 3, data.end()), at});
        while (info.emergencies.size() > kEmergencies) info.emergencies.pop_front();
      }
      break;
    case 0x180:
    case 0x280:
    case 0x380:
    case 0x480:
      nodes_[node].pdos[static_cast<int>((function - 0x180) / 0x100 + 1)] =
          PdoReading{Bytes(data.begin(), data.end()), at};
      break;
    case 0x580:
      if (sdoWait_ != nullptr && sdoWait_->node == node &&
          sdoWait_->answers.size() < kAnswerQueue) {
        sdoWait_->answers.push_back(frame);
        sdoWait_->arrived.Notify();
      }
      break;
    default:
      break;
  }
}

base::Status Master::SendFrame(std::uint32_t id, std::span<const std::uint8_t> data) {
  return bus_->Send(MakeFrame(id, data));
}

base::Result<Bytes> Master::Upload(int node, std::uint16_t index, std::uint8_t subindex) {
  return Upload(base::Context(), node, index, subindex);
}

base::Result<Bytes> Master::Upload(const base::Context& ctx, int node, std::uint16_t index,
                                   std::uint8_t subindex) {
  if (auto ok = CheckNode(node); !ok) return base::Fail(ok.error());
  Transfer t(*this, ctx, node, index, subindex);
  if (auto refused = t.Refused(ctx)) return base::Fail(std::move(*refused));
  return UploadLocked(t, index, subindex);
}

base::Result<Bytes> Master::UploadLocked(Transfer& t, std::uint16_t index, std::uint8_t subindex) {
  auto answer = t.Exchange(sdo::UploadInitiate(index, subindex));
  if (!answer) return base::Fail(answer.error());
  auto start = sdo::ParseUploadInitiate(*answer);
  if (!start) return base::Fail(start.error());
  if (start->expedited) return std::move(start->data);
  Bytes out;
  std::uint8_t toggle = 0;
  for (;;) {
    answer = t.Exchange(sdo::UploadSegment(toggle));
    if (!answer) return base::Fail(answer.error());
    auto piece = sdo::ParseUploadSegment(*answer, toggle);
    if (!piece) return base::Fail(piece.error());
    out.insert(out.end(), piece->data.begin(), piece->data.end());
    if (piece->last) {
      if (start->size && *start->size < out.size()) out.resize(*start->size);
      return out;
    }
    toggle ^= 1;
    if (out.size() > kMaxUpload) {
      return base::Fail("canopen: segmented upload longer than a megabyte");
    }
  }
}

base::Status Master::Download(int node, std::uint16_t index, std::uint8_t subindex,
                              std::span<const std::uint8_t> data) {
  return Download(base::Context(), node, index, subindex, data);
}

base::Status Master::Download(const base::Context& ctx, int node, std::uint16_t index,
                              std::uint8_t subindex, std::span<const std::uint8_t> data) {
  if (auto ok = CheckNode(node); !ok) return ok;
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::Fail("canopen: a download carries at most 4294967295 bytes");
  }
  Transfer t(*this, ctx, node, index, subindex);
  if (auto refused = t.Refused(ctx)) return base::Fail(std::move(*refused));
  return DownloadLocked(t, index, subindex, data);
}

base::Status Master::DownloadLocked(Transfer& t, std::uint16_t index, std::uint8_t subindex,
                                    std::span<const std::uint8_t> data) {
  if (!data.empty() && data.size() <= 4) {
    auto answer = t.Exchange(sdo::DownloadExpedited(index, subindex, data));
    if (!answer) return base::Fail(answer.error());
    return sdo::CheckDownloadInitiate(*answer);
  }
  auto answer =
      t.Exchange(sdo::DownloadInitiate(index, subindex, static_cast<std::uint32_t>(data.size())));
  if (!answer) return base::Fail(answer.error());
  if (auto ok = sdo::CheckDownloadInitiate(*answer); !ok) return ok;
  std::uint8_t toggle = 0;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t n = std::min<std::size_t>(data.size() - offset, 7);
    const bool last = data.size() - offset <= 7;
    answer = t.Exchange(sdo::DownloadSegment(toggle, data.subspan(offset, n), last));
    if (!answer) return base::Fail(answer.error());
    if (auto ok = sdo::CheckDownloadSegment(*answer, toggle); !ok) return ok;
    toggle ^= 1;
    offset += n;
    if (last) return {};
  }
}

std::optional<PdoReading> Master::PDO(int node, int number) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  auto pdo = it->second.pdos.find(number);
  if (pdo == it->second.pdos.end()) return std::nullopt;
  return pdo->second;
}

std::optional<HeartbeatReading> Master::Heartbeat(int node) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end() || !it->second.stateAt) return std::nullopt;
  return HeartbeatReading{it->second.state, *it->second.stateAt, it->second.stateSteady,
                          it->second.interval};
}

std::vector<Emergency> Master::Emergencies(int node) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return {};
  return {it->second.emergencies.begin(), it->second.emergencies.end()};
}

base::Status Master::NMT(int node, std::uint8_t command) {
  // Node 0 addresses every node; a larger id would reach another node once cut to its byte.
  if (node < 0 || node > 127) return base::Failf("canopen: node id {} is not 0-127", node);
  const std::uint8_t data[2] = {command, static_cast<std::uint8_t>(node)};
  return SendFrame(0x000, data);
}

base::Status Master::Sync() { return SendFrame(0x080, {}); }

base::Status Master::SendRPDO(int node, int number, std::span<const std::uint8_t> data) {
  if (number < 1 || number > 4 || data.size() > 8) {
    return base::Fail("canopen: an RPDO is 1-4 with at most 8 bytes");
  }
  if (auto ok = CheckNode(node); !ok) return ok;
  {
    std::lock_guard lock(mu_);
    rpdo_[node][number] = Bytes(data.begin(), data.end());
  }
  return SendFrame(static_cast<std::uint32_t>(0x100 + number * 0x100 + node), data);
}

Bytes Master::LastRPDO(int node, int number) const {
  std::lock_guard lock(mu_);
  auto it = rpdo_.find(node);
  if (it == rpdo_.end()) return {};
  auto last = it->second.find(number);
  return last == it->second.end() ? Bytes{} : last->second;
}

std::shared_ptr<Master> NewMaster(std::string iface, std::shared_ptr<Bus> bus,
                                  base::Duration timeout, base::Clock& clock) {
  return std::make_shared<Master>(std::move(iface), std::move(bus), timeout, clock);
}

base::Result<std::shared_ptr<Master>> MasterFor(std::string_view iface, base::Duration timeout,
                                                base::Clock& clock) {
  MasterRegistry& reg = Masters();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.masters.find(iface); it != reg.masters.end()) {
    if (!it->second->Failed()) {
      ++it->second->users_;
      return it->second;
    }
    // A failed master gives way; its holders keep it, closed, until they release it.
    it->second->Shutdown();
    reg.masters.erase(it);
  }
  auto bus = OpenBus(iface);
  if (!bus) return base::Fail(bus.error());
  auto master = std::make_shared<Master>(std::string(iface), std::move(*bus), timeout, clock);
  master->users_ = 1;
  reg.masters.emplace(std::string(iface), master);
  return master;
}

}  // namespace tarveloquin::protocols::canopen
