#include "cmd/gateway/report.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/text.hpp"

namespace tarveloquin::cmd::gateway {

std::string FormatReport(const validation::Report& report) {
  std::string out;
  for (const auto& issue : report.issues) {
    // Padding counts characters, as the fields are names a user wrote.
    auto pad = [](const std::string& text, std::size_t width) {
      std::size_t chars = 0;
      for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
      return chars >= width ? text : text + std::string(width - chars, ' ');
    };
    out += "  " + pad(base::AsciiUpper(issue.level), 7) + " " + pad(issue.scope, 12) + " " +
           pad(issue.name, 24) + " " + issue.message + "\n";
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
