#include "protocols/modbussrv/destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "adapter/net.hpp"
#include "diag/log_fn.hpp"
#include "protocols/modbussrv/reads.hpp"

namespace tarveloquin::protocols::modbussrv {

namespace {

constexpr int kMaxBits = 2000;
constexpr int kMaxRegisters = 125;

Bytes ExceptionPdu(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

// Writes `data` over the file at `path` in place (created with mode 0644 when missing).
base::Status WriteInPlace(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  base::Status result;
  if (::fchmod(fd, 0644) != 0) result = base::Fail(base::ErrnoError("chmod " + path, errno));
  std::size_t done = 0;
  while (result && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::Fail(base::ErrnoError("write " + path, errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && result) result = base::Fail(base::ErrnoError("close " + path, errno));
  return result;
}

}  // namespace

base::Result<std::unique_ptr<adapter::Destination>> NewDestination(Config config,
                                                                   const adapter::Deps& deps) {
  return std::make_unique<Destination>(std::move(config), deps);
}

Destination::Destination(Config config, adapter::Deps deps)
    : cfg_(std::move(config)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::SystemClock()),
      tcp_(modbus::MbapServerOptions{.maxClients = cfg_.maxClients,
                                     .idleLimit = kIdleLimit,
                                     .clock = &clock_,
                                     .logf = deps_.logf,
                                     .taskName = "modbus server master"},
           [this](const base::Context&, std::uint8_t unit, ByteView pdu) {
             return Handle(unit, pdu);
           }) {
  status_ = {.state = std::string(adapter::kStateDisconnected), .since = clock_.Now()};
}

Destination::~Destination() { Close(); }

void Destination::Configure(const std::vector<adapter::TagInfo>& tags) {
  std::vector<std::string> warnings;
  std::string document;
  std::size_t slots = 0;
  std::string counts;
  {
    std::lock_guard lock(mu_);
    warnings = map_.Configure(tags, cfg_);
    slots = map_.Order().size();
    counts = fmt::format("{} holding, {} input, {} coils, {} discrete",
                         map_.Table("holding")->size(), map_.Table("input")->size(),
                         map_.Table("coil")->size(), map_.Table("discrete")->size());
    document = MapDocument(deps_.name, cfg_, map_.Order());
  }
  for (const std::string& w : warnings) {
    diag::Logf(deps_.logf, "warning", "destination {}: {}", deps_.name, w);
  }
  WriteMap(document, slots, counts);
}

void Destination::WriteMap(const std::string& document, std::size_t slots,
                           const std::string& counts) {
  if (deps_.dataDir.empty()) return;
  const std::string path =
      (std::filesystem::path(deps_.dataDir) / MapFileName(deps_.name)).string();
  if (auto st = WriteInPlace(path, document); !st) {
    diag::Logf(deps_.logf, "warning", "destination {}: could not write the register map: {}",
               deps_.name, st.error());
    return;
  }
  diag::Logf(deps_.logf, "info", "destination {}: {} tags mapped ({}); map written to {}",
             deps_.name, slots, counts, path);
}

void Destination::Update(const adapter::TagUpdate& update) {
  std::lock_guard lock(mu_);
  map_.Update(update);
}

base::Status Destination::Send(const base::Context& /*ctx*/, const adapter::Message& /*message*/) {
  return {};
}

adapter::Status Destination::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<Slot> Destination::Map() {
  std::lock_guard lock(mu_);
  return map_.Order();
}

std::string Destination::LocalAddress() {
  std::lock_guard lock(mu_);
  return local_;
}

int Destination::Clients() { return tcp_.Clients(); }

std::size_t Destination::RefusalKeys() {
  std::lock_guard lock(mu_);
  return refusals_.size();
}

adapter::TestResult Destination::Test(const base::Context& /*ctx*/) {
  if (cfg_.transport != "tcp") {
    return {.ok = true,
            .message = "serial " + cfg_.serialPort + " is opened when the server starts"};
  }
  base::Status listen;
  if (auto l = platform::TcpListener::Listen(cfg_.listen); !l) listen = base::Fail(l.error());
  return adapter::ListenResult("tcp " + cfg_.listen, listen);
}

void Destination::SetStatus(std::string_view state, std::string error) {
  {
    std::lock_guard lock(mu_);
    if (status_.state == state && status_.lastError == error) return;
    status_ = {.state = std::string(state), .lastError = error, .since = clock_.Now()};
  }
  if (!error.empty()) {
    diag::Logf(deps_.logf, "warning", "destination {}: {}", deps_.name, error);
  } else if (state == adapter::kStateConnected) {
    diag::Logf(deps_.logf, "info", "destination {}: Modbus {} server on {}, unit {}, read-only",
               deps_.name, cfg_.transport, cfg_.transport == "tcp" ? cfg_.listen : cfg_.serialPort,
               cfg_.unitId);
  }
}

void Destination::Refuse(const std::string& space, int first, int quantity, const std::string& key,
                         const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    const base::Instant now = clock_.Steady();
    auto it = refusals_.find(key);
    if (it != refusals_.end() && now - it->second < kWarningInterval) return;
    // Keys are made by what masters ask for: once a minute those whose minute has passed are
    // dropped, so a master scanning ever new ranges cannot grow the table without end.
    if (now - refusalsPruned_ >= kWarningInterval) {
      std::erase_if(refusals_, [&](const auto& r) { return now - r.second >= kWarningInterval; });
      refusalsPruned_ = now;
    }
    refusals_[key] = now;
  }
  diag::Logf(deps_.logf, "warning", "destination {}: read of {} {}..{} refused: {}", deps_.name,
             space, first, first + quantity - 1, reason);
}

std::optional<Bytes> Destination::Handle(std::uint8_t unit, ByteView pdu) {
  if (pdu.empty()) return std::nullopt;
  if (unit != cfg_.unitId && unit != 0 && unit != 255) return std::nullopt;
  const std::uint8_t function = pdu[0];
  const bool bits = function == 1 || function == 2;
  if (!bits && function != 3 && function != 4) return ExceptionPdu(function, kIllegalFunction);
  if (pdu.size() < 5) return ExceptionPdu(function, kIllegalValue);
  const int first = pdu[1] << 8 | pdu[2];
  const int quantity = pdu[3] << 8 | pdu[4];
  if (quantity < 1 || quantity > (bits ? kMaxBits : kMaxRegisters)) {
    return ExceptionPdu(function, kIllegalValue);
  }
  static constexpr const char* kSpaces[] = {"", "coil", "discrete", "holding", "input"};
  const std::string space = kSpaces[function];
  std::optional<Refusal> refusal;
  Bytes answer{function};
  if (bits) {
    BitRead read;
    {
      std::lock_guard lock(mu_);
      read = ReadBits(map_, cfg_, space, first, quantity);
    }
    refusal = std::move(read.refusal);
    answer.push_back(static_cast<std::uint8_t>(read.bytes.size()));
    answer.insert(answer.end(), read.bytes.begin(), read.bytes.end());
  } else {
    RegisterRead read;
    {
      std::lock_guard lock(mu_);
      read = ReadRegisters(map_, cfg_, space, first, quantity);
    }
    refusal = std::move(read.refusal);
    answer.push_back(static_cast<std::uint8_t>(2 * read.words.size()));
    for (std::uint16_t w : read.words) {
      answer.push_back(static_cast<std::uint8_t>(w >> 8));
      answer.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
  }
  if (refusal) {
    Refuse(space, first, quantity, refusal->key, refusal->reason);
    return ExceptionPdu(function, refusal->code);
  }
  return answer;
}

void Destination::Start(const base::Context& ctx) {
  if (server_) return;
  cancel_.emplace(ctx);
  server_.emplace(
      "modbus server " + deps_.name, [this](const base::Context& c) { Serve(c); }, deps_.logf,
      cancel_->Get());
}

void Destination::Close() {
  if (cancel_) cancel_->Cancel();
  if (server_) server_->Stop();
}

}  // namespace tarveloquin::protocols::modbussrv
