#include "protocols/hostlink/frames.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

// Unit, header code and end code come before the data.
constexpr std::size_t kReplyFixed = 6;

base::Result<std::string_view> CheckedBody(std::string_view reply, std::string_view tooShort) {
  auto body = StripFrame(reply);
  if (!body) return body;
  if (body->size() < kReplyFixed) return base::Fail(std::string(tooShort));
  const std::string_view code = body->substr(4, 2);
  if (code != "00") {
    return base::Failf("hostlink: end code {}: {}", code, EndCodeText(code));
  }
  return body;
}

}  // namespace

std::uint8_t Fcs(std::string_view bytes) {
  std::uint8_t x = 0;
  for (char c : bytes) x ^= static_cast<std::uint8_t>(c);
  return x;
}

std::string Frame(std::string_view text) {
  std::string f = "@";
  f += text;
  f += fmt::format("{:02X}*\r", Fcs(f));
  return f;
}

std::string BuildRead(int unit, const Address& a, int count) {
  return Frame(fmt::format("{:02d}{}{:04d}{:04d}", unit, ReadCode(a.area), a.word, count));
}

std::string BuildWrite(int unit, const Address& a, std::span<const std::uint16_t> words) {
  std::string text = fmt::format("{:02d}{}{:04d}", unit, WriteCode(a.area), a.word);
  for (std::uint16_t w : words) text += fmt::format("{:04X}", w);
  return Frame(text);
}

std::string_view EndCodeText(std::string_view code) {
  if (code == "00") return "normal completion";
  if (code == "13") return "FCS error";
  if (code == "14") return "format error";
  if (code == "15") return "entry number / address out of range";
  if (code == "16") return "command not supported";
  if (code == "18") return "frame length error";
  return "see Host Link end-code table";
}

base::Result<std::string_view> StripFrame(std::string_view reply) {
  if (reply.size() <= 5 || reply[0] != '@') return base::Fail("hostlink: malformed frame");
  std::size_t end = reply.size();
  while (end > 0 && (reply[end - 1] == '\r' || reply[end - 1] == '\n')) --end;
  if (end < 4 || reply[end - 1] != '*') {
    return base::Fail("hostlink: frame missing '*' terminator");
  }
  const std::size_t fcsAt = end - 3;
  if (fcsAt < 1) return base::Fail("hostlink: frame missing '*' terminator");
  const std::string_view got = reply.substr(fcsAt, 2);
  const std::string want = fmt::format("{:02X}", Fcs(reply.substr(0, fcsAt)));
  if (got != want) return base::Failf("hostlink: FCS {}, want {}", got, want);
  return reply.substr(1, fcsAt - 1);
}

bool Refused(std::string_view reply) {
  auto body = StripFrame(reply);
  return body && body->size() >= kReplyFixed && body->substr(4, 2) != "00";
}

std::string_view ReplyHead(std::string_view reply) {
  if (reply.size() < 5 || reply[0] != '@') return {};
  return reply.substr(1, 4);
}

base::Result<std::vector<std::uint16_t>> ParseReadReply(std::string_view reply) {
  auto body = CheckedBody(reply, "hostlink: read reply too short");
  if (!body) return base::Fail(std::move(body.error()));
  const std::string_view data = body->substr(kReplyFixed);
  if (data.size() % 4 != 0) return base::Fail("hostlink: reply data not word-aligned");
  std::vector<std::uint16_t> words;
  words.reserve(data.size() / 4);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    int w = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = base::HexDigit(data[i + k]);
      if (d < 0) return base::Fail("hostlink: bad hex word");
      w = w * 16 + d;
    }
    words.push_back(static_cast<std::uint16_t>(w));
  }
  return words;
}

base::Status ParseWriteReply(std::string_view reply) {
  auto body = CheckedBody(reply, "hostlink: write reply too short");
  if (!body) return base::Fail(std::move(body.error()));
  return {};
}

void FuzzReplies(ByteView data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  (void)ParseReadReply(text);
  (void)ParseWriteReply(text);
  (void)ReplyHead(text);
  (void)Refused(text);
}

}  // namespace tarveloquin::protocols::hostlink
