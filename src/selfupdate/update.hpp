// The runtime replacing its own program file with a signed build the portal offers.
//
// Inside the gateway, Fetch downloads and checks the build beside the program file and Launch
// writes the pending-update note and starts a copy of the program, detached, as the applier
// ("selfupdate-apply"). The applier (Applier::Run) checks the build once more, stops the service,
// swaps the files (the program is linked to ".prev", then the new build is renamed over it, so
// the program's name never stands empty), starts the service and waits for the new build's boot
// note; when the new build does not come up it renames ".prev" back over the program. Both sides
// leave their outcome in "runtime-update.json".
//
// The applier holds a lock for as long as it runs. RecoverUpdate settles an update whose applier
// died (killed, or the machine restarted) and left no outcome: the service unit runs it before
// every start from the kept copy of the applier (the build that ran before the update, so a new
// build that cannot even load is still taken out), systemd restarts the service when the
// applier's own unit ends by a signal, and every start of the runtime runs it once more.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "bundle/signed.hpp"
#include "platform/http_client.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::selfupdate {

// The result file's name in the data directory.
inline constexpr std::string_view kResultFile = "runtime-update.json";
// The applier's copy of the program in the data directory.
inline constexpr std::string_view kApplierFile = service::kUpdaterCopy;
// The pending-update note, present from before the service is stopped until the outcome is
// written.
inline constexpr std::string_view kPendingFile = "runtime-update-pending.json";
// Locked by the applier for as long as it runs; the lock ends with its process.
inline constexpr std::string_view kUpdateLockFile = "runtime-update.lock";
// The command the applier copy is started with by Launch.
inline constexpr std::string_view kApplyCommand = "selfupdate-apply";
// The command the service unit runs before every start, from the kept applier copy.
inline constexpr std::string_view kRecoverCommand = service::kUpdateRecoverCommand;
// A build larger than this is refused.
inline constexpr std::int64_t kMaxBuildBytes = std::int64_t{400} << 20;

// The outcome of the last attempt.
struct Result {
  std::string from;
  std::string to;
  bool ok = false;
  std::string error;  // left out of the file when empty
  std::string at;     // UTC, RFC 3339 to the second with "Z"

  bool operator==(const Result&) const = default;
};

// The installed service as the applier sees it.
class Service {
 public:
  virtual ~Service() = default;
  // True only while the service manager reports the service as running.
  virtual bool Running() = 0;
  // Each asks the service manager and does not wait for the service to get there.
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

// One apply run.
struct Applier {
  std::filesystem::path exe;      // the installed program
  std::filesystem::path newFile;  // the fetched build
  std::filesystem::path dataDir;
  std::string from;  // the version running
  std::string to;    // the version fetched
  Service* service = nullptr;
  std::function<void(std::string_view line)> log;  // none: nothing is logged
  base::Duration waitLimit{};                      // for the boot note; 90 s when not positive
  base::Duration steady{};  // the new build must keep running; 20 s when not positive
  base::Duration poll{};    // 1 s when not positive
  // The signed record of the build, checked again against `newFile` right before the swap.
  std::string sha256;
  std::int64_t size = 0;
  std::string signature;
  std::string platform = bundle::BuildPlatform();
  bundle::SigningKey key = bundle::BuildKey();
  // How long a stop may take before the files are touched; 30 s when not positive.
  base::Duration stopWait{};
  base::Clock* clock = nullptr;  // none: the system clock
  // Tests: called right before each change the run makes (a file written, renamed, linked or
  // removed, a request to the service manager), so that a test can end the process there.
  std::function<void()> beforeChange;

