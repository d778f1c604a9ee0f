#include "protocols/twincat/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/tcp.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

constexpr std::uint16_t kDefaultTargetPort = 851;
constexpr std::uint16_t kDefaultSourcePort = 33000;
// The most data a late reply to a request given up may carry and still be read past.
constexpr std::uint32_t kMaxLateData = 16u << 20;

// The host part of "192.168.1.20:40001" or "[::1]:40001".
std::string_view HostOf(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) address = address.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[')
    address = address.substr(1, address.size() - 2);
  return address;
}

// A handle the runtime no longer knows: the program was rebuilt or the symbol went away.
bool StaleHandle(const base::Error& err) {
  const auto code = AdsCode(err);
  return code && (*code == kSymbolNotFound || *code == kSymbolVersionInvalid);
}

// An ADS error that says the runtime does not take the request as a sum (service or index group
// not supported); any other (busy, out of memory) passes.
bool SumRefused(const base::Error& err) {
  const auto code = AdsCode(err);
  return code && (*code == 0x701 || *code == 0x702);
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = kDefaultPort;
  if (c.targetPort == 0) c.targetPort = kDefaultTargetPort;
  if (c.sourcePort == 0) c.sourcePort = kDefaultSourcePort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

base::Status Validate(const Config& c) {
  if (c.host.empty()) return base::Fail("twincat: device needs a \"host\"");
  if (!c.targetNetId.empty()) {
    if (auto id = ParseNetID(c.targetNetId); !id) return base::Fail(std::move(id.error()));
  }
  if (!c.sourceNetId.empty()) {
    if (auto id = ParseNetID(c.sourceNetId); !id) return base::Fail(std::move(id.error()));
  }
  return {};
}

base::Result<NetIDs> ResolveNetIDs(const Config& c) {
  NetIDs ids;
  if (!c.targetNetId.empty()) {
    auto id = ParseNetID(c.targetNetId);
    if (!id) return base::Fail(std::move(id.error()));
    ids.target = *id;
  } else {
    auto id = NetIDFromIP(c.host);
    if (!id) {
      return base::Fail(fmt::format(
          "twincat: no \"targetNetId\" given and {} is not an IPv4 address to derive one from",
          base::Quote(c.host)));
    }
    ids.target = *id;
  }
  if (!c.sourceNetId.empty()) {
    auto id = ParseNetID(c.sourceNetId);
    if (!id) return base::Fail(std::move(id.error()));
    ids.source = *id;
  }
  return ids;
}

Client::Client(Config config) : LinkConn("twincat"), cfg_(WithDefaults(std::move(config))) {}

base::Status Client::Connect(const base::Context& ctx) {
  auto info = ReadDeviceInfo(ctx);
  if (!info) return base::Fail(std::move(info.error()));
  return {};
}

void Client::Close() {
  sources::ExchangeGuard lock(mu_);
  if (s_) {
    // Each release is an ordinary request with the usual time-out; the first that fails drops
    // the connection and ends the releasing (no redial to release the rest).
    const base::Context ctx;
    for (const auto& [name, handle] : handles_) {
      if (!s_) break;
      auto released = RequestLocked(ctx, kWrite, ReleaseRequest(handle), MaxReplyData(kWrite, 0));
      (void)released;
    }
  }
  handles_.clear();
  CloseLocked();
}

NetIDs Client::NetIds() {
  sources::ExchangeGuard lock(mu_);
  return ids_;
}

base::Result<std::unique_ptr<linkstream::Stream>> Client::Open(const base::Context& ctx) {
  if (auto ok = Validate(cfg_); !ok) return base::Fail(std::move(ok.error()));
  auto ids = ResolveNetIDs(cfg_);
  if (!ids) return base::Fail(std::move(ids.error()));
  ids_ = *ids;
  const base::SteadyTime deadline = base::DeadlineOf(ctx, cfg_.timeout);
  auto dialled =
      platform::TcpConn::Dial(ctx.WithDeadline(deadline), cfg_.host, cfg_.port, cfg_.timeout);
  if (!dialled) {
    return base::Fail(base::Wrapf(std::move(dialled.error()), "twincat: connecting to {}",
                                  platform::JoinHostPort(cfg_.host, cfg_.port)));
  }
  (void)dialled->SetNoDelay(true);
  if (ids_.source.IsZero()) {
    // An IPv6 local address gives no Net Id: the source stays 0.0.0.0.0.0.
    if (auto id = NetIDFromIP(HostOf(dialled->LocalAddress()))) ids_.source = *id;
  }
  return linkstream::AdoptTcp(std::move(*dialled));
}

base::Result<Bytes> Client::RequestLocked(const base::Context& ctx, std::uint16_t command,
                                          ByteView data, std::size_t maxData) {
  if (!s_) {
    lateFrom_ = 0;
    unanswered_ = 0;
  }
  if (auto ok = ConnectLocked(ctx); !ok) return base::Fail(std::move(ok.error()));
  ++invokeId_;
  const std::uint32_t invokeId = invokeId_;
  const Bytes frame = BuildFrame({.target = ids_.target,
                                  .targetPort = cfg_.targetPort,
                                  .source = ids_.source,
                                  .sourcePort = cfg_.sourcePort,
                                  .command = command,
                                  .state = kStateCommand,
                                  .invokeId = invokeId},
                                 data);
  s_->Begin(ctx, cfg_.timeout);
  if (auto sent = s_->Write(ctx, frame); !sent) {
    CloseLocked();
    return base::Fail(
        base::Wrapf(std::move(sent.error()), "twincat: sending {}", CommandName(command)));
  }
  Bytes reply(kTcpHeaderSize);
  for (;;) {
    // The first byte alone: a time-out before any byte of a reply leaves the stream in step, and
    // the link stays (the reply, should it come late, is passed over by its invoke id). A second
    // request in a row that nothing answers is a runtime that no longer listens: the link ends.
    const bool clean = rd_->Buffered() == 0;
    if (auto got = rd_->ReadFull(ctx, std::span(reply).first(1)); !got) {
      const bool quiet = clean && base::IsTimeout(got.error()) && !ctx.Done();
      if (!quiet || ++unanswered_ >= 2) {
        CloseLocked();
      } else if (lateFrom_ == 0) {
        lateFrom_ = invokeId;
      }
      return base::Fail(base::Wrapf(std::move(got.error()), "twincat: reading reply header"));
    }
    if (auto got = rd_->ReadFull(ctx, std::span(reply).subspan(1)); !got) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(got.error()), "twincat: reading reply header"));
    }
    if (lateFrom_ == 0) break;
    // A late reply to a request given up on this link: read whole and passed over.
    const std::uint32_t declared =
        static_cast<std::uint32_t>(reply[2]) | (static_cast<std::uint32_t>(reply[3]) << 8) |
        (static_cast<std::uint32_t>(reply[4]) << 16) | (static_cast<std::uint32_t>(reply[5]) << 24);
    if (declared < kAmsHeaderSize || declared > kAmsHeaderSize + kMaxLateData) break;
    Bytes frame(reply);
    frame.resize(kTcpHeaderSize + declared);
    if (auto got = rd_->ReadFull(ctx, std::span(frame).subspan(kTcpHeaderSize)); !got) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(got.error()), "twincat: reading reply body"));
    }
    auto late = ParseFrame(frame);
    if (!late) {
      CloseLocked();
      return base::Fail(std::move(late.error()));
    }
    const std::uint32_t id = late->header.invokeId;
    if (id >= lateFrom_ && id < invokeId) continue;
    if (id != invokeId || late->header.command != command) {
      CloseLocked();
      return base::Fail(fmt::format(
          "twincat: reply (command {}, invoke id {}) does not match the request (command {}, "
          "invoke id {})",
          CommandName(late->header.command), id, CommandName(command), invokeId));
    }
    // This request's own reply, read already: the late ones are done with.
    lateFrom_ = 0;
    unanswered_ = 0;
    if (declared > kAmsHeaderSize + maxData) {
      CloseLocked();
      return base::Fail(
          fmt::format("twincat: reply declares {} bytes, more than a {} reply holds ({})", declared,
                      CommandName(command), kAmsHeaderSize + maxData));
    }
    return Answered(late->header, late->data, command);
  }
  const std::uint32_t length =
      static_cast<std::uint32_t>(reply[2]) | (static_cast<std::uint32_t>(reply[3]) << 8) |
      (static_cast<std::uint32_t>(reply[4]) << 16) | (static_cast<std::uint32_t>(reply[5]) << 24);
  if (length < kAmsHeaderSize) {
    CloseLocked();
    return base::Fail(
        fmt::format("twincat: reply declares {} bytes, below the AMS header size", length));
  }
  // The most this request can be answered with; a longer length is not read at all.
  if (length > kAmsHeaderSize + maxData) {
    CloseLocked();
    return base::Fail(
        fmt::format("twincat: reply declares {} bytes, more than a {} reply holds ({})", length,
                    CommandName(command), kAmsHeaderSize + maxData));
  }
  reply.resize(kTcpHeaderSize + length);
  if (auto got = rd_->ReadFull(ctx, std::span(reply).subspan(kTcpHeaderSize)); !got) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(got.error()), "twincat: reading reply body"));
  }
  auto parsed = ParseFrame(reply);
  if (!parsed) {
    CloseLocked();
    return base::Fail(std::move(parsed.error()));
  }
  const AmsHeader& h = parsed->header;
  // A reply to another request (a stray frame) is never read as this one's.
  if (h.invokeId != invokeId || h.command != command) {
    CloseLocked();
    return base::Fail(fmt::format(
        "twincat: reply (command {}, invoke id {}) does not match the request (command {}, "
        "invoke id {})",
        CommandName(h.command), h.invokeId, CommandName(command), invokeId));
  }
  unanswered_ = 0;
  return Answered(h, parsed->data, command);
}

