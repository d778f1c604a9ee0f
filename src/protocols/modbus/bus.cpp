#include "protocols/modbus/bus.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tarveloquin::protocols::modbus {

namespace {

using namespace std::chrono_literals;

constexpr int kTCPTimeoutsBeforeClose = 5;
constexpr int kMaxDoublings = 16;

Error Cancelled() { return Error{ErrorKind::kClosed, 0, "cancelled"}; }

// `first` doubled once per earlier failure, held to `cap`.
base::Duration Doubled(base::Duration first, int failures, base::Duration cap) {
  std::int64_t delay = first.count();
  const std::int64_t most = cap.count();
  for (int i = 0; i < std::min(failures, kMaxDoublings) && delay <= most; ++i) {
    delay = delay > std::numeric_limits<std::int64_t>::max() / 2
                ? std::numeric_limits<std::int64_t>::max()
                : delay * 2;
  }
  return base::Duration(std::min(delay, most));
}

base::SteadyTime::duration Ticks(base::Duration d) {
  return std::chrono::duration_cast<base::SteadyTime::duration>(d);
}

// Start address and quantity of a read request; -1 and 0 for anything else.
std::pair<int, int> ReadRange(ByteView request) {
  if (request.size() >= 5 && request[0] >= 1 && request[0] <= 4) {
    return {(request[1] << 8) | request[2], (request[3] << 8) | request[4]};
  }
  return {-1, 0};
}

}  // namespace

std::string_view StateName(BusState state) {
  switch (state) {
    case BusState::kDisconnected:
      return "disconnected";
    case BusState::kConnecting:
      return "connecting";
    case BusState::kConnected:
      return "connected";
    case BusState::kError:
      return "error";
  }
  return "disconnected";
}

base::Json ToJson(const BusStats& s) {
  base::Json j = base::Json::object();
  j["requests"] = s.requests;
  j["success"] = s.success;
  j["timeouts"] = s.timeouts;
  j["exceptions"] = s.exceptions;
  j["errors"] = s.errors;
  j["reconnects"] = s.reconnects;
  return j;
}

// --- Bus ----------------------------------------------------------------------------------------

Bus::Bus(LinkConfig cfg, Manager& manager)
    : cfg_(std::move(cfg)),
      manager_(manager),
      clock_(manager.clock_),
      label_(cfg_.Label()),
      reconnectInterval_(2s),
      maxBackoff_(60s) {}

void Bus::Emit(const TrafficHook* hook, TrafficEvent ev) {
  if (hook == nullptr || !*hook) return;
  ev.time = clock_.Now();
  ev.link = label_;
  (*hook)(ev);
}

std::optional<Error> Bus::EnsureOpen(const base::Context& ctx) {
  dialFailed_ = false;
  if (link_ && link_->IsOpen()) return std::nullopt;
  const auto now = clock_.Steady();
  if (nextAttempt_ && *nextAttempt_ > now) {
    const double left = std::chrono::duration<double>(*nextAttempt_ - now).count();
    return Error{
        ErrorKind::kClosed, 0,
        fmt::format("link is down, next connection attempt in {:.1f} s: {}", left, lastError_)};
  }
  if (!link_) link_ = manager_.links_(cfg_);
  const BusState before = state_;
  state_ = BusState::kConnecting;
  auto opened = link_->Open(ctx);
  if (!opened) {
    if (ctx.Done()) {
      // The caller gave up: that says nothing about the link, so no back-off.
      state_ = before;
      return Cancelled();
    }
    const base::Duration delay = Doubled(reconnectInterval_, failures_, maxBackoff_);
    ++failures_;
    nextAttempt_ = clock_.Steady() + Ticks(delay);
    state_ = BusState::kError;
    lastError_ = opened.error().msg;
    dialFailed_ = true;
    return opened.error();
  }
  if (failures_ > 0) ++reconn_;
  ++links_;
  watchedFd_ = -1;  // a new descriptor, or the old number of a closed one: watched again
  failures_ = 0;
  timeouts_ = 0;
  nextAttempt_.reset();
  state_ = BusState::kConnected;
  lastError_.clear();
  return std::nullopt;
}

Reply Bus::Unopened(Error err) const {
  Reply reply{{}, {}, std::move(err)};
  reply.dialFailed = dialFailed_;
  return reply;
}

