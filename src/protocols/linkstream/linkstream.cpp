#include "protocols/linkstream/linkstream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "platform/tcp.hpp"

namespace tarveloquin::protocols::linkstream {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

long long Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(platform::TcpConn conn) : conn_(std::move(conn)) {}
  void Close() override { conn_.Close(); }
  bool IsSerial() const override { return false; }
  bool EndedWhileIdle() const override {
    return conn_.PeerEnded() == platform::PeerEnd::kWhileIdle;
  }
  void Begin(const base::Context& ctx, base::Duration timeout) override {
    deadline_ = base::DeadlineOf(ctx, timeout);
  }
  void SetSpan(const base::Context& ctx, base::Duration span) override {
    deadline_ = base::DeadlineOf(ctx, span);
  }
  base::Status Write(const base::Context& ctx, ByteView data) override {
    return conn_.Write(ctx, data, deadline_);
  }
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) override {
    return conn_.Read(ctx, buf, deadline_);
  }

 private:
  platform::TcpConn conn_;
  base::SteadyTime deadline_ = Steady::now();
};

class PlatformPort final : public Port {
 public:
  explicit PlatformPort(platform::SerialPort port) : port_(std::move(port)) {}
  void Close() override { port_.Close(); }
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline) override {
    return port_.Read(ctx, buf, deadline);
  }
  base::Status ResetInputBuffer() override { return port_.ResetInputBuffer(); }
  base::Status Write(ByteView data) override { return port_.Write(data); }

 private:
  platform::SerialPort port_;
};

// The device a serial port's path names now (links such as /dev/serial/by-id/... followed), or
// empty when it names none.
std::string DeviceOf(const std::string& path) {
  std::error_code ec;
  auto device = std::filesystem::canonical(path, ec);
  return ec ? std::string() : device.string();
}

