#include "protocols/yokogawa/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "protocols/yokogawa/line.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

linkstream::ByteView BytesOfLine(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "E1" and "E2" are the recorder's refusals; any other line that does not parse is garbled, or
// the answer to something else.
bool IsRefusal(std::string_view line) {
  line = TrimLineEnd(line);
  return line.starts_with("E1") || line.starts_with("E2");
}

}  // namespace

int OpenStations::Of(std::string_view port) {
  std::lock_guard lock(mu_);
  auto it = open_.find(port);
  return it == open_.end() ? 0 : it->second;
}

void OpenStations::Set(std::string_view port, int station) {
  std::lock_guard lock(mu_);
  if (station == 0) {
    if (auto it = open_.find(port); it != open_.end()) open_.erase(it);
    return;
  }
  open_.insert_or_assign(std::string(port), station);
}

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (!c.stations) c.stations = std::make_shared<OpenStations>();
  return c;
}

Client::Client(Config config) : Client(Defaulted{}, WithDefaults(std::move(config))) {}

Client::Client(Defaulted /*unused*/, Config c)
    : StreamOrLine("yokogawa", {.mode = c.mode,
                                .host = c.host,
                                .port = c.port,
                                .dialTimeout = c.timeout,
                                .serialPort = c.serialPort,
                                .serial = linkstream::LineSettings(kLine, c.baud, {}),
                                .lines = c.lines}),
      cfg_(std::move(c)) {}

base::Status Client::ConnectAndOpen(const base::Context& ctx) {
  if (Connected()) return {};
  if (cfg_.mode != "tcp" && cfg_.mode != "serial") {
    return base::Failf("yokogawa: unknown mode {}", base::Quote(cfg_.mode));
  }
  if (auto st = StreamOrLine::Connect(ctx); !st) {
    // The shared opener says "connecting"; the recorder's text names the host.
    const base::Error* cause = st.error().Cause();
    if (cfg_.mode == "tcp" && cause && st.error().Message().starts_with("yokogawa: connecting: ")) {
      return base::Fail(base::Wrapf(*cause, "yokogawa: connecting to {}", cfg_.host));
    }
    return st;
  }
  if (!OpensStation()) return {};
  base::Status opened = base::Fail("yokogawa: station open: no exchange");
  auto st = Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        opened = OpenStation(ctx, hold);
        return {};
      },
      cfg_.station);
  if (!st) return st;
  // The connection counts as made only once the station is open.
  if (!opened) StreamOrLine::Close();
  return opened;
}

base::Status Client::OpenStation(const base::Context& ctx, linkstream::LineHold& hold) {
  // On a serial line Begin first settles a line that an earlier exchange left out of step.
  hold.stream.Begin(ctx, cfg_.timeout);
  hold.reader.Discard();
  // Once the open is on the wire, the station open before it is closed, and this one is open
  // only when its answer says so: until then no station is open.
  cfg_.stations->Set(cfg_.serialPort, 0);
  if (auto st = hold.stream.Write(ctx, BytesOfLine(BuildOpen(cfg_.station))); !st) {
    hold.drop = true;
    return base::Fail(base::Wrapf(std::move(st.error()), "yokogawa: station open"));
  }
  auto line = ReadLine(ctx, hold.reader);
  if (!line) {
    hold.drop = true;
    return base::Fail(std::move(line.error()));
  }
  if (auto st = ParseResponse(*line); !st) {
    // A line that is no answer to the open proves no more than silence.
    if (!IsRefusal(*line)) return base::Fail(st.error().WithKind(sources::kUnreadAnswer));
    hold.stream.Answered();
    return st;
  }
  hold.stream.Answered();
  cfg_.stations->Set(cfg_.serialPort, cfg_.station);
  return {};
}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return ConnectAndOpen(ctx);
}

void Client::Close() {
  sources::ExchangeGuard lock(op_);
  const int open = OpensStation() ? cfg_.stations->Of(cfg_.serialPort) : 0;
  // Another station opened on the line since has closed this one already.
  if (OpensStation() && Connected() && (open == 0 || open == cfg_.station)) {
    (void)Run(
        base::Context(),
        [&](linkstream::LineHold& hold) -> base::Status {
          (void)hold.stream.Write(base::Context(), BytesOfLine(BuildClose(cfg_.station)));
          cfg_.stations->Set(cfg_.serialPort, 0);
          // Its answer is not read: the line stays out of step, so this station's next exchange
          // waits for the answer, and the others let it pass first.
          return {};
        },
        cfg_.station);
  }
  StreamOrLine::Close();
}