std::optional<Reply> Bus::DropEnded(const RequestOptions& opts) {
  if (!link_ || !link_->IsOpen()) return std::nullopt;
  const platform::PeerEnd ended = link_->PeerEnded();
  if (ended == platform::PeerEnd::kNo) return std::nullopt;
  link_->Close();
  state_ = BusState::kDisconnected;
  lastError_ = "the device closed the link while it was idle";
  // Ended a while after its last answer (an idle timer, a firewall): made again at once, as a
  // link never made, charged to nobody. Ended with its answer, the device may end every link so:
  // the caller that asked to be told decides when to dial again.
  if (!opts.tellClosed || ended == platform::PeerEnd::kWhileIdle) return std::nullopt;
  Reply reply{{}, {}, Error{ErrorKind::kClosed, 0, lastError_}};
  reply.foundClosed = true;
  return reply;
}

FrameFn Bus::Attempt(std::uint8_t unit, base::Instant start, int address, int quantity,
                     const std::shared_ptr<const TrafficHook>& hook) {
  lastRequest_[unit] = start;
  ++requests_;
  if (!hook || !*hook) return {};
  return [this, hook, start, address, quantity](const Frame& f) {
    TrafficEvent ev;
    ev.tx = f.tx;
    ev.transactionId = f.transactionId;
    ev.unit = f.unit;
    ev.function = f.pdu.empty() ? 0 : f.pdu[0];
    ev.address = address;
    ev.quantity = quantity;
    ev.raw.assign(f.raw.begin(), f.raw.end());
    if (f.tx) {
      ev.status = "sent";
    } else {
      ev.rtt = clock_.Steady() - start;
      ev.status = "ok";
      if (f.pdu.size() >= 2 && (f.pdu[0] & 0x80) != 0) {
        ev.status = "exception";
        ev.exception = f.pdu[1];
      }
    }
    Emit(hook.get(), std::move(ev));
  };
}

std::optional<Reply> Bus::Settle(Result<Bytes> result, base::Duration rtt, std::uint8_t unit,
                                 std::uint8_t function, int address, int quantity,
                                 const TrafficHook* hook, std::optional<Error>& last) {
  if (result) {
    timeouts_ = 0;
    rttSum_ += rtt.count();
    ++rttCount_;
    Bytes& resp = *result;
    if (resp.size() >= 2 && (resp[0] & 0x80) != 0) {
      ++exc_;
      const std::uint8_t code = resp[1];
      Reply reply{std::move(resp), rtt,
                  Error{ErrorKind::kException, code, "modbus exception " + ExceptionName(code)}};
      reply.link = links_;
      return reply;
    }
    ++success_;
    Reply reply{std::move(resp), rtt, std::nullopt};
    reply.link = links_;
    return reply;
  }

  Error err = std::move(result.error());
  {
    TrafficEvent ev;
    ev.unit = unit;
    ev.function = function;
    ev.address = address;
    ev.quantity = quantity;
    ev.rtt = rtt;
    ev.status = err.kind == ErrorKind::kTimeout ? "timeout" : "error";
    ev.note = err.msg;
    Emit(hook, std::move(ev));
  }
  if (err.kind == ErrorKind::kCrc) {
    ++errs_;
    last = std::move(err);
    return std::nullopt;
  }
  if (err.kind == ErrorKind::kTimeout) {
    ++tmo_;
    ++timeouts_;
    if (!cfg_.IsSerial() && timeouts_ >= kTCPTimeoutsBeforeClose) {
      link_->Close();
      timeouts_ = 0;
    }
    // Also when the time-out cut a frame in two and the link closed itself.
    if (!link_->IsOpen()) state_ = BusState::kDisconnected;
    last = std::move(err);
    return std::nullopt;
  }
  ++errs_;
  if (!link_->IsOpen()) {
    state_ = BusState::kDisconnected;
    lastError_ = err.msg;
  }
  Reply reply{{}, rtt, std::move(err)};
  reply.link = links_;
  return reply;
}

