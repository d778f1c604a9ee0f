#include "cmd/console/staged_design.hpp"

#include <map>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "bundle/secrets.hpp"
#include "cmd/console/edge.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

// Names of bundle members never written into the design folder, wherever they stand: the
// credentials stay out of the files, and only the top-level update.json links the design.
bool KeptOutOfDesign(std::string_view name, std::string_view last) {
  if (last == "secrets.json" || last == "installed.json" || last == bundle::kManifestName) {
    return true;
  }
  return last == "update.json" && name != "update.json";
}

std::string LastElement(std::string_view name) {
  auto slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The console's own names beside a design folder: the runtime keeps its design installs' journal
// there as ".F.new", ".F.old", ".F.gone" and ".F.record.json" and acts on them when it starts, so
// none of those is ever the console's.
fs::path StagingFolder(const fs::path& designDir) {
  return designDir.parent_path() / ("." + designDir.filename().string() + ".checking");
}

}  // namespace

StagedDesign StageAndCheckDesign(const bundle::Bundle& b, const Payload& payload, const Options& o,
                                 const fs::path& designDir) {
  Step("Checking the design against this runtime");
  if (auto st = MakeDataDir(o.dataDir); !st) {
    Fail("cannot create {}: {}", o.dataDir, st.error().Message());
  }
  const fs::path staging = StagingFolder(designDir);
  std::error_code ec;
  fs::remove_all(staging, ec);  // left by an install that was ended half-way
  if (auto st = base::MakeDirs(staging, base::kModeDir); !st) {
    Fail("cannot create {}: {}", staging.string(), st.error().Message());
  }
  const auto dropStaging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  std::map<std::string, const std::string*> members;  // in name order
  for (const auto& [name, data] : b.files) members.emplace(name, &data);
  for (const auto& [name, data] : members) {
    const std::string last = LastElement(name);
    if (KeptOutOfDesign(name, last) || !base::SafePathComponent(last)) continue;
    if (auto st = base::WriteFileAtomic(staging / last, *data, base::kModeFile); !st) {
      dropStaging();
      Fail("cannot write {}: {}", name, st.error().Message());
    }
  }
  const std::string installed = base::WriteJson(
      bundle::ToJson(bundle::Installed{b.manifest.designId, b.manifest.flowVersion}));
  if (auto st = base::WriteFileAtomic(staging / "installed.json", installed, base::kModeFile);
      !st) {
    dropStaging();
    Fail("cannot write {}: {}", "installed.json", st.error().Message());
  }
  // The runtime this program carries judges the design: the one installed may be older. An
  // appended runtime is written beside the staged design for the check and removed after it.
  std::string checker = payload.runtimePath;
  std::string scratch;
  if (checker.empty()) {
    scratch = staging.string() + ".runtime";
    if (auto st = base::WriteFileAtomic(scratch, payload.runtimeBytes, kModeProgram); !st) {
      dropStaging();
      Fail("cannot write {}: {}", scratch, st.error().Message());
    }
    checker = scratch;
  }
  EdgeResult validation =
      Edge(checker, o.dataDir, {"validate", "--config", (staging / "project.json").string()});
  if (!scratch.empty()) fs::remove(scratch, ec);
  for (std::string_view rest = validation.text; !rest.empty();) {
    auto nl = rest.find('\n');
    Note("{}", rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (validation.error) {
    dropStaging();
    Fail("the runtime refused the design; nothing was started");
  }
  return StagedDesign{staging};
}

base::Status PutBack::SetAside(const fs::path& designDir, const std::vector<std::string>& names) {
  designDir_ = designDir;
  aside_ = designDir.parent_path() / ("." + designDir.filename().string() + ".previous");
  std::error_code ec;
  fs::remove_all(aside_, ec);
  if (auto st = base::MakeDirs(aside_, base::kModeDir); !st) return st;
  std::vector<std::string> all = names;
  all.push_back("update.json");
  for (const auto& name : all) {
    const fs::path from = designDir / name;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, aside_ / name, ec);
    if (ec) return base::Failf("cannot move {} aside: {}", from.string(), ec.message());
  }
  put_ = names;
  return {};
}

void PutBack::PutBackOnce() {
  if (done_ || !stopped_ || putBack_) return;
  putBack_ = true;
  try {
    Undo();
  } catch (...) {
    // A failure is being reported already; what could not be put back is said in the notes.
  }
}

void PutBack::Undo() {
  std::vector<std::string> failed;
  (void)Edge(target_, dataDir_, {"service", "stop"});
  (void)WaitStatus(target_, dataDir_, "running: true", false, std::chrono::seconds(30), clock_);
  std::error_code ec;
  if (replaced_) {
    fs::rename(target_ + ".old", target_, ec);
    if (ec) failed.push_back(fmt::format("the runtime {} ({})", target_, ec.message()));
  }
  if (!aside_.empty() && fs::exists(aside_, ec)) {
    for (const auto& name : put_) fs::remove(designDir_ / name, ec);
    for (const auto& entry : fs::directory_iterator(aside_, ec)) {
      fs::rename(entry.path(), designDir_ / entry.path().filename(), ec);
      if (ec) failed.push_back(fmt::format("{} ({})", entry.path().string(), ec.message()));
    }
  }
  if (!failed.empty()) {
    Note("the gateway is stopped: could not put back {}", fmt::join(failed, ", "));
    return;
  }
  if (unregistered_ && !serviceOf_.empty()) {
    // The registration now names this install's data directory, whose design was just taken
    // back: starting it would run nothing, and the previous one is gone.
    Note(
        "the previous runtime is back in place, but the gateway is stopped: the service of {} "
        "was removed by this install. Install its design again with --data-dir {} to run it",
        serviceOf_, serviceOf_);
    return;
  }
  EdgeResult start = Edge(target_, dataDir_, {"service", "start"});
  if (start.error && !TextHas(start.text, "already")) {
    Note(
        "the previous runtime and design are back in place, but the gateway is stopped: "
        "service start: {}",
        base::TrimSpace(*start.error));
    return;
  }
  Note("the previous runtime and design are back in place and the gateway was started again");
}

void PutBack::ClearAside() {
  if (aside_.empty()) return;
  std::error_code ec;
  fs::remove_all(aside_, ec);
}

// Moves the checked design's files into the design folder, each replacing its namesake in one
// step (the namesakes set aside by `putBack` first); an update.json the new design does not carry
// goes.
base::Status PutStagedDesign(const StagedDesign& staged, const fs::path& designDir,
                             PutBack& putBack) {
  if (auto st = base::MakeDirs(designDir, base::kModeDir); !st) {
    return base::Failf("cannot create {}: {}", designDir.string(), st.error().Message());
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(staged.folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (ec) return base::Failf("cannot read {}: {}", staged.folder.string(), ec.message());
  if (auto st = putBack.SetAside(designDir, names); !st) return st;
  for (const auto& name : names) {
    const fs::path to = designDir / name;
    fs::rename(staged.folder / name, to, ec);
    if (ec) return base::Failf("cannot write {}: {}", to.string(), ec.message());
  }
  fs::remove_all(staged.folder, ec);
  return {};
}

}  // namespace tarveloquin::cmd::console