base::Result<Bytes> Client::Answered(const AmsHeader& h, ByteView data, std::uint16_t command) {
  if (h.errorCode != 0) return base::Fail(AdsError(h.errorCode, CommandName(command)));
  if ((h.state & kStateResponse) == 0) {
    return base::Fail(
        fmt::format("twincat: expected a response, got state flags 0x{:04X}", h.state));
  }
  return Bytes(data.begin(), data.end());
}

base::Result<Bytes> Client::Exchange(const base::Context& ctx, std::uint16_t command, ByteView data,
                                     std::size_t maxData) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "twincat"));
  return RequestLocked(ctx, command, data, maxData);
}

base::Result<DeviceInfo> Client::ReadDeviceInfo(const base::Context& ctx) {
  auto data = Exchange(ctx, kReadDeviceInfo, {}, MaxReplyData(kReadDeviceInfo, 0));
  if (!data) return base::Fail(std::move(data.error()));
  return ParseDeviceInfoReply(*data);
}

base::Result<Bytes> Client::Read(const base::Context& ctx, std::uint32_t group,
                                 std::uint32_t offset, std::uint32_t length) {
  if (length < 1) return base::Fail("twincat: a read needs a length of at least 1");
  auto data = Exchange(ctx, kRead, ReadRequest(group, offset, length), MaxReplyData(kRead, length));
  if (!data) return base::Fail(std::move(data.error()));
  return ParseReadReply(*data, group, offset);
}