Reply Bus::Do(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
              const RequestOptions& opts) {
  std::unique_lock lock(mu_);
  // A request the reactor waits for holds the bus until its answer or time-out.
  if (flight_) {
    ++idleWaiters_;
    idle_.wait(lock, ctx.Token(), [this] { return !flight_; });
    --idleWaiters_;
  }
  if (!ctx.Done()) {
    if (auto err = HeldBack(unit, opts)) return Reply{{}, {}, std::move(err)};
  }
  Reply reply = Transact(ctx, unit, pdu, opts);
  NoteUnit(unit, opts.unitBackoff, opts.unitMaxBackoff, reply);
  return reply;
}

std::optional<Error> Bus::HeldBack(std::uint8_t unit, const RequestOptions& opts) {
  // A link that is down tells its own story to every unit.
  if (opts.unitBackoff <= base::Duration::zero() || !link_ || !link_->IsOpen()) {
    return std::nullopt;
  }
  auto it = silent_.find(unit);
  if (it == silent_.end()) return std::nullopt;
  const auto now = clock_.Steady();
  if (it->second.retryAt <= now) return std::nullopt;  // its turn to be tried again
  const double left = std::chrono::duration<double>(it->second.retryAt - now).count();
  return Error{ErrorKind::kTimeout, 0,
               fmt::format("unit {} is not responding, next attempt in {:.1f} s: {}", unit, left,
                           it->second.lastError)};
}

void Bus::NoteUnit(std::uint8_t unit, base::Duration backoff, base::Duration maxBackoff,
                   const Reply& reply) {
  if (reply.again) return;
  if (!reply.error || reply.error->kind == ErrorKind::kException) {
    silent_.erase(unit);
    return;
  }
  // A spoiled reply (a frame that does not check, or does not answer the request) is the unit's
  // silence as much as none at all: it is held back the same way.
  const bool silent =
      reply.error->kind == ErrorKind::kTimeout || reply.error->kind == ErrorKind::kCrc;
  if (!silent || backoff <= base::Duration::zero()) return;
  // Alone on its bus a silent unit keeps nobody waiting: its user's own time-outs pace it.
  const bool shared =
      std::ranges::any_of(lastRequest_, [unit](const auto& used) { return used.first != unit; });
  if (!shared) return;
  Silent& s = silent_[unit];
  s.retryAt = clock_.Steady() + Ticks(Doubled(backoff, s.failures, std::max(backoff, maxBackoff)));
  ++s.failures;
  s.lastError = reply.error->msg;
}

Reply Bus::Transact(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                    const RequestOptions& opts) {
  const base::Duration timeout = opts.timeout > base::Duration::zero() ? opts.timeout : 1s;
  // A negative count would send nothing and report nothing: it means one attempt.
  const int retries = std::max(opts.retries, 0);
  const auto [address, quantity] = ReadRange(pdu);
  const std::uint8_t function = pdu.empty() ? 0 : pdu[0];
  std::optional<Error> last;

  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (ctx.Done()) return Reply{{}, {}, Cancelled()};
    if (attempt == 0) {
      if (auto found = DropEnded(opts)) return std::move(*found);
    }
    if (auto err = EnsureOpen(ctx)) return Unopened(std::move(*err));

    if (opts.minInterval > base::Duration::zero()) {
      if (auto it = lastRequest_.find(unit); it != lastRequest_.end()) {
        const auto since = clock_.Steady() - it->second;
        if (since < opts.minInterval) {
          if (clock_.Sleep(ctx, opts.minInterval - since) == base::Wake::kStopped) {
            return Reply{{}, {}, Cancelled()};
          }
          // The device may have ended the link while the request waited for its turn.
          if (attempt == 0) {
            if (auto found = DropEnded(opts)) return std::move(*found);
          }
          if (auto err = EnsureOpen(ctx)) return Unopened(std::move(*err));
        }
      }
    }
    const auto start = clock_.Steady();
    const auto hook = manager_.Traffic();
    const FrameFn onFrame = Attempt(unit, start, address, quantity, hook);
    auto result = link_->Exchange(ctx, unit, pdu, timeout, onFrame);
    const base::Duration rtt = clock_.Steady() - start;

    if (!result && ctx.Done() && result.error().kind == ErrorKind::kClosed) {
      // Cancelled while waiting: no count, and the link stays as the exchange left it (closed
      // when the cancel cut a frame in two).
      if (!link_->IsOpen()) state_ = BusState::kDisconnected;
      return Reply{{}, rtt, Cancelled()};
    }
    if (auto reply =
            Settle(std::move(result), rtt, unit, function, address, quantity, hook.get(), last)) {
      return std::move(*reply);
    }
  }
  Reply reply{{}, {}, std::move(last)};
  reply.link = links_;
  return reply;
}

