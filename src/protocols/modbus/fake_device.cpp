#include "protocols/modbus/fake_device.hpp"

#include <mutex>
#include <utility>

#include "protocols/modbus/source.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus::testing {

class FakeLink final : public Link {
 public:
  explicit FakeLink(FakeDevice& device) : device_(device) {}
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  platform::PeerEnd PeerEnded() const override {
    return open_ && ended_ ? platform::PeerEnd::kWithAnswer : platform::PeerEnd::kNo;
  }
  Status Open(const base::Context&) override {
    auto st = device_.Open();
    open_ = st.has_value();
    ended_ = false;
    return st;
  }
  Result<Bytes> Exchange(const base::Context&, std::uint8_t unit, ByteView pdu, base::Duration,
                         const FrameFn&) override {
    if (device_.clock_ != nullptr) device_.clock_->Advance(device_.delay);
    if (ended_) {
      open_ = false;
      return Failk(ErrorKind::kClosed, "connection closed by the device");
    }
    auto answer = device_.Answer(unit, pdu);
    // A link the device ended, or one a port failure broke, is closed as a real link closes it.
    if (!answer &&
        (answer.error().kind == ErrorKind::kClosed || answer.error().kind == ErrorKind::kPort)) {
      open_ = false;
    }
    if (answer && device_.endsLinks) ended_ = true;
    return answer;
  }

 private:
  FakeDevice& device_;
  bool open_ = false;
  bool ended_ = false;
};

void FakeDevice::Script(std::vector<Error> errors) {
  std::lock_guard lock(mu_);
  script_.insert(script_.end(), errors.begin(), errors.end());
}

void FakeDevice::FailAll(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  always_ = std::move(err);
}

void FakeDevice::FailOpens(std::vector<Error> errors) {
  std::lock_guard lock(mu_);
  opens_.insert(opens_.end(), errors.begin(), errors.end());
}

void FakeDevice::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<Request> FakeDevice::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDevice::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

int FakeDevice::Opens() {
  std::lock_guard lock(mu_);
  return openCalls_;
}

LinkFactory FakeDevice::Links() {
  return [this](const LinkConfig&) { return std::make_unique<FakeLink>(*this); };
}

Status FakeDevice::Open() {
  std::lock_guard lock(mu_);
  ++openCalls_;
  if (opens_.empty()) return {};
  Error err = opens_.front();
  opens_.pop_front();
  return std::unexpected(err);
}

