#include "protocols/dnp3/client.hpp"

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "protocols/dnp3/line.hpp"

namespace tarveloquin::protocols::dnp3 {

Config WithDefaults(Config c) {
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "tcp" : "serial";
  if (c.port == 0) c.port = kDefaultPort;
  if (c.master == 0) c.master = 1;
  if (c.outstation == 0) c.outstation = 10;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (!c.lines) c.lines = std::make_shared<linkstream::Lines>();
  return c;
}

Client::Client(Config config) : Client(Defaulted{}, WithDefaults(std::move(config))) {}

Client::Client(Defaulted /*unused*/, Config config)
    : StreamOrLine("dnp3", linkstream::EndpointOf(config, kLine)), cfg_(std::move(config)) {}

std::uint8_t Client::Sequence() {
  sources::ExchangeGuard lock(Lock());
  return seq_;
}

base::Result<Response> Client::Read(const base::Context& ctx, int group, int variation, int start,
                                    int stop) {
  if (stop < start) return base::Failf("dnp3: stop index {} is before start {}", stop, start);
  if (group < 0 || group > 255 || variation < 0 || variation > 255) {
    return base::Failf("dnp3: group {} variation {} do not fit a request (0-255)", group,
                       variation);
  }
  if (start < 0 || stop > 65535) {
    return base::Failf("dnp3: indexes {} to {} do not fit a request (0-65535)", start, stop);
  }
  return Request(
      ctx, [&](std::uint8_t seq) { return BuildReadRequest(seq, group, variation, start, stop); });
}

base::Result<Response> Client::IntegrityPoll(const base::Context& ctx, int dataClass) {
  if (dataClass < 0 || dataClass > 3) {
    return base::Failf("dnp3: class must be 0-3, got {}", dataClass);
  }
  return Request(ctx, [&](std::uint8_t seq) { return BuildClassRead(seq, dataClass); });
}

base::Result<Response> Client::OperateBinary(const base::Context& ctx, int index, bool on) {
  if (index < 0 || index > 255) return base::Failf("dnp3: operate index {} must be 0-255", index);
  return Request(ctx, [&](std::uint8_t seq) { return BuildCROB(seq, index, on); });
}

base::Result<Response> Client::OperateAnalog(const base::Context& ctx, int index, double value,
                                             bool asFloat) {
  if (index < 0 || index > 255) return base::Failf("dnp3: operate index {} must be 0-255", index);
  return Request(ctx,
                 [&](std::uint8_t seq) { return BuildAnalogOutput(seq, index, value, asFloat); });
}

base::Result<Response> Client::Request(const base::Context& ctx,
                                       const std::function<Bytes(std::uint8_t seq)>& build) {
  base::Result<Response> got = base::Fail("dnp3: no exchange");
  auto st = Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        got = Exchange(ctx, hold.stream, hold.reader, build(seq_), hold.drop);
        return {};
      },
      static_cast<int>(cfg_.outstation));  // only the outstation's own frames are taken
  if (!st) return base::Fail(std::move(st.error()));
  return got;
}

base::Status Client::LinkStatus(const base::Context& ctx) {
  base::Status got = base::Fail("dnp3: no exchange");
  auto st = Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        linkstream::Stream& s = hold.stream;
        s.Begin(ctx.WithDeadline(base::DeadlineOf(ctx, cfg_.timeout)), cfg_.timeout);
        hold.reader.Discard();
        const auto dst = static_cast<std::uint16_t>(cfg_.outstation);
        const auto src = static_cast<std::uint16_t>(cfg_.master);
        if (auto sent = s.Write(ctx, BuildLinkRequest(dst, src, kRequestLinkStatus)); !sent) {
          hold.drop = true;
          got = base::Fail(base::Wrapf(std::move(sent.error()), "dnp3: sending request"));
          return {};
        }
        for (;;) {
          auto raw = ReadFrame(ctx, hold.reader);
          if (!raw) {
            hold.drop = true;
            got = base::Fail(std::move(raw.error()));
            return {};
          }
          auto frame = ParseLinkFrame(*raw);
          if (!frame) {
            hold.drop = true;
            got = base::Fail(std::move(frame.error()));
            return {};
          }
          // Only the outstation's answer to this master counts; its user data is passed over.
          if (frame->source != cfg_.outstation || frame->destination != cfg_.master ||
              (frame->control & (kDirBit | kPrmBit)) != 0 ||
              (frame->control & 0x0F) != kLinkStatus) {
            continue;
          }
          s.Answered();
          got = {};
          return {};
        }
      },
      static_cast<int>(cfg_.outstation));
  if (!st) return st;
  return got;
}

