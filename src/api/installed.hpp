// The installed-design record (current-design.json in the data directory): which design runs as
// files, where its project file lies, its version, its link to the design portal, and the
// switches the owner sets (remote access, the remote shell and screen, software updates,
// automatic installs). Several tasks change it; they all go through one InstalledRecords, which
// reads, changes and writes the record under one lock, so no writer undoes another's change.
//
// A record that exists but cannot be read or decoded fails closed: every switch reads off until a
// writer writes a new record (with them off, unless that writer turns its own switch on). A
// missing record gives the defaults: remote access on, shell and screen off, updates on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::secrets {
class Store;
}

namespace tarveloquin::api {

inline constexpr std::string_view kInstalledNoteFile = "current-design.json";
// The folder of the data directory that holds the designs installed as files.
inline constexpr std::string_view kDesignsFolder = "designs";
// The marker the console leaves beside a design it installed (bundle::Installed).
inline constexpr std::string_view kInstalledMarkerName = "installed.json";
// The credential of the site link: the portal's bearer token.
inline constexpr std::string_view kSiteLinkCredential = "update/token";
// The site-link token as it was before the install in progress, kept in the credential store (not
// beside the design, where it would stand in the clear) as the install journal's part: "kept:"
// and the token; empty when no install is in progress.
inline constexpr std::string_view kSiteLinkJournalCredential = "update/token-before-install";
inline constexpr std::string_view kSiteLinkJournalMark = "kept:";

struct InstalledNote {
  std::string config;       // the installed design's project file
  std::string installedAt;  // RFC 3339 in UTC, whole seconds
  std::string designId;
  std::int64_t flowVersion = 0;
  std::string updateServer;
  std::string projectId;  // the design the site link follows
  std::int64_t checkEverySec = 0;
  bool autoAccept = false;
  bool autoAcceptSet = false;  // false: automatic installs count as on
  std::int64_t failedVersion = 0;
  std::string failedError;
  bool remoteAccessOff = false;
  bool otaOff = false;
  bool remoteShellOn = false;
  bool remoteScreenOn = false;

  // Not written: why the record on disk could not be read. Set, every switch above reads off.
  std::string unreadable;

  bool operator==(const InstalledNote&) const = default;
};

base::Json ToJson(const InstalledNote& v);

// The record of `dataDir`. A missing file gives the empty record. A file that cannot be read, is
// not a JSON object, or holds a switch of the wrong type gives the record with every switch off
// and `unreadable` set; any other key of the wrong type is passed over.
InstalledNote ReadInstalledNote(const std::filesystem::path& dataDir);
// Writes the record indented by two spaces through "current-design.json.new" (mode 0640).
base::Status WriteInstalledNote(const std::filesystem::path& dataDir, const InstalledNote& note);

// What the switches allow. Each is off for a record that could not be read.
bool RemoteAllowed(const InstalledNote& note);
bool RemoteShellAllowed(const InstalledNote& note);
bool RemoteScreenAllowed(const InstalledNote& note);
bool OtaAllowed(const InstalledNote& note);
bool AutoAcceptOn(const InstalledNote& note);

// The recorded project file when the record reads, names one and a file exists there; else empty.
std::string InstalledDesignConfig(const std::filesystem::path& dataDir);

// True when `installedAt` is not an RFC 3339 time (empty included) or `t` is not before it.
bool NewerThanNote(base::Time t, std::string_view installedAt);

// The one writer of the record in a process.
class InstalledRecords {
 public:
  InstalledRecords(std::filesystem::path dataDir, diag::LogFn log);

  // The record read anew (nothing is cached). A record that cannot be read is logged once, until
  // it reads again.
  InstalledNote Read() const;
  // Reads the record, lets `change` change it and writes it whole, all under one lock. When
  // `change` returns false nothing is written. Gives the write's error.
  base::Status Update(const std::function<bool(InstalledNote&)>& change);

  const std::filesystem::path& DataDir() const { return dataDir_; }
  const diag::LogFn& Log() const { return log_; }

 private:
  InstalledNote ReadLogged() const;

  const std::filesystem::path dataDir_;
  const diag::LogFn log_;
  std::mutex mu_;  // held over each read, change and write-back
  mutable std::atomic<bool> reportedUnreadable_{false};
};

// Brings the record in line with the design about to run, once at start-up before any other
// writer exists: takes in the link (update.json) and marker (installed.json) the console left
// beside a design in the data directory's designs folder, stores or ends the site link's
// credential, and removes the files it took in. Every outcome is a log line; nothing fails.
void ReconcileInstalledDesign(InstalledRecords& records, secrets::Store* credentials,
                              const std::string& configPath, const std::string& projectId,
                              base::Clock& clock);

}  // namespace tarveloquin::api
