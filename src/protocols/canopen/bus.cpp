#include "protocols/canopen/bus.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/can.hpp"
#include "protocols/canopen/membus.hpp"
#include "protocols/canopen/socketcan.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

struct BusRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MemBus>, std::less<>> byName;  // guarded by mu
};

BusRegistry& Buses() {
  static BusRegistry* registry = new BusRegistry;  // never destroyed: used at exit
  return *registry;
}

// A SocketCAN interface behind the Bus interface.
class SocketCanPort final : public Bus {
 public:
  explicit SocketCanPort(platform::CanSocket sock) : sock_(std::move(sock)) {}
  ~SocketCanPort() override { (void)Close(); }

  base::Status Close() override {
    {
      std::unique_lock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      // A waiting Receive is woken through its socket's eventfd, never by closing the socket
      // under it.
      for (base::CancelSource* waiting : waiting_) waiting->Cancel();
      idle_.wait(lock, [this] { return waiting_.empty(); });
    }
    std::lock_guard send(sendMu_);
    sock_.Close();
    return {};
  }

  base::Result<Frame> Receive(const base::Context& ctx, base::Duration timeout) override {
    base::CancelSource waiting(ctx);
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(PortClosedError());
      waiting_.insert(&waiting);
    }
    auto got = sock_.Receive(waiting.Get(), std::chrono::steady_clock::now() + timeout);
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      waiting_.erase(&waiting);
      closed = closed_;
    }
    idle_.notify_all();
    if (got) {
      return Frame{
          got->id, got->extended, got->rtr,
          std::make_shared<const Bytes>(got->data.begin(), got->data.begin() + got->length)};
    }
    if (closed) return base::Fail(PortClosedError());
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (base::Is(got.error(), base::kTimeout)) return base::Fail(NoFrameError());
    return base::Fail(base::Wrapf(got.error(), "canopen"));
  }

  base::Status Send(const Frame& frame) override {
    const auto data = frame.Payload();
    if (data.size() > 8) return base::Fail("canopen: a CAN frame carries at most 8 data bytes");
    platform::CanFrame out;
    out.id = frame.id;
    out.extended = frame.extended;
    out.rtr = frame.rtr;
    out.length = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), out.data.begin());
    std::lock_guard lock(sendMu_);
    {
      std::lock_guard state(mu_);
      if (closed_) return base::Fail(PortClosedError());
    }
    if (auto sent = sock_.Send(out); !sent) return base::Fail(base::Wrapf(sent.error(), "canopen"));
    return {};
  }

 private:
  platform::CanSocket sock_;
  std::mutex sendMu_;  // one transmission at a time; taken before mu_
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;                    // guarded by mu_
  std::set<base::CancelSource*> waiting_;  // guarded by mu_: the Receives in progress
};

}  // namespace

std::shared_ptr<Bus> SocketCanBus(platform::CanSocket sock) {
  return std::make_shared<SocketCanPort>(std::move(sock));
}

Frame MakeFrame(std::uint32_t id, std::span<const std::uint8_t> data) {
  return Frame{id, false, false, std::make_shared<const Bytes>(data.begin(), data.end())};
}

base::Result<std::shared_ptr<Bus>> OpenBus(std::string_view name) {
  {
    BusRegistry& registry = Buses();
    std::lock_guard lock(registry.mu);
    if (auto it = registry.byName.find(name); it != registry.byName.end()) {
      return std::shared_ptr<Bus>(it->second->Attach());
    }
  }
  auto sock = platform::CanSocket::Open(name);
  if (!sock) return base::Fail(base::Wrapf(sock.error(), "canopen: opening {}", name));
  return SocketCanBus(std::move(*sock));
}

TestBus::TestBus(std::string name, base::Clock& clock)
    : name_(std::move(name)), bus_(std::make_shared<MemBus>(clock)) {
  BusRegistry& registry = Buses();
  std::lock_guard lock(registry.mu);
  registry.byName[name_] = bus_;
}

TestBus::~TestBus() {
  BusRegistry& registry = Buses();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.byName.find(name_); it != registry.byName.end() && it->second == bus_) {
    registry.byName.erase(it);
  }
}

}  // namespace tarveloquin::protocols::canopen
