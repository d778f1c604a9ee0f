#include "platform/mux.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/task.hpp"
#include "platform/wait.hpp"

namespace tarveloquin::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Every stream's window at its start, in both directions: fixed by the protocol.
constexpr std::uint32_t kMuxInitialWindow = 262144;
// The largest data frame a writer queues at once, so streams take turns on the connection.
constexpr std::size_t kMuxMaxChunk = 64 * 1024;
// Data bytes queued for the connection across all streams; writers wait beyond it.
constexpr std::size_t kMuxQueueLimit = 1024 * 1024;
// Bytes the sending task gathers into one connection write.
constexpr std::size_t kMuxWriteBatch = 256 * 1024;
// The receiving task's read buffer.
constexpr std::size_t kMuxReadBuffer = 64 * 1024;
// Frames without payload (answers to pings, credit, refusals) queued for the connection; the
// receiving task reads no further frame beyond it, so a peer that does not read cannot grow the
// queue.
constexpr std::size_t kMuxControlLimit = 4096;
// Data frames smaller than this are appended to the stream's last received chunk, so that tiny
// frames cost no more memory than the bytes they carry.
constexpr std::size_t kMuxSmallFrame = 4096;
// How long the timer task sleeps when nothing is due.
constexpr base::Duration kMuxIdleTick = std::chrono::hours(1);
// The longest Close waits for a go away to be written before it closes the connection.
constexpr base::Duration kMuxGoAwayWait = std::chrono::seconds(2);

enum class MuxWaitEnd : std::uint8_t { kReady, kStopped, kDeadline };

// Waits on `cv` for `pred`, until `deadline` or ctx's own deadline passes or ctx stops.
template <typename Pred>
MuxWaitEnd MuxWaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                      const base::Context& ctx, base::SteadyTime deadline, Pred pred) {
  base::SteadyTime until = deadline;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::stop_token token = ctx.Token();
  bool ok = until == base::SteadyTime::max() ? cv.wait(lock, token, pred)
                                             : cv.wait_until(lock, token, until, pred);
  if (ok) return MuxWaitEnd::kReady;
  if (ctx.Done()) return MuxWaitEnd::kStopped;
  return MuxWaitEnd::kDeadline;
}

Error MuxProtocolError(std::string text) { return Error(std::move(text), &kMuxProtocolError); }

std::string_view MuxGoAwayName(std::uint32_t reason) {
  switch (reason) {
    case kMuxGoAwayNormal:
      return "normal";
    case kMuxGoAwayProtocolError:
      return "protocol error";
    case kMuxGoAwayInternalError:
      return "internal error";
    default:
      return "unknown reason";
  }
}

// Reads the connection through a buffer of its own; only the receiving task uses it.
class MuxConnReader {
 public:
  MuxConnReader(ByteConn& conn, const base::Context& ctx)
      : conn_(conn), ctx_(ctx), buf_(kMuxReadBuffer) {}

  Status ReadFull(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (pos_ < end_) {
        std::size_t n = std::min(end_ - pos_, out.size() - done);
        std::memcpy(out.data() + done, buf_.data() + pos_, n);
        pos_ += n;
        done += n;
        continue;
      }
      if (out.size() - done >= buf_.size()) {
        auto n = conn_.Read(ctx_, out.subspan(done), kNoWaitDeadline);
        if (!n) return Fail(n.error());
        done += *n;
        continue;
      }
      if (auto st = Fill(); !st) return st;
    }
    return {};
  }

  Status Skip(std::uint64_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        if (auto st = Fill(); !st) return st;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
      pos_ += take;
      n -= take;
    }
    return {};
  }

 private:
  Status Fill() {
    auto n = conn_.Read(ctx_, buf_, kNoWaitDeadline);
    if (!n) return Fail(n.error());
    pos_ = 0;
    end_ = *n;
    return {};
  }

  ByteConn& conn_;
  const base::Context& ctx_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