class SerialStream final : public Stream {
 public:
  SerialStream(std::unique_ptr<Port> port, std::string name,
               const platform::SerialSettings& settings)
      : port_(std::move(port)),
        name_(std::move(name)),
        device_(DeviceOf(name_)),
        settings_(settings),
        gap_(InterFrameGap(settings)) {}
  void Close() override { port_->Close(); }
  bool IsSerial() const override { return true; }
  const platform::SerialSettings* Settings() const override { return &settings_; }
  void Begin(const base::Context& ctx, base::Duration timeout) override {
    owed_ = Unsettled();
    unanswered_ = false;
    silent_ = false;
    heardAny_ = false;
    replied_ = false;
    wrote_ = false;
    span_ = timeout;
    callerDeadline_ = ctx.Deadline();
    if (owed_ > base::Duration::zero()) Settle(ctx);
    // The 3.5-character silence since the line's last byte, before every frame.
    if (const auto quietAt = lastByte_ + gap_; Steady::now() < quietAt) Discard(ctx, quietAt);
    // Whatever is still on the line belongs to an earlier exchange.
    (void)port_->ResetInputBuffer();
  }
  void SetSpan(const base::Context& ctx, base::Duration span) override {
    span_ = span;
    callerDeadline_ = ctx.Deadline();
  }
  base::Status Write(const base::Context&, ByteView data) override {
    auto st = port_->Write(data);
    if (!st && !base::IsTimeout(st.error())) broken_ = true;
    // From here on a reply may come: until one answers, the line is out of step.
    unanswered_ = true;
    wrote_ = true;
    heard_ = false;
    unansweredSpan_ = span_;
    lastByte_ = lastWrite_ = Steady::now();
    return st;
  }
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) override {
    // A passed deadline is a time-out.
    base::SteadyTime end = base::DeadlineOf(ctx, span_);
    if (callerDeadline_) end = std::min(end, *callerDeadline_);
    auto n = port_->Read(ctx, buf, end);
    if (!n) {
      if (!ctx.Done()) broken_ = true;
      return n;
    }
    if (*n > 0) {
      lastByte_ = Steady::now();
      // A device that answers a repeat, even garbled, cannot be told silent. Bytes with no frame
      // written (a stream the client only listens to) are no reply to anything.
      heard_ = true;
      if (wrote_) heardAny_ = true;
      silent_ = false;
      return *n;
    }
    CheckDevice();
    // Silent only when the device had its time-out since the frame (nine tenths of it: a client
    // may narrow its context to the time-out just before it writes); a caller's deadline that cut
    // the wait short does not count.
    if (unanswered_ && !heard_ && Steady::now() - lastWrite_ >= span_ * 9 / 10) silent_ = true;
    return base::Fail(base::Error(fmt::format("{}: no reply within {} ms", name_, Millis(span_)),
                                  &base::kTimeout));
  }
  void Answered() override {
    unanswered_ = false;
    silent_ = false;
    replied_ = true;
  }
  void Failed() override {
    owed_ = std::max(Unsettled(), QuietAfterFailure(settings_, span_));
    unanswered_ = false;
  }
  base::Duration Unsettled() const override {
    if (!unanswered_) return owed_;
    return std::max(owed_, QuietAfterFailure(settings_, unansweredSpan_));
  }
  void Owe(base::Duration quiet) override { owed_ = std::max(owed_, quiet); }
  void Excuse(base::Duration quiet) override {
    owed_ = quiet;
    unanswered_ = false;
  }
  bool Broken() const override { return broken_; }
  bool NotAnswered() const override { return silent_; }
  bool Heard() const override { return heardAny_; }
  bool Replied() const override { return replied_; }

 private:
  // Reads and discards until the line has been quiet for the time owed, for that time and one
  // response window at most (a line that chatters on gets the next frame anyway: its replies are
  // checked).
  void Settle(const base::Context& ctx) {
    const base::Duration quiet = std::exchange(owed_, base::Duration::zero());
    const base::SteadyTime limit = base::DeadlineOf(ctx, quiet + span_);
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
      const base::SteadyTime now = Steady::now();
      if (now >= limit) return;
      auto n = port_->Read(ctx, sink, std::min(limit, now + quiet));
      if (!n) {
        if (!ctx.Done()) broken_ = true;
        return;
      }
      if (*n == 0) {  // quiet for the whole time
        CheckDevice();
        return;
      }
      lastByte_ = Steady::now();
    }
  }
  // A port whose device went away (an adapter pulled out) reads as a quiet line: on a quiet span
  // the path is looked at, and one that no longer names the device opened marks the port broken,
  // so the line closes it and opens it anew.
  void CheckDevice() {
    if (!device_.empty() && DeviceOf(name_) != device_) broken_ = true;
  }
  // Reads and discards what arrives until `until`, and on while bytes keep coming closer together
  // than the gap (for one more gap each), so a frame under way is not cut by the next one.
  void Discard(const base::Context& ctx, base::SteadyTime until) {
    std::array<std::uint8_t, 256> sink{};
    const base::SteadyTime limit = base::DeadlineOf(ctx, std::max(span_, gap_));
    for (;;) {
      if (Steady::now() >= until || Steady::now() >= limit) return;
      auto n = port_->Read(ctx, sink, std::min(until, limit));
      if (!n) {
        if (!ctx.Done()) broken_ = true;
        return;
      }
      if (*n == 0) return;
      lastByte_ = Steady::now();
      until = lastByte_ + gap_;
    }
  }

  std::unique_ptr<Port> port_;
  const std::string name_;
  const std::string device_;  // what the path named at the open; empty when it named none
  platform::SerialSettings settings_;
  const base::Duration gap_;
  base::Duration span_ = 1s;
  std::optional<base::SteadyTime> callerDeadline_;
  base::Duration owed_{};            // the quiet time the next Begin owes the line
  bool unanswered_ = false;          // a frame went out and no reply answered it yet
  bool heard_ = false;               // a byte came after the frame written last
  bool heardAny_ = false;            // since Begin, a byte came after a frame
  bool replied_ = false;             // since Begin, a reply answered a frame
  bool wrote_ = false;               // since Begin, a frame was written
  bool silent_ = false;              // since Begin, a wait for a reply ran out with none heard
  base::Duration unansweredSpan_{};  // the time-out of that frame's exchange
  base::SteadyTime lastByte_{};      // the last byte written or read
  base::SteadyTime lastWrite_{};     // the last frame written
  bool broken_ = false;              // a read or write of the port failed
};

}  // namespace

platform::Parity ParityOf(std::string_view letter, ParityRule rule) {
  const char c = letter.size() == 1 ? letter[0] : '\0';
  const bool even = c == 'E' || c == 'e';
  const bool odd = c == 'O' || c == 'o';
  const bool none = c == 'N' || c == 'n';
  switch (rule) {
    case ParityRule::kA:
      return even  ? platform::Parity::kEven
             : odd ? platform::Parity::kOdd
                   : platform::Parity::kNone;
    case ParityRule::kB:
      return none  ? platform::Parity::kNone
             : odd ? platform::Parity::kOdd
                   : platform::Parity::kEven;
    case ParityRule::kC:
      return even   ? platform::Parity::kEven
             : none ? platform::Parity::kNone
                    : platform::Parity::kOdd;
  }
  return platform::Parity::kNone;
}

