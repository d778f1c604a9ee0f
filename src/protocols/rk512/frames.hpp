// The 3964R line procedure's block and the RK512 telegrams it carries, in this link's own forms:
// a block is the data with every DLE doubled, then DLE ETX, then a block check that is the XOR of
// the data as it was before doubling, XORed with 0x03; a FETCH or SEND telegram is nine bytes
// (0x00 0x00, "F" or "S", area, data block, start word, word count), a SEND followed by its data;
// a response is two bytes the client does not examine, the error number, then the data. Pure
// functions over bytes; the client moves them over the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::rk512 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kNak = 0x15;

inline constexpr std::size_t kTelegramHeader = 9;
inline constexpr std::size_t kResponseHeader = 3;

// The block check of `data`.
std::uint8_t Bcc(ByteView data);
// The block on the line: doubled DLEs, DLE ETX and the block check.
Bytes EncodeBlock(ByteView data);

// The telegrams; db, start and words must fit their fields (the client checks).
Bytes BuildFetch(std::uint8_t area, int db, int start, int words);
Bytes BuildSend(std::uint8_t area, int db, int start, int words, ByteView data);

// A received block, a byte at a time, from the byte after the STX: data bytes, a doubled DLE as
// one, DLE ETX, then the block check.
class BlockDecoder {
 public:
  enum class Step : std::uint8_t {
    kMore,     // feed the next byte
    kDone,     // the block check matched: Data() is the block
    kBadBcc,   // the block check did not match
    kBadDle,   // DLE followed by neither DLE nor ETX (Offending() is that byte)
    kTooLong,  // more data bytes than the bound
  };

  // Room for a block of up to 256 bytes is taken at once (a reply of a few words grows no further).
  explicit BlockDecoder(std::size_t maxData) : max_(maxData) {
    data_.reserve(maxData < 256 ? maxData : 256);
  }
  Step Feed(std::uint8_t byte);
  // Whether the next byte follows a DLE or is the block check (a failure to read it is not a
  // failure to read the block's data).
  bool MidSequence() const { return state_ != State::kData; }
  const Bytes& Data() const { return data_; }
  std::uint8_t Offending() const { return offending_; }
  std::size_t MaxData() const { return max_; }

 private:
  enum class State : std::uint8_t { kData, kAfterDle, kBcc };
  std::size_t max_;
  State state_ = State::kData;
  std::uint8_t sum_ = 0;
  std::uint8_t offending_ = 0;
  Bytes data_;
};

struct Response {
  std::uint8_t error = 0;
  ByteView data;  // into the telegram
};
// A response telegram: at least its three header bytes.
base::Result<Response> ParseResponse(ByteView telegram);
// A non-zero error number as the PLC's error.
base::Error RkError(std::uint8_t number);

// Runs the block decoder and the response parser over `input` and checks what they return; for
// the fuzz target and the mutation pass.
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::rk512
