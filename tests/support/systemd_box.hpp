// The real service manager for a test: Debian's systemd booted as PID 1 of a box of namespaces
// (tests/support/systemd_box.sh). Programs run in the box see its systemctl, its
// /etc/systemd/system and its processes; the box shares this machine's network, so what it serves
// is reached on the loopback address as usual. The box is stopped, with every process in it, when
// this object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::testing {

class SystemdBox {
 public:
  // A box keeping its state in `folder` (made when missing) that may write only there and in
  // `writable`.
  SystemdBox(std::filesystem::path folder, std::vector<std::string> writable)
      : folder_(std::move(folder)), writable_(std::move(writable)) {}
  SystemdBox(const SystemdBox&) = delete;
  SystemdBox& operator=(const SystemdBox&) = delete;
  ~SystemdBox() { Stop(); }

  static std::string Script() { return (SourceDir() / "tests/support/systemd_box.sh").string(); }

  // Boots the box and waits until its manager has finished starting. Empty on success; otherwise
  // why not, and `skipped` set when this machine cannot host a box at all (the kernel refuses the
  // namespaces, no cgroup2, no systemd).
  std::string Start(bool* skipped) {
    std::filesystem::create_directories(folder_);
    std::vector<std::string> argv = {Script(), "start", folder_.string()};
    argv.insert(argv.end(), writable_.begin(), writable_.end());
    const ProcessResult r = RunProcess(argv, {.timeout = std::chrono::seconds(120)});
    *skipped = r.status == 77;
    if (r.status == 0) return {};
    return r.err.empty() ? "systemd_box.sh start ended with status " + std::to_string(r.status)
                         : r.err;
  }

  // Ends every process of the box; its folder (and the units in it) stays for the next Start,
  // which boots the box again as a machine's restart would.
  void Stop() { (void)RunProcess({Script(), "stop", folder_.string()}); }

  // The words to run `command` inside the box.
  std::vector<std::string> Inside(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {Script(), "run", folder_.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // Runs `command` inside the box and waits for it.
  ProcessResult Run(const std::vector<std::string>& command,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return RunProcess(Inside(command), {.timeout = timeout});
  }

  // A property of a unit as systemctl shows it ("MainPID", "ActiveState" ...).
  std::string UnitProperty(const std::string& unit, const std::string& property) const {
    const ProcessResult r = Run({"systemctl", "show", "--value", "--property=" + property, unit});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

 private:
  std::filesystem::path folder_;
  std::vector<std::string> writable_;
};

}  // namespace tarveloquin::testing
