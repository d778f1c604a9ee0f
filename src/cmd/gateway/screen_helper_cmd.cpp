#include "cmd/gateway/screen_helper_cmd.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/flags.hpp"
#include "cmd/gateway/build_info.hpp"
#include "cmd/gateway/common.hpp"
#include "platform/stop_signals.hpp"
#include "screen/helper.hpp"
#include "screen/helper_process.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

std::string CurrentUser() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return pw.pw_name;
}

// The key the supervisor put in the environment, taken out of it so that nothing this process
// starts or reports carries it.
std::string TakeHelperKey() {
  char* k = std::getenv(screen::kHelperKeyVariable);
  if (k == nullptr) return "";
  std::string key = k;
  std::memset(k, 0, key.size());  // also gone from what /proc shows of the starting environment
  ::unsetenv(screen::kHelperKeyVariable);
  return key;
}

}  // namespace

int ScreenHelperCommand(const std::vector<std::string>& args) {
  base::FlagSet fs("screen-helper");
  std::string* api =
      fs.String("api", "http://127.0.0.1:8787", "the gateway's service on this machine");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  std::string key = TakeHelperKey();

  bool another = false;
  auto instance = screen::SingleInstance(&another);
  if (!instance) return kExitOk;

  // Before any thread starts, so that every thread leaves these signals to the stop thread.
  platform::StopSignals signals({SIGINT, SIGTERM});
  screen::HelperLog log;
  std::string user = CurrentUser();
  log(fmt::format("screen helper {} started for {} ({}/{}), the gateway's service at {}",
                  kProgramVersion, user, kOsWord, kArchWord, *api));
  screen::Helper helper{
      .url = screen::HelperUrl(*api),
      .open = [] { return screen::OpenDesktop(); },
      .os = std::string(kOsWord),
      .user = user,
      .key = key,
      .logf = [&log](std::string_view m) { log(m); },
  };
  helper.Run(signals.Stopped());
  return kExitOk;
}

}  // namespace tarveloquin::cmd::gateway
