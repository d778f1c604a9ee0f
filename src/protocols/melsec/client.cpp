#include "protocols/melsec/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "sources/polled.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

// An address made by hand gets the parser's limits; the count fits the points field.
base::Status CheckMelsecRange(const Address& a, std::size_t points) {
  if (a.num < 0 || a.num > kMaxNumber) {
    return base::Failf("melsec: device number {} of {} must be 0-{}", a.num, a.area, kMaxNumber);
  }
  if (points > static_cast<std::size_t>(kMaxPoints)) {
    return base::Failf("melsec: {} points are more than {}", points, kMaxPoints);
  }
  return {};
}

base::Status CheckMelsecKind(const Address& a, bool wantBit, std::string_view use) {
  if (a.IsBit() == wantBit) return {};
  return base::Failf("melsec: {} is a {} device; use {}", a.area, a.IsBit() ? "bit" : "word", use);
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = 5007;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

base::Result<std::unique_ptr<linkstream::Stream>> Client::Open(const base::Context& ctx) {
  auto opened = linkstream::DialTcp(ctx, cfg_.host, cfg_.port, cfg_.timeout);
  if (!opened) {
    return base::Fail(
        base::Wrapf(std::move(opened.error()), "melsec: connecting to {}", cfg_.host));
  }
  return opened;
}

base::Result<Bytes> Client::RpcLocked(const base::Context& ctx, const Bytes& request,
                                      std::size_t dataAsked) {
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  s_->Begin(ctx, cfg_.timeout);
  if (auto st = s_->Write(ctx, request); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "melsec: send"));
  }
  Bytes response(kHeaderSize);
  if (auto st = rd_->ReadFull(ctx, response); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "melsec: reading response header"));
  }
  // The length is the peer's word: one longer than this request can be answered with is not
  // read, and the link, now out of step, is dropped.
  const std::size_t length = BodyLength(response);
  const std::size_t bound = MaxBody(dataAsked);
  if (length > bound) {
    CloseLocked();
    return base::Fail(base::Error(
        fmt::format("melsec: response length {} is above the {} this request can be answered with",
                    length, bound),
        &linkstream::kTooLong));
  }
  response.resize(kHeaderSize + length);
  if (auto st = rd_->ReadFull(ctx, std::span(response).subspan(kHeaderSize)); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "melsec: reading response body"));
  }
  return response;
}

base::Result<Bytes> Client::Exchange(const base::Context& ctx, const Bytes& request,
                                     std::size_t dataAsked) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  auto response = RpcLocked(ctx, request, dataAsked);
  if (!response) return response;
  auto data = Parse3E(*response);
  if (!data) return base::Fail(std::move(data.error()));
  return Bytes(data->begin(), data->end());
}

base::Result<Bytes> Client::ReadWords(const base::Context& ctx, const Address& a, int count) {
  if (auto st = CheckMelsecKind(a, false, "ReadBits"); !st)
    return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("melsec: count must be positive");
  if (auto st = CheckMelsecRange(a, static_cast<std::size_t>(count)); !st)
    return base::Fail(std::move(st.error()));
  const auto want = static_cast<std::size_t>(count) * 2;
  auto data = Exchange(ctx, BuildReadWords(a, count), want);
  if (!data) return data;
  // Fewer words than asked would read as a shorter value.
  if (data->size() != want) {
    return base::Failf("melsec: response holds {} bytes, {} asked for", data->size(), want);
  }
  return data;
}

base::Status Client::WriteWords(const base::Context& ctx, const Address& a,
                                std::span<const std::uint16_t> words) {
  if (auto st = CheckMelsecKind(a, false, "WriteBits"); !st) return st;
  if (words.empty()) return base::Fail("melsec: no words to write");
  if (auto st = CheckMelsecRange(a, words.size()); !st) return st;
  if (words.size() > static_cast<std::size_t>(kMaxWriteWords)) {
    return base::Failf("melsec: {} words are more than the {} one write carries", words.size(),
                       kMaxWriteWords);
  }
  auto data = Exchange(ctx, BuildWriteWords(a, words), 0);
  if (!data) return base::Fail(std::move(data.error()));
  return {};
}

base::Result<std::vector<bool>> Client::ReadBits(const base::Context& ctx, const Address& a,
                                                 int count) {
  if (auto st = CheckMelsecKind(a, true, "ReadWords"); !st)
    return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("melsec: count must be positive");
  if (auto st = CheckMelsecRange(a, static_cast<std::size_t>(count)); !st)
    return base::Fail(std::move(st.error()));
  const std::size_t want = (static_cast<std::size_t>(count) + 1) / 2;
  auto data = Exchange(ctx, BuildReadBits(a, count), want);
  if (!data) return base::Fail(std::move(data.error()));
  // Fewer bytes give "short bit data"; more answer some other request than this one.
  if (data->size() > want) {
    return base::Failf("melsec: response holds {} bytes, {} asked for", data->size(), want);
  }
  return UnpackBits(*data, count);
}

base::Result<Bytes> Client::ReadRandom(const base::Context& ctx, std::span<const DevicePoint> words,
                                       std::span<const DevicePoint> dwords) {
  const std::size_t points = words.size() + dwords.size();
  if (points == 0 || points > static_cast<std::size_t>(kMaxRandomPoints)) {
    return base::Failf("melsec: a random read carries 1-{} points, not {}", kMaxRandomPoints,
                       points);
  }
  const std::size_t want = 2 * words.size() + 4 * dwords.size();
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  auto response = RpcLocked(ctx, BuildRandomRead(words, dwords), want);
  if (!response) return response;
  auto data = Parse3E(*response);
  if (!data) {
    if (EndCodeOf(*response) == kCommandRefused) {
      return base::Fail(data.error().WithKind(sources::kManyRefused));
    }
    return base::Fail(std::move(data.error()));
  }
  if (data->size() != want) {
    // Data that does not match the points asked spoils this request, not the form.
    return base::Fail(
        base::Errorf("melsec: response holds {} bytes, {} asked for", data->size(), want)
            .WithKind(sources::kManyFailed));
  }
  return Bytes(data->begin(), data->end());
}

base::Status Client::WriteBits(const base::Context& ctx, const Address& a,
                               const std::vector<bool>& bits) {
  if (auto st = CheckMelsecKind(a, true, "WriteWords"); !st) return st;
  if (bits.empty()) return base::Fail("melsec: no bits to write");
  if (auto st = CheckMelsecRange(a, bits.size()); !st) return st;
  auto data = Exchange(ctx, BuildWriteBits(a, bits), 0);
  if (!data) return base::Fail(std::move(data.error()));
  return {};
}

}  // namespace tarveloquin::protocols::melsec
