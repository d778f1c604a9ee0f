#include "api/installed.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "bundle/bundle.hpp"
#include "bundle/site_link.hpp"
#include "secrets/store.hpp"

namespace tarveloquin::api {
namespace {

namespace record = base::record;
namespace fs = std::filesystem;

// In written order. Keys after `config` and `installedAt` are left out while empty.
constexpr auto kNoteFields = std::tuple{
    record::Always("config", &InstalledNote::config),
    record::Always("installedAt", &InstalledNote::installedAt),
    record::IfSet("designId", &InstalledNote::designId),
    record::IfSet("flowVersion", &InstalledNote::flowVersion),
    record::IfSet("updateServer", &InstalledNote::updateServer),
    record::IfSet("projectId", &InstalledNote::projectId),
    record::IfSet("checkEverySec", &InstalledNote::checkEverySec),
    record::IfSet("autoAccept", &InstalledNote::autoAccept),
    record::IfSet("autoAcceptSet", &InstalledNote::autoAcceptSet),
    record::IfSet("failedVersion", &InstalledNote::failedVersion),
    record::IfSet("failedError", &InstalledNote::failedError),
    record::IfSet("remoteAccessOff", &InstalledNote::remoteAccessOff),
    record::IfSet("otaOff", &InstalledNote::otaOff),
    record::IfSet("remoteShellOn", &InstalledNote::remoteShellOn),
    record::IfSet("remoteScreenOn", &InstalledNote::remoteScreenOn),
};

// The keys whose wrong type makes the whole record fail closed: guessing them could open a way
// in.
bool IsSwitchKey(std::string_view key) {
  return key == "autoAccept" || key == "autoAcceptSet" || key == "remoteAccessOff" ||
         key == "otaOff" || key == "remoteShellOn" || key == "remoteScreenOn";
}

// The record of a file that exists but cannot be trusted: every switch off.
InstalledNote FailClosed(std::string why) {
  InstalledNote note;
  note.remoteAccessOff = true;
  note.otaOff = true;
  note.autoAccept = false;
  note.autoAcceptSet = true;
  note.unreadable = std::move(why);
  return note;
}

fs::path NotePath(const fs::path& dataDir) { return dataDir / kInstalledNoteFile; }

// The modification time of an existing file; nothing when it cannot be read.
std::optional<base::Time> ModTime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether `path` lies below the designs folder of `dataDir`, links and ".." resolved.
bool InDesignsFolder(const fs::path& path, const fs::path& dataDir) {
  std::error_code ec;
  fs::path designs = fs::weakly_canonical(dataDir / kDesignsFolder, ec);
  if (ec) return false;
  fs::path here = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto rel = here.lexically_relative(designs);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

base::Json ToJson(const InstalledNote& v) { return record::Write(v, kNoteFields); }

InstalledNote ReadInstalledNote(const fs::path& dataDir) {
  auto data = base::ReadFile(NotePath(dataDir));
  if (!data) {
    if (base::Is(data.error(), base::kNotFound)) return {};
    return FailClosed(data.error().Message());
  }
  auto json = base::ParseJson(*data);
  if (!json || !json->is_object()) return FailClosed("it is not a JSON object");
  InstalledNote note;
  std::string bad;
  // One key at a time, so that a key of the wrong type leaves the others standing.
  auto readOne = [&](const auto& field) {
    const bool read = record::Read(*json, "", note, std::tuple{field}).has_value();
    if (!IsSwitchKey(field.key) || !bad.empty()) return;
    // A switch that is there must say true or false: null says neither.
    const base::Json* value = base::FindKey(*json, field.key);
    if (!read || (value != nullptr && !value->is_boolean())) bad = std::string(field.key);
  };
  std::apply([&](const auto&... field) { (readOne(field), ...); }, kNoteFields);
  if (!bad.empty()) return FailClosed("its key \"" + bad + "\" is not true or false");
  return note;
}

base::Status WriteInstalledNote(const fs::path& dataDir, const InstalledNote& note) {
  std::string text = base::WriteJson(ToJson(note), {.indent = 2});
  return base::WriteFileAtomic(NotePath(dataDir), text, base::kModeFile, ".new");
}

bool RemoteAllowed(const InstalledNote& note) {
  return note.unreadable.empty() && !note.remoteAccessOff;
}
bool RemoteShellAllowed(const InstalledNote& note) {
  return RemoteAllowed(note) && note.remoteShellOn;
}
bool RemoteScreenAllowed(const InstalledNote& note) {
  return RemoteAllowed(note) && note.remoteScreenOn;
}
bool OtaAllowed(const InstalledNote& note) { return note.unreadable.empty() && !note.otaOff; }
bool AutoAcceptOn(const InstalledNote& note) {
  return note.unreadable.empty() && (note.autoAccept || !note.autoAcceptSet);
}

std::string InstalledDesignConfig(const fs::path& dataDir) {
  InstalledNote note = ReadInstalledNote(dataDir);
  if (!note.unreadable.empty() || note.config.empty()) return {};
  std::error_code ec;
  if (!fs::is_regular_file(note.config, ec)) return {};
  return note.config;
}

bool NewerThanNote(base::Time t, std::string_view installedAt) {
  auto at = base::ParseRfc3339(installedAt);
  return !at || !t.Before(*at);
}

InstalledRecords::InstalledRecords(fs::path dataDir, diag::LogFn log)
    : dataDir_(std::move(dataDir)), log_(std::move(log)) {}

InstalledNote InstalledRecords::ReadLogged() const {
  InstalledNote note = ReadInstalledNote(dataDir_);
  if (note.unreadable.empty()) {
    reportedUnreadable_.store(false);
  } else if (!reportedUnreadable_.exchange(true)) {
    diag::Logf(log_, "error",
               "the installed-design record {} cannot be read ({}): remote access, the remote "
               "shell and screen, software updates and automatic design installs are off until "
               "it is written again",
               NotePath(dataDir_).string(), note.unreadable);
  }
  return note;
}

InstalledNote InstalledRecords::Read() const { return ReadLogged(); }

base::Status InstalledRecords::Update(const std::function<bool(InstalledNote&)>& change) {
  std::lock_guard lock(mu_);
  InstalledNote note = ReadLogged();
  if (!change(note)) return {};
  note.unreadable.clear();
  if (auto st = WriteInstalledNote(dataDir_, note); !st) return st;
  reportedUnreadable_.store(false);
  return {};
}

void ReconcileInstalledDesign(InstalledRecords& records, secrets::Store* credentials,
                              const std::string& configPath, const std::string& projectId,
                              base::Clock& clock) {
  if (configPath.empty() || projectId.empty() || credentials == nullptr) return;
  const diag::LogFn& log = records.Log();
  const fs::path folder = fs::path(configPath).parent_path();
  const fs::path linkPath = folder / bundle::kSiteLinkName;
  const fs::path markerPath = folder / kInstalledMarkerName;
  // Files beside a design elsewhere are not the console's: a link there would hand this
  // gateway to whatever portal it names.
  const bool inDesigns =
      InDesignsFolder(folder.empty() ? fs::path(".") : folder, records.DataDir());
  // Nor is a link or marker that is itself a link to a file elsewhere.
  const bool linkInDesigns = inDesigns && InDesignsFolder(linkPath, records.DataDir());
  const bool markerInDesigns = inDesigns && InDesignsFolder(markerPath, records.DataDir());
  if (!linkInDesigns && Exists(linkPath)) {
    diag::Logf(log, "warning",
               "the link beside the design ({}) is passed over: links are only taken from designs "
               "in {}",
               linkPath.string(), (records.DataDir() / kDesignsFolder).string());
  }

  std::optional<bundle::SiteLink> link;
  std::optional<bundle::Installed> marker;
  base::Time arrival;
  if (linkInDesigns && Exists(linkPath)) {
    auto data = base::ReadFile(linkPath);
    if (!data) {
      diag::Logf(log, "warning", "the link beside the design ({}) cannot be read: {}",
                 linkPath.string(), data.error().Message());
    } else if (auto parsed = bundle::ParseUpdate(*data); !parsed) {
      diag::Logf(log, "warning", "the link beside the design is not usable: {}",
                 parsed.error().Message());
    } else if (parsed->projectId == projectId) {
      link = std::move(*parsed);
      arrival = ModTime(linkPath).value_or(base::Time());
    }
  }
  if (markerInDesigns && Exists(markerPath)) {
    bundle::Installed read;
    // One that cannot be read, or is not for this design, is passed over without a word.
    auto json = base::ParseJson(base::ReadFile(markerPath).value_or(""));
    if (json && FromJson(*json, "", read) && read.designId == projectId) {
      marker = read;
      if (auto t = ModTime(markerPath); t && t->After(arrival)) arrival = *t;
    }
  }

  auto removeFiles = [&] {
    for (const fs::path& p : {linkPath, markerPath}) {
      std::error_code ec;
      fs::remove(p, ec);
      if (ec) diag::Logf(log, "warning", "cannot remove {}: {}", p.string(), ec.message());
    }
  };

  enum class Line { kNone, kLinkStands, kLinkMoved, kLinkEnded };
  Line line = Line::kNone;
  std::string server;
  std::int64_t recordedFlow = 0;
  bool remove = false;
  bool failed = false;
  auto written = records.Update([&](InstalledNote& note) {
    const std::string linkDesign = note.projectId.empty() ? note.designId : note.projectId;
    const bool linked = !note.updateServer.empty() || !note.projectId.empty() ||
                        !credentials->Get(kSiteLinkCredential).empty();
    const bool arrived = link || marker;
    const bool newer = arrived && NewerThanNote(arrival, note.installedAt);
    const bool sameDesign = linkDesign == projectId;
    if (sameDesign && !newer) {
      remove = inDesigns;
      return false;
    }
    if (linkDesign.empty() && !arrived && !linked) return false;

    // Credentials first: a record that names a link whose token was not stored would be worse
    // than the old record. The store keeps a change it could not write in memory and writes it
    // with its next change, so a failed one is taken back: this start changes nothing.
    if (link || !sameDesign) {
      const std::string previous = credentials->Get(kSiteLinkCredential);
      if (auto st = credentials->Set(kSiteLinkCredential, link ? link->token : ""); !st) {
        diag::Logf(log, "error", "{}: {}",
                   link ? "cannot store this design's link to the site"
                        : "cannot end the link to another design",
                   st.error().Message());
        (void)credentials->Set(kSiteLinkCredential, previous);
        failed = true;
        return false;
      }
    }
    note.config = configPath;
    note.designId = projectId;
    note.installedAt = base::FormatRfc3339(clock.Now().Utc().Truncate(std::chrono::seconds(1)));
    if (marker) {
      note.flowVersion = marker->flowVersion;
    } else if (!sameDesign) {
      note.flowVersion = 0;
    }
    note.failedVersion = 0;
    note.failedError.clear();
    recordedFlow = note.flowVersion;
    if (link) {
      note.updateServer = link->server;
      note.projectId = link->projectId;
      note.checkEverySec = link->checkEverySec;
      server = link->server;
      line = sameDesign ? Line::kLinkStands : Line::kLinkMoved;
    } else if (!sameDesign) {
      note.updateServer.clear();
      note.projectId.clear();
      note.checkEverySec = 0;
      if (linked) line = Line::kLinkEnded;
    }
    remove = inDesigns;
    return true;
  });
  if (failed) return;
  if (!written) {
    diag::Logf(log, "error", "cannot record the installed design: {}", written.error().Message());
    return;
  }
  if (remove) removeFiles();
  switch (line) {
    case Line::kLinkStands:
      diag::Logf(log, "info",
                 "the design installed by the console was recorded (flow version {}); its link "
                 "to {} stands",
                 recordedFlow, server);
      break;
    case Line::kLinkMoved:
      diag::Logf(log, "info",
                 "this gateway now runs another design than its link to the site named; it "
                 "checks in at {} as the design it runs",
                 server);
      break;
    case Line::kLinkEnded:
      diag::Logf(log, "warning",
                 "this gateway's link to the site named another design than the one it runs, and "
                 "the installed bundle carried none: the link was ended. Download Ostrovel for "
                 "this device again and install it to link the gateway");
      break;
    case Line::kNone:
      break;
  }
}

}  // namespace tarveloquin::api