// A frame queued for the sending task (outside the anonymous namespace: MuxCore holds them).
struct MuxOutFrame {
  MuxHeaderBytes header;
  std::vector<std::uint8_t> payload;
};

struct MuxStreamState {
  MuxStreamState(std::uint32_t streamId, std::uint32_t window)
      : id(streamId), recvWindow(window), sendWindow(window) {}

  const std::uint32_t id;
  std::condition_variable_any cv;  // readers and writers of this stream wait here

  // Guarded by the core's mu.
  std::deque<std::vector<std::uint8_t>> chunks;  // received, not yet read
  std::size_t chunkPos = 0;                      // read from chunks.front()
  std::size_t buffered = 0;                      // bytes in chunks not yet read
  std::uint32_t recvWindow;                      // what the peer may still send
  std::uint32_t credit = 0;                      // read (or dropped), not yet returned
  std::uint64_t sendWindow;                      // what we may still send
  bool localDone = false;                        // FIN sent
  bool remoteDone = false;                       // FIN received
  bool reset = false;                            // RST sent or received
  bool closed = false;                           // closed by its user
  bool removed = false;                          // no longer in the session's table
  std::optional<base::Instant> closeBy;          // half-closed: reset at this time
};

struct MuxCore {
  MuxCore(std::unique_ptr<ByteConn> c, const MuxSettings& s)
      : settings(s),
        clock(s.clock != nullptr ? *s.clock : base::SystemClock()),
        maxWindow(std::max(s.maxStreamWindow, kMuxInitialWindow)),
        conn(std::move(c)) {}

  // Set at construction.
  const MuxSettings settings;
  base::Clock& clock;
  const std::uint32_t maxWindow;
  const std::unique_ptr<ByteConn> conn;
  base::CancelSource io;  // the context of every connection read and write
  base::Signal timerWake;

  mutable std::mutex mu;
  mutable std::condition_variable_any acceptCv;   // backlog or end
  mutable std::condition_variable_any sendCv;     // queue or end
  mutable std::condition_variable_any spaceCv;    // queue space or end
  mutable std::condition_variable_any pingCv;     // ping answers or end
  mutable std::condition_variable_any endCv;      // end
  mutable std::condition_variable_any controlCv;  // room for frames without payload, or end
  // Guarded by mu.
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStreamState>> streams;
  std::deque<std::shared_ptr<MuxStreamState>> backlog;
  std::deque<MuxOutFrame> queue;
  std::size_t queuedBytes = 0;    // data payload bytes in queue
  std::size_t queuedControl = 0;  // frames without payload in queue
  bool ended = false;
  std::optional<Error> err;
  std::optional<std::uint32_t> goAwayToSend;
  bool goAwayWriting = false;  // the sending task is writing the go away
  std::optional<std::uint32_t> peerGoAway;
  std::uint32_t nextPing = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<bool>> pings;  // id -> answered
  std::optional<std::uint32_t> keepAlivePing;                      // outstanding keep-alive
  base::Instant keepAliveBy{};
  base::Instant nextKeepAlive{};

  // Tasks: sender and timer are stopped by the receiver's end (Teardown); receiver by Close.
  std::optional<base::Task> sender;
  std::optional<base::Task> timer;
  std::optional<base::Task> receiver;
  std::once_flag teardownOnce;

  void EnqueueLocked(MuxFrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                     std::vector<std::uint8_t> payload = {}, bool urgent = false) {
    if (ended) return;
    MuxOutFrame f{EncodeMuxHeader(type, flags, id, length), std::move(payload)};
    queuedBytes += f.payload.size();
    if (f.payload.empty()) ++queuedControl;
    if (urgent) {
      queue.push_front(std::move(f));
    } else {
      queue.push_back(std::move(f));
    }
    sendCv.notify_one();
  }