base::Result<Response> Client::Exchange(const base::Context& ctx, linkstream::Stream& s,
                                        linkstream::Reader& rd, ByteView fragment, bool& drop) {
  // The whole request ends by now + time-out (or the caller's deadline), on a serial line too,
  // so frames of other stations cannot hold it; its reads give kTimeout errors at that point.
  s.Begin(ctx.WithDeadline(base::DeadlineOf(ctx, cfg_.timeout)), cfg_.timeout);
  rd.Discard();  // a late answer read ahead belongs to an earlier request
  const auto dst = static_cast<std::uint16_t>(cfg_.outstation);
  const auto src = static_cast<std::uint16_t>(cfg_.master);
  for (const Bytes& frame : BuildSegments(dst, src, fragment, seq_)) {
    if (auto st = s.Write(ctx, frame); !st) {
      drop = true;
      return base::Fail(base::Wrapf(std::move(st.error()), "dnp3: sending request"));
    }
  }
  const std::uint8_t want = seq_ & 0x0F;
  // The sequence number moves on whether or not this request is answered, so a late answer to it
  // never answers the next one: it is passed over by its number.
  seq_ = static_cast<std::uint8_t>((seq_ + 1) % 16);
  const std::uint64_t before = rd.Received();
  for (;;) {
    auto got = Reassemble(ctx, rd, drop);
    if (!got) {
      // An outstation that sent not one byte in time keeps its TCP link once: its late answer is
      // told apart by its number. A second silence in a row, or an answer that stopped part way,
      // ends the link.
      if (drop && !s.IsSerial() && base::IsTimeout(got.error()) && !ctx.Done() &&
          rd.Received() == before && silentOn_ != LinkNumber()) {
        drop = false;
        silentOn_ = LinkNumber();
      }
      return base::Fail(std::move(got.error()));
    }
    const Bytes& f = *got;
    if (f.size() >= 2) {
      const bool unsolicited = f[1] == kFuncUnsolicited || (f[0] & kAppUns) != 0;
      if (unsolicited) {
        // Not the answer; an outstation that asks for a confirmation gets one and stops
        // repeating it.
        if ((f[0] & kAppCon) != 0) {
          for (const Bytes& frame : BuildSegments(dst, src, BuildConfirm(f[0] & 0x0F, true), 0)) {
            if (auto st = s.Write(ctx, frame); !st) {
              drop = true;
              return base::Fail(base::Wrapf(std::move(st.error()), "dnp3: sending request"));
            }
          }
        }
        continue;
      }
      if (f[1] == kFuncResponse && (f[0] & 0x0F) != want) continue;  // a late answer
    }
    s.Answered();
    silentOn_ = 0;
    Response r;
    if (auto st = ParseResponse(f, r); !st) return base::Fail(std::move(st.error()));
    return r;
  }
}

base::Result<Bytes> Client::Reassemble(const base::Context& ctx, linkstream::Reader& rd,
                                       bool& drop) {
  Bytes fragment;
  for (;;) {
    auto raw = ReadFrame(ctx, rd);
    if (!raw) {
      drop = true;
      return base::Fail(std::move(raw.error()));
    }
    auto frame = ParseLinkFrame(*raw);
    if (!frame) {
      drop = true;
      return base::Fail(std::move(frame.error()));
    }
    // Only user data from the outstation to this master count: another station's traffic on the
    // line, or a frame of the master's own direction, is passed over.
    const std::uint8_t fn = frame->control & 0x0F;
    if (frame->source != cfg_.outstation || frame->destination != cfg_.master ||
        (frame->control & kDirBit) != 0 || (frame->control & kPrmBit) == 0 ||
        (fn != kUnconfirmedUserData && fn != kConfirmedUserData)) {
      continue;
    }
    if (frame->data.empty()) return base::Fail("dnp3: empty transport segment");
    const std::uint8_t header = frame->data[0];
    if (fragment.size() + frame->data.size() - 1 > kMaxFragment) {
      drop = true;
      return base::Failf("dnp3: response larger than {} octets", kMaxFragment);
    }
    fragment.insert(fragment.end(), frame->data.begin() + 1, frame->data.end());
    if ((header & kFin) != 0) return fragment;
  }
}

}  // namespace tarveloquin::protocols::dnp3
