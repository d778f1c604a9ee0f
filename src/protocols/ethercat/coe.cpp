#include "protocols/ethercat/coe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "protocols/canopen/sdo_abort.hpp"
#include "protocols/ethercat/master.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kRegSm1Status = 0x080D;

std::uint16_t CoeU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t CoeU32(std::span<const std::uint8_t> b, std::size_t at) {
  return CoeU16(b, at) | static_cast<std::uint32_t>(CoeU16(b, at + 2)) << 16;
}

void PutCoeU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The CoE header (SDO request), the command byte, the index and the subindex.
Bytes SdoHead(std::uint8_t command, std::uint16_t index, std::uint8_t subindex) {
  Bytes out{0x00, 0x20, command};
  PutCoeU16(out, index);
  out.push_back(subindex);
  return out;
}

// The caller's context ended: while waiting for the operation lock, before the request or
// during the wait for the reply.
base::Error Ended(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Wrapf(*err, "ethercat");
  return base::Error("ethercat: stopped waiting for the mailbox", &base::kCanceled);
}

base::Error AbortOf(std::span<const std::uint8_t> reply) {
  return AbortError{CoeU16(reply, 3), reply[5], CoeU32(reply, 6)}.ToError();
}

}  // namespace

std::string AbortError::Text() const {
  return fmt::format("ethercat: slave refused 0x{:04X}/{}: {}", index, subindex,
                     canopen::AbortText(code));
}

Bytes MailboxMessage(std::uint8_t type, std::uint8_t counter, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(6 + data.size());
  PutCoeU16(out, static_cast<std::uint16_t>(data.size()));
  PutCoeU16(out, 0);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>((type & 0x0F) | (counter & 0x07) << 4));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Result<Bytes> MailboxReplyData(std::span<const std::uint8_t> reply, std::uint8_t type) {
  if (reply.size() < 6) return base::Fail("ethercat: short mailbox reply");
  const std::uint8_t got = reply[5] & 0x0F;
  if (got != type) {
    return base::Failf("ethercat: mailbox reply of type {}, expected {}", got, type);
  }
  const std::size_t length = std::min<std::size_t>(CoeU16(reply, 0), reply.size() - 6);
  return Bytes(reply.begin() + 6, reply.begin() + 6 + static_cast<std::ptrdiff_t>(length));
}

Bytes UploadRequest(std::uint16_t index, std::uint8_t subindex) {
  Bytes out = SdoHead(0x40, index, subindex);
  out.resize(10, 0);
  return out;
}

Bytes DownloadRequest(std::uint16_t index, std::uint8_t subindex,
                      std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n >= 1 && n <= 4) {
    Bytes out = SdoHead(static_cast<std::uint8_t>(0x23 | (4 - n) << 2), index, subindex);
    out.insert(out.end(), data.begin(), data.end());
    out.resize(10, 0);
    return out;
  }
  Bytes out = SdoHead(0x21, index, subindex);
  PutCoeU16(out, static_cast<std::uint16_t>(n));
  PutCoeU16(out, static_cast<std::uint16_t>(n >> 16));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bool ReplyAnswers(std::span<const std::uint8_t> reply, std::uint16_t index, std::uint8_t subindex,
                  bool upload) {
  if (reply.size() < 10) return true;
  if (CoeU16(reply, 3) != index || reply[5] != subindex) return false;
  const std::uint8_t cls = reply[2] & 0xE0;
  return !(upload ? cls == 0x60 : cls == 0x40);
}

base::Result<Bytes> ParseUploadReply(std::span<const std::uint8_t> reply) {
  if (reply.size() < 10) return base::Fail("ethercat: short SDO reply");
  const std::uint8_t command = reply[2];
  if (command == 0x80) return base::Fail(AbortOf(reply));
  if ((command & 0xE0) != 0x40) {
    return base::Failf("ethercat: unexpected SDO reply 0x{:02X}", command);
  }
  if ((command & 0x02) != 0) {
    const std::size_t n = (command & 0x01) != 0 ? 4 - ((command >> 2) & 0x03) : 4;
    return Bytes(reply.begin() + 6, reply.begin() + 6 + static_cast<std::ptrdiff_t>(n));
  }
  const std::uint32_t size = CoeU32(reply, 6);
  const std::size_t carried = reply.size() - 10;
  if (carried < size) {
    return base::Failf(
        "ethercat: segmented SDO transfers ({} bytes) are not implemented; the mailbox carried {}",
        size, carried);
  }
  return Bytes(reply.begin() + 10, reply.begin() + 10 + static_cast<std::ptrdiff_t>(size));
}

base::Status ParseDownloadReply(std::span<const std::uint8_t> reply) {
  if (reply.size() < 10) return base::Fail("ethercat: short SDO reply");
  const std::uint8_t command = reply[2];
  if (command == 0x80) return base::Fail(AbortOf(reply));
  if ((command & 0xE0) == 0x60) return {};
  return base::Failf("ethercat: unexpected SDO reply 0x{:02X} to a download", command);
}

