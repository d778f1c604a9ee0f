#include "protocols/hostlink/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "protocols/hostlink/frames.hpp"
#include "protocols/hostlink/line.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

// An address made by hand gets the parser's limits.
base::Status CheckHostLinkAddress(const Address& a) {
  if (ReadCode(a.area).empty())
    return base::Failf("hostlink: unknown area {}", base::Quote(a.area));
  if (a.word < 0 || a.word > kMaxWord) {
    return base::Failf("hostlink: word number {} must be 0-{}", a.word, kMaxWord);
  }
  return {};
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "tcp" : "serial";
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

Client::Client(Config config) : Client(Defaulted{}, WithDefaults(std::move(config))) {}

Client::Client(Defaulted /*unused*/, Config c)
    : StreamOrLine("hostlink", {.mode = c.mode,
                                .host = c.host,
                                .port = c.port,
                                .dialTimeout = c.timeout,
                                .serialPort = c.serialPort,
                                .serial = linkstream::LineSettings(kLine, c.baud, c.parity),
                                .lines = c.lines}),
      cfg_(std::move(c)) {}

base::Status Client::CheckSettings() const {
  // The frame has two digits for the unit.
  if (cfg_.node < 0 || cfg_.node > kMaxUnit) {
    return base::Failf("hostlink: unit number {} is outside 0-{}", cfg_.node, kMaxUnit);
  }
  if (cfg_.mode != "tcp" && cfg_.mode != "serial") {
    return base::Failf("hostlink: unknown mode {}", base::Quote(cfg_.mode));
  }
  return {};
}

base::Status Client::Connect(const base::Context& ctx) {
  if (auto st = CheckSettings(); !st) return st;
  return StreamOrLine::Connect(ctx);
}

base::Result<std::string> Client::Rpc(const base::Context& ctx, linkstream::LineHold& hold,
                                      const std::string& frame) {
  // On a serial line Begin first settles a line that an earlier exchange left out of step.
  hold.stream.Begin(ctx, cfg_.timeout);
  // Bytes read ahead belong to an earlier exchange.
  hold.reader.Discard();
  const linkstream::ByteView out(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  if (auto st = hold.stream.Write(ctx, out); !st) {
    hold.drop = true;
    return base::Fail(base::Wrapf(std::move(st.error()), "hostlink: send"));
  }
  const std::string_view head(frame.data() + 1, 4);
  // Lines without a frame are skipped, but only so many: on a serial line whose bytes keep
  // coming (another device talking on it) no read is ever silent, so only this bound ends it.
  std::size_t skipped = 0;
  for (;;) {
    auto line = hold.reader.ReadUntil(ctx, '\r', kMaxReply);
    if (!line) {
      hold.drop = true;
      return base::Fail(base::Wrapf(std::move(line.error()), "hostlink: reading reply"));
    }
    std::string reply(line->begin(), line->end());
    // Line feeds and noise ahead of the frame (a CR LF line end of the last reply) are skipped.
    const std::size_t at = reply.find('@');
    if (at == std::string::npos) {
      skipped += reply.size();
      if (skipped > kMaxReply) {
        hold.drop = true;
        return base::Fail(base::Error(
            fmt::format("hostlink: reading reply: more than {} bytes without a frame", kMaxReply),
            &linkstream::kTooLong));
      }
      continue;
    }
    reply.erase(0, at);
    const std::string_view got = ReplyHead(reply);
    if (got != head) {
      // A reply to another request: the line is out of step.
      hold.drop = true;
      return base::Failf("hostlink: reply {} does not answer {}", base::Quote(got),
                         base::Quote(head));
    }
    return reply;
  }
}

template <typename T, typename Parse>
base::Result<T> Client::Exchange(const base::Context& ctx, const std::string& frame, Parse parse) {
  if (auto st = CheckSettings(); !st) return base::Fail(std::move(st.error()));
  base::Result<T> got = base::Fail("hostlink: no exchange");
  auto st = Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        auto reply = Rpc(ctx, hold, frame);
        if (!reply) {
          got = base::Fail(std::move(reply.error()));
          return {};
        }
        got = parse(*reply);
        // A garbled reply, or one of another length, may be followed by the rest of the answer (or
        // be a late one): the line stays out of step and settles before its next frame. A refusal
        // is an answer; any other reply that does not read proves no more than silence would.
        if (got || Refused(*reply)) {
          hold.stream.Answered();
        } else {
          got = base::Fail(got.error().WithKind(sources::kUnreadAnswer));
        }
        return {};
      },
      static_cast<int>(cfg_.node));  // every reply taken names the unit (its head)
  if (!st) return base::Fail(std::move(st.error()));
  return got;
}

base::Result<std::vector<std::uint16_t>> Client::ReadWords(const base::Context& ctx,
                                                           const Address& a, int count) {
  if (auto st = CheckHostLinkAddress(a); !st) return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("hostlink: count must be positive");
  if (count > kMaxWord) return base::Failf("hostlink: count {} is above {}", count, kMaxWord);
  using Words = std::vector<std::uint16_t>;
  return Exchange<Words>(ctx, BuildRead(static_cast<int>(cfg_.node), a, count),
                         [count](std::string_view reply) -> base::Result<Words> {
                           auto words = ParseReadReply(reply);
                           if (!words) return words;
                           if (words->size() != static_cast<std::size_t>(count)) {
                             return base::Failf("hostlink: reply holds {} words, {} asked for",
                                                words->size(), count);
                           }
                           return words;
                         });
}

base::Status Client::WriteWords(const base::Context& ctx, const Address& a,
                                const std::vector<std::uint16_t>& words) {
  if (words.empty()) return base::Fail("hostlink: nothing to write");
  if (auto st = CheckHostLinkAddress(a); !st) return st;
  if (a.area == "W") {
    // W is written with the CIO command: the write would change CIO n instead.
    return base::Fail(base::Wrapf(sources::ReadOnlyError(),
                                  "hostlink: W{} is written with the CIO command and would change "
                                  "CIO{}",
                                  a.word, a.word));
  }
  if (words.size() > static_cast<std::size_t>(kMaxWord)) {
    return base::Failf("hostlink: {} words are more than {}", words.size(), kMaxWord);
  }
  return Exchange<void>(ctx, BuildWrite(static_cast<int>(cfg_.node), a, words), ParseWriteReply);
}

}  // namespace tarveloquin::protocols::hostlink
