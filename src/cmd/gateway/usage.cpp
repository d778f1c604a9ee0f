#include "cmd/gateway/usage.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tarveloquin::cmd::gateway {

namespace {

struct Line {
  std::string_view left;
  std::string_view right;  // empty: the line ends after the left column
};

// Command lines: the right column starts in column 48; a continuation line has no left column.
constexpr Line kUsageLines[] = {
    {"tarveloquin-gateway run [flags]", "run in the foreground (UI + API on 127.0.0.1:8787)"},
    {"tarveloquin-gateway run --config FILE", "headless: run one project file, no UI, no database"},
    {"tarveloquin-gateway run --config FILE --listen ADDR", ""},
    {"", "run the project file with the UI and API on ADDR"},
    {"tarveloquin-gateway run --activation",
     "run the design uploaded to the UI as an activation bundle"},
    {"tarveloquin-gateway validate --config FILE", "validate a project file"},
    {"tarveloquin-gateway script-test [--file F]",
     "try a Script node's program on its test cases (JSON in, JSON out)"},
    {"tarveloquin-gateway service ACTION", "install | uninstall | start | stop | status"},
    {"", "install --config FILE [--listen ADDR] [--lan | --remote --tls-cert F --tls-key F]"},
    {"tarveloquin-gateway secrets set OWNER FIELD",
     "store a credential (value from stdin); secrets list"},
    {"tarveloquin-gateway user add NAME ROLE",
     "account for remote management (password from stdin)"},
    {"tarveloquin-gateway template info FILE",
     "show the devices and parameters of a machine template"},
    {"tarveloquin-gateway template apply ...",
     "build the project file of one machine from a template"},
    {"tarveloquin-gateway screen-helper",
     "started at login in a desktop session: shows that desktop to a remote admin"},
    {"tarveloquin-gateway version", ""},
};

// Flag lines of "run": the right column starts in column 22.
constexpr Line kRunFlags[] = {
    {"--data-dir DIR", "configuration, secrets, buffers and logs (default: OS specific)"},
    {"--listen ADDR", "management address (default 127.0.0.1:8787)"},
    {"--config FILE", "run this project file; headless mode unless --listen or --activation"},
    {"--no-ui", "serve the API without the configuration UI"},
    {"--open", "open the UI in the default browser"},
    {"--remote", "allow management from other hosts: requires --tls-cert, --tls-key and a user"},
    {"--lan",
     "serve the web view at a network --listen address (e.g. 0.0.0.0:8787) over plain http; "
     "without sign-in callers can only view"},
    {"--tls-cert FILE, --tls-key FILE", ""},
    {"--dev-origin URL", "allow the Next.js dev server origin (development only)"},
};

void Append(std::string& out, const Line& line, std::size_t width) {
  if (line.right.empty()) {
    out += fmt::format("  {}\n", line.left);
  } else {
    out += fmt::format("  {:<{}}{}\n", line.left, width, line.right);
  }
}

}  // namespace

std::string UsageText() {
  std::string out = "Veltrane - Discover. Scan. Map. Test. Poll. Convert. Deploy.\n\nUsage:\n";
  for (const Line& line : kUsageLines) Append(out, line, 45);
  out += "\nFlags of \"run\":\n";
  for (const Line& line : kRunFlags) Append(out, line, 19);
  return out;
}

}  // namespace tarveloquin::cmd::gateway
