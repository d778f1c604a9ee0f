#include "service/systemd.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

namespace tarveloquin::service {

namespace {

namespace fs = std::filesystem;

// How long a new build's trial start has to say it started, and the start's own time-out, which
// holds that wait and the steps around it.
constexpr int kTrialWaitSeconds = 180;
constexpr int kStartTimeoutSeconds = 300;

constexpr std::string_view kNoSystemd = "systemd is not running as the init system (PID 1)";

bool PlainChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./:,=+@%$").find(static_cast<char>(c)) != std::string_view::npos;
}

// systemd loads no unit whose program path holds one of these, however it is quoted ("Executable
// name contains special characters"): checked before anything is written, so an install never
// answers "ok" for a service that cannot start.
bool ProgramPathLoadable(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\';
  });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the C escape after a backslash at line[i] (i points after the backslash) into `out` and
// returns the number of characters it took, or 0 for an escape systemd refuses.
std::size_t Unescape(std::string_view rest, std::string& out) {
  if (rest.empty()) return 0;
  switch (rest[0]) {
    case 'a':
      out += '\a';
      return 1;
    case 'b':
      out += '\b';
      return 1;
    case 'f':
      out += '\f';
      return 1;
    case 'n':
      out += '\n';
      return 1;
    case 'r':
      out += '\r';
      return 1;
    case 't':
      out += '\t';
      return 1;
    case 'v':
      out += '\v';
      return 1;
    case 's':
      out += ' ';
      return 1;
    case '\\':
    case '"':
    case '\'':
      out += rest[0];
      return 1;
    case 'x': {
      if (rest.size() < 3) return 0;
      int hi = base::HexDigit(rest[1]), lo = base::HexDigit(rest[2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return 0;
      out += static_cast<char>(hi * 16 + lo);
      return 3;
    }
    case 'u':
    case 'U': {
      std::size_t n = rest[0] == 'u' ? 4 : 8;
      if (rest.size() < n + 1) return 0;
      char32_t code = 0;
      for (std::size_t k = 1; k <= n; k++) {
        int d = base::HexDigit(rest[k]);
        if (d < 0) return 0;
        code = code * 16 + static_cast<char32_t>(d);
      }
      if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
      base::AppendUtf8(out, code);
      return n + 1;
    }
    default:
      if (rest[0] >= '0' && rest[0] <= '7') {
        if (rest.size() < 3) return 0;
        int v = 0;
        for (std::size_t k = 0; k < 3; k++) {
          if (rest[k] < '0' || rest[k] > '7') return 0;
          v = v * 8 + (rest[k] - '0');
        }
        if (v == 0 || v > 255) return 0;
        out += static_cast<char>(v);
        return 3;
      }
      return 0;
  }
}

// "%%" to "%"; other specifiers stay as written (our units hold none).
std::string Unspecify(std::string_view word, char doubled) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); i++) {
    out += word[i];
    if (word[i] == doubled && i + 1 < word.size() && word[i + 1] == doubled) i++;
  }
  return out;
}

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(SystemdOptions options) : options_(std::move(options)) {}

  State Query() override {
    State s;
    s.manager = "systemd";
    s.supported = Booted();
    if (!s.supported) {
      s.detail = std::string(kCannotReach) + std::string(kNoSystemd);
      return s;
    }
    if (!UnitExists()) {
      s.detail = "not installed";
      return s;
    }
    s.installed = true;
    auto active = ActiveState();
    if (!active) return s;
    s.running = *active == "active";
    s.detail = s.running ? "running" : "stopped";
    return s;
  }

  base::Status Control(std::string_view action, const Settings& settings) override {
    bool admin = options_.isAdmin ? options_.isAdmin() : ::geteuid() == 0;
    if (!admin) {
      base::Error cause("only root can register and control system services");
      return base::Fail(base::Error::Wrap(std::string(kNeedsAdmin) + cause.Message(), cause));
    }
    if (!Booted()) return base::Fail(std::string(kCannotReach) + std::string(kNoSystemd));
    if (action == "install") return Install(settings);
    if (!UnitExists()) return base::Fail(std::string(kNotInstalled));
    if (action == "start") {
      // systemd starts an active unit without a word; callers expect a refusal holding "already".
      if (auto active = ActiveState();
          active && (*active == "active" || *active == "activating" || *active == "reloading")) {
        return base::Fail("an instance of the service is already running");
      }
      return Systemctl({"start", "--no-block", Unit()});
    }
    if (action == "stop") return Systemctl({"stop", "--no-block", Unit()});
    if (action == "uninstall") return Uninstall();
    return base::Failf("unknown action {}", base::Quote(action));
  }

  Installation Installed() override {
    Installation in;
    auto text = base::ReadFile(UnitPath());
    if (!text) return in;
    in.exists = true;
    auto words = ExecStartOf(*text);
    if (!words || words->empty()) return in;
    in.program = words->front();
    in.args.assign(words->begin() + 1, words->end());
    return in;
  }

 private:
  std::string Unit() const { return options_.unitName + ".service"; }
  fs::path UnitPath() const { return options_.unitDir / Unit(); }

  bool Booted() const {
    std::error_code ec;
    return fs::is_directory(options_.bootedMarker, ec);
  }

  bool UnitExists() const {
    std::error_code ec;
    return fs::symlink_status(UnitPath(), ec).type() != fs::file_type::not_found && !ec;
  }

  base::Status Systemctl(std::vector<std::string> args) const {
    std::string what = "systemctl";
    for (const auto& a : args) what += " " + a;
    args.insert(args.begin(), options_.systemctl);
    auto out = platform::RunProgram(args);
    if (!out) return base::Fail(base::Wrapf(out.error(), "{}", what));
    if (out->status != 0) {
      std::string_view text = base::TrimSpace(out->output);
      if (text.empty()) return base::Failf("{} ended with status {}", what, out->status);
      return base::Failf("{}: {}", what, text);
    }
    return {};
  }

  // The unit's ActiveState ("active", "inactive", "failed", ...), or nothing when systemd does
  // not answer.
  std::optional<std::string> ActiveState() const {
    auto out = platform::RunProgram({options_.systemctl, "show", "--property=ActiveState", Unit()});
    if (!out || out->status != 0) return std::nullopt;
    std::string_view text = out->output;
    constexpr std::string_view kKey = "ActiveState=";
    auto at = text.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + kKey.size());
    return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
  }

  base::Status Install(const Settings& settings) {
    std::string program = options_.program;
    if (program.empty()) {
      std::error_code ec;
      program = fs::read_symlink("/proc/self/exe", ec).string();
      if (ec) return base::Fail(base::ErrnoError("readlink /proc/self/exe", ec.value()));
    }
    if (program.empty() || program.front() != '/') {
      return base::Failf("the program path {} is not absolute", base::Quote(program));
    }
    if (!ProgramPathLoadable(program)) {
      return base::Failf(
          "the program path {} holds a quote, a backslash or a control character, which systemd "
          "refuses in a service's program; move the program to a path without them and install "
          "again",
          base::Quote(program));
    }
    if (UnitExists()) {
      return base::Failf("the service {} already exists", base::Quote(options_.unitName));
    }
    if (auto st =
            base::WriteFileAtomic(UnitPath(), UnitText(program, InstalledArgs(settings)), 0644);
        !st) {
      return st;
    }
    EnsureHelper();
    // Restarts after failures are part of the unit, so once written and enabled nothing is left.
    if (auto st = Systemctl({"daemon-reload"}); !st) return st;
    return Systemctl({"enable", Unit()});
  }

  base::Status Uninstall() {
    EnsureHelper();
    // Stopping is only asked for: the unit goes away once the service has stopped.
    (void)Systemctl({"stop", "--no-block", Unit()});
    if (auto st = Systemctl({"disable", Unit()}); !st) return st;
    std::error_code ec;
    if (!fs::remove(UnitPath(), ec) && ec) {
      return base::Fail(
          base::ErrnoError(fmt::format("remove {}", UnitPath().string()), ec.value()));
    }
    return Systemctl({"daemon-reload"});
  }

  const SystemdOptions options_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewSystemd(SystemdOptions options) {
  return std::make_unique<Systemd>(std::move(options));
}

