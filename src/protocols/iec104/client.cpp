#include "protocols/iec104/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/host.hpp"
#include "platform/wait.hpp"
#include "protocols/linkstream/linkstream.hpp"

namespace tarveloquin::protocols::iec104 {

// The receive side of a link as the shared buffered reader's stream. The receive task waits
// without a deadline (the link test finds a silent station) until the link's context stops;
// frames go out on the connection itself, under the link's write lock, so this stream sends
// nothing and begins no exchange.
class Iec104ReceiveStream final : public linkstream::Stream {
 public:
  explicit Iec104ReceiveStream(platform::TcpConn& conn) : conn_(conn) {}
  void Close() override {}
  bool IsSerial() const override { return false; }
  void Begin(const base::Context&, base::Duration) override {}
  base::Status Write(const base::Context&, linkstream::ByteView) override {
    return base::Fail("iec104: frames go out on the link's connection");
  }
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) override {
    return conn_.Read(ctx, buf, platform::kNoWaitDeadline);
  }

 private:
  platform::TcpConn& conn_;
};

// One TCP connection and what lives as long as it: its context (stopped on close), its tasks,
// its signals and its read buffer.
struct Client::Link {
  platform::TcpConn conn;
  // The receive task's buffered reader over the connection (declared before the tasks, so it
  // outlives them).
  Iec104ReceiveStream received{conn};
  linkstream::Reader frames{received};
  base::CancelSource stop;    // stopped by the close: wakes the read, the idle task and waits
  std::mutex writeMu;         // one frame at a time on the socket
  base::Signal started;       // STARTDT con arrived
  bool startedFired = false;  // guarded by the client's mu_
  base::Signal testfr;        // TESTFR con arrived (one token)
  // The callers of LinkTest waiting for a TESTFR con, guarded by the client's mu_.
  std::vector<base::Signal*> testWaiters;
  std::unique_ptr<base::Task> reader;
  std::unique_ptr<base::Task> idle;

  const base::Context& Ctx() const { return stop.Get(); }
};

namespace {

// The link whose receive task runs on this thread, if any: the callback may close the client,
// and the link it runs on must outlive that call.
thread_local const void* tIec104ReceiveLink = nullptr;

}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.port == 0) c.port = 2404;
  if (c.commonAddress == 0) c.commonAddress = 1;
  if (c.timeout <= base::Duration::zero()) c.timeout = base::seconds(15);
  if (c.idleTest <= base::Duration::zero()) c.idleTest = base::seconds(20);
  if (c.k <= 0) c.k = 12;
  if (c.cachedAddresses) {
    std::ranges::sort(*c.cachedAddresses);
    const auto repeated = std::ranges::unique(*c.cachedAddresses);
    c.cachedAddresses->erase(repeated.begin(), repeated.end());
  }
  return c;
}

std::string DialAddress(const Config& cfg) { return platform::JoinHostPort(cfg.host, cfg.port); }

void CacheASDU(PointCache& cache, const ASDU& asdu, const std::vector<std::uint32_t>* only) {
  if (static_cast<std::uint8_t>(asdu.type) >= 45) return;
  for (const Point& p : asdu.points) {
    if (only && !std::ranges::binary_search(*only, p.ioa)) continue;
    cache[p.ioa] = p;
  }
}

Client::Client(Config cfg, base::Clock& clock) : cfg_(cfg.WithDefaults()), clock_(clock) {}

Client::~Client() { Close(); }

base::Status Client::Connect(const base::Context& ctx) {
  Reap();
  std::unique_lock lock(mu_);
  return ConnectLocked(lock, ctx);
}

bool Client::Connected() const {
  std::lock_guard lock(mu_);
  return link_ != nullptr;
}

base::Error LinkGone(const std::optional<base::Error>& err, const char* fallback) {
  base::Error e = err.value_or(base::Error(fallback));
  return base::IsLostConnection(e) ? e : e.WithKind(base::kLostConnection);
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    CloseLocked(base::Error("iec104: closed"));
  }
  Reap();
}

std::optional<base::Error> Client::LastError() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Point> Client::Cached(std::uint32_t ioa) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(ioa);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::size_t Client::CacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

void Client::SetOnASDU(AsduCallback cb) {
  std::lock_guard lock(mu_);
  onAsdu_ = std::move(cb);
}

void Client::SetPending(std::shared_ptr<Pending> pending) {
  std::lock_guard lock(mu_);
  pending_ = std::move(pending);
}

