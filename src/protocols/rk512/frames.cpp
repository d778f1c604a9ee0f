#include "protocols/rk512/frames.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace tarveloquin::protocols::rk512 {
namespace {

struct RkPlcError {
  std::uint8_t number;
  std::string_view text;
};

constexpr std::array<RkPlcError, 3> kRkPlcErrors = {{
    {0x01, "data block does not exist"},
    {0x02, "address/length out of range"},
    {0x03, "area not permitted"},
}};

Bytes Telegram(std::uint8_t command, std::uint8_t area, int db, int start, int words) {
  return {0x00,
          0x00,
          command,
          area,
          static_cast<std::uint8_t>(db),
          static_cast<std::uint8_t>(start >> 8),
          static_cast<std::uint8_t>(start),
          static_cast<std::uint8_t>(words >> 8),
          static_cast<std::uint8_t>(words)};
}

}  // namespace

std::uint8_t Bcc(ByteView data) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : data) sum ^= b;
  return static_cast<std::uint8_t>(sum ^ kEtx);
}

Bytes EncodeBlock(ByteView data) {
  Bytes out;
  out.reserve(data.size() + 8);
  for (std::uint8_t b : data) {
    out.push_back(b);
    if (b == kDle) out.push_back(kDle);
  }
  out.push_back(kDle);
  out.push_back(kEtx);
  out.push_back(Bcc(data));
  return out;
}

Bytes BuildFetch(std::uint8_t area, int db, int start, int words) {
  return Telegram('F', area, db, start, words);
}

Bytes BuildSend(std::uint8_t area, int db, int start, int words, ByteView data) {
  Bytes out = Telegram('S', area, db, start, words);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

BlockDecoder::Step BlockDecoder::Feed(std::uint8_t byte) {
  switch (state_) {
    case State::kData:
      if (byte == kDle) {
        state_ = State::kAfterDle;
        return Step::kMore;
      }
      break;
    case State::kAfterDle:
      if (byte == kEtx) {
        state_ = State::kBcc;
        return Step::kMore;
      }
      if (byte != kDle) {
        offending_ = byte;
        return Step::kBadDle;
      }
      state_ = State::kData;
      break;
    case State::kBcc:
      return byte == static_cast<std::uint8_t>(sum_ ^ kEtx) ? Step::kDone : Step::kBadBcc;
  }
  if (data_.size() >= max_) return Step::kTooLong;
  data_.push_back(byte);
  sum_ ^= byte;
  return Step::kMore;
}

base::Result<Response> ParseResponse(ByteView telegram) {
  if (telegram.size() < kResponseHeader) {
    return base::Failf("rk512: response telegram too short ({} bytes)", telegram.size());
  }
  return Response{.error = telegram[2], .data = telegram.subspan(kResponseHeader)};
}

base::Error RkError(std::uint8_t number) {
  for (const RkPlcError& e : kRkPlcErrors) {
    if (e.number == number) return base::Errorf("rk512: PLC error 0x{:02X}: {}", number, e.text);
  }
  return base::Errorf("rk512: PLC error 0x{:02X}", number);
}

void FuzzReplies(ByteView input) {
  BlockDecoder decoder(64);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const BlockDecoder::Step step = decoder.Feed(input[i]);
    if (decoder.Data().size() > decoder.MaxData()) std::abort();
    if (step == BlockDecoder::Step::kMore) continue;
    // A decoded block encodes back to exactly the bytes that were fed.
    if (step == BlockDecoder::Step::kDone &&
        !std::ranges::equal(EncodeBlock(decoder.Data()), input.first(i + 1)))
      std::abort();
    break;
  }
  auto response = ParseResponse(input);
  if (!response) return;
  if (response->data.size() + kResponseHeader != input.size()) std::abort();
  if (response->error != 0 && RkError(response->error).Message().empty()) std::abort();
}

}  // namespace tarveloquin::protocols::rk512