base::Result<std::string> Client::ReadLine(const base::Context& ctx, linkstream::Reader& rd) {
  auto line = rd.ReadUntil(ctx, '\n', kMaxLine);
  if (!line) return base::Fail(base::Wrapf(std::move(line.error()), "yokogawa: reading response"));
  return std::string(line->begin(), line->end());
}

base::Result<Data> Client::ReadBlock(const base::Context& ctx, linkstream::LineHold& hold,
                                     int first, int last) {
  // On a serial line Begin also drops what an earlier exchange left on the line, and settles a
  // line left out of step first.
  hold.stream.Begin(ctx, cfg_.timeout);
  hold.reader.Discard();
  if (auto st = hold.stream.Write(ctx, BytesOfLine(BuildFD(first, last))); !st) {
    hold.drop = true;
    return base::Fail(base::Wrapf(std::move(st.error()), "yokogawa: send FD"));
  }
  auto line = ReadLine(ctx, hold.reader);
  if (!line) {
    hold.drop = true;
    return base::Fail(std::move(line.error()));
  }
  if (!TrimLineEnd(*line).starts_with("EA")) {
    if (auto st = ParseResponse(*line); !st) {
      if (!IsRefusal(*line)) return base::Fail(st.error().WithKind(sources::kUnreadAnswer));
      hold.stream.Answered();
      return base::Fail(std::move(st.error()));
    }
    hold.stream.Answered();
    return Data{};
  }
  // A block never holds more lines than one per channel and a few more: a recorder that keeps
  // sending lines is out of step.
  const std::size_t maxLines = static_cast<std::size_t>(last - first) + 1 + kBlockSpare;
  std::vector<std::string> lines{std::move(*line)};
  for (;;) {
    auto next = ReadLine(ctx, hold.reader);
    if (!next) {
      hold.drop = true;
      return base::Fail(std::move(next.error()));
    }
    const bool end = TrimLineEnd(*next).starts_with("EN");
    lines.push_back(std::move(*next));
    if (end) break;
    if (lines.size() >= maxLines) {
      hold.drop = true;
      return base::Fail(base::Error(
          fmt::format("yokogawa: reading response: more than {} lines in a data block", maxLines),
          &linkstream::kTooLong));
    }
  }
  auto data = ParseDataBlock(lines);
  // Noise may have garbled the line, and more of the block (or a late one) may follow: the line
  // stays out of step (nothing says it was answered), and the block proves no more than silence.
  if (!data) return base::Fail(data.error().WithKind(sources::kUnreadAnswer));
  // A channel outside the range asked for answers another request (a late block).
  const auto outside = std::erase_if(
      data->channels, [&](const Channel& ch) { return ch.number < first || ch.number > last; });
  if (outside == 0) hold.stream.Answered();
  return data;
}

base::Result<Data> Client::ReadChannels(const base::Context& ctx, int first, int last) {
  if (first <= 0 || last < first) {
    return base::Failf("yokogawa: bad channel range {}..{}", first, last);
  }
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (auto st = ConnectAndOpen(ctx); !st) return base::Fail(std::move(st.error()));
  base::Result<Data> got = base::Fail("yokogawa: no exchange");
  bool refused = false;
  auto st = Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        // Another recorder's station opened on the line since has closed this one's.
        if (OpensStation() && cfg_.stations->Of(cfg_.serialPort) != cfg_.station) {
          if (auto opened = OpenStation(ctx, hold); !opened) {
            got = base::Fail(std::move(opened.error()));
            refused = !hold.drop;
            return {};
          }
        }
        // A late answer to "open" or "close" (E0) never passes for channel values; a late
        // block names no recorder, so every exchange on the line waits for it.
        hold.lateNamed = false;
        got = ReadBlock(ctx, hold, first, last);
        return {};
      },
      OpensStation() ? std::optional<int>(cfg_.station) : std::nullopt);
  if (!st) return base::Fail(std::move(st.error()));
  // A station that does not open again leaves the client disconnected, as at connect.
  if (refused) StreamOrLine::Close();
  return got;
}

}  // namespace tarveloquin::protocols::yokogawa