base::Status Client::ConnectLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
  if (link_) return {};
  if (cfg_.port < 1 || cfg_.port > 65535) {
    return base::Failf("iec104: port {} is outside 1-65535", cfg_.port);
  }
  auto conn =
      platform::TcpConn::Dial(ctx, cfg_.host, static_cast<std::uint16_t>(cfg_.port), cfg_.timeout);
  if (!conn) return base::Fail(base::Wrapf(conn.error(), "iec104: connecting"));
  (void)conn->SetNoDelay(true);
  auto link = std::make_shared<Link>();
  link->conn = std::move(*conn);
  link_ = link;
  vs_ = vr_ = ack_ = 0;
  err_.reset();
  lastRx_ = clock_.Steady();
  cache_.clear();  // values of an earlier connection are forgotten here
  interrogated_ = base::Time();
  // The tasks hold the link only while it is not closed: Reap ends them before it lets go.
  Link* raw = link.get();
  link->reader = std::make_unique<base::Task>(
      "iec104 receive", [this, raw](const base::Context&) { ReadLoop(raw); },
      base::Task::ReportFn{}, link->Ctx());
  link->idle = std::make_unique<base::Task>(
      "iec104 link test", [this, raw](const base::Context&) { IdleLoop(raw); },
      base::Task::ReportFn{}, link->Ctx());
  if (auto st = Write(*link, EncodeU(kStartDtAct)); !st) {
    CloseLocked(st.error());
    return st;
  }
  // `started` is notified by STARTDT con and by a close; the caller's context ends the wait too.
  lock.unlock();
  const base::Wake woke = clock_.Sleep(ctx, cfg_.timeout, &link->started);
  lock.lock();
  if (link->startedFired) return {};
  if (woke != base::Wake::kSignalled && link_ == link) {
    base::Error err =
        woke == base::Wake::kElapsed
            ? base::Error("iec104: the station did not confirm STARTDT", &base::kTimeout)
            : ctx.Err().value_or(base::Error("iec104: canceled"));
    CloseLocked(err);
    return base::Fail(err);
  }
  // Closed while starting: the reason of that close.
  return base::Fail(LinkGone(err_, "iec104: not connected"));
}

void Client::CloseLocked(base::Error reason) {
  if (!link_) return;
  err_ = std::move(reason);
  link_->stop.Cancel();
  link_->started.Notify();  // a Connect waiting for STARTDT con
  for (base::Signal* s : link_->testWaiters) s->Notify();
  retired_.push_back(std::move(link_));
  link_.reset();
  // Senders waiting for STARTDT or window room, and an open transaction, learn of the close at
  // once.
  for (base::Signal* s : ackWaiters_) s->Notify();
  if (pendingArrived_) pendingArrived_->Notify();
}

void Client::Reap() {
  // Each closed link is taken by one caller, so a callback that closes the client from the
  // receive task never waits for another reaper that is joining that task. The link of the
  // receive task this runs on (its callback closed the client) is left to the next reaper on
  // another thread: the task still reads from it once the callback returns.
  std::vector<std::shared_ptr<Link>> closed;
  {
    std::lock_guard lock(mu_);
    closed.swap(retired_);
    std::erase_if(closed, [this](const std::shared_ptr<Link>& link) {
      if (link.get() != tIec104ReceiveLink) return false;
      retired_.push_back(link);
      return true;
    });
  }
  for (auto& link : closed) {
    link->reader.reset();  // joins: its context has stopped
    link->idle.reset();
    link->conn.Close();
  }
}

base::Status Client::Write(Link& link, ByteView frame) {
  std::lock_guard lock(link.writeMu);
  if (link.Ctx().Done())
    return base::Fail(base::Error("iec104: not connected", &base::kLostConnection));
  return link.conn.Write(link.Ctx(), frame, std::chrono::steady_clock::now() + cfg_.timeout);
}

void Client::AckLocked(std::uint16_t nr) {
  if (SeqDiff(nr, ack_) == 0) return;
  ack_ = nr;
  for (base::Signal* s : ackWaiters_) s->Notify();
}

void Client::Fail(base::Error reason, const Link* link) {
  std::lock_guard lock(mu_);
  if (link_.get() == link) CloseLocked(std::move(reason));
}

base::Status Client::SendASDU(ByteView asdu, const base::Context& ctx) {
  if (asdu.size() > kMaxAsduLength) {
    return base::Failf("iec104: an ASDU of {} bytes does not fit a frame ({} at most)", asdu.size(),
                       kMaxAsduLength);
  }
  const base::Instant deadline = clock_.Steady() + cfg_.timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!link_) {
      return base::Fail(LinkGone(err_, "iec104: not connected"));
    }
    // No I-frame goes out before STARTDT con.
    if (link_->startedFired && SeqDiff(vs_, ack_) < cfg_.k) {
      const Bytes frame = EncodeI(vs_, vr_, asdu);
      vs_ = static_cast<std::uint16_t>((vs_ + 1) & 0x7FFF);
      return Write(*link_, frame);
    }
    const base::Duration left = deadline - clock_.Steady();
    if (left <= base::Duration::zero()) {
      return base::Fail(base::Error(
          "iec104: the station is not acknowledging; the send window is full", &base::kTimeout));
    }
    base::Signal moved;
    ackWaiters_.push_back(&moved);
    lock.unlock();
    const base::Wake woke = clock_.Sleep(ctx, left, &moved);
    lock.lock();
    std::erase(ackWaiters_, &moved);
    if (woke == base::Wake::kStopped) {
      return base::Fail(ctx.Err().value_or(base::Error("iec104: canceled")));
    }
  }
}