bool Bus::Paced(std::uint8_t unit, base::Duration minInterval) {
  if (minInterval <= base::Duration::zero()) return false;
  auto it = lastRequest_.find(unit);
  return it != lastRequest_.end() && clock_.Steady() - it->second < minInterval;
}

Begun Bus::Begin(Reactor& reactor, std::uint8_t unit, Bytes pdu, const RequestOptions& opts,
                 ReplyFn done, const base::Context* connect) {
  // A request of another user (a write, say) holds the lock for its whole transaction: the
  // caller then waits in Do instead. So does one while a request waits in Do for the flight
  // before: a round's next read never goes ahead of a write waiting for the bus.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || flight_ || idleWaiters_ > 0) return {};
  if (auto found = DropEnded(opts)) return Begun{false, std::move(*found)};
  if (connect != nullptr && !connect->Done() && (!link_ || !link_->IsOpen())) {
    if (auto err = EnsureOpen(*connect)) return Begun{false, Unopened(std::move(*err))};
  }
  if (!link_ || !link_->IsOpen() || link_->Descriptor() < 0 || Paced(unit, opts.minInterval)) {
    return {};
  }
  if (auto err = HeldBack(unit, opts)) return Begun{false, Reply{{}, {}, std::move(err)}};
  const auto [address, quantity] = ReadRange(pdu);
  Flight& f = flight_.emplace();
  f.reactor = &reactor;
  f.unit = unit;
  f.pdu = std::move(pdu);
  f.timeout = opts.timeout > base::Duration::zero() ? opts.timeout : 1s;
  f.retries = std::max(opts.retries, 0);
  f.minInterval = opts.minInterval;
  f.unitBackoff = opts.unitBackoff;
  f.unitMaxBackoff = opts.unitMaxBackoff;
  f.function = f.pdu.empty() ? 0 : f.pdu[0];
  f.address = address;
  f.quantity = quantity;
  f.done = std::move(done);
  flying_ = true;
  std::optional<Reply> reply = SendLocked();
  if (!reply) return Begun{true, std::nullopt};
  NoteUnit(unit, opts.unitBackoff, opts.unitMaxBackoff, *reply);
  EndFlight(lock);
  return Begun{false, std::move(reply)};
}

std::optional<Reply> Bus::SendLocked() {
  Flight& f = *flight_;
  for (;;) {
    if (f.sent > f.retries) {
      Reply reply{{}, {}, std::move(f.last)};
      reply.link = links_;
      return reply;
    }
    Reply again;
    again.again = true;
    again.attempts = f.sent;
    if (!link_->IsOpen() || Paced(f.unit, f.minInterval)) return again;
    const int fd = link_->Descriptor();
    if (fd != watchedFd_ || watchedBy_ != f.reactor) {
      if (!f.reactor->Watch(fd, this)) return again;
      watchedFd_ = fd;
      watchedBy_ = f.reactor;
    }
    ++f.sent;
    f.start = clock_.Steady();
    f.hook = manager_.Traffic();
    f.onFrame = Attempt(f.unit, f.start, f.address, f.quantity, f.hook);
    // The write of a frame this small does not wait on a connection in working order; a stuck
    // one fails it at the request's time-out.
    if (auto st = link_->Send(base::Context(), f.unit, f.pdu, f.timeout, f.onFrame); !st) {
      if (auto reply = Settle(std::unexpected(st.error()), clock_.Steady() - f.start, f.unit,
                              f.function, f.address, f.quantity, f.hook.get(), f.last)) {
        return reply;
      }
      continue;
    }
    f.deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(f.timeout);
    f.seq = ++seq_;
    // Not watched: the answer is dropped as a late one by the next exchange.
    if (!f.reactor->Arm(this, f.deadline, f.seq)) return again;
    return std::nullopt;
  }
}

