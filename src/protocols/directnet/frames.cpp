#include "protocols/directnet/frames.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::protocols::directnet {
namespace {

void AppendText(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

constexpr char kDirectNetDigits[] = "0123456789ABCDEF";

// Two upper-case hex characters of `b`, appended.
template <typename Out>
void AppendHex2(Out& out, std::uint8_t b) {
  out.push_back(static_cast<typename Out::value_type>(kDirectNetDigits[b >> 4]));
  out.push_back(static_cast<typename Out::value_type>(kDirectNetDigits[b & 0x0F]));
}

std::string_view CharsOf(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string Hex2(std::uint8_t b) {
  std::string out;
  AppendHex2(out, b);
  return out;
}

std::uint8_t Lrc(std::string_view chars) {
  std::uint8_t x = 0;
  for (char c : chars) x ^= static_cast<std::uint8_t>(c);
  return x;
}

Bytes Enquiry(int slave) {
  return {kStation, static_cast<std::uint8_t>((slave + 0x20) & 0xFF), kEnq};
}

Bytes BuildHeader(int slave, bool write, std::uint8_t dataType, int address, int byteCount,
                  int masterId) {
  const int chars = WireCount(byteCount);
  Bytes out;
  out.reserve(18);
  out.push_back(kSoh);
  AppendHex2(out, static_cast<std::uint8_t>(slave & 0xFF));
  out.push_back(static_cast<std::uint8_t>(write ? '8' : '0'));
  out.push_back(dataType);
  AppendHex2(out, static_cast<std::uint8_t>((address >> 8) & 0xFF));
  AppendHex2(out, static_cast<std::uint8_t>(address & 0xFF));
  AppendHex2(out, static_cast<std::uint8_t>((chars / 256) & 0xFF));
  AppendHex2(out, static_cast<std::uint8_t>(chars % 256));
  AppendHex2(out, static_cast<std::uint8_t>(masterId & 0xFF));
  const std::string_view body = CharsOf(ByteView(out).subspan(1));
  const std::uint8_t check = Lrc(body);
  out.push_back(kEtb);
  AppendHex2(out, check);
  return out;
}

std::string EncodeData(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) AppendHex2(out, b);
  return out;
}

Bytes BuildDataBlock(std::string_view chars, bool last) {
  Bytes out;
  out.reserve(chars.size() + 4);
  out.push_back(kStx);
  AppendText(out, chars);
  out.push_back(last ? kEtx : kEtb);
  AppendHex2(out, Lrc(chars));
  return out;
}

std::vector<Bytes> DataBlocks(ByteView data) {
  const std::string chars = EncodeData(data);
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < chars.size(); at += kBlockChars) {
    const std::size_t n = std::min(kBlockChars, chars.size() - at);
    blocks.push_back(BuildDataBlock(std::string_view(chars).substr(at, n), at + n == chars.size()));
  }
  return blocks;
}

std::string_view EndName(std::uint8_t terminator) { return terminator == kEtx ? "ETX" : "ETB"; }

base::Result<Block> ParseDataBlock(ByteView block) {
  if (block.size() < 4 || block[0] != kStx) return base::Fail("directnet: malformed data block");
  const auto end = std::find_if(block.begin() + 1, block.end(),
                                [](std::uint8_t b) { return b == kEtx || b == kEtb; });
  if (end == block.end() || block.end() - end < 3) {
    return base::Fail("directnet: data block missing terminator or LRC");
  }
  const std::string_view chars =
      CharsOf(block.subspan(1, static_cast<std::size_t>(end - block.begin() - 1)));
  const std::string_view check =
      CharsOf(block.subspan(static_cast<std::size_t>(end - block.begin() + 1), 2));
  const std::string want = Hex2(Lrc(chars));
  if (check != want) {
    return base::Fail(base::Error(
        fmt::format("{}: the block carries {}, the characters between STX and {} XOR to {}",
                    kLrcMismatch.name, base::Quote(check), EndName(*end), base::Quote(want)),
        &kLrcMismatch));
  }
  auto data = DecodeData(chars);
  if (!data) return base::Fail(std::move(data.error()));
  return Block{.data = std::move(*data), .last = *end == kEtx};
}

base::Result<Bytes> DecodeData(std::string_view chars) {
  if (chars.size() % 2 != 0) {
    return base::Fail("directnet: data block is not an even number of hex characters");
  }
  Bytes out;
  out.reserve(chars.size() / 2);
  for (std::size_t i = 0; i < chars.size(); i += 2) {
    const int hi = base::HexDigit(chars[i]);
    const int lo = base::HexDigit(chars[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("directnet: bad hex in data block");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

void FuzzReplies(ByteView data) {
  (void)ParseDataBlock(data);
  (void)DecodeData(CharsOf(data));
}

}  // namespace tarveloquin::protocols::directnet