base::Status Client::Write(const base::Context& ctx, std::uint32_t group, std::uint32_t offset,
                           ByteView data) {
  auto reply = Exchange(ctx, kWrite, WriteRequest(group, offset, data), MaxReplyData(kWrite, 0));
  if (!reply) return base::Fail(std::move(reply.error()));
  return ParseWriteReply(*reply, group, offset);
}

base::Result<std::uint32_t> Client::HandleLocked(const base::Context& ctx,
                                                 const std::string& name) {
  if (auto it = handles_.find(name); it != handles_.end()) return it->second;
  auto data = RequestLocked(ctx, kReadWrite, HandleRequest(name), MaxReplyData(kReadWrite, 4));
  if (!data) return base::Fail(std::move(data.error()));
  auto handle = ParseHandleReply(*data, name);
  if (!handle) return base::Fail(std::move(handle.error()));
  handles_[name] = *handle;
  return *handle;
}

base::Result<std::uint32_t> Client::Handle(const base::Context& ctx, const std::string& name,
                                           bool renew) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "twincat"));
  if (renew) handles_.erase(name);
  return HandleLocked(ctx, name);
}

base::Result<Bytes> Client::ReadSymbol(const base::Context& ctx, const std::string& name,
                                       std::uint32_t size) {
  auto handle = Handle(ctx, name, false);
  if (!handle) return base::Fail(std::move(handle.error()));
  auto got = Read(ctx, kSymbolValueByHandle, *handle, size);
  if (got || !StaleHandle(got.error())) return got;
  handle = Handle(ctx, name, true);
  if (!handle) return base::Fail(std::move(handle.error()));
  return Read(ctx, kSymbolValueByHandle, *handle, size);
}

