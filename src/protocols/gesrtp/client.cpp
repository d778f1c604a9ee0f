#include "protocols/gesrtp/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "sources/answered.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

// Reads exactly buf.size() octets straight from the stream (before the reader exists).
base::Status ReadExactly(const base::Context& ctx, linkstream::Stream& s,
                         std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(ctx, buf.subspan(got));
    if (!n) return base::Fail(std::move(n.error()));
    got += *n;
  }
  return {};
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

void Client::SetSequenceForTest(std::uint8_t seq) {
  sources::ExchangeGuard lock(mu_);
  seq_ = seq;
}

base::Result<std::unique_ptr<linkstream::Stream>> Client::Open(const base::Context& ctx) {
  auto opened = linkstream::DialTcp(ctx, cfg_.host, cfg_.port, cfg_.timeout);
  if (!opened) {
    return base::Fail(
        base::Wrapf(std::move(opened.error()), "gesrtp: connecting to {}", cfg_.host));
  }
  std::unique_ptr<linkstream::Stream> s = std::move(*opened);
  unanswered_.reset();
  s->Begin(ctx, cfg_.timeout);
  if (auto st = s->Write(ctx, BuildInit()); !st) {
    s->Close();
    return base::Fail(base::Wrapf(std::move(st.error()), "gesrtp: init send"));
  }
  Bytes reply(kHeaderSize);
  if (auto st = ReadExactly(ctx, *s, reply); !st) {
    s->Close();
    return base::Fail(base::Wrapf(std::move(st.error()), "gesrtp: init response"));
  }
  if (auto st = CheckInit(reply); !st) {
    s->Close();
    return base::Fail(std::move(st.error()));
  }
  return s;
}

base::Result<Bytes> Client::Exchange(const base::Context& ctx, std::uint8_t service,
                                     const Span& span, ByteView data, std::size_t maxData) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  const std::uint8_t seq = NextSeq();
  s_->Begin(ctx, cfg_.timeout);
  if (auto st = s_->Write(ctx, BuildRequest(seq, service, span, data)); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "gesrtp: send"));
  }
  const std::uint64_t before = rd_->Received();
  Bytes header(kHeaderSize);
  base::Result<ReplyHeader> h = base::Fail("gesrtp: no reply");
  for (;;) {
    if (auto st = rd_->ReadFull(ctx, header); !st) {
      // A controller that sent not one octet in time keeps its link once: its late reply is
      // passed over by its sequence number. A second silence in a row, or a reply that stopped
      // part way, ends the link.
      if (base::IsTimeout(st.error()) && !ctx.Done() && rd_->Received() == before && !unanswered_) {
        unanswered_ = seq;
      } else {
        CloseLocked();
      }
      return base::Fail(base::Wrapf(std::move(st.error()), "gesrtp: reading response"));
    }
    h = ParseReplyHeader(header);
    if (!h) {
      CloseLocked();
      return base::Fail(std::move(h.error()));
    }
    if (!unanswered_ || h->seq != *unanswered_ || h->seq == seq) break;
    // The late reply to the request left unanswered: its data is read past.
    unanswered_.reset();
    Bytes late(h->following);
    if (auto st = rd_->ReadFull(ctx, late); !st) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(st.error()), "gesrtp: reading response"));
    }
  }
  unanswered_.reset();
  // A reply to another request, or one announcing more than was asked, leaves the stream out
  // of step: the link goes and nothing of it is read as a value.
  if (h->seq != seq) {
    CloseLocked();
    return base::Failf("gesrtp: reply sequence {} does not match request {}", h->seq, seq);
  }
  if (h->following > maxData) {
    CloseLocked();
    return base::Fail(base::Error(
        fmt::format("gesrtp: reply announces {} data octets, more than the {} asked for",
                    h->following, maxData),
        &linkstream::kTooLong));
  }
  Bytes out;
  if (h->following > 0) {
    out.resize(h->following);
    if (auto st = rd_->ReadFull(ctx, out); !st) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(st.error()), "gesrtp: reading response data"));
    }
  } else {
    out.assign(h->data.begin(), h->data.end());
  }
  if (h->major != 0) return base::Fail(StatusError(h->major, h->minor));
  return out;
}

base::Result<Bytes> Client::ReadBytes(const base::Context& ctx, const Address& a, std::size_t n) {
  if (n == 0) return base::Fail("gesrtp: count must be positive");
  auto span = SpanOf(a, n);
  if (!span) return base::Fail(std::move(span.error()));
  // A word read may be answered with a whole last word.
  const std::size_t asked = a.IsBit() ? n : 2 * std::size_t{span->length};
  auto data = Exchange(ctx, kServiceRead, *span, {}, asked);
  if (!data) return data;
  // Only the octets asked for are used: the header always carries eight.
  // Fewer octets than asked, the stream still in step, is no answer to the request: it proves no
  // more than silence would.
  if (data->size() < n) {
    return base::Fail(base::Errorf("gesrtp: reply holds {} octets, {} asked for", data->size(), n)
                          .WithKind(sources::kUnreadAnswer));
  }
  data->resize(n);
  return data;
}

base::Status Client::WriteBytes(const base::Context& ctx, const Address& a, int words,
                                ByteView data) {
  if (words <= 0 || data.empty()) return base::Fail("gesrtp: nothing to write");
  if (a.IsBit()) {
    return base::Failf("gesrtp: {} is a discrete memory; only R, AI and AQ are written", a.area);
  }
  if (data.size() > 0xFFFF) return base::Fail("gesrtp: more data than one request carries");
  auto span = SpanOf(a, 2 * static_cast<std::size_t>(words));
  if (!span) return base::Fail(std::move(span.error()));
  auto reply = Exchange(ctx, kServiceWrite, *span, data, 0);
  if (!reply) return base::Fail(std::move(reply.error()));
  return {};
}

}  // namespace tarveloquin::protocols::gesrtp