Result<Bytes> FakeDevice::Answer(std::uint8_t unit, ByteView pdu) {
  std::lock_guard lock(mu_);
  Request req{.unit = unit, .function = pdu.empty() ? std::uint8_t{0} : pdu[0]};
  const auto word = [&](std::size_t at) { return static_cast<int>(pdu[at] << 8 | pdu[at + 1]); };
  if (pdu.size() >= 5) {
    req.address = word(1);
    req.quantity = word(3);
  }
  if (req.function == 6 && pdu.size() >= 5) {
    req.quantity = 1;
    req.values = {static_cast<std::uint16_t>(word(3))};
  }
  if (req.function == 5 && pdu.size() >= 5) {
    req.quantity = 1;
    req.values = {static_cast<std::uint16_t>(word(3) == 0xFF00 ? 1 : 0)};
  }
  if (req.function == 16) {
    for (int i = 0; i < req.quantity && 6 + 2 * i + 1 < static_cast<int>(pdu.size()); ++i) {
      req.values.push_back(static_cast<std::uint16_t>(word(6 + 2 * static_cast<std::size_t>(i))));
    }
  }
  requests_.push_back(req);

  if (always_) return std::unexpected(*always_);
  if (!script_.empty()) {
    Error err = script_.front();
    script_.pop_front();
    return std::unexpected(err);
  }
  const auto exception = [&](std::uint8_t code) {
    return Bytes{static_cast<std::uint8_t>(req.function | 0x80), code};
  };
  if (hook_) {
    if (auto decided = hook_(req)) {
      if (!*decided) return std::unexpected(decided->error());
      return exception(**decided);
    }
  }

  std::map<int, std::uint16_t>* space = nullptr;
  switch (req.function) {
    case 1:
    case 5:
      space = &coils;
      break;
    case 2:
      space = &discrete;
      break;
    case 3:
    case 6:
    case 16:
      space = &holding;
      break;
    case 4:
      space = &input;
      break;
    default:
      return exception(1);
  }
  const int n = req.function >= 5 ? static_cast<int>(req.values.size()) : req.quantity;
  for (int a = req.address; a < req.address + n; ++a) {
    if (!space->contains(a)) return exception(2);
  }
  if (req.function >= 5) {
    for (int i = 0; i < n; ++i) (*space)[req.address + i] = req.values[static_cast<std::size_t>(i)];
    if (req.function == 16) return Bytes(pdu.begin(), pdu.begin() + 5);
    return Bytes(pdu.begin(), pdu.end());
  }
  Bytes out{req.function};
  if (req.function <= 2) {
    out.push_back(static_cast<std::uint8_t>((req.quantity + 7) / 8));
    for (int i = 0; i < req.quantity; i += 8) {
      std::uint8_t packed = 0;
      for (int b = 0; b < 8 && i + b < req.quantity; ++b) {
        if (space->at(req.address + i + b) != 0) packed |= static_cast<std::uint8_t>(1 << b);
      }
      out.push_back(packed);
    }
  } else {
    out.push_back(static_cast<std::uint8_t>(2 * req.quantity));
    for (int i = 0; i < req.quantity; ++i) {
      const std::uint16_t v = space->at(req.address + i);
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
  }
  return out;
}

std::string PeerScript() {
  return (tarveloquin::testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py")
      .string();
}

project::Device MemoryDevice(std::string id, std::string name) {
  project::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.enabled = true;
  d.protocol = "modbus-tcp";
  d.host = "plc";
  d.port = 502;
  d.unitId = 1;
  d.limits = project::kDefaultDeviceLimits;
  // No pacing: the bus would wait on the fake clock between requests.
  d.limits.minRequestIntervalMs = 0;
  d.limits.maxRequestsPerSecond = 0;
  d.limits.retries = 0;
  return d;
}

project::Device TcpDevice(std::string id, int port, int unit) {
  project::Device d;
  d.id = id;
  d.name = std::move(id);
  d.enabled = true;
  d.protocol = "modbus-tcp";
  d.host = "127.0.0.1";
  d.port = port;
  d.unitId = unit;
  d.limits = project::kDefaultDeviceLimits;
  d.limits.timeoutMs = 300;
  d.limits.retries = 0;
  d.limits.minRequestIntervalMs = 0;
  d.limits.maxRequestsPerSecond = 0;
  d.limits.reconnectIntervalMs = 200;
  d.limits.maxBackoffMs = 400;
  d.limits.maxGap = 5;
  return d;
}

std::string RuleKind(const base::Error& err) {
  if (base::IsTimeout(err)) return "time-out";
  if (base::Is(err, base::kLostConnection)) return "link lost";
  const Error own = FromError(err);
  if (own.kind == ErrorKind::kException) return "refused";
  if (own.kind == ErrorKind::kInvalid || own.kind == ErrorKind::kCrc) return "spoiled";
  return "none";
}

tags::Value FirstValue(const project::Device& device) {
  project::Project project;
  project.devices = {device};
  project::Tag t;
  t.tagId = "t";
  t.name = "t";
  t.enabled = true;
  t.source = {.deviceId = device.id, .registerType = "holding", .address = 0, .quantity = 1};
  t.dataType = "uint16";
  t.pollIntervalMs = 100;
  project.tags = {t};
  Manager manager;
  std::mutex mu;
  std::optional<tags::Value> first;
  auto source = NewSource(manager, project, {});
  source->Start({}, [&](tags::Value v) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(v);
  });
  const bool got = tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return first.has_value();
  });
  source->Close();
  std::lock_guard lock(mu);
  return got ? *first : tags::Value{};
}

}  // namespace tarveloquin::protocols::modbus::testing
