// Test fixture: a stand-in `systemctl` (a small shell script) in a temporary folder with a unit
// folder, a program to register and a folder that tells the manager systemd runs. The script
// records each call, answers `show` with the ActiveState written by SetActive, and fails a verb
// with a text given to Fail.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/systemd.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::service {

class FakeSystemctl {
 public:
  FakeSystemctl() {
    namespace fs = std::filesystem;
    fs::create_directories(tmp_ / "units");
    fs::create_directories(tmp_ / "booted");
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "ctl");
    Write(tmp_ / "ctl/systemctl",
          "#!/bin/sh\n"
          "dir=$(dirname \"$0\")\n"
          "echo \"$*\" >> \"$dir/calls\"\n"
          "if [ -f \"$dir/fail-$1\" ]; then cat \"$dir/fail-$1\" >&2; exit 1; fi\n"
          "if [ \"$1\" = show ]; then\n"
          "  if [ -f \"$dir/active\" ]; then echo \"ActiveState=$(cat \"$dir/active\")\";\n"
          "  else echo ActiveState=inactive; fi\n"
          "fi\n");
    ::chmod((tmp_ / "ctl/systemctl").c_str(), 0755);
    Write(tmp_ / "bin/tarveloquin-gateway", "#!/bin/sh\nexec sleep infinity\n");
    ::chmod((tmp_ / "bin/tarveloquin-gateway").c_str(), 0755);
  }

  const std::filesystem::path& Dir() const { return tmp_.Path(); }
  std::string Program() const { return (tmp_ / "bin/tarveloquin-gateway").string(); }
  std::filesystem::path UnitFile() const { return tmp_ / "units/tarveloquin-gateway.service"; }

  SystemdOptions Options() const {
    SystemdOptions o;
    o.unitDir = tmp_ / "units";
    o.systemctl = (tmp_ / "ctl/systemctl").string();
    o.program = Program();
    o.bootedMarker = tmp_ / "booted";
    o.isAdmin = [] { return true; };
    return o;
  }

  void SetActive(const std::string& state) { Write(tmp_ / "ctl/active", state + "\n"); }
  void Fail(const std::string& verb, const std::string& text) {
    Write(tmp_ / ("ctl/fail-" + verb), text + "\n");
  }

  // The calls so far, one line of arguments each; then forgets them.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> lines;
    std::ifstream in(tmp_ / "ctl/calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(tmp_ / "ctl/calls");
    return lines;
  }

 private:
  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
  }

  testing::TempDir tmp_;
};

}  // namespace tarveloquin::service