  // Returns the stream's credit to the peer with `flags` (sent even with no credit when flags
  // are given).
  void SendCreditLocked(MuxStreamState& st, std::uint16_t flags) {
    std::uint32_t delta = st.remoteDone ? 0 : st.credit;
    if (delta == 0 && flags == 0) return;
    st.recvWindow += delta;
    st.credit -= delta;
    EnqueueLocked(MuxFrameType::kWindowUpdate, flags, st.id, delta);
  }

  void RemoveLocked(MuxStreamState& st) {
    if (st.removed) return;
    st.removed = true;
    st.closeBy.reset();
    streams.erase(st.id);
  }

  void SetHalfClosedLocked(MuxStreamState& st) {
    if (st.remoteDone) {
      RemoveLocked(st);
      return;
    }
    st.closeBy = clock.Steady() + settings.streamCloseTimeout;
    timerWake.Notify();
  }

  Error EndedError() const {
    Error why = err.value_or(Error("the stream multiplexer session has ended"));
    std::string text = "the stream multiplexer session has ended: " + why.Message();
    return Error::Wrap(std::move(text), std::move(why), &kConnectionClosed);
  }

  // Ends the session once, with `why`. With `goAway` the sending task writes that go away as
  // its last frame before the connection's I/O is stopped; without, I/O stops at once.
  void End(Error why, std::optional<std::uint32_t> goAway) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      err = std::move(why);
      goAwayToSend = goAway;
      queue.clear();
      queuedBytes = 0;
      queuedControl = 0;
      for (auto& [id, st] : streams) st->cv.notify_all();
      for (auto& st : backlog) st->cv.notify_all();
    }
    acceptCv.notify_all();
    sendCv.notify_all();
    spaceCv.notify_all();
    pingCv.notify_all();
    endCv.notify_all();
    controlCv.notify_all();
    if (!goAway) io.Cancel();
    timerWake.Notify();
  }

  // Stops the other tasks and closes the connection; once, after the receiving task has ended.
  void Teardown() {
    std::call_once(teardownOnce, [this] {
      if (sender) sender->Stop();  // it writes a pending go away first
      io.Cancel();
      if (timer) timer->Stop();
      conn->Close();
    });
  }

  // ---- sending task ----

  void Send(const base::Context& taskCtx) {
    std::deque<MuxOutFrame> batch;
    std::vector<std::uint8_t> out;
    out.reserve(kMuxWriteBatch + kMuxMaxChunk + kMuxHeaderSize);
    for (;;) {
      std::optional<std::uint32_t> goAway;
      std::size_t freed = 0;
      bool controlFreed = false;
      {
        std::unique_lock lock(mu);
        sendCv.wait(lock, taskCtx.Token(), [&] { return ended || !queue.empty(); });
        if (ended) {
          goAway = std::exchange(goAwayToSend, std::nullopt);
          if (!goAway) return;
          goAwayWriting = true;
        } else if (queue.empty()) {
          return;  // stopped
        } else {
          std::size_t bytes = 0;
          while (!queue.empty() && bytes < kMuxWriteBatch) {
            bytes += kMuxHeaderSize + queue.front().payload.size();
            freed += queue.front().payload.size();
            queuedBytes -= queue.front().payload.size();
            if (queue.front().payload.empty()) {
              --queuedControl;
              controlFreed = true;
            }
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
          }
        }
      }
      if (goAway) {
        auto h = EncodeMuxHeader(MuxFrameType::kGoAway, 0, 0, *goAway);
        (void)conn->Write(io.Get(), h, WriteDeadline());
        {
          std::lock_guard lock(mu);
          goAwayWriting = false;
        }
        endCv.notify_all();
        return;
      }
      // Wake about as many waiting writers as chunks fit into the room made, not all of them.
      for (std::size_t n = 0; n <= freed / kMuxMaxChunk; ++n) spaceCv.notify_one();
      if (controlFreed) controlCv.notify_all();
      out.clear();
      for (const auto& f : batch) {
        out.insert(out.end(), f.header.begin(), f.header.end());
        out.insert(out.end(), f.payload.begin(), f.payload.end());
      }
      batch.clear();
      if (auto st = conn->Write(io.Get(), out, WriteDeadline()); !st) {
        End(base::Wrapf(st.error(), "the stream multiplexer cannot write to its connection"),
            std::nullopt);
        return;
      }
    }
  }

  base::SteadyTime WriteDeadline() const {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               settings.connectionWriteTimeout);
  }

  // ---- timer task: keep-alive and half-closed streams ----

  void Tick(const base::Context& taskCtx) {
    {
      std::lock_guard lock(mu);
      nextKeepAlive = clock.Steady() + settings.keepAliveInterval;
    }
    for (;;) {
      base::Duration sleep = kMuxIdleTick;
      std::optional<Error> fail;
      {
        std::lock_guard lock(mu);
        if (ended) return;
        const base::Instant now = clock.Steady();
        if (settings.enableKeepAlive) {
          if (keepAlivePing) {
            if (now >= keepAliveBy) {
              fail = Error(fmt::format("the peer did not answer a keep-alive ping within {}",
                                       base::FormatDuration(settings.keepAliveTimeout)),
                           &base::kTimeout);
            } else {
              sleep = std::min<base::Duration>(sleep, keepAliveBy - now);
            }
          } else if (now >= nextKeepAlive) {
            keepAlivePing = nextPing++;
            keepAliveBy = now + settings.keepAliveTimeout;
            EnqueueLocked(MuxFrameType::kPing, kMuxFlagSyn, 0, *keepAlivePing, {}, true);
            sleep = std::min<base::Duration>(sleep, settings.keepAliveTimeout);
          } else {
            sleep = std::min<base::Duration>(sleep, nextKeepAlive - now);
          }
        }
        std::vector<std::shared_ptr<MuxStreamState>> expired;
        for (auto& [id, st] : streams) {
          if (!st->closeBy) continue;
          if (now >= *st->closeBy) {
            expired.push_back(st);
          } else {
            sleep = std::min<base::Duration>(sleep, *st->closeBy - now);
          }
        }
        for (auto& st : expired) {
          st->reset = true;
          EnqueueLocked(MuxFrameType::kWindowUpdate, kMuxFlagRst, st->id, 0);
          RemoveLocked(*st);
          st->cv.notify_all();
        }
      }
      if (fail) {
        End(std::move(*fail), std::nullopt);
        return;
      }
      if (clock.Sleep(taskCtx, sleep, &timerWake) == base::Wake::kStopped) return;
    }
  }

  // ---- receiving task ----

  void Receive() {
    MuxConnReader reader(*conn, io.Get());
    Error why = ReceiveFrames(reader);
    if (base::Is(why, kMuxProtocolError)) {
      End(std::move(why), kMuxGoAwayProtocolError);
    } else {
      End(std::move(why), std::nullopt);
    }
    Teardown();
  }

  // Handles frames until the session must end; returns why.
  Error ReceiveFrames(MuxConnReader& reader) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        MuxWaitFor(controlCv, lock, io.Get(), kNoWaitDeadline,
                   [&] { return ended || queuedControl < kMuxControlLimit; });
        if (ended || io.Get().Done()) return Error("the stream multiplexer session has ended");
      }
      MuxHeaderBytes raw{};
      if (auto st = reader.ReadFull(raw); !st) {
        return base::Wrapf(st.error(), "the stream multiplexer's connection ended");
      }
      auto h = DecodeMuxHeader(raw);
      if (!h) return h.error();
      Status handled;
      switch (h->Type()) {
        case MuxFrameType::kData:
        case MuxFrameType::kWindowUpdate:
          handled = OnStreamFrame(reader, *h);
          break;
        case MuxFrameType::kPing:
          handled = OnPing(*h);
          break;
        case MuxFrameType::kGoAway:
          handled = OnGoAway(*h);
          break;
      }
      if (!handled) return handled.error();
    }
  }

  Status OnPing(const MuxFrameHeader& h) {
    std::lock_guard lock(mu);
    if (h.flags == kMuxFlagSyn) {
      EnqueueLocked(MuxFrameType::kPing, kMuxFlagAck, 0, h.length, {}, true);
      return {};
    }
    if (h.flags != kMuxFlagAck) {
      return Fail(MuxProtocolError(fmt::format("a ping with flags {:#x}", h.flags)));
    }
    if (keepAlivePing == h.length) {
      keepAlivePing.reset();
      nextKeepAlive = clock.Steady() + settings.keepAliveInterval;
      timerWake.Notify();
    } else if (auto it = pings.find(h.length); it != pings.end()) {
      *it->second = true;
      pingCv.notify_all();
    }
    return {};
  }

  Status OnGoAway(const MuxFrameHeader& h) {
    if (h.flags != 0) {
      return Fail(MuxProtocolError(fmt::format("a go away with flags {:#x}", h.flags)));
    }
    {
      std::lock_guard lock(mu);
      peerGoAway = h.length;
    }
    // We open no streams, so a normal go away changes nothing.
    if (h.length == kMuxGoAwayNormal) return {};
    return Fail(Error(fmt::format("the peer ended the stream multiplexer session: {} ({})",
                                  MuxGoAwayName(h.length), h.length)));
  }

  Status OnStreamFrame(MuxConnReader& reader, const MuxFrameHeader& h) {
    const bool isData = h.Type() == MuxFrameType::kData;
    if (h.streamId == 0) {
      return Fail(MuxProtocolError(
          fmt::format("a {} frame for stream 0", isData ? "data" : "window update")));
    }
    std::shared_ptr<MuxStreamState> st;
    {
      std::lock_guard lock(mu);
      auto it = streams.find(h.streamId);
      if ((h.flags & kMuxFlagSyn) != 0) {
        if (it != streams.end()) {
          return Fail(MuxProtocolError(fmt::format("SYN on stream {}, which is open", h.streamId)));
        }
        if ((h.flags & kMuxFlagAck) != 0) {
          return Fail(MuxProtocolError(fmt::format("SYN with ACK on stream {}", h.streamId)));
        }
        st = std::make_shared<MuxStreamState>(h.streamId, kMuxInitialWindow);
        if (backlog.size() >= settings.acceptBacklog) {
          EnqueueLocked(MuxFrameType::kWindowUpdate, kMuxFlagRst, h.streamId, 0);
          st.reset();  // refused: what it carries is dropped
        } else {
          streams.emplace(h.streamId, st);
          backlog.push_back(st);
          acceptCv.notify_one();
        }
      } else if (it != streams.end()) {
        st = it->second;
      }
      if (st) {
        // We open no streams, so the peer has nothing to acknowledge.
        if ((h.flags & kMuxFlagAck) != 0) {
          return Fail(
              MuxProtocolError(fmt::format("ACK on stream {}, which the peer opened", h.streamId)));
        }
        if ((h.flags & kMuxFlagFin) != 0 && st->remoteDone) {
          return Fail(MuxProtocolError(
              fmt::format("FIN on stream {}, which the peer had finished", h.streamId)));
        }
        if (isData) {
          if (h.length > st->recvWindow) {
            return Fail(
                MuxProtocolError(fmt::format("{} bytes on stream {}, beyond its window of {}",
                                             h.length, h.streamId, st->recvWindow)));
          }
          st->recvWindow -= h.length;
        } else if (h.length > 0) {
          st->sendWindow += h.length;
          st->cv.notify_all();
        }
      }
    }
    if (isData && h.length > 0) {
      if (!st) return reader.Skip(h.length);
      // At most the window: nothing beyond it is allocated for a peer's length.
      std::vector<std::uint8_t> payload(h.length);
      if (auto r = reader.ReadFull(payload); !r) {
        return Fail(base::Wrapf(r.error(), "the stream multiplexer's connection ended"));
      }
      std::lock_guard lock(mu);
      if (st->removed || st->reset || st->closed) {
        st->credit += h.length;
        if (!st->removed && !st->reset && st->credit >= maxWindow / 2) SendCreditLocked(*st, 0);
      } else {
        st->buffered += payload.size();
        if (payload.size() < kMuxSmallFrame && !st->chunks.empty() &&
            st->chunks.back().size() < kMuxMaxChunk) {
          auto& last = st->chunks.back();
          last.insert(last.end(), payload.begin(), payload.end());
        } else {
          st->chunks.push_back(std::move(payload));
        }
        st->cv.notify_all();
      }
    }
    if (!st) return {};
    std::lock_guard lock(mu);
    if (st->removed) return {};
    if ((h.flags & kMuxFlagRst) != 0) {
      st->reset = true;
      RemoveLocked(*st);
      st->cv.notify_all();
    } else if ((h.flags & kMuxFlagFin) != 0) {
      st->remoteDone = true;
      if (st->localDone) RemoveLocked(*st);
      st->cv.notify_all();
    }
    return {};
  }
};

