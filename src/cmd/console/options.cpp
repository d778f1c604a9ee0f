#include "cmd/console/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "base/build_info.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "service/data_dir.hpp"

namespace tarveloquin::cmd::console {

namespace {

// A word that is not a flag: empty, or not beginning with "-".
bool NotAFlag(std::string_view arg) { return arg.empty() || arg.front() != '-'; }

// The console's flags, bound to `o`.
struct ConsoleFlags {
  explicit ConsoleFlags(Options& o) : set(std::string(kProgramName)) {
    set.SetValueWord("string");
    bundle = set.String("bundle", "",
                        "the activation bundle (default: the one beside the program, or in the "
                        "current folder)");
    dataDir = set.String("data-dir", service::DefaultDataDir(), "the runtime's data directory");
    installDir =
        set.String("install-dir", DefaultInstallDir(), "where the runtime binary is installed");
    listen = set.String("listen", std::string(kDefaultListen), "the runtime's management address");
    foreground =
        set.Bool("foreground", false,
                 "install: run the runtime in the foreground instead of installing a service");
    noBrowser = set.Bool("no-browser", false, "do not open the web view in a browser");
    user = set.String("user", "", "console: the account to sign in with when remote access is on");
    password = set.String("password", "", "console: its password (asked for when empty)");
    text = set.Bool("text", false, "use this terminal instead of the application window");
    uiHelper =
        set.String("ui-helper", "", "internal: report to the application window at this address");
    yes = set.Bool(
        "yes", false,
        "proceed without asking (scripts): install over an existing gateway, or uninstall");
    purge = set.Bool("purge", false,
                     "uninstall: delete the data directory as well (the design, the passwords "
                     "and the logs it holds)");
    keepData = set.Bool("keep-data", false, "uninstall: keep the data directory without asking");
    target = &o;
  }

  void Store() const {
    target->bundle = *bundle;
    target->dataDir = *dataDir;
    target->installDir = *installDir;
    target->listen = *listen;
    target->listenSet = set.Given("listen");
    target->foreground = *foreground;
    target->noBrowser = *noBrowser;
    target->user = *user;
    target->password = *password;
    target->text = *text;
    target->uiHelper = *uiHelper;
    target->yes = *yes;
    target->purge = *purge;
    target->keepData = *keepData;
  }

