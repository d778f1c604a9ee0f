#include "protocols/yokogawa/frames.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

std::string_view Field(std::string_view line, std::size_t from, std::size_t to) {
  if (from >= line.size()) return {};
  return line.substr(from, std::min(to, line.size()) - from);
}

}  // namespace

std::string BuildOpen(int station) { return fmt::format("open {:02d}\r\n", station); }
std::string BuildClose(int station) { return fmt::format("close {:02d}\r\n", station); }
std::string BuildFD(int first, int last) {
  return fmt::format("FD 0,{:02d},{:02d}\r\n", first, last);
}

std::string StatusName(char c) {
  switch (c) {
    case 'N':
      return "Normal";
    case 'D':
      return "Differential";
    case 'S':
      return "Skip";
    case 'O':
      return "Over";
    case 'E':
      return "Error";
    default:
      return std::string(1, c);
  }
}

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

base::Status ParseResponse(std::string_view line) {
  line = TrimLineEnd(line);
  if (line.starts_with("E0")) return {};
  if (line.starts_with("E1")) return base::Failf("yokogawa: {}", base::TrimSpace(line.substr(2)));
  if (line.starts_with("E2")) {
    return base::Failf("yokogawa: multiple errors: {}", base::TrimSpace(line.substr(2)));
  }
  return base::Failf("yokogawa: unexpected response {}", base::Quote(line));
}

base::Result<Channel> ParseChannelLine(std::string_view line) {
  line = TrimLineEnd(line);
  if (line.size() < 16)
    return base::Failf("yokogawa: channel line too short: {}", base::Quote(line));
  Channel ch;
  ch.status = StatusName(line[0]);
  ch.kind = line[2] == 'A' ? "computation" : "measurement";
  const std::string_view number = base::TrimSpace(Field(line, 3, 5));
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ch.number);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return base::Failf("yokogawa: bad channel number in {}", base::Quote(line));
  }
  ch.alarm = std::string(base::TrimSpace(Field(line, 5, 9)));
  ch.unit = std::string(base::TrimSpace(Field(line, 9, 15)));
  std::string_view value = base::TrimSpace(line.substr(15));
  if (!value.empty() && ch.status != "Skip") {
    std::string_view digits = value;
    // An optional sign: from_chars takes the minus only, so a plus is dropped here.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const bool signTwice =
        value.starts_with('+') && (digits.starts_with('+') || digits.starts_with('-'));
    const auto [vend, vec] = std::from_chars(digits.data(), digits.data() + digits.size(), ch.value,
                                             std::chars_format::general);
    // from_chars also takes "nan" and "inf", which no recorder prints as a reading.
    if (signTwice || digits.empty() || vec != std::errc() ||
        vend != digits.data() + digits.size() || !std::isfinite(ch.value)) {
      return base::Failf("yokogawa: bad value {} in {}", base::Quote(value), base::Quote(line));
    }
  }
  return ch;
}

base::Result<Data> ParseDataBlock(std::span<const std::string> lines) {
  Data out;
  std::string date, time;
  for (const std::string& raw : lines) {
    const std::string_view line = TrimLineEnd(raw);
    if (line.empty() || line.starts_with("EA") || line.starts_with("EN")) continue;
    if (line.starts_with("DATE")) {
      date = std::string(base::TrimSpace(line.substr(4)));
    } else if (line.starts_with("TIME")) {
      time = std::string(base::TrimSpace(line.substr(4)));
    } else {
      auto ch = ParseChannelLine(line);
      if (!ch) return base::Fail(std::move(ch.error()));
      out.channels.push_back(std::move(*ch));
    }
  }
  out.dateTime = std::string(base::TrimSpace(date + " " + time));
  return out;
}

void FuzzReplies(ByteView data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  (void)ParseResponse(text);
  (void)ParseChannelLine(text);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(at, end - at));
    at = end;
  }
  (void)ParseDataBlock(lines);
}

}  // namespace tarveloquin::protocols::yokogawa
