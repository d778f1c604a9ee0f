// The selfupdate-apply command: the detached copy of the program that swaps in a fetched build.
#pragma once

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "selfupdate/update.hpp"

namespace tarveloquin::cmd::gateway {

// Waits 2 s on `clock`, then runs the applier on `service` with the flags' values, logging to
// standard error. Ends with 1 at once when --exe, --new or --to is missing, and with 1 when the
// update failed.
int SelfUpdateApplyCommand(const std::vector<std::string>& args, selfupdate::Service& service,
                           base::Clock& clock);

// The service's pre-start step, run from the applier copy: settles a self-update whose applier
// died (RecoverUpdate on --data-dir) and says on standard error what it did. Ends with 0 unless
// its flags are wrong, so the start goes on.
int SelfUpdateRecoverCommand(const std::vector<std::string>& args);

// The service's post-start step, run from the applier copy: bounds a new build's trial start
// (BoundTrial on --data-dir for this start, whose main process is $MAINPID; --wait-seconds, 180
// when not given). Ends with 0 unless its flags are wrong.
int SelfUpdateTrialCommand(const std::vector<std::string>& args);

// The service's stop-post step, run from the applier copy once a start has ended: when systemd
// says the start was stopped on request ($SERVICE_RESULT, $EXIT_CODE, $EXIT_STATUS) and it was a
// new build's trial start, leaves the trial open for the next start (KeepTrialOpen on --data-dir),
// as the program does itself when the stop finds it running. Ends with 0 unless its flags are
// wrong.
int SelfUpdateStoppedCommand(const std::vector<std::string>& args);

}  // namespace tarveloquin::cmd::gateway