  base::FlagSet set;
  std::string *bundle, *dataDir, *installDir, *listen, *user, *password, *uiHelper;
  bool *foreground, *noBrowser, *text, *yes, *purge, *keepData;
  Options* target;
};

struct UsageLine {
  std::string_view form;      // after the program name
  std::string_view text;      // empty: the line ends after the form
  bool continuation = false;  // a further line of the description above: no program name
};

constexpr UsageLine kUsageLines[] = {
    {"", "the console: service, devices, destinations, what to check,"},
    {"", "the web view, the live log; the first time: install (below)", true},
    {"[bundle.zip]", "installs the design in the bundle: the runtime as a service,"},
    {"", "started, watched; asks for the bundle when none is given", true},
    {"status", "the same as the console, without the live log"},
    {"logs", "live values, publishes and the runtime log"},
    {"open", "open the web view in a browser (or print its address)"},
    {"remote enable", "reach the web view from other computers: HTTPS + an account"},
    {"remote disable", "back to this device only"},
    {"remote status", ""},
    {"uninstall", "remove the service and the runtime; asks whether to delete the"},
    {"", "data directory (--purge deletes it, --keep-data keeps it).", true},
    {"", "Uninstall-Veltrane / uninstall-veltrane do the same", true},
    {"inspect", "show the runtime this program carries and the bundle beside it"},
    {"version", ""},
};

// The commands that install nothing: a bundle given to one of them is refused.
bool TakesNoBundle(std::string_view command) {
  for (std::string_view c :
       {"console", "status", "logs", "open", "remote", "uninstall", "version"}) {
    if (c == command) return true;
  }
  return false;
}

// `path` from the root, without "." and ".." elements or a separator at its end.
std::string WholePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string out = whole.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string DefaultInstallDir() { return "/opt/tarveloquin/gateway"; }

bool UninstallerName(std::string_view programFile) {
  return base::AsciiLower(std::filesystem::path(programFile).filename().string())
             .find("uninstall") != std::string::npos;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool IsZipPath(std::string_view arg) { return base::AsciiLower(TrimQuotes(arg)).ends_with(".zip"); }

CommandLine ReadCommandLine(const std::vector<std::string>& args, std::string_view programFile) {
  CommandLine out;
  std::size_t next = 0;
  if (!args.empty() && (args[0] == "-v" || args[0] == "--version")) {
    out.command = "version";
    out.hasCommand = true;
    next = 1;
  } else if (!args.empty() && NotAFlag(args[0]) && !IsZipPath(args[0])) {
    out.command = args[0];
    out.hasCommand = true;
    next = 1;
    if (out.command == "remote" && next < args.size() && NotAFlag(args[next])) {
      out.action = args[next++];
    }
  }
  out.args = args;
  if (!out.hasCommand && UninstallerName(programFile)) {
    out.command = "uninstall";
    out.hasCommand = true;
    out.fromFileName = true;
  }
  std::string bundle;
  // A flag is never the bundle, even one whose value ends in ".zip" (--bundle=x.zip).
  if (next < args.size() && NotAFlag(args[next]) && IsZipPath(args[next])) bundle = args[next++];

  ConsoleFlags flags(out.options);
  auto parsed = flags.set.TryParse(
      std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end()));
  switch (parsed.kind) {
    case base::FlagSet::Outcome::Kind::kOk:
      break;
    case base::FlagSet::Outcome::Kind::kHelp:
      out.messages = UsageText();
      out.exitStatus = kExitOk;
      break;
    case base::FlagSet::Outcome::Kind::kError:
      out.messages = parsed.error + "\n" + UsageText();
      out.exitStatus = kExitUsage;
      break;
  }
  flags.Store();
  std::size_t left = 0;  // the first word after the flags that nothing takes
  if (bundle.empty() && !parsed.rest.empty() && IsZipPath(parsed.rest.front())) {
    bundle = parsed.rest.front();
    left = 1;
  }
  // The flags end at a word that is not one ("—data-dir" typed with a long dash, the second half
  // of an unquoted folder name with a blank, a command word after the flags): it and whatever
  // follows would be dropped unread, so the run stops before anything is written.
  if (!out.exitStatus && parsed.rest.size() > left) {
    const std::string word = base::Quote(parsed.rest[left]);
    out.messages =
        parsed.rest.size() > left + 1
            ? fmt::format("{} is not a flag; the arguments after it were not read\n{}", word,
                          UsageText())
            : fmt::format(
                  "{} is neither a flag nor the bundle (a .zip file); a value with blanks needs "
                  "quotes, and a command comes first\n{}",
                  word, UsageText());
    out.exitStatus = kExitUsage;
  }
  if (!bundle.empty()) out.options.bundle = bundle;
  // A bundle given to a command that installs nothing would be passed over unread.
  if (!out.exitStatus && out.hasCommand && TakesNoBundle(out.command) &&
      (!bundle.empty() || flags.set.Given("bundle"))) {
    out.messages = fmt::format("the {} command takes no bundle ({}); to install it, run {} {}\n{}",
                               out.command, base::Quote(out.options.bundle), kProgramName,
                               base::Quote(out.options.bundle), UsageText());
    out.exitStatus = kExitUsage;
  }
  // The data directory goes into the service's command line and every runtime command, which
  // may run in another folder (systemd starts a service in "/"): a relative one is made whole
  // here, and an empty one would be the current folder.
  if (!out.exitStatus) {
    if (out.options.dataDir.empty()) {
      out.messages = "the --data-dir is empty: give the gateway's data directory\n" + UsageText();
      out.exitStatus = kExitUsage;
    } else {
      out.options.dataDir = WholePath(out.options.dataDir);
    }
  }
  return out;
}

std::string UsageText() {
  std::size_t width = 0;
  for (const UsageLine& line : kUsageLines) {
    width = std::max(width, line.form.size());
  }
  // The program name, a blank and the form, padded so every description starts in one column.
  const std::size_t column = kProgramName.size() + 1 + width + 2;
  std::string out = fmt::format("{}\n\nUsage:\n", kTitle);
  for (const UsageLine& line : kUsageLines) {
    std::string left;
    if (!line.continuation) {
      left = std::string(kProgramName);
      if (!line.form.empty()) left += fmt::format(" {}", line.form);
    }
    if (line.text.empty()) {
      out += fmt::format("  {}\n", left);
    } else {
      out += fmt::format("  {:<{}}{}\n", left, column, line.text);
    }
  }
  Options ignored;
  ConsoleFlags flags(ignored);
  out += "\nFlags:\n" + flags.set.FlagList();
  return out;
}

std::string VersionLine() {
  return fmt::format("{} {} ({}/{})\n", kTitle, base::kReleaseVersion, base::kBuildOs,
                     base::kBuildArch);
}

}  // namespace tarveloquin::cmd::console