  // Runs the update and returns the result it also wrote to the result file.
  Result Run(const base::Context& ctx = base::Context());
};

// The file-name form of a version: every character other than the ASCII letters, the digits,
// "-", "." and "_" becomes one "_".
std::string SafeVersion(std::string_view version);

// Verifies the offer, downloads the build into `folder` as "edge-update-<version>.new" and checks
// its size and digest. Gives the path of the checked file. Refusals that need no network come
// first; nothing is left on disk after a failed check.
base::Result<std::filesystem::path> Fetch(const base::Context& ctx, platform::HttpClient& client,
                                          std::string_view platform,
                                          const std::filesystem::path& folder,
                                          const bundle::UpdateFile& offer,
                                          const bundle::SigningKey& key = bundle::BuildKey());

// What Launch does before it starts the applier: copies `exe` to the data directory as the applier
// (mode 0700, through a temporary file, so the service's pre-start step never finds half a
// program) and writes the pending-update note, so that an applier killed before it changed
// anything still has its download removed and its failure recorded. The paths are made absolute.
base::Status Prepare(const std::filesystem::path& exe, const std::filesystem::path& newFile,
                     const std::filesystem::path& dataDir, std::string_view from,
                     const bundle::UpdateFile& offer);

// The settings of the transient unit the applier runs in where systemd manages the service
// ("systemd-run" properties): when the applier ends without settling the update (killed, kill -9
// or SIGTERM alike), systemd itself restarts the service, whose pre-start step then settles what
// the applier left; after any other end it starts the service, so it is never left stopped.
std::vector<std::string> ApplierUnitProperties(const std::filesystem::path& dataDir);

// Only a newer build than the one running (`from`) replaces the program: the refusal of any other
// names both versions.
base::Status CheckNewer(std::string_view to, std::string_view from);

// Refuses a build that is not newer than `from` (and removes it); otherwise Prepare, then starts
// the applier copy detached with "selfupdate-apply" and the offer's
// version, digest, size and signature. Does not wait for it; when it cannot be started the note
// is taken back.
base::Status Launch(const std::filesystem::path& exe, const std::filesystem::path& newFile,
                    const std::filesystem::path& dataDir, std::string_view from,
                    const bundle::UpdateFile& offer);

// The stored result, or none when the file is missing, unreadable or names no `to`.
std::optional<Result> ReadResult(const std::filesystem::path& dataDir);

// Writes a failed result for an attempt that ended before the applier ran.
void NoteFailure(const std::filesystem::path& dataDir, std::string_view from, std::string_view to,
                 const base::Error& error, const base::Clock& clock = base::SystemClock());

// What RecoverUpdate found and did.
struct Recovery {
  enum class Kind {
    kNone,        // no update was pending
    kInProgress,  // an applier runs: it sees the update through itself
    kSettled,     // the applier wrote its outcome before it died; the note was cleared
    kOnTrial,     // the new build came up before the applier died: it starts once more and
                  // confirms itself once it has run for the steady time (ConfirmWhenSteady)
    kRolledBack,  // the update never confirmed: the program before is back, the failure recorded
  };
  Kind kind = Kind::kNone;
  Result result;  // the stored outcome, for kSettled and kRolledBack
  // The program file held the new build, which was taken out: this process may be running it
  // and has to end so the service manager starts the program before.
  bool programReplaced = false;
};

// Settles an update left pending by an applier that no longer runs. An update that confirmed (its
// result is written) only has its note cleared. A new build in place that came up (it wrote its
// boot note after the update began) and that the applier had not yet found failing gets one more
// start, noted in the note: it is kept when that start runs for the steady time
// (ConfirmWhenSteady). Any other update, and one whose trial start is over, has its files put back
// as they were before it (the program before renamed over the program's name; the fetched build
// and any ".failed" removed) and its failure written to the result file, then the note is
// removed. Run by the service's pre-start step and at every start of the runtime, before
// anything else runs; `start` names the start it runs for (the service manager's identifier of
// it, shared by the pre-start step and the program it starts): the trial is granted to that one
// start, so the second look of the same start finds it settled (kOnTrial) and any later start
// finds the trial over. An empty `start` is no start's: a trial granted for it is over at the next
// look.
Recovery RecoverUpdate(const std::filesystem::path& dataDir, std::string_view start,
                       const base::Clock& clock = base::SystemClock());

// The command the service unit runs once a start's main process runs, from the kept applier copy.
inline constexpr std::string_view kTrialCommand = service::kUpdateTrialCommand;

// Run once the main process (`mainPid`) of the start `start` runs (the unit's post-start step):
// when that start is the trial a new build was granted after its applier died, waits up to
// `limit` (3 min when not positive) for it to say it has started (its boot note). When it does
// not, the pending note gets why and the main process is ended (SIGKILL), so the service manager
// starts the unit again and its pre-start step puts the build before back. Returns at once
// otherwise, and as soon as the main process ends, the build comes up or the update is settled.
// True when it ended the start.
bool BoundTrial(const std::filesystem::path& dataDir, std::string_view start, int mainPid,
                base::Duration limit = {}, base::Clock& clock = base::SystemClock(),
                const base::Context& ctx = base::Context());

// Run when the start `start` ends because it was told to stop (the service manager's stop or
// restart, an interrupt): when it is the trial a new build was granted and nothing settled it yet,
// the trial is left open for the next start instead of counting as a start that ended (the next
// start is held to coming up as the trial start was). True when it did so.
bool KeepTrialOpen(const std::filesystem::path& dataDir, std::string_view start);

// The identifier of this start of the runtime as RecoverUpdate takes it: the one systemd gives
// every process of one start of a unit (INVOCATION_ID), or, outside a unit, one of this process's
// own.
std::string ThisStart();

// Run by a start of the runtime once it serves: when a pending update names `version` as the new
// build, waits `steady` (20 s when not positive) on `clock`, then, once no applier runs (one that
// still runs confirms the update itself; one that ended without a word leaves it to this running
// build) and unless the context stopped, keeps the update when the new build is still under the
// program's name and nothing found it failing: writes the ok result and removes the note. Gives
// the result written, or none.
std::optional<Result> ConfirmWhenSteady(const base::Context& ctx,
                                        const std::filesystem::path& dataDir,
                                        std::string_view version, base::Duration steady = {},
                                        base::Clock& clock = base::SystemClock());

}  // namespace tarveloquin::selfupdate
