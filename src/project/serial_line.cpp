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
  return EffectiveLine(rule, device.baud, device.parity, device.dataBits, device.stopBits);
}

LineSources SourcesOf(const LineRule& rule, const Device& device) {
  return LineSources{
      .baud = SourceOf(rule.baud.fixed, device.baud > 0),
      .dataBits = SourceOf(rule.dataBits.fixed, device.dataBits > 0),
      .parity = SourceOf(rule.parity.fixed, ParityLetter(device.parity) != '\0'),
      .stopBits = SourceOf(rule.stopBits.fixed, device.stopBits > 0),
  };
}

}  // namespace tarveloquin::project
