#include "protocols/hostlink/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "protocols/hostlink/frames.hpp"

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

base::Result<std::unique_ptr<linkstream::Stream>> Client::Open(const base::Context& ctx) {
  // The frame has two digits for the unit.
  if (cfg_.node < 0 || cfg_.node > kMaxUnit) {
    return base::Failf("hostlink: unit number {} is outside 0-{}", cfg_.node, kMaxUnit);
  }
  return linkstream::OpenLink(
      ctx,
      {.mode = cfg_.mode,
       .serialPort = cfg_.serialPort,
       .host = cfg_.host,
       .port = cfg_.port,
       .serial = {.baud = cfg_.baud == 0 ? 9600 : cfg_.baud,
                  .dataBits = 7,
                  .parity = linkstream::ParityOf(cfg_.parity, linkstream::ParityRule::kB),
                  .stopBits = 2},
       .timeout = cfg_.timeout},
      "hostlink");
}

base::Result<std::string> Client::RpcLocked(const base::Context& ctx, const std::string& frame) {
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  s_->Begin(ctx, cfg_.timeout);
  // Bytes read ahead belong to an earlier exchange.
  rd_->Discard();
  const linkstream::ByteView out(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  if (auto st = s_->Write(ctx, out); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "hostlink: send"));
  }
  const std::string_view head(frame.data() + 1, 4);
  // Lines without a frame are skipped, but only so many: on a serial line whose bytes keep
  // coming (another device talking on it) no read is ever silent, so only this bound ends it.
  std::size_t skipped = 0;
  for (;;) {
    auto line = rd_->ReadUntil(ctx, '\r', kMaxReply);
    if (!line) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(line.error()), "hostlink: reading reply"));
    }
    std::string reply(line->begin(), line->end());
    // Line feeds and noise ahead of the frame (a CR LF line end of the last reply) are skipped.
    const std::size_t at = reply.find('@');
    if (at == std::string::npos) {
      skipped += reply.size();
      if (skipped > kMaxReply) {
        CloseLocked();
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
      CloseLocked();
      return base::Failf("hostlink: reply {} does not answer {}", base::Quote(got),
                         base::Quote(head));
    }
    return reply;
  }
}

base::Result<std::vector<std::uint16_t>> Client::ReadWords(const base::Context& ctx,
                                                           const Address& a, int count) {
  if (auto st = CheckHostLinkAddress(a); !st) return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("hostlink: count must be positive");
  if (count > kMaxWord) return base::Failf("hostlink: count {} is above {}", count, kMaxWord);
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  auto reply = RpcLocked(ctx, BuildRead(static_cast<int>(cfg_.node), a, count));
  if (!reply) return base::Fail(std::move(reply.error()));
  auto words = ParseReadReply(*reply);
  if (!words) return words;
  if (words->size() != static_cast<std::size_t>(count)) {
    return base::Failf("hostlink: reply holds {} words, {} asked for", words->size(), count);
  }
  return words;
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
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  auto reply = RpcLocked(ctx, BuildWrite(static_cast<int>(cfg_.node), a, words));
  if (!reply) return base::Fail(std::move(reply.error()));
  return ParseWriteReply(*reply);
}

}  // namespace tarveloquin::protocols::hostlink
