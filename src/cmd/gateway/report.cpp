#include "cmd/gateway/report.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

// Names, scopes and messages carry what a user typed into a design. Written raw, a line break would
// start a line that reads as another finding, and an escape sequence would reach the terminal, so
// control characters (C0, DEL and C1) are written as escapes and invalid bytes as \xNN; everything
// else, blanks and backslashes included, is written as it is.
std::string EscapeReportField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    char32_t c = r.code;
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c >= 0x80 && c < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(0, r.length));
    }
    text.remove_prefix(r.length);
  }
  return out;
}

}  // namespace

std::string FormatReport(const validation::Report& report) {
  std::string out;
  for (const auto& issue : report.issues) {
    // Padding counts characters, as the fields are names a user wrote.
    auto pad = [](const std::string& text, std::size_t width) {
      std::size_t chars = 0;
      for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
      return chars >= width ? text : text + std::string(width - chars, ' ');
    };
    out += "  " + pad(EscapeReportField(base::AsciiUpper(issue.level)), 7) + " " +
           pad(EscapeReportField(issue.scope), 12) + " " + pad(EscapeReportField(issue.name), 24) +
           " " + EscapeReportField(issue.message) + "\n";
  }
  out += fmt::format("{} error(s), {} warning(s)\n", report.errors, report.warnings);
  return out;
}

void PrintReport(const validation::Report& report) {
  std::string text = FormatReport(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarveloquin::cmd::gateway
