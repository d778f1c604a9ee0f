#include "protocols/hartip/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sources/answered.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

// Answers are a HART frame of at most a few hundred bytes; a message that claims more than the
// read buffer holds is taken as a stream out of step and drops the connection unread.
constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kMaxBody = kReadBuffer - kHeaderSize;

// Transport errors carry the socket's own sentence; the client's errors begin with its name.
base::Error Named(base::Error err) {
  if (err.Message().starts_with("hartip: ") || err.Message().starts_with("hart: ")) return err;
  return base::Wrapf(std::move(err), "hartip");
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (c.inactivity <= base::Duration::zero()) c.inactivity = std::chrono::seconds(60);
  return c;
}

Client::Client(Config config, base::Clock& clock)
    : cfg_(WithDefaults(std::move(config))), clock_(clock), inactivity_(cfg_.inactivity) {
  if (!cfg_.address.empty()) {
    // A text that does not parse is refused by the driver before a client is made.
    if (auto parsed = ParseAddress(cfg_.address)) addr_ = *parsed;
  }
}

Client::~Client() { Close(); }

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "hartip"));
  return ConnectLocked(ctx);
}

void Client::Close() {
  sources::ExchangeGuard lock(mu_);
  if (conn_.IsOpen()) (void)ExchangeLocked(base::Context(), kIdSessionClose, {});
  CloseLocked();
}

bool Client::Connected() {
  sources::ExchangeGuard lock(mu_);
  return conn_.IsOpen();
}

bool Client::Holding() {
  sources::ExchangeGuard lock(mu_);
  return conn_.IsOpen() && answering_;
}

base::Duration Client::Inactivity() {
  sources::ExchangeGuard lock(mu_);
  return inactivity_;
}

base::Duration Client::KeepAlivePeriod(base::Duration inactivity) {
  return std::max<base::Duration>(inactivity / 3, std::chrono::seconds(1));
}

void Client::SetSequenceForTest(std::uint16_t seq) {
  sources::ExchangeGuard lock(mu_);
  seq_ = seq;
}

void Client::DropLocked() {
  answering_ = false;
  conn_.Close();
  buf_.clear();
  bufPos_ = 0;
}

void Client::CloseLocked() {
  DropLocked();
  // Stopping the task wakes it in its sleep or in its wait for the lock; it never reads the
  // connection while another holds the lock.
  keepAlive_.reset();
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (conn_.IsOpen()) return {};
  keepAlive_.reset();  // the task of a session that ended on its own
  const base::SteadyTime deadline = base::DeadlineOf(ctx, cfg_.timeout);
  auto dialled =
      platform::TcpConn::Dial(ctx.WithDeadline(deadline), cfg_.host, cfg_.port, cfg_.timeout);
  if (!dialled) return base::Fail(base::Wrapf(std::move(dialled.error()), "hartip: connecting"));
  conn_ = std::move(*dialled);
  (void)conn_.SetNoDelay(true);
  buf_.clear();
  bufPos_ = 0;

  const auto ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(inactivity_).count());
  const std::uint8_t body[5] = {static_cast<std::uint8_t>(cfg_.primary.value_or(true) ? 1 : 0),
                                static_cast<std::uint8_t>(ms >> 24),
                                static_cast<std::uint8_t>(ms >> 16),
                                static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms)};
  auto answer = ExchangeLocked(ctx, kIdSessionInitiate, body);
  if (!answer) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(answer.error()), "hartip: session initiate"));
  }
  if (answer->header.status != 0 && answer->header.status != 1) {
    CloseLocked();
    return base::Failf("hartip: the server refused the session: {}",
                       SessionStatusWords(answer->header.status));
  }
  if (answer->body.size() >= 5) {
    const std::uint32_t granted = (std::uint32_t{answer->body[1]} << 24) |
                                  (std::uint32_t{answer->body[2]} << 16) |
                                  (std::uint32_t{answer->body[3]} << 8) | answer->body[4];
    if (granted != 0) inactivity_ = std::chrono::milliseconds(granted);
  }
  const std::uint64_t session = ++session_;
  const base::Duration period = KeepAlivePeriod(inactivity_);
  keepAlive_ = std::make_unique<base::Task>(
      "hartip keep-alive",
      [this, session, period](const base::Context& tctx) { KeepAlive(tctx, session, period); });
  return {};
}

base::Status Client::ReadFullLocked(const base::Context& ctx, std::span<std::uint8_t> out,
                                    base::SteadyTime deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (bufPos_ == buf_.size()) {
      buf_.resize(kReadBuffer);
      bufPos_ = 0;
      auto got = conn_.Read(ctx, buf_, deadline);
      if (!got) {
        buf_.clear();
        return base::Fail(std::move(got.error()));
      }
      buf_.resize(*got);
    }
    const std::size_t take = std::min(out.size() - done, buf_.size() - bufPos_);
    std::memcpy(out.data() + done, buf_.data() + bufPos_, take);
    bufPos_ += take;
    done += take;
  }
  return {};
}