base::Duration InterFrameGap(const platform::SerialSettings& s) {
  const int bits = 1 + s.dataBits + (s.parity != platform::Parity::kNone ? 1 : 0) + s.stopBits;
  const auto gap = std::chrono::nanoseconds(
      static_cast<std::int64_t>(3.5 * bits * 1e9 / static_cast<double>(std::max(s.baud, 1))));
  return std::max<base::Duration>(std::chrono::duration_cast<base::Duration>(gap), 1750us);
}

base::Duration QuietAfterFailure(const platform::SerialSettings& settings, base::Duration timeout) {
  return std::max(InterFrameGap(settings), 2 * timeout);
}

base::Duration QuietForOthers(const platform::SerialSettings& settings, base::Duration owed) {
  return std::max(InterFrameGap(settings), std::min<base::Duration>(owed / 4, 1s));
}

base::Result<std::unique_ptr<Stream>> DialTcp(const base::Context& ctx, std::string_view host,
                                              std::uint16_t port, base::Duration timeout) {
  const base::SteadyTime deadline = base::DeadlineOf(ctx, timeout);
  auto conn = platform::TcpConn::Dial(ctx.WithDeadline(deadline), host, port, timeout);
  if (!conn) return base::Fail(std::move(conn.error()));
  (void)conn->SetNoDelay(true);
  return std::make_unique<TcpStream>(std::move(*conn));
}

std::unique_ptr<Stream> AdoptTcp(platform::TcpConn conn) {
  return std::make_unique<TcpStream>(std::move(conn));
}

base::Result<std::unique_ptr<Stream>> OpenSerial(std::string_view port,
                                                 const platform::SerialSettings& settings) {
  auto opened = platform::SerialPort::Open(port, settings);
  if (!opened) return base::Fail(std::move(opened.error()));
  std::string name = opened->Path();
  return SerialStreamOver(std::make_unique<PlatformPort>(std::move(*opened)), std::move(name),
                          settings);
}

std::unique_ptr<Stream> SerialStreamOver(std::unique_ptr<Port> port, std::string name,
                                         const platform::SerialSettings& settings) {
  return std::make_unique<SerialStream>(std::move(port), std::move(name), settings);
}

base::Status Reader::Fill(const base::Context& ctx) {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = stream_.Read(ctx, std::span(buf_).subspan(end_));
  if (!n) return base::Fail(std::move(n.error()));
  end_ += *n;
  received_ += *n;
  return {};
}

base::Result<Bytes> Reader::ReadUntil(const base::Context& ctx, std::uint8_t delim,
                                      std::size_t max) {
  Bytes out;
  for (;;) {
    const auto* first = buf_.data() + start_;
    const auto* last = buf_.data() + end_;
    const auto* hit = std::find(first, last, delim);
    const std::size_t take = static_cast<std::size_t>(hit - first) + (hit != last ? 1 : 0);
    if (out.size() + take > max) {
      return base::Fail(
          base::Error(fmt::format("more than {} bytes without an end of line", max), &kTooLong));
    }
    out.insert(out.end(), first, first + take);
    start_ += take;
    if (hit != last) return out;
    if (auto st = Fill(ctx); !st) return base::Fail(std::move(st.error()));
  }
}

base::Status Reader::ReadFull(const base::Context& ctx, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (start_ == end_) {
      if (auto st = Fill(ctx); !st) return st;
    }
    const std::size_t take = std::min(buf.size() - got, end_ - start_);
    std::memcpy(buf.data() + got, buf_.data() + start_, take);
    start_ += take;
    got += take;
  }
  return {};
}

base::Result<std::unique_ptr<Stream>> OpenLink(const base::Context& ctx, const LinkTarget& target,
                                               std::string_view prefix) {
  if (target.mode == "tcp") {
    auto opened = DialTcp(ctx, target.host, target.port, target.timeout);
    if (!opened)
      return base::Fail(base::Wrapf(std::move(opened.error()), "{}: connecting", prefix));
    return opened;
  }
  if (target.mode == "serial") {
    auto opened = OpenSerial(target.serialPort, target.serial);
    if (!opened) {
      return base::Fail(base::Wrapf(std::move(opened.error()), "{}: opening serial port", prefix));
    }
    return opened;
  }
  return base::Failf("{}: unknown mode {}", prefix, base::Quote(target.mode));
}

}  // namespace tarveloquin::protocols::linkstream
