// The supervisor's sessions and processes on this system: desktop sessions from logind, helpers
// started with StartProcess as the session's user, each with a new key in its environment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "screen/supervisor.hpp"

namespace tarveloquin::screen {

// Hands the key of a helper that is being started to whoever checks the helper's handshake.
using KeyHook = std::function<void(const std::string& key)>;

// What a helper is started with, apart from its key.
struct HelperStart {
  std::string exe;                // the program itself
  std::vector<std::string> args;  // "screen-helper", "--api", …
  std::string user;               // the session's user
  std::string display;            // DISPLAY
  std::string xauthority;         // XAUTHORITY; left out when empty
};

// A helper started with StartProcess. Kill ends its whole group with SIGKILL, without waiting.
class ProcessProc final : public Proc {
 public:
  explicit ProcessProc(platform::Process p) : p_(std::move(p)) {}
  std::optional<int> Exited() override;
  void Kill() override;
  pid_t Pid() const { return p_.Pid(); }

 private:
  platform::Process p_;
  std::optional<int> code_;
};

// Starts a helper as s.user (root only): the environment holds DISPLAY, XAUTHORITY, HOME, USER,
// LOGNAME, PATH, XDG_RUNTIME_DIR and kHelperKeyVariable with a new key of 32 random bytes (as
// hex), which `hook` receives first; the working folder is the program's folder.
base::Result<std::unique_ptr<ProcessProc>> StartHelper(const HelperStart& s, const KeyHook& hook);

// The desktop sessions of logind when this process runs as a service under systemd (systemd is
// PID 1 and the unit's INVOCATION_ID is set); none otherwise, and then no supervisor runs.
// `why` gets the reason when there is none.
std::unique_ptr<Sessions> ServiceSessions(std::string exe, std::vector<std::string> args,
                                          KeyHook hook, std::string* why = nullptr);

// The logind source alone, whether or not this is a service; none with `why` where systemd is
// not PID 1 (logind needs it).
std::unique_ptr<Sessions> LogindSessions(std::string exe, std::vector<std::string> args,
                                         KeyHook hook, std::string* why = nullptr);

}  // namespace tarveloquin::screen
