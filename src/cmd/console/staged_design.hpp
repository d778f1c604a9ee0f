// A new design checked beside the design folder before anything of the running gateway is
// stopped, and what an install keeps aside once it stopped it, to put back when a later step fails.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "bundle/bundle.hpp"
#include "cmd/console/guards.hpp"
#include "cmd/console/options.hpp"
#include "cmd/console/runtime.hpp"

namespace tarveloquin::cmd::console {

// A new design written beside the design folder and checked there: it goes into place only once
// the runtime accepted it, so a refused design never stops the gateway or replaces its design.
struct StagedDesign {
  std::filesystem::path folder;
};

// Writes the bundle's design beside `designDir` and has the runtime `payload` carries validate
// it there; a refusal removes it and fails with the runtime's text.
StagedDesign StageAndCheckDesign(const bundle::Bundle& b, const Payload& payload, const Options& o,
                                 const std::filesystem::path& designDir);

// What an install changed after it stopped the running gateway: a failure of a later step puts
// the previous runtime and design back and starts the service again, so a reinstall that fails
// half-way leaves the gateway running as it did. The put-back runs before the failure is
// reported, so its notes (what state the gateway is in) come before the failure, which ends the
// window's progress, and a window cannot start another install while it runs. Destroyed without
// Done by any other exception, it puts back then; with nothing stopped it only clears what it
// kept aside.
class PutBack {
 public:
  PutBack(std::string target, std::string dataDir, base::Clock& clock)
      : target_(std::move(target)), dataDir_(std::move(dataDir)), clock_(clock) {}
  PutBack(const PutBack&) = delete;
  PutBack& operator=(const PutBack&) = delete;
  ~PutBack() {
    PutBackOnce();
    ClearAside();
  }

  void Stopped() { stopped_ = true; }
  void Replaced() { replaced_ = true; }
  // The service was registered on the data directory `dataDir`, another than this install's: once
  // its registration is removed (Unregistered), a put-back cannot start it again.
  void ServiceOf(std::string dataDir) { serviceOf_ = std::move(dataDir); }
  void Unregistered() { unregistered_ = true; }
  void Done() {
    done_ = true;
    ClearAside();
  }

  // Moves the files of `designDir` that `names` (and update.json) would replace into a folder
  // beside it, to be put back on a failure.
  base::Status SetAside(const std::filesystem::path& designDir,
                        const std::vector<std::string>& names);

 private:
  void PutBackOnce();
  void Undo();
  void ClearAside();

  const std::string target_;
  const std::string dataDir_;
  base::Clock& clock_;
  bool stopped_ = false;
  bool replaced_ = false;
  bool done_ = false;
  bool unregistered_ = false;
  std::string serviceOf_;
  std::filesystem::path designDir_;
  std::filesystem::path aside_;
  std::vector<std::string> put_;
  bool putBack_ = false;
  // Last: gone before anything the put-back uses.
  BeforeFailure beforeFailure_{[this] { PutBackOnce(); }};
};

// Moves the checked design's files into the design folder, each replacing its namesake in one
// step (the namesakes set aside by `putBack` first); an update.json the new design does not carry
// goes.
base::Status PutStagedDesign(const StagedDesign& staged, const std::filesystem::path& designDir,
                             PutBack& putBack);

}  // namespace tarveloquin::cmd::console
