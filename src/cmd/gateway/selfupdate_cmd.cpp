#include "cmd/gateway/selfupdate_cmd.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/flags.hpp"
#include "cmd/gateway/common.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::cmd::gateway {

using namespace std::chrono_literals;

int SelfUpdateApplyCommand(const std::vector<std::string>& args, selfupdate::Service& service,
                           base::Clock& clock) {
  base::FlagSet fs(std::string(selfupdate::kApplyCommand));
  std::string* exe = fs.String("exe", "", "the gateway's program");
  std::string* newFile = fs.String("new", "", "the fetched build");
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  std::string* from = fs.String("from", "", "the version running");
  std::string* to = fs.String("to", "", "the version fetched");
  std::string* sha256 = fs.String("sha256", "", "the signed digest of the fetched build");
  std::string* size = fs.String("size", "", "the signed size of the fetched build in bytes");
  std::string* signature = fs.String("signature", "", "the signature of the fetched build");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  if (exe->empty() || newFile->empty() || to->empty()) {
    return Failuref("{} is started by the gateway itself", selfupdate::kApplyCommand);
  }
  // Leaves the gateway that started this copy time to finish its answer.
  clock.Sleep(base::Context(), 2s);
  std::int64_t bytes = 0;
  const auto* end = size->data() + size->size();
  if (auto [p, ec] = std::from_chars(size->data(), end, bytes); ec != std::errc() || p != end) {
    bytes = 0;  // the check of the signed record refuses it
  }
  selfupdate::Applier applier{
      .exe = *exe,
      .newFile = *newFile,
      .dataDir = *dataDir,
      .from = *from,
      .to = *to,
      .service = &service,
      .log = [](std::string_view line) { WriteStderr(fmt::format("{}\n", line)); },
      .sha256 = *sha256,
      .size = bytes,
      .signature = *signature,
      .clock = &clock,
  };
  return applier.Run().ok ? kExitOk : kExitFailure;
}

int SelfUpdateRecoverCommand(const std::vector<std::string>& args) {
  base::FlagSet fs(std::string(selfupdate::kRecoverCommand));
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  const selfupdate::Recovery r = selfupdate::RecoverUpdate(*dataDir, selfupdate::ThisStart());
  switch (r.kind) {
    case selfupdate::Recovery::Kind::kRolledBack:
      WriteStderr(
          fmt::format("edge software update to {} failed: {}\n", r.result.to, r.result.error));
      break;
    case selfupdate::Recovery::Kind::kOnTrial:
      WriteStderr(
          "the edge software update's applier ended before it confirmed the new build, which had "
          "come up: it starts once more and is kept when it keeps running\n");
      break;
    default:
      break;
  }
  return kExitOk;
}

int SelfUpdateTrialCommand(const std::vector<std::string>& args) {
  base::FlagSet fs(std::string(selfupdate::kTrialCommand));
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  std::string* wait =
      fs.String("wait-seconds", "", "how long the trial start has to say it started (180)");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  int seconds = 0;
  if (!wait->empty()) {
    const auto* end = wait->data() + wait->size();
    if (auto [p, ec] = std::from_chars(wait->data(), end, seconds);
        ec != std::errc() || p != end || seconds < 1) {
      return Failure("--wait-seconds takes a whole number of seconds from 1");
    }
  }
  int mainPid = 0;
  if (const char* env = std::getenv("MAINPID"); env != nullptr) {
    const std::string_view text(env);
    (void)std::from_chars(text.data(), text.data() + text.size(), mainPid);
  }
  if (selfupdate::BoundTrial(*dataDir, selfupdate::ThisStart(), mainPid,
                             std::chrono::seconds(seconds))) {
    WriteStderr(
        "the edge software update's new build did not say it had started on its trial start: "
        "that start was ended, and the start after it puts the program before back\n");
  }
  return kExitOk;
}

int SelfUpdateStoppedCommand(const std::vector<std::string>& args) {
  base::FlagSet fs(std::string(service::kUpdateStoppedCommand));
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string_view(value != nullptr ? value : "");
  };
  if (service::StoppedOnRequest(env("SERVICE_RESULT"), env("EXIT_CODE"), env("EXIT_STATUS")) &&
      selfupdate::KeepTrialOpen(*dataDir, selfupdate::ThisStart())) {
    WriteStderr(
        "the new edge software's trial start was stopped before its program could take it: the "
        "next start takes it\n");
  }
  return kExitOk;
}

}  // namespace tarveloquin::cmd::gateway