base::Status Client::WriteSymbol(const base::Context& ctx, const std::string& name, ByteView data) {
  auto handle = Handle(ctx, name, false);
  if (!handle) return base::Fail(std::move(handle.error()));
  auto done = Write(ctx, kSymbolValueByHandle, *handle, data);
  if (done || !StaleHandle(done.error())) return done;
  handle = Handle(ctx, name, true);
  if (!handle) return base::Fail(std::move(handle.error()));
  return Write(ctx, kSymbolValueByHandle, *handle, data);
}

base::Result<std::vector<base::Result<Bytes>>> Client::ReadSymbols(
    const base::Context& ctx, std::span<const SymbolRead> reads) {
  std::vector<base::Result<Bytes>> out(reads.size());
  std::vector<std::size_t> pending;  // the variables with a handle, in order
  std::vector<SumItem> items;
  pending.reserve(reads.size());
  items.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto handle = Handle(ctx, *reads[i].name, false);
    if (!handle) {
      if (!Connected()) return base::Fail(std::move(handle.error()));
      out[i] = base::Fail(std::move(handle.error()));
      continue;
    }
    pending.push_back(i);
    items.push_back({.group = kSymbolValueByHandle, .offset = *handle, .length = reads[i].size});
  }
  // The link went down: the variables from pending[from] on get `err`.
  auto lost = [&](std::size_t from, const base::Error& err) {
    for (std::size_t k = from; k < pending.size(); ++k) out[pending[k]] = base::Fail(err);
    return std::move(out);
  };
  for (std::size_t next = 0; next < pending.size(); next += kMaxSumItems) {
    const std::size_t n = std::min(kMaxSumItems, pending.size() - next);
    const auto batch = std::span<const std::size_t>(pending).subspan(next, n);
    const auto sub = std::span<const SumItem>(items).subspan(next, n);
    if (n == 1) {
      out[batch[0]] = ReadSymbol(ctx, *reads[batch[0]].name, reads[batch[0]].size);
      if (!out[batch[0]] && !Connected()) return lost(next, out[batch[0]].error());
      continue;
    }
    auto reply = Exchange(ctx, kReadWrite, SumReadRequest(sub),
                          MaxReplyData(kReadWrite, SumReadLength(sub)));
    base::Result<std::vector<base::Result<Bytes>>> parsed = base::Fail("twincat: no reply");
    if (reply) {
      parsed = ParseSumReadReply(*reply, sub);
    } else {
      parsed = base::Fail(std::move(reply.error()));
    }
    if (!parsed) {
      if (!Connected()) {
        // The link went down: the variables of this sum read and of those after it get its
        // error; those read keep their values.
        return lost(next, parsed.error());
      }
      // The runtime's refusal of the sum read; another ADS error (busy, out of memory) or a
      // reply that is no sum read's fails this call, not the form.
      if (SumRefused(parsed.error())) {
        return base::Fail(parsed.error().WithKind(sources::kManyRefused));
      }
      if (AdsCode(parsed.error()) || reply.has_value()) {
        return base::Fail(parsed.error().WithKind(sources::kManyFailed));
      }
      return base::Fail(std::move(parsed.error()));
    }
    for (std::size_t k = 0; k < n; ++k) {
      auto& one = (*parsed)[k];
      const std::size_t i = batch[k];
      if (!one && StaleHandle(one.error())) {
        // The program was rebuilt since the handle was asked for: renewed once, as alone.
        auto handle = Handle(ctx, *reads[i].name, true);
        out[i] = handle ? Read(ctx, kSymbolValueByHandle, *handle, reads[i].size)
                        : base::Result<Bytes>(base::Fail(std::move(handle.error())));
        if (!out[i] && !Connected()) return base::Fail(out[i].error());
        continue;
      }
      out[i] = std::move(one);
    }
  }
  return out;
}

}  // namespace tarveloquin::protocols::twincat
