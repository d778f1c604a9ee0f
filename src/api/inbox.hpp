// The inbox folder of the data directory: a bundle copied there is installed once it has stopped
// changing, then filed under done/ or failed/ with a one-line report beside it and the same line
// in the log. Bundles carry credentials, so the folders are 0700 and every file the inbox writes
// or files is 0600.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::api {

class Server;

inline constexpr std::string_view kInboxFolder = "inbox";
inline constexpr std::string_view kInboxDone = "done";
inline constexpr std::string_view kInboxFailed = "failed";
inline constexpr std::string_view kInboxReadme = "README.txt";
inline constexpr std::string_view kInboxUser = "inbox";
inline constexpr base::Duration kInboxScanEvery = std::chrono::seconds(10);

// Whether the inbox takes a file of this name: it ends in ".zip" in any letter case and does not
// begin with ".".
bool InboxCandidate(std::string_view name);
// The name a bundle is filed under: the UTC time "YYYYMMDD-HHMMSS", a hyphen and its name.
std::string InboxStampedName(base::Time t, std::string_view name);

class Inbox {
 public:
  // Installs through `server`, which must outlive the inbox.
  Inbox(Server& server, std::filesystem::path dir);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Creates the folders and, when there is none, the README. Gives the first folder that could
  // not be made.
  base::Status Prepare();
  // Starts the scan task: every 10 s on the server's clock, the first 10 s from now.
  void Start();
  // One scan: each bundle seen unchanged since the last scan is installed and filed, in name
  // order.
  void Scan();
  // Scans finished so far.
  std::uint64_t Scans() const { return scans_.load(); }

 private:
  struct Seen {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    bool operator==(const Seen&) const = default;
  };
  // Installs one file and files it; false when it could not be moved out of the inbox.
  bool Process(const std::string& name, std::uintmax_t size);
  // The result text, or the error whose message is the result text.
  base::Result<std::string> Install(const std::filesystem::path& path, std::uintmax_t size);

  Server& server_;
  const std::filesystem::path dir_;
  std::mutex mu_;                     // held for a whole scan
  std::map<std::string, Seen> seen_;  // by name, as seen at the last scan
  // Files processed but left in the inbox because they could not be moved: not installed again
  // until they change.
  std::map<std::string, Seen> stuck_;
  std::atomic<std::uint64_t> scans_{0};
  std::optional<base::Task> task_;  // last: it ends before what it uses
};

}  // namespace tarveloquin::api
