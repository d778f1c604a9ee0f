#include "project/serial_line.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "project/device.hpp"

namespace tarveloquin::project {
namespace {

LineSource SourceOf(bool fixed, bool set) {
  if (fixed) return LineSource::kFixed;
  return set ? LineSource::kSet : LineSource::kDefault;
}

// The fastest rate a serial port of this system is opened with.
constexpr std::int64_t kMostBaud = 4'000'000;

// The letter the driver reads in a parity setting; '\0' for one it does not read.
char ReadParity(ParityWords words, std::string_view parity) {
  switch (words) {
    case ParityWords::kAny:
      return ParityLetter(parity);
    case ParityWords::kWords:
      if (parity == "none") return 'N';
      if (parity == "even") return 'E';
      if (parity == "odd") return 'O';
      return '\0';
    case ParityWords::kWordsAnyCase: {
      const std::string p = base::AsciiLower(parity);
      if (p == "none") return 'N';
      if (p == "even") return 'E';
      if (p == "odd") return 'O';
      return '\0';
    }
    case ParityWords::kIgnored:
      break;
  }
  return '\0';
}

std::string RangeText(int least, int most) {
  return most - least == 1 ? fmt::format("{} or {}", least, most)
                           : fmt::format("{}-{}", least, most);
}

void CheckBounds(std::vector<LineFault>& out, const LineSetting& rule, std::int64_t set,
                 std::string_view field, std::string_view name) {
  if (rule.fixed || set == 0 || (rule.least == 0 && rule.most == 0)) return;
  if (set >= rule.least && set <= rule.most) return;
  out.push_back(
      LineFault{.field = std::string(field),
                .message = fmt::format("{} must be {}", name, RangeText(rule.least, rule.most))});
}

int Pick(const LineSetting& rule, std::int64_t set) {
  if (rule.fixed || set <= 0 || set > 100'000'000) return rule.value;
  return static_cast<int>(set);
}

}  // namespace

std::string SerialLine::Text() const {
  return fmt::format("{} {}{}{}", baud, dataBits, parity, stopBits);
}

char ParityLetter(std::string_view text) {
  const std::string p = base::AsciiLower(base::TrimSpace(text));
  if (p == "n" || p == "none") return 'N';
  if (p == "e" || p == "even") return 'E';
  if (p == "o" || p == "odd") return 'O';
  return '\0';
}

char ParityOf(const LineRule& rule, std::string_view parity) {
  if (rule.parity.fixed) return rule.parity.value;
  const char letter = ReadParity(rule.parity.words, parity);
  return letter == '\0' ? rule.parity.value : letter;
}

SerialLine EffectiveLine(const LineRule& rule, std::int64_t baud, std::string_view parity,
                         std::int64_t dataBits, std::int64_t stopBits) {
  const char letter = ParityLetter(parity);
  return SerialLine{
      .baud = Pick(rule.baud, baud),
      .dataBits = Pick(rule.dataBits, dataBits),
      .parity = rule.parity.fixed || letter == '\0' ? rule.parity.value : letter,
      .stopBits = Pick(rule.stopBits, stopBits),
  };
}

SerialLine EffectiveLine(const LineRule& rule, const Device& device) {
  const char parity = ParityOf(rule, device.parity);
  return EffectiveLine(rule, device.baud, std::string_view(&parity, 1), device.dataBits,
                       device.stopBits);
}

std::vector<LineFault> LineFaults(const LineRule& rule, const Device& device) {
  std::vector<LineFault> out;
  const bool onLine = !base::TrimSpace(device.serialPort).empty();
  if (onLine && !rule.baud.fixed && (device.baud < 0 || device.baud > kMostBaud)) {
    out.push_back({.field = "baud", .message = fmt::format("baud rate must be 1-{}", kMostBaud)});
  }
  CheckBounds(out, rule.dataBits, device.dataBits, "dataBits", "data bits");
  CheckBounds(out, rule.stopBits, device.stopBits, "stopBits", "stop bits");
  return out;
}

base::Status CheckLine(const LineRule& rule, const Device& device) {
  auto faults = LineFaults(rule, device);
  if (faults.empty()) return {};
  return base::Fail(std::move(faults.front().message));
}

std::vector<LineFault> UnreadFaults(const LineRule& rule, const Device& device) {
  std::vector<LineFault> out;
  if (base::TrimSpace(device.serialPort).empty()) return out;
  const SerialLine runs = EffectiveLine(rule, device);
  auto fixed = [&](const LineSetting& setting, std::int64_t set, std::string_view field,
                   std::string_view name) {
    if (!setting.fixed || set == 0 || set == setting.value) return;
    out.push_back(LineFault{
        .field = std::string(field),
        .message =
            fmt::format("{} are always {} on this line; {} would run as {} (the line runs {})",
                        name, setting.value, set, setting.value, runs.Text())});
  };
  fixed(rule.dataBits, device.dataBits, "dataBits", "data bits");
  const std::string_view parity = device.parity;
  if (!parity.empty()) {
    const char read = ReadParity(rule.parity.words, parity);
    const auto word = [](char letter) {
      return letter == 'N' ? "none" : letter == 'O' ? "odd" : "even";
    };
    if (rule.parity.fixed || rule.parity.words == ParityWords::kIgnored) {
      if (ParityLetter(parity) != rule.parity.value) {
        out.push_back(LineFault{
            .field = "parity",
            .message = fmt::format("parity is always {} on this line; {} would run as {} (the line "
                                   "runs {})",
                                   word(rule.parity.value), base::Quote(parity),
                                   word(rule.parity.value), runs.Text())});
      }
    } else if (read == '\0') {
      const char* accepted = rule.parity.words == ParityWords::kWords
                                 ? "none, even or odd, written in lower case"
                             : rule.parity.words == ParityWords::kWordsAnyCase
                                 ? "none, even or odd"
                                 : "none, even, odd or their first letter";
      out.push_back(LineFault{
          .field = "parity",
          .message = fmt::format("parity {} is not one this line reads ({}); it would run as {} "
                                 "(the line runs {})",
                                 base::Quote(parity), accepted, word(runs.parity), runs.Text())});
    }
  }
  fixed(rule.stopBits, device.stopBits, "stopBits", "stop bits");
  return out;
}

LineSources SourcesOf(const LineRule& rule, const Device& device) {
  return LineSources{
      .baud = SourceOf(rule.baud.fixed, device.baud > 0),
      .dataBits = SourceOf(rule.dataBits.fixed, device.dataBits > 0),
      .parity = SourceOf(rule.parity.fixed || rule.parity.words == ParityWords::kIgnored,
                         ReadParity(rule.parity.words, device.parity) != '\0'),
      .stopBits = SourceOf(rule.stopBits.fixed, device.stopBits > 0),
  };
}

}  // namespace tarveloquin::project
