#include "protocols/bacnetclient/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "protocols/bacnet/frames.hpp"
#include "sources/helpers.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

// Abort reasons that say the acknowledgement would not fit one reply.
constexpr std::uint8_t kAbortBufferOverflow = 1;
constexpr std::uint8_t kAbortSegmentationNotSupported = 4;
constexpr std::uint8_t kAbortApduTooLong = 11;
// Reject reasons that say the request was longer, or named more, than the device takes.
constexpr std::uint8_t kRejectBufferOverflow = 1;
constexpr std::uint8_t kRejectTooManyArguments = 7;

// The error class of a service the device does not offer.
constexpr std::uint32_t kErrorClassServices = 5;

bool ForWantOfRoom(const Refusal& r) {
  // A segmented acknowledgement, which the client does not take: the answer did not fit one
  // reply, as an abort for want of room says.
  if (r.pduType == bacnet::kComplexAck) return true;
  if (r.pduType == bacnet::kAbortPdu) {
    return r.reason == kAbortBufferOverflow || r.reason == kAbortSegmentationNotSupported ||
           r.reason == kAbortApduTooLong;
  }
  return r.pduType == bacnet::kRejectPdu &&
         (r.reason == kRejectBufferOverflow || r.reason == kRejectTooManyArguments);
}

// The octets of a ReadPropertyMultiple request of `refs`.
std::size_t RequestOctets(const std::vector<PropertyRef>& refs) {
  auto apdu = BuildReadPropertyMultiple(0, refs);
  return apdu ? apdu->size() : std::numeric_limits<std::size_t>::max();
}

// The properties the next request may name after what `room` saw of this call's requests: while
// nothing was refused, `size`; else halfway from the most answered below the least refused to
// that least (half of it while nothing below it was answered).
std::size_t NextSize(const sources::RoomSeen& room, std::size_t size) {
  if (room.tooBig == 0) return size;
  const std::size_t fitted = room.Fitted();
  const std::size_t next = fitted == 0 ? room.tooBig / 2 : fitted + (room.tooBig - fitted) / 2;
  return std::clamp<std::size_t>(next, 1, size);
}

// What a failed request means for the whole call: a time-out or a failure of the link as it is;
// a refusal of the service kManyRefused; any other refusal, or an answer that does not decode,
// kManyFailed.
base::Error ForTheCall(base::Error err, const Refusal& refusal) {
  if (base::IsTimeout(err)) return err;
  switch (refusal.pduType) {
    case bacnet::kRejectPdu:
      return err.WithKind(sources::kManyRefused);
    case bacnet::kErrorPdu:
      if (refusal.error && refusal.error->errorClass == kErrorClassServices) {
        return err.WithKind(sources::kManyRefused);
      }
      return err.WithKind(sources::kManyFailed);
    case bacnet::kAbortPdu:
      return err.WithKind(sources::kManyFailed);
    default:
      return base::Is(err, kReplyUnread) ? err.WithKind(sources::kManyFailed) : err;
  }
}

}  // namespace

sources::Reading ReadingOf(const bacnet::Value& v) {
  if (auto n = v.Number()) return sources::Reading(*n);
  return sources::Reading(v.String());
}

ManyReader::ManyReader(base::Clock& clock, diag::LogFn logf, std::string prefix)
    : size_(clock, kMaxRequestProperties), logf_(std::move(logf)), prefix_(std::move(prefix)) {}

base::Result<sources::Readings> ManyReader::Read(const base::Context& ctx, Properties& device,
                                                 std::span<const PropertyRef* const> refs) {
  sources::Readings out;
  out.reserve(refs.size());
  const std::size_t size = size_.Size();
  sources::RoomSeen room;
  std::string refusedFor;  // the last refusal for want of room, as the log names it
  std::vector<PropertyRef> asked;
  std::vector<PropertyResult> results;
  for (std::size_t start = 0; start < refs.size();) {
    // The request: the next properties in order, as many as the size allows and fit its octets.
    const std::size_t most = NextSize(room, size);
    asked.assign(1, *refs[start]);
    for (std::size_t i = start + 1; i < refs.size() && asked.size() < most; ++i) {
      asked.push_back(*refs[i]);
      if (RequestOctets(asked) > kMaxRequestApdu) {
        asked.pop_back();
        break;
      }
    }
    results.clear();
    Refusal refusal;
    auto read = device.ReadMultiple(ctx, asked, results, refusal);
    if (!read && ForWantOfRoom(refusal) && asked.size() > 1) {
      // Asked again smaller, from the same property.
      room.TooBig(asked.size());
      refusedFor = read.error().Message();
      continue;
    }
    if (!read && ForWantOfRoom(refusal)) {
      // Not even one property a request: the form fails as a request (the round is read tag by
      // tag, and the form given up as the poller's rules say).
      Learn(room, read.error().Message());
      return base::Fail(read.error().WithKind(sources::kManyFailed));
    }
    if (!read) {
      Learn(room, refusedFor);
      return base::Fail(ForTheCall(std::move(read.error()), refusal));
    }
    // An acknowledgement whose results are not those asked, in place, gives no tag another's
    // value: the request failed.
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const PropertyRef& ref = asked[k];
      if (k >= results.size() || !(results[k].object == ref.object) ||
          results[k].property != ref.property || results[k].arrayIndex != ref.arrayIndex) {
        Learn(room, refusedFor);
        return base::Fail(base::Errorf("bacnet: the ReadPropertyMultiple acknowledgement has {} "
                                       "results, not those of the {} properties asked",
                                       results.size(), asked.size())
                              .WithKind(sources::kManyFailed));
      }
    }
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (results[k].err) {
        out.emplace_back(std::unexpect,
                         base::Wrapf(results[k].err->ToError(), "reading {}", asked[k].String()));
      } else {
        out.emplace_back(std::in_place, ReadingOf(results[k].value));
      }
    }
    room.answered.push_back(asked.size());
    start += asked.size();
  }
  Learn(room, refusedFor);
  return out;
}

void ManyReader::Learn(const sources::RoomSeen& room, const std::string& refusal) {
  if (room.tooBig == 0 && room.answered.empty()) return;
  const std::size_t before = size_.Learnt();
  if (room.tooBig != 0) (void)size_.Refused(room.tooBig);
  // The most answered below the least refused; with nothing refused, the largest answered (a
  // size tried again at double that the device now takes).
  const std::size_t fitted =
      room.tooBig != 0 ? room.Fitted() : *std::ranges::max_element(room.answered);
  if (fitted > 0) size_.Answered(fitted);
  const std::size_t after = size_.Learnt();
  // Nothing answered below the least refused: the form fails as a request, which the poller
  // logs; the size is kept unsaid.
  if (after == before || (room.tooBig != 0 && fitted == 0)) return;
  auto properties = [](std::size_t n) {
    return n == 1 ? std::string("1 property") : fmt::format("{} properties", n);
  };
  if (after != 0 && (before == 0 || after < before)) {
    diag::Logf(logf_, "warning",
               "{}: the device answers at most {} a request ({}); asking for no more, and for "
               "more again after {}",
               prefix_, properties(after), refusal, base::FormatDuration(sources::kSizeAgainAfter));
    return;
  }
  diag::Logf(logf_, "info", "{}: the device answers {} a request again", prefix_,
             after == 0 ? std::string("every property asked") : properties(after));
}

}  // namespace tarveloquin::protocols::bacnetclient
