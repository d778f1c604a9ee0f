#include "screen/sessions.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "crypto/crypto.hpp"
#include "screen/helper.hpp"
#include "service/run.hpp"

namespace tarveloquin::screen {

namespace {

constexpr std::size_t kHelperKeyBytes = 32;

// A text sd-login allocated, freed when it goes.
struct SdText {
  char* p = nullptr;
  ~SdText() { std::free(p); }
  std::string Get() const { return p != nullptr ? std::string(p) : std::string(); }
};

// One variable of a running process's environment, read from /proc.
std::string EnvironmentOf(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view rest(all);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view word = rest.substr(0, end);
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
      return std::string(word.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

bool Active(const char* session) { return sd_session_is_active(session) > 0; }

std::string TypeOf(const char* session) {
  SdText t;
  if (sd_session_get_type(session, &t.p) < 0) return "";
  return t.Get();
}

std::string UserOf(const char* session) {
  uid_t uid = 0;
  if (sd_session_get_uid(session, &uid) < 0) return "";
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return pw.pw_name;
}

// XAUTHORITY as the session's processes have it (the first that has one, the leader among the
// oldest): this logind offers no query for the leader itself.
std::string XauthorityOf(const std::string& session) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    SdText of;
    if (sd_pid_get_session(pid, &of.p) < 0 || of.Get() != session) continue;
    std::string value = EnvironmentOf(pid, "XAUTHORITY");
    if (!value.empty()) return value;
  }
  return "";
}

class Logind final : public Sessions {
 public:
  Logind(std::string exe, std::vector<std::string> args, KeyHook hook)
      : exe_(std::move(exe)), args_(std::move(args)), hook_(std::move(hook)) {}

  // seat0's active session first (when it has a display), then the other active x11 sessions in
  // logind's order.
  std::optional<DesktopSession> Active() override {
    SdText seat;
    if (sd_seat_get_active("seat0", &seat.p, nullptr) >= 0 && seat.p != nullptr &&
        screen::Active(seat.p) && HasDisplay(seat.p)) {
      return DesktopSession{seat.Get(), UserOf(seat.p)};
    }
    char** list = nullptr;
    int n = sd_get_sessions(&list);
    std::optional<DesktopSession> found;
    for (int i = 0; i < n; ++i) {
      if (!found && screen::Active(list[i]) && TypeOf(list[i]) == "x11" && HasDisplay(list[i])) {
        found = DesktopSession{list[i], UserOf(list[i])};
      }
      std::free(list[i]);
    }
    std::free(list);
    return found;
  }

  base::Result<std::unique_ptr<Proc>> Start(const DesktopSession& session) override {
    HelperStart s{.exe = exe_, .args = args_, .user = session.user};
    SdText display;
    if (sd_session_get_display(session.id.c_str(), &display.p) < 0 || display.p == nullptr) {
      return base::Failf("the session {} has no X display", session.id);
    }
    s.display = display.Get();
    s.xauthority = XauthorityOf(session.id);
    if (s.user.empty()) return base::Failf("the user of session {} cannot be found", session.id);
    auto p = StartHelper(s, hook_);
    if (!p) return std::unexpected(p.error());
    return std::unique_ptr<Proc>(std::move(*p));
  }

 private:
  static bool HasDisplay(const char* session) {
    SdText d;
    return sd_session_get_display(session, &d.p) >= 0 && d.p != nullptr && *d.p != '\0';
  }

  std::string exe_;
  std::vector<std::string> args_;
  KeyHook hook_;
};

}  // namespace

std::optional<int> ProcessProc::Exited() {
  if (!code_) code_ = p_.Wait(std::chrono::steady_clock::now());
  return code_;
}

void ProcessProc::Kill() {
  if (code_) return;
  p_.Signal(SIGKILL);
  // SIGKILL ends the group at once; this only reaps the helper, and never waits long.
  code_ =
      p_.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(1)).value_or(128 + SIGKILL);
}

base::Result<std::unique_ptr<ProcessProc>> StartHelper(const HelperStart& s, const KeyHook& hook) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(s.user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return base::Failf("there is no user {}", s.user);
  }
  std::string key = crypto::HexLower(crypto::RandomBytes(kHelperKeyBytes));
  std::vector<std::string> env = {
      "DISPLAY=" + s.display,
      fmt::format("HOME={}", pw.pw_dir),
      "USER=" + s.user,
      "LOGNAME=" + s.user,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      fmt::format("XDG_RUNTIME_DIR=/run/user/{}", pw.pw_uid),
      fmt::format("{}={}", kHelperKeyVariable, key),
  };
  if (!s.xauthority.empty()) env.push_back("XAUTHORITY=" + s.xauthority);
  if (hook) hook(key);
  std::vector<std::string> argv{s.exe};
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  platform::StartOptions options{
      .folder = std::filesystem::path(s.exe).parent_path().string(),
      .environment = std::move(env),
      .user = s.user,
  };
  auto p = platform::StartProcess(argv, options);
  if (!p) return std::unexpected(p.error());
  return std::make_unique<ProcessProc>(std::move(*p));
}

std::unique_ptr<Sessions> LogindSessions(std::string exe, std::vector<std::string> args,
                                         KeyHook hook, std::string* why) {
  if (sd_booted() <= 0) {
    if (why != nullptr)
      *why = "systemd is not running here (it is not process 1), so logind has no sessions";
    return nullptr;
  }
  return std::make_unique<Logind>(std::move(exe), std::move(args), std::move(hook));
}

std::unique_ptr<Sessions> ServiceSessions(std::string exe, std::vector<std::string> args,
                                          KeyHook hook, std::string* why) {
  if (!service::UnderServiceManager()) {
    if (why != nullptr) *why = "not running as a service";
    return nullptr;
  }
  return LogindSessions(std::move(exe), std::move(args), std::move(hook), why);
}

}  // namespace tarveloquin::screen
