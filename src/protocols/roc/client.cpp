#include "protocols/roc/client.hpp"

#include <chrono>
#include <utility>

#include "protocols/roc/line.hpp"

namespace tarveloquin::protocols::roc {

Config WithDefaults(Config c) {
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "tcp" : "serial";
  if (c.port == 0) c.port = kDefaultPort;
  if (c.unit == 0) c.unit = 1;
  if (c.group == 0) c.group = 2;
  if (c.hostUnit == 0) c.hostUnit = 1;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (!c.lines) c.lines = std::make_shared<linkstream::Lines>();
  return c;
}

Client::Client(Config config) : Client(Defaulted{}, WithDefaults(std::move(config))) {}

Client::Client(Defaulted /*unused*/, Config config)
    : StreamOrLine("roc", linkstream::EndpointOf(config, kLine)), cfg_(std::move(config)) {}

base::Status Client::CheckUnit() const {
  if (cfg_.unit < 1 || cfg_.unit > 255) {
    return base::Failf("roc: unit address {} is not 1-255", cfg_.unit);
  }
  if (cfg_.group < 0 || cfg_.group > 255) {
    return base::Failf("roc: group {} is not 0-255", cfg_.group);
  }
  return {};
}

base::Status Client::Connect(const base::Context& ctx) {
  if (auto st = CheckUnit(); !st) return st;
  return StreamOrLine::Connect(ctx);
}

base::Result<std::vector<Value>> Client::ReadParams(const base::Context& ctx,
                                                    std::span<const Param> params) {
  if (params.empty()) return base::Fail("roc: no parameters requested");
  if (params.size() > 255) {
    return base::Failf("roc: {} parameters exceeds the one-byte count field", params.size());
  }
  auto data = ReadRequestData(params);
  if (!data) return base::Fail(std::move(data.error()));
  auto answer = Request(ctx, kOpRead, *data);
  if (!answer) return base::Fail(std::move(answer.error()));
  return ParseReadAnswer(answer->data, params);
}

base::Status Client::WriteParams(const base::Context& ctx, std::span<const Param> params) {
  if (params.empty()) return base::Fail("roc: no parameters to write");
  if (params.size() > 255) {
    return base::Failf("roc: {} parameters exceeds the one-byte count field", params.size());
  }
  auto data = WriteRequestData(params);
  if (!data) return base::Fail(std::move(data.error()));
  auto answer = Request(ctx, kOpWrite, *data);
  if (!answer) return base::Fail(std::move(answer.error()));
  return {};
}

base::Result<Message> Client::Request(const base::Context& ctx, std::uint8_t opcode,
                                      ByteView data) {
  if (auto st = CheckUnit(); !st) return base::Fail(std::move(st.error()));
  base::Result<Message> got = base::Fail("roc: no exchange");
  auto st = Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        // Held over the log-on and the request, so no other unit's exchange comes between them.
        if (!cfg_.op.empty() && loggedOnLink_ != LinkNumber()) {
          const Bytes logOn = LogOnData(cfg_.op, cfg_.password);
          auto in = Transact(ctx, hold, kOpLogOn, logOn);
          if (!in) {
            got = base::Fail(base::Wrapf(std::move(in.error()), "roc: login failed"));
            return {};
          }
          loggedOnLink_ = LinkNumber();
        }
        got = Transact(ctx, hold, opcode, data);
        return {};
      },
      cfg_.group << 8 | cfg_.unit);  // only the unit's own answers are taken
  if (!st) return base::Fail(std::move(st.error()));
  return got;
}

base::Result<Message> Client::Transact(const base::Context& ctx, linkstream::LineHold& hold,
                                       std::uint8_t opcode, ByteView data) {
  auto msg = BuildMessage({.dstUnit = static_cast<std::uint8_t>(cfg_.unit),
                           .dstGroup = static_cast<std::uint8_t>(cfg_.group),
                           .srcUnit = cfg_.hostUnit,
                           .srcGroup = cfg_.hostGroup,
                           .opcode = opcode,
                           .data = Bytes(data.begin(), data.end())});
  if (!msg) return base::Fail(std::move(msg.error()));
  // The whole exchange ends by now + time-out (or the caller's deadline), on a serial line too,
  // so other units' traffic cannot hold it; pending input is dropped first.
  const base::Context in = ctx.WithDeadline(base::DeadlineOf(ctx, cfg_.timeout));
  hold.stream.Begin(in, cfg_.timeout);
  hold.reader.Discard();
  if (auto st = hold.stream.Write(in, *msg); !st) {
    hold.drop = true;
    return base::Fail(base::Wrapf(std::move(st.error()), "roc: sending opcode {}", opcode));
  }
  for (;;) {
    auto raw = ReadMessage(in, hold.reader);
    if (!raw) {
      hold.drop = true;
      return base::Fail(std::move(raw.error()));
    }
    auto answer = ParseMessage(*raw);
    if (!answer) {
      hold.drop = true;
      return base::Fail(std::move(answer.error()));
    }
    // Only the device's answer to this request counts: another unit's, or a late answer of
    // another opcode, is passed over.
    if (answer->srcUnit != cfg_.unit || answer->srcGroup != cfg_.group ||
        (answer->opcode != opcode && answer->opcode != kOpError)) {
      continue;
    }
    hold.stream.Answered();  // a refusal is an answer too
    if (answer->opcode == kOpError) {
      const int code = answer->data.empty() ? 0 : answer->data[0];
      return base::Failf("roc: device rejected opcode {}: {}", opcode, ErrorText(code));
    }
    return answer;
  }
}

}  // namespace tarveloquin::protocols::roc