void Bus::Resolve(std::unique_lock<std::mutex>& lock, Result<Bytes> result) {
  Flight& f = *flight_;
  const base::Duration rtt = clock_.Steady() - f.start;
  std::optional<Reply> reply = Settle(std::move(result), rtt, f.unit, f.function, f.address,
                                      f.quantity, f.hook.get(), f.last);
  if (!reply) reply = SendLocked();
  if (!reply) return;  // the next attempt is on the wire
  NoteUnit(f.unit, f.unitBackoff, f.unitMaxBackoff, *reply);
  ReplyFn done = std::move(f.done);
  EndFlight(lock);
  done(std::move(*reply));
}

int Bus::Waiting() {
  std::scoped_lock lock(mu_);
  return idleWaiters_;
}

void Bus::EndFlight(std::unique_lock<std::mutex>& lock) {
  flight_.reset();
  flying_ = false;
  const bool waited = idleWaiters_ > 0;
  lock.unlock();
  if (waited) idle_.notify_all();
}

void Bus::OnReadable() {
  // Arrivals outside a flight are read by whoever waits in Do.
  if (!flying_) return;
  std::unique_lock lock(mu_);
  if (!flight_) return;
  auto answer = link_->TakeAnswer(flight_->onFrame);
  if (!answer) return;  // more to come
  flight_->reactor->Disarm(this, flight_->deadline, flight_->seq);
  Resolve(lock, std::move(*answer));
}

void Bus::OnDeadline(std::uint64_t seq) {
  if (!flying_) return;
  std::unique_lock lock(mu_);
  if (!flight_ || flight_->seq != seq) return;
  // An answer that arrived while the reactor was busy with others is still in time.
  if (auto answer = link_->TakeAnswer(flight_->onFrame)) {
    Resolve(lock, std::move(*answer));
    return;
  }
  Resolve(lock, std::unexpected(link_->Expire()));
}

void Bus::Forget(const Reactor& reactor) {
  {
    std::lock_guard lock(mu_);
    if (watchedBy_ == &reactor) {
      watchedBy_ = nullptr;
      watchedFd_ = -1;
    }
    if (!flight_ || flight_->reactor != &reactor) return;
    // Its answer, when it comes, is dropped as a late one by the next exchange.
    flight_.reset();
    flying_ = false;
  }
  idle_.notify_all();
}

ReadReply Bus::Read(const base::Context& ctx, std::uint8_t unit, std::uint8_t function, int address,
                    int quantity, const RequestOptions& opts) {
  auto request = BuildRead(function, address, quantity);
  if (!request) return ReadReply{{}, {}, request.error()};
  return ReadOf(function, quantity, Do(ctx, unit, *request, opts));
}

ReadReply ReadOf(std::uint8_t function, int quantity, Reply reply) {
  ReadReply read{{}, reply.rtt, std::nullopt, reply.link, reply.foundClosed, reply.dialFailed};
  if (!reply.Ok()) {
    read.error = std::move(reply.error);
    return read;
  }
  auto values = ParseRead(function, quantity, reply.pdu);
  if (!values) {
    read.error = values.error();
    return read;
  }
  read.values = std::move(*values);
  return read;
}

WriteReply Bus::WriteCoil(const base::Context& ctx, std::uint8_t unit, int address, bool on,
                          const RequestOptions& opts) {
  auto request = BuildWriteCoil(address, on);
  if (!request) return WriteReply{{}, request.error()};
  Reply reply = Do(ctx, unit, *request, opts);
  if (!reply.Ok()) return WriteReply{reply.rtt, std::move(reply.error)};
  if (auto st = CheckWriteEcho(*request, reply.pdu); !st) return WriteReply{reply.rtt, st.error()};
  return WriteReply{reply.rtt, std::nullopt};
}

WriteReply Bus::WriteRegisters(const base::Context& ctx, std::uint8_t unit, int address,
                               std::span<const std::uint16_t> values, const RequestOptions& opts) {
  auto request = BuildWriteRegisters(address, values);
  if (!request) return WriteReply{{}, request.error()};
  Reply reply = Do(ctx, unit, *request, opts);
  if (!reply.Ok()) return WriteReply{reply.rtt, std::move(reply.error)};
  if (auto st = CheckWriteEcho(*request, reply.pdu); !st) return WriteReply{reply.rtt, st.error()};
  return WriteReply{reply.rtt, std::nullopt};
}

