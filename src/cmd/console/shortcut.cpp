#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/runtime.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/uninstall.hpp"

namespace tarveloquin::cmd::console {

namespace {

constexpr mode_t kMenuDirMode = 0755;
constexpr mode_t kMenuEntryMode = 0644;

// One argument of a Desktop Entry's Exec key: in double quotes with ", `, $ and \ escaped, then
// the string escape of the key's value (\ doubled) and the field-code escape (% doubled).
std::string ExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string DefaultMenuDir() {
  if (const char* v = std::getenv("VELTRANE_MENU_DIR"); v != nullptr && *v != '\0') return v;
  return "/usr/local/share/applications";
}

int Inspect(const Options& o) {
  auto payload = LoadRuntime();
  if (!payload) Fail("{}", payload.error().Message());
  PrintLine(fmt::format("Runtime:       {} for {}, from {}", payload->runtime.version,
                        payload->runtime.target, payload->runtimeSource));
  auto found = FindBundle(o.bundle);
  if (!found) Fail("{}", found.error().Message());
  if (found->empty()) {
    PrintLine("Bundle:        none beside the program or in this folder");
    return kExitOk;
  }
  auto read = ReadBundle(*found);
  if (!read) Fail("{}", read.error().Message());
  const bundle::Manifest& m = read->manifest;
  PrintLine(fmt::format("{:<15}{}", "Bundle:", *found));
  PrintLine(fmt::format("Design:        {} ({}), flow version {}, needs runtime {}", m.designName,
                        m.designId, m.flowVersion, m.runtimeVersion));
  PrintLine(fmt::format("Issued:        {} by {}", m.issuedAt, m.server));
  return kExitOk;
}

std::string MenuEntryText(std::string_view listen) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.4\n"
      "Name=Veltrane\n"
      "Comment=The gateway's web view\n"
      "Exec=xdg-open {}\n"
      "Terminal=false\n"
      "Categories=Network;\n",
      ExecArgument(fmt::format("http://{}/", ReachableAddress(listen))));
}

base::Result<std::string> InstallShortcut(const Options& o, const ShortcutPlaces& places) {
  namespace fs = std::filesystem;
  const std::string copy = (fs::path(o.installDir) / kConsoleCopyName).string();
  const std::string listen = o.listen.empty() ? std::string(kDefaultListen) : o.listen;
  // The entry's lines end at a line break: an address with one cannot stand in it.
  if (HasControl(listen)) {
    return base::Failf("the listen address {} cannot stand in a menu entry", base::Quote(listen));
  }
  std::string self = places.programFile;
  if (self.empty()) {
    auto own = OwnProgramPath();
    if (!own) return base::Fail(base::Wrapf(own.error(), "copy the console to {}", copy));
    self = *own;
  }
  if (!SameFile(self, copy)) {
    auto bytes = base::ReadFile(self);
    base::Status st = bytes ? base::MakeDirs(o.installDir, kMenuDirMode)
                            : base::Status(base::Fail(bytes.error()));
    if (st) st = ReplaceExecutable(copy, *bytes);
    if (!st) return base::Fail(base::Wrapf(st.error(), "copy the console to {}", copy));
  }
  const fs::path entry = fs::path(places.menuDir) / kMenuEntryName;
  base::Status st = base::MakeDirs(places.menuDir, kMenuDirMode);
  if (st) st = base::WriteFileAtomic(entry, MenuEntryText(listen), kMenuEntryMode);
  if (!st) return base::Fail(base::Wrapf(st.error(), "write the menu entry {}", entry.string()));
  return std::string("Veltrane is in the applications menu");
}

}  // namespace tarveloquin::cmd::console