std::string QuoteExecWord(std::string_view word, bool isProgram) {
  std::string doubled;
  for (char c : word) {
    doubled += c;
    if (c == '%' || (c == '$' && !isProgram)) doubled += c;
  }
  bool plain = !doubled.empty();
  for (unsigned char c : doubled) plain = plain && PlainChar(c);
  if (plain) return doubled;
  std::string out = "\"";
  for (unsigned char c : doubled) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Result<std::vector<std::string>> SplitExecLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) i++;
    if (i >= line.size()) break;
    std::string word;
    char quote = 0;
    while (i < line.size()) {
      char c = line[i];
      if (quote == 0 && IsBlank(c)) break;
      if (c == '\\') {
        std::size_t used = Unescape(line.substr(i + 1), word);
        if (used == 0) return base::Failf("bad escape in {}", base::Quote(line));
        i += 1 + used;
        continue;
      }
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      i++;
    }
    if (quote != 0) return base::Failf("unbalanced quotes in {}", base::Quote(line));
    word = Unspecify(word, '%');
    if (!words.empty()) word = Unspecify(word, '$');
    words.push_back(std::move(word));
  }
  return words;
}

base::Result<std::vector<std::string>> ExecStartOf(std::string_view unitText) {
  std::string section;
  std::optional<std::string> value;
  while (!unitText.empty()) {
    std::size_t end = unitText.find('\n');
    std::string_view line = unitText.substr(0, end);
    unitText.remove_prefix(end == std::string_view::npos ? unitText.size() : end + 1);
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      section = std::string(line);
      continue;
    }
    if (section != "[Service]") continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || base::TrimSpace(line.substr(0, eq)) != "ExecStart") {
      continue;
    }
    // An empty assignment clears the commands before it.
    value = std::string(base::TrimSpace(line.substr(eq + 1)));
  }
  if (!value || value->empty()) return base::Fail("the unit has no ExecStart line");
  return SplitExecLine(*value);
}