std::optional<Identity> Bus::Identify(const base::Context& ctx, std::uint8_t unit,
                                      const RequestOptions& opts) {
  RequestOptions once = opts;
  once.retries = 0;
  Reply reply = Do(ctx, unit, kDeviceIdRequest, once);
  if (!reply.Ok()) return std::nullopt;
  return ParseDeviceID(reply.pdu);
}

std::pair<BusState, std::string> Bus::State() {
  std::lock_guard lock(mu_);
  return {state_, lastError_};
}

BusStats Bus::Stats() const {
  BusStats s;
  s.requests = requests_.load();
  s.success = success_.load();
  s.timeouts = tmo_.load();
  s.exceptions = exc_.load();
  s.errors = errs_.load();
  s.reconnects = reconn_.load();
  // Read the count first: a sum read after it is never short of the count's answers.
  const std::int64_t count = rttCount_.load();
  const std::int64_t sum = rttSum_.load();
  if (count > 0) s.avgRtt = base::Duration(sum / count);
  return s;
}

void Bus::SetBackoff(base::Duration reconnectInterval, base::Duration maxBackoff) {
  std::lock_guard lock(mu_);
  if (reconnectInterval > base::Duration::zero()) reconnectInterval_ = reconnectInterval;
  if (maxBackoff > base::Duration::zero()) maxBackoff_ = maxBackoff;
}

base::Duration Bus::RetryIn() {
  std::lock_guard lock(mu_);
  if (link_ && link_->IsOpen()) return base::Duration::zero();
  if (!nextAttempt_) return base::Duration::zero();
  const auto left = *nextAttempt_ - clock_.Steady();
  return left > base::Duration::zero() ? base::Duration(left) : base::Duration::zero();
}

void Bus::CloseLink() {
  std::lock_guard lock(mu_);
  if (link_) link_->Close();
  state_ = BusState::kDisconnected;
}

// --- Manager ------------------------------------------------------------------------------------

Manager::Manager(base::Clock& clock, LinkFactory links) : clock_(clock), links_(std::move(links)) {}

Result<std::shared_ptr<Bus>> Manager::Acquire(const LinkConfig& cfg) {
  const std::string key = cfg.Key();
  std::unique_lock lock(mu_);
  // A released bus of this key still holds its port or connection until its close ends.
  closed_.wait(lock, [&] { return !closing_.contains(key); });
  if (auto it = buses_.find(key); it != buses_.end()) {
    const std::shared_ptr<Bus>& bus = it->second;
    if (cfg.protocol == kProtocolRTU && cfg.SerialSettings() != bus->cfg_.SerialSettings()) {
      return Failk(ErrorKind::kInvalid,
                   "serial port {} is already in use with {}; all devices on one port must use "
                   "the same line settings",
                   cfg.serialPort, bus->cfg_.SerialSettings());
    }
    ++bus->refs_;
    return bus;
  }
  auto bus = std::make_shared<Bus>(cfg, *this);
  bus->refs_ = 1;
  buses_.emplace(key, bus);
  return bus;
}

void Manager::Release(const std::shared_ptr<Bus>& bus) {
  if (!bus) return;
  const std::string key = bus->cfg_.Key();
  {
    std::lock_guard lock(mu_);
    auto it = buses_.find(key);
    if (it == buses_.end() || it->second != bus) return;
    if (--bus->refs_ > 0) return;
    buses_.erase(it);
    ++closing_[key];
  }
  // Never with the manager's lock held: the bus lock may be held by a transaction for long.
  bus->CloseLink();
  {
    std::lock_guard lock(mu_);
    if (auto it = closing_.find(key); it != closing_.end() && --it->second <= 0) {
      closing_.erase(it);
    }
  }
  closed_.notify_all();
}

std::vector<std::shared_ptr<Bus>> Manager::Buses() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Bus>> out;
  out.reserve(buses_.size());
  for (const auto& [key, bus] : buses_) out.push_back(bus);
  return out;
}

void Manager::SetTraffic(TrafficHook hook) {
  if (!hook) {
    traffic_.store(nullptr);
    return;
  }
  traffic_.store(std::make_shared<const TrafficHook>(std::move(hook)));
}

}  // namespace tarveloquin::protocols::modbus