// ---- MuxStream ----

MuxStream::MuxStream(std::shared_ptr<MuxCore> core, std::shared_ptr<MuxStreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

MuxStream::~MuxStream() { Close(); }

std::uint32_t MuxStream::Id() const { return state_->id; }

Result<std::size_t> MuxStream::Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                    base::SteadyTime deadline) {
  if (buf.empty()) return 0;
  MuxCore& c = *core_;
  MuxStreamState& st = *state_;
  std::unique_lock lock(c.mu);
  const auto waited = MuxWaitFor(st.cv, lock, ctx, deadline, [&] {
    return st.buffered > 0 || st.reset || st.remoteDone || st.closed || c.ended;
  });
  if (st.buffered > 0) {
    std::size_t done = 0;
    while (done < buf.size() && !st.chunks.empty()) {
      auto& front = st.chunks.front();
      std::size_t n = std::min(front.size() - st.chunkPos, buf.size() - done);
      std::memcpy(buf.data() + done, front.data() + st.chunkPos, n);
      done += n;
      st.chunkPos += n;
      if (st.chunkPos == front.size()) {
        st.chunks.pop_front();
        st.chunkPos = 0;
      }
    }
    st.buffered -= done;
    st.credit += static_cast<std::uint32_t>(done);
    if (!st.reset && !st.removed && st.credit >= c.maxWindow / 2) c.SendCreditLocked(st, 0);
    return done;
  }
  if (st.closed) return Fail(Error("use of closed stream", &kConnectionClosed));
  if (st.reset) return Fail(Error(fmt::format("stream {} was reset", st.id), &kMuxStreamReset));
  if (st.remoteDone) return Fail(Error(fmt::format("stream {}: EOF", st.id), &kConnectionClosed));
  if (c.ended) return Fail(c.EndedError());
  if (waited == MuxWaitEnd::kStopped) return Fail(StoppedError(ctx));
  return Fail(Error(fmt::format("read stream {}: i/o timeout", st.id), &base::kTimeout));
}