std::string UnitText(std::string_view program, const std::vector<std::string>& args) {
  std::string exec = QuoteExecWord(program, true);
  for (const auto& a : args) exec += " " + QuoteExecWord(a, false);
  // Before every start, the copy of the program that ran the last self-update settles an update
  // whose applier died: a build that never came up is taken out before it is started again, by a
  // program that does not depend on it. "-": a missing copy (no update yet) or its failure does
  // not hold the start back. A relative data directory has no such step either.
  std::string pre;
  std::string post;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--data-dir" || args[i + 1].empty() || args[i + 1].front() != '/') continue;
    const std::string dataDir = args[i + 1];
    // A data directory systemd cannot run a program from goes without the step.
    if (!ProgramPathLoadable(dataDir)) break;
    const std::string copy =
        QuoteExecWord((fs::path(dataDir) / std::string(kUpdaterCopy)).string(), true);
    const std::string data = " --data-dir " + QuoteExecWord(dataDir, false) + "\n";
    pre = "ExecStartPre=-" + copy + " " + std::string(kUpdateRecoverCommand) + data;
    // Once the main process runs, the same copy ends a new build's trial start that does not come
    // up, so the start after it puts the build before back. The wait is generous (a large design
    // is read before the API listens: about 40 s for 100,000 tags on a debug build) and is part of
    // the start, so the start's own time-out (90 s by default) is set above it.
    post = fmt::format("ExecStartPost=-{} {} --wait-seconds {}{}TimeoutStartSec={}\n", copy,
                       kUpdateTrialCommand, kTrialWaitSeconds, data, kStartTimeoutSeconds);
    // Once a start has ended, however it ended, the same copy passes a new build's trial on to
    // the next start when the start was stopped on request before the program could say so itself
    // (in the pre-start step, or before the program took SIGTERM over).
    post += "ExecStopPost=-" + copy + " " + std::string(kUpdateStoppedCommand) + data;
    break;
  }
  return fmt::format(
      "# Written by \"{name} service install\"; install the service again to change it.\n"
      "[Unit]\n"
      "Description={display} - {description}\n"
      "After=network.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "{pre}"
      "ExecStart={exec}\n"
      "{post}"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("name", kServiceName), fmt::arg("display", kDisplayName),
      fmt::arg("description", kDescription), fmt::arg("pre", pre), fmt::arg("exec", exec),
      fmt::arg("post", post));
}

bool StoppedOnRequest(std::string_view serviceResult, std::string_view exitCode,
                      std::string_view exitStatus) {
  if (serviceResult != "success") return false;
  if (exitCode.empty()) return true;
  return exitCode == "killed" && exitStatus == "TERM";
}

base::Result<bool> UpgradeUnit(const SystemdOptions& options) {
  const fs::path path = options.unitDir / (options.unitName + ".service");
  auto text = base::ReadFile(path);
  if (!text) return false;
  auto words = ExecStartOf(*text);
  if (!words || words->empty()) return false;
  const std::string want =
      UnitText(words->front(), std::vector<std::string>(words->begin() + 1, words->end()));
  // Written by this build already: nothing to do. Any other text (a unit from before a step was
  // added or changed) is written again as this build writes it, with the same command line.
  if (*text == want) return false;
  const bool admin = options.isAdmin ? options.isAdmin() : ::geteuid() == 0;
  if (!admin) return base::Fail("only root can rewrite the service's unit");
  if (auto st = base::WriteFileAtomic(path, want, 0644); !st) return base::Fail(st.error());
  auto out = platform::RunProgram({options.systemctl, "daemon-reload"});
  if (!out) return base::Fail(base::Wrapf(out.error(), "systemctl daemon-reload"));
  if (out->status != 0) {
    return base::Failf("systemctl daemon-reload: {}", base::TrimSpace(out->output));
  }
  return true;
}

}  // namespace tarveloquin::service