base::Result<Bytes> Master::Mailbox(const Slave& slave, std::uint8_t type,
                                    std::span<const std::uint8_t> data, const base::Context& ctx) {
  sources::ExchangeGuard op(op_, ctx);
  if (!op.Held()) return base::Fail(Ended(ctx));
  return MailboxLocked(slave, type, data, ctx, [](std::span<const std::uint8_t>) { return true; });
}

base::Result<Bytes> Master::MailboxLocked(
    const Slave& slave, std::uint8_t type, std::span<const std::uint8_t> data,
    const base::Context& ctx, const std::function<bool(std::span<const std::uint8_t>)>& ours) {
  if (!slave.mailbox) return base::Failf("ethercat: slave {} has no mailbox", slave.position);
  auto state = StateLocked(slave.position);
  if (!state && base::Is(state.error(), kSlaveLost)) return base::Fail(state.error());
  if (state && state->name == "init") {
    if (auto up = RequestStateLocked(slave.position, 2); !up) return base::Fail(up.error());
  }
  // A caller that gave up while the lock or the state change kept it waiting sends nothing: a
  // write it was told failed must not reach the slave.
  if (ctx.Done()) return base::Fail(Ended(ctx));
  std::uint8_t counter = 0;
  {
    std::scoped_lock lock(mu_);
    counter = cnt_;
    cnt_ = static_cast<std::uint8_t>(cnt_ % 7 + 1);
  }
  Bytes message = MailboxMessage(type, counter, data);
  if (message.size() > slave.mbxRxSize) {
    return base::Failf("ethercat: the message ({} bytes) does not fit slave {}'s mailbox ({})",
                       message.size(), slave.position, slave.mbxRxSize);
  }
  message.resize(slave.mbxRxSize, 0);
  const std::uint16_t station = slave.stationAddress;
  if (auto w = Write(station, slave.mbxRxOff, message); !w) return base::Fail(w.error());
  const base::Instant deadline = clock_.Steady() + timeout_;
  for (;;) {
    if (ctx.Done()) return base::Fail(Ended(ctx));
    auto status = Read(station, kRegSm1Status, 1);
    if (!status) return base::Fail(status.error());
    if (((*status)[0] & 0x08) != 0) {
      auto reply = Read(station, slave.mbxTxOff, slave.mbxTxSize);
      if (!reply) return base::Fail(reply.error());
      auto got = MailboxReplyData(*reply, type);
      if (!got) return got;
      if (ours(*got)) return got;
      // An earlier transfer's reply, now read out of the mailbox: the wait goes on.
    } else if (clock_.Steady() < deadline) {
      clock_.Sleep(ctx, 1ms);
      continue;
    }
    if (clock_.Steady() >= deadline) {
      return base::Fail(base::Error(
          fmt::format("ethercat: slave {} did not answer through its mailbox", slave.position),
          &base::kTimeout));
    }
  }
}

base::Result<Bytes> Master::SdoLocked(
    int position, std::span<const std::uint8_t> request, const base::Context& ctx,
    const std::function<bool(std::span<const std::uint8_t>)>& ours) {
  auto slave = SlaveLocked(position);
  if (!slave) return base::Fail(slave.error());
  if (!slave->coe) return base::Failf("ethercat: slave {} does not speak CoE", position);
  return MailboxLocked(*slave, kMailboxCoE, request, ctx, ours);
}

base::Result<Bytes> Master::SDOUpload(int position, std::uint16_t index, std::uint8_t subindex,
                                      const base::Context& ctx) {
  sources::ExchangeGuard op(op_, ctx);
  if (!op.Held()) return base::Fail(Ended(ctx));
  auto reply = SdoLocked(position, UploadRequest(index, subindex), ctx,
                         [index, subindex](std::span<const std::uint8_t> r) {
                           return ReplyAnswers(r, index, subindex, true);
                         });
  if (!reply) return base::Fail(reply.error());
  return ParseUploadReply(*reply);
}

base::Status Master::SDODownload(int position, std::uint16_t index, std::uint8_t subindex,
                                 std::span<const std::uint8_t> data, const base::Context& ctx) {
  sources::ExchangeGuard op(op_, ctx);
  if (!op.Held()) return base::Fail(Ended(ctx));
  auto reply = SdoLocked(position, DownloadRequest(index, subindex, data), ctx,
                         [index, subindex](std::span<const std::uint8_t> r) {
                           return ReplyAnswers(r, index, subindex, false);
                         });
  if (!reply) return base::Fail(reply.error());
  return ParseDownloadReply(*reply);
}

}  // namespace tarveloquin::protocols::ethercat