Status MuxStream::Write(const base::Context& ctx, std::span<const std::uint8_t> data,
                        base::SteadyTime deadline) {
  MuxCore& c = *core_;
  MuxStreamState& st = *state_;
  std::size_t off = 0;
  std::unique_lock lock(c.mu);
  auto blocked = [&]() -> std::optional<Error> {
    if (c.ended) return c.EndedError();
    if (st.reset) return Error(fmt::format("stream {} was reset", st.id), &kMuxStreamReset);
    if (st.localDone || st.closed) {
      return Error(fmt::format("write on stream {}, which is closed for writing", st.id),
                   &kConnectionClosed);
    }
    return std::nullopt;
  };
  while (off < data.size()) {
    auto waited = MuxWaitFor(st.cv, lock, ctx, deadline, [&] {
      return c.ended || st.reset || st.localDone || st.closed || st.sendWindow > 0;
    });
    if (auto e = blocked()) return Fail(*e);
    if (waited == MuxWaitEnd::kReady) {
      waited = MuxWaitFor(c.spaceCv, lock, ctx, deadline, [&] {
        return c.ended || st.reset || st.localDone || st.closed || c.queuedBytes < kMuxQueueLimit;
      });
      if (auto e = blocked()) return Fail(*e);
    }
    if (waited == MuxWaitEnd::kStopped) return Fail(StoppedError(ctx));
    if (waited == MuxWaitEnd::kDeadline) {
      return Fail(Error(fmt::format("write stream {}: i/o timeout", st.id), &base::kTimeout));
    }
    std::size_t n = std::min(data.size() - off, kMuxMaxChunk);
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, st.sendWindow));
    std::vector<std::uint8_t> payload(data.begin() + static_cast<std::ptrdiff_t>(off),
                                      data.begin() + static_cast<std::ptrdiff_t>(off + n));
    c.EnqueueLocked(MuxFrameType::kData, 0, st.id, static_cast<std::uint32_t>(n),
                    std::move(payload));
    st.sendWindow -= n;
    off += n;
  }
  return {};
}