base::Result<Answer> Client::ExchangeLocked(const base::Context& ctx, std::uint8_t id,
                                            ByteView body) {
  ++seq_;
  // One deadline for the write and every read, skipped messages included.
  const base::SteadyTime deadline = base::DeadlineOf(ctx, cfg_.timeout);
  if (auto sent = conn_.Write(ctx, EncodeMessage(id, seq_, body), deadline); !sent)
    return base::Fail(std::move(sent.error()));
  for (;;) {
    std::uint8_t head[kHeaderSize];
    if (auto read = ReadFullLocked(ctx, head, deadline); !read)
      return base::Fail(std::move(read.error()));
    auto header = DecodeHeader(head);
    if (!header) return base::Fail(std::move(header.error()));
    const std::size_t length = header->byteCount - kHeaderSize;
    if (length > kMaxBody) {
      return base::Failf("hartip: a message of {} bytes is longer than any answer",
                         header->byteCount);
    }
    Answer answer{.header = *header, .body = Bytes(length)};
    if (auto read = ReadFullLocked(ctx, answer.body, deadline); !read)
      return base::Fail(std::move(read.error()));
    lastIO_ = clock_.Steady();
    // Published messages, requests of the server's own and answers to other messages (an
    // earlier request's, numbered alike or not) are not this request's answer. A read that
    // finds bytes waiting never looks at the deadline, so a server that keeps sending other
    // messages is stopped here.
    if (header->type == kMsgPublish || header->type == kMsgRequest || header->id != id ||
        header->seq != seq_) {
      if (auto stopped = ctx.Err()) return base::Fail(std::move(*stopped));
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(
            base::Error(fmt::format("hartip: no answer to message {} before the deadline", seq_),
                        &base::kTimeout));
      }
      continue;
    }
    if (header->type == kMsgError || header->type == kMsgNak) {
      // A server that has let the session go answers every request so until a new session
      // is opened: that is the session's loss, not a refusal of the request.
      if (answer.body.size() == 1 && answer.body[0] == kErrorSessionClosed) {
        return base::Fail(
            base::Error("hartip: the server closed the session", &base::kLostConnection));
      }
      return base::Fail(base::Error(
          fmt::format("hartip: the server answered an error: {}",
                      SessionStatusWords(header->status)),
          header->status == kStatusNotUnderstood ? &sources::kUnreadAnswer : &kServerError));
    }
    return answer;
  }
}

void Client::KeepAlive(const base::Context& ctx, std::uint64_t session, base::Duration period) {
  for (;;) {
    if (clock_.Sleep(ctx, period) == base::Wake::kStopped) return;
    sources::ExchangeGuard lock(mu_, ctx);
    if (!lock.Held()) return;
    if (!conn_.IsOpen() || session_ != session) return;
    if (clock_.Steady() - lastIO_ < period) continue;
    if (auto answer = ExchangeLocked(ctx, kIdKeepAlive, {}); !answer) {
      // The next request reconnects; the task ends here and is let go by the next session.
      DropLocked();
      return;
    }
  }
}

base::Result<Frame> Client::Request(const base::Context& ctx, const Frame& frame) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "hartip"));
  return RequestLocked(ctx, frame);
}

base::Result<Frame> Client::RequestLocked(const base::Context& ctx, const Frame& frame) {
  const Bytes encoded = frame.Encode();
  for (int attempt = 0;; ++attempt) {
    if (auto connected = ConnectLocked(ctx); !connected) return base::Fail(connected.error());
    auto answer = ExchangeLocked(ctx, kIdTokenPassing, encoded);
    // The server's error message answers this request: it refused it (the device's answer, as
    // a status error is), or could not read it (silence); either way the session is in step.
    if (!answer && (base::Is(answer.error(), kServerError) ||
                    base::Is(answer.error(), sources::kUnreadAnswer))) {
      return base::Fail(std::move(answer.error()));
    }
    if (!answer) {
      CloseLocked();
      // Resent once on a new connection and session, unless the caller has given up.
      if (attempt == 0 && !ctx.Err()) continue;
      return base::Fail(Named(std::move(answer.error())));
    }
    if (answer->header.status != 0)
      return base::Failf("hartip: {}", SessionStatusWords(answer->header.status));
    if (answer->body.empty()) {
      answering_ = false;
      // The server answered for a field device that did not: its silence, told as such.
      return base::Fail(base::Error::Wrap(
          "hart: the device did not answer",
          base::Error("no answer from the field device", &base::kTimeout), &kNoAnswer));
    }
    auto reply = DecodeFrame(answer->body);
    answering_ = reply.has_value();
    // A frame cut short or spoiled on its way is no answer: it proves no more than silence.
    if (!reply) return base::Fail(reply.error().WithKind(sources::kUnreadAnswer));
    return reply;
  }
}

}  // namespace tarveloquin::protocols::hartip
