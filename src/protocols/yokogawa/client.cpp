#include "protocols/yokogawa/client.hpp"

#include <chrono>
#include <vector>

namespace tarveloquin::protocols::yokogawa {
namespace {

linkstream::ByteView BytesOfLine(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

base::Result<std::unique_ptr<linkstream::Stream>> Client::Open(const base::Context& ctx) {
  auto opened = linkstream::OpenLink(ctx,
                                     {.mode = cfg_.mode,
                                      .serialPort = cfg_.serialPort,
                                      .host = cfg_.host,
                                      .port = cfg_.port,
                                      .serial = {.baud = cfg_.baud == 0 ? 9600 : cfg_.baud,
                                                 .dataBits = 8,
                                                 .parity = platform::Parity::kNone,
                                                 .stopBits = 1},
                                      .timeout = cfg_.timeout},
                                     "yokogawa");
  if (!opened && cfg_.mode == "tcp") {
    // The shared opener says "connecting"; the recorder's text names the host.
    const base::Error* cause = opened.error().Cause();
    return base::Fail(
        base::Wrapf(cause ? *cause : opened.error(), "yokogawa: connecting to {}", cfg_.host));
  }
  return opened;
}

base::Status Client::ConnectAndOpenLocked(const base::Context& ctx) {
  if (s_) return {};
  if (auto st = ConnectLocked(ctx); !st) return st;
  s_->Begin(ctx, cfg_.timeout);
  if (!OpensStation()) return {};
  if (auto st = s_->Write(ctx, BytesOfLine(BuildOpen(cfg_.station))); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "yokogawa: station open"));
  }
  auto line = ReadLine(ctx);
  base::Status st = line ? ParseResponse(*line) : base::Status(base::Fail(std::move(line.error())));
  if (!st) CloseLocked();
  return st;
}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return ConnectAndOpenLocked(ctx);
}

void Client::Close() {
  sources::ExchangeGuard lock(mu_);
  if (s_ && OpensStation()) {
    (void)s_->Write(base::Context(), BytesOfLine(BuildClose(cfg_.station)));
  }
  CloseLocked();
}

base::Result<std::string> Client::ReadLine(const base::Context& ctx) {
  auto line = rd_->ReadUntil(ctx, '\n', kMaxLine);
  if (!line) return base::Fail(base::Wrapf(std::move(line.error()), "yokogawa: reading response"));
  return std::string(line->begin(), line->end());
}

base::Result<Data> Client::ReadChannels(const base::Context& ctx, int first, int last) {
  if (first <= 0 || last < first) {
    return base::Failf("yokogawa: bad channel range {}..{}", first, last);
  }
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (auto st = ConnectAndOpenLocked(ctx); !st) return base::Fail(std::move(st.error()));
  // On a serial line Begin also drops what an earlier exchange left on the line.
  s_->Begin(ctx, cfg_.timeout);
  rd_->Discard();
  if (auto st = s_->Write(ctx, BytesOfLine(BuildFD(first, last))); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "yokogawa: send FD"));
  }
  auto line = ReadLine(ctx);
  if (!line) {
    CloseLocked();
    return base::Fail(std::move(line.error()));
  }
  if (!TrimLineEnd(*line).starts_with("EA")) {
    if (auto st = ParseResponse(*line); !st) return base::Fail(std::move(st.error()));
    return Data{};
  }
  // A block never holds more lines than one per channel and a few more: a recorder that keeps
  // sending lines is out of step.
  const std::size_t maxLines = static_cast<std::size_t>(last - first) + 1 + kBlockSpare;
  std::vector<std::string> lines{std::move(*line)};
  for (;;) {
    auto next = ReadLine(ctx);
    if (!next) {
      CloseLocked();
      return base::Fail(std::move(next.error()));
    }
    const bool end = TrimLineEnd(*next).starts_with("EN");
    lines.push_back(std::move(*next));
    if (end) break;
    if (lines.size() >= maxLines) {
      CloseLocked();
      return base::Fail(base::Error(
          fmt::format("yokogawa: reading response: more than {} lines in a data block", maxLines),
          &linkstream::kTooLong));
    }
  }
  return ParseDataBlock(lines);
}

}  // namespace tarveloquin::protocols::yokogawa