Status MuxStream::CloseWrite() {
  MuxCore& c = *core_;
  MuxStreamState& st = *state_;
  std::lock_guard lock(c.mu);
  if (c.ended) return Fail(c.EndedError());
  if (st.reset) return Fail(Error(fmt::format("stream {} was reset", st.id), &kMuxStreamReset));
  if (st.localDone) return {};
  st.localDone = true;
  c.SendCreditLocked(st, kMuxFlagFin);
  c.SetHalfClosedLocked(st);
  st.cv.notify_all();
  return {};
}

void MuxStream::Close() {
  MuxCore& c = *core_;
  MuxStreamState& st = *state_;
  std::lock_guard lock(c.mu);
  if (st.closed) return;
  st.closed = true;
  st.credit += static_cast<std::uint32_t>(st.buffered);
  st.buffered = 0;
  st.chunks.clear();
  st.chunkPos = 0;
  if (!c.ended && !st.reset && !st.removed) {
    if (!st.localDone) {
      st.localDone = true;
      c.SendCreditLocked(st, kMuxFlagFin);
      c.SetHalfClosedLocked(st);
    } else {
      c.SendCreditLocked(st, 0);
    }
  }
  st.cv.notify_all();
}

void MuxStream::Reset() {
  MuxCore& c = *core_;
  MuxStreamState& st = *state_;
  std::lock_guard lock(c.mu);
  if (c.ended || st.reset || st.removed) return;
  st.reset = true;
  c.EnqueueLocked(MuxFrameType::kWindowUpdate, kMuxFlagRst, st.id, 0);
  c.RemoveLocked(st);
  st.cv.notify_all();
}