base::Status Client::ReadFrame(Link& link, Bytes& body) {
  std::array<std::uint8_t, 2> head{};
  if (auto st = link.frames.ReadFull(link.Ctx(), head); !st) return st;
  auto length = CheckApduHeader(head[0], head[1]);
  if (!length) return base::Fail(length.error());
  body.resize(*length);
  return link.frames.ReadFull(link.Ctx(), body);
}

void Client::ReadLoop(Link* link) {
  tIec104ReceiveLink = link;
  Link& l = *link;
  Bytes body;
  body.reserve(kMaxApduLength);
  for (;;) {
    if (auto st = ReadFrame(l, body); !st) {
      Fail(base::Wrapf(st.error(), "iec104: link lost"), link);
      return;
    }
    const auto apdu = DecodeAPDU(body);  // at least 4 bytes: never fails
    std::unique_lock lock(mu_);
    if (link_.get() != link) return;
    lastRx_ = clock_.Steady();
    switch (apdu->kind) {
      case FrameKind::kS:
        AckLocked(apdu->nr);
        break;
      case FrameKind::kU:
        if (apdu->function == kStartDtCon && !l.startedFired) {
          l.startedFired = true;
          l.started.Notify();
          for (base::Signal* s : ackWaiters_) s->Notify();
        } else if (apdu->function == kTestFrAct) {
          (void)Write(l, EncodeU(kTestFrCon));
        } else if (apdu->function == kTestFrCon) {
          l.testfr.Notify();
          for (base::Signal* s : l.testWaiters) s->Notify();
        }
        break;
      case FrameKind::kI:
        if (!HandleIFrame(lock, l, *apdu)) return;
        break;
    }
  }
}

bool Client::HandleIFrame(std::unique_lock<std::mutex>& lock, Link& link, const APDU& apdu) {
  if (apdu.ns != vr_) {
    const std::uint16_t expected = vr_;
    lock.unlock();
    Fail(base::Errorf("iec104: the station sent sequence number {}, {} was expected", apdu.ns,
                      expected),
         &link);
    return false;
  }
  vr_ = static_cast<std::uint16_t>((vr_ + 1) & 0x7FFF);
  AckLocked(apdu.nr);
  (void)Write(link, EncodeS(vr_));  // a dead socket shows on the next read
  auto asdu = DecodeASDU(apdu.asdu);
  // Undecodable, or another station's common address: acknowledged and dropped.
  if (!asdu || asdu->commonAddr != CommonAddress()) return true;
  CacheASDU(cache_, *asdu, cfg_.cachedAddresses ? &*cfg_.cachedAddresses : nullptr);
  const std::shared_ptr<Pending> pending = pending_;
  const std::shared_ptr<base::Signal> arrived = pendingArrived_;
  const AsduCallback cb = onAsdu_;
  lock.unlock();
  if (pending) (void)pending->TrySend(*asdu);
  if (arrived) arrived->Notify();
  if (cb && asdu->cause >= kCausePeriodic && asdu->cause <= kCauseInitialized) cb(*asdu);
  return true;
}

void Client::IdleLoop(Link* link) {
  Link& l = *link;
  const base::Duration tick = cfg_.idleTest / 2;
  for (;;) {
    if (clock_.Sleep(l.Ctx(), tick) == base::Wake::kStopped) return;
    std::unique_lock lock(mu_);
    if (link_.get() != link) return;
    if (clock_.Steady() - lastRx_ < cfg_.idleTest) continue;
    if (auto st = Write(l, EncodeU(kTestFrAct)); !st) {
      CloseLocked(st.error());
      return;
    }
    lock.unlock();
    const base::Wake woke = clock_.Sleep(l.Ctx(), cfg_.timeout, &l.testfr);
    if (woke == base::Wake::kSignalled) continue;
    if (woke == base::Wake::kStopped) return;
    lock.lock();
    if (link_.get() == link)
      CloseLocked(base::Error("iec104: the station did not answer a link test"));
    return;
  }
}

base::Status Client::LinkTest(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!link_) {
    return base::Fail(LinkGone(err_, "iec104: not connected"));
  }
  const std::shared_ptr<Link> link = link_;
  base::Signal confirmed;
  link->testWaiters.push_back(&confirmed);
  if (auto st = Write(*link, EncodeU(kTestFrAct)); !st) {
    std::erase(link->testWaiters, &confirmed);
    CloseLocked(st.error());
    return st;
  }
  lock.unlock();
  // A close wakes the wait as the confirmation does; the caller's context or the time-out end it.
  const base::Wake woke = clock_.Sleep(ctx, cfg_.timeout, &confirmed);
  lock.lock();
  std::erase(link->testWaiters, &confirmed);
  if (link_ != link) {
    return base::Fail(LinkGone(err_, "iec104: not connected"));
  }
  if (woke == base::Wake::kSignalled) return {};
  if (woke == base::Wake::kElapsed) {
    return base::Fail(
        base::Error("iec104: the station did not answer a link test (TESTFR)", &base::kTimeout));
  }
  return base::Fail(ctx.Err().value_or(base::Error("iec104: canceled")));
}

}  // namespace tarveloquin::protocols::iec104