// ---- MuxSession ----

Result<std::unique_ptr<MuxSession>> MuxSession::Server(std::unique_ptr<ByteConn> conn,
                                                       MuxSettings settings) {
  if (!conn) return Fail("the stream multiplexer needs a connection");
  auto core = std::make_shared<MuxCore>(std::move(conn), settings);
  MuxCore* c = core.get();
  // Nothing is logged: a task that fails ends the session with its reason instead.
  auto report = [c](std::string_view, std::string_view message) {
    c->End(Error(std::string(message)), std::nullopt);
  };
  try {
    c->sender.emplace(
        "mux send", [c](const base::Context& ctx) { c->Send(ctx); }, report);
    c->timer.emplace(
        "mux timer", [c](const base::Context& ctx) { c->Tick(ctx); }, report);
    c->receiver.emplace(
        "mux receive", [c](const base::Context&) { c->Receive(); }, report);
  } catch (const std::system_error& e) {
    c->End(Error(fmt::format("the stream multiplexer cannot start: {}", e.what())), std::nullopt);
    c->Teardown();
    return Fail(*c->err);
  }
  return std::unique_ptr<MuxSession>(new MuxSession(std::move(core)));
}

MuxSession::~MuxSession() { Close(); }

void MuxSession::Close() {
  MuxCore& c = *core_;
  c.End(Error("the stream multiplexer session was closed"), std::nullopt);
  {
    // The go away of a session that ended on the peer's fault goes out before the connection
    // closes, even when the owner closes the session the moment it ends; a peer that does not
    // take it holds Close for a bounded time only.
    std::unique_lock lock(c.mu);
    c.endCv.wait_for(lock,
                     std::min<base::Duration>(c.settings.connectionWriteTimeout, kMuxGoAwayWait),
                     [&] { return !c.goAwayToSend && !c.goAwayWriting; });
  }
  c.io.Cancel();  // cuts short a go away the peer does not take
  if (core_->receiver) core_->receiver->Stop();
  core_->Teardown();
}

Result<std::unique_ptr<MuxStream>> MuxSession::Accept(const base::Context& ctx) {
  MuxCore& c = *core_;
  std::unique_lock lock(c.mu);
  for (;;) {
    auto waited = MuxWaitFor(c.acceptCv, lock, ctx, kNoWaitDeadline,
                             [&] { return c.ended || !c.backlog.empty(); });
    if (c.ended) return Fail(c.EndedError());
    if (waited != MuxWaitEnd::kReady) return Fail(StoppedError(ctx));
    auto st = std::move(c.backlog.front());
    c.backlog.pop_front();
    if (st->reset || st->removed) continue;  // reset by the peer while it waited
    // The answer to the peer's SYN, with what our window holds beyond the initial one.
    st->recvWindow += c.maxWindow - kMuxInitialWindow;
    c.EnqueueLocked(MuxFrameType::kWindowUpdate, kMuxFlagAck, st->id,
                    c.maxWindow - kMuxInitialWindow);
    return std::make_unique<MuxStream>(core_, std::move(st));
  }
}

Result<base::Duration> MuxSession::Ping(const base::Context& ctx) {
  MuxCore& c = *core_;
  std::unique_lock lock(c.mu);
  if (c.ended) return Fail(c.EndedError());
  const std::uint32_t id = c.nextPing++;
  auto answered = std::make_shared<bool>(false);
  c.pings[id] = answered;
  const base::Instant start = c.clock.Steady();
  c.EnqueueLocked(MuxFrameType::kPing, kMuxFlagSyn, 0, id, {}, true);
  auto waited =
      MuxWaitFor(c.pingCv, lock, ctx, kNoWaitDeadline, [&] { return *answered || c.ended; });
  c.pings.erase(id);
  if (*answered) return c.clock.Steady() - start;
  if (c.ended) return Fail(c.EndedError());
  (void)waited;
  return Fail(StoppedError(ctx));
}

bool MuxSession::Wait(const base::Context& ctx) const {
  std::unique_lock lock(core_->mu);
  MuxWaitFor(core_->endCv, lock, ctx, kNoWaitDeadline, [&] { return core_->ended; });
  return core_->ended;
}

std::optional<Error> MuxSession::Err() const {
  std::lock_guard lock(core_->mu);
  return core_->err;
}

std::optional<std::uint32_t> MuxSession::PeerGoAway() const {
  std::lock_guard lock(core_->mu);
  return core_->peerGoAway;
}

std::size_t MuxSession::NumStreams() const {
  std::lock_guard lock(core_->mu);
  return core_->streams.size();
}

}  // namespace tarveloquin::platform
