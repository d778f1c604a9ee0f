#include "support/netns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include "support/testsupport.hpp"

namespace tarveloquin::testing {
namespace {

std::string NetnsPath(const PeerProcess& holder) {
  return fmt::format("/proc/{}/ns/net", holder.Pid());
}

// A child that sits in a new network namespace until its standard input closes.
std::vector<std::string> HolderArgv() {
  return {"unshare", "--net", "--", "sh", "-c", "echo ready; exec cat >/dev/null"};
}

}  // namespace

VethRig::VethRig() : holderA_(HolderArgv()), holderB_(HolderArgv()) {
  if (::geteuid() != 0) {
    reason_ = "making network namespaces needs root";
    return;
  }
  if (FindOnPath("unshare").empty() || FindOnPath("ip").empty() || FindOnPath("nsenter").empty()) {
    reason_ = "unshare, nsenter or ip is not installed";
    return;
  }
  for (PeerProcess* holder : {&holderA_, &holderB_}) {
    auto line = holder->ReadLine(std::chrono::seconds(10));
    if (!line || *line != "ready") {
      reason_ = "unshare --net was refused: " + holder->Stderr();
      return;
    }
  }
  if (!Run({"ip", "link", "add", kA, "netns", std::to_string(holderA_.Pid()), "type", "veth",
            "peer", "name", kB, "netns", std::to_string(holderB_.Pid())})) {
    return;
  }
  if (!RunInA({"ip", "link", "set", kA, "up"}) || !RunInB({"ip", "link", "set", kB, "up"})) {
    return;
  }
  // A frame sent before an end has its carrier and its queue (the kernel sets both up a moment
  // after the link comes up) is dropped: wait until both ends are ready.
  auto up = [this](const std::vector<std::string>& argv) {
    ProcessResult r = RunProcess(argv);
    return r.status == 0 && r.out.find("state UP") != std::string::npos &&
           r.out.find("qdisc noop") == std::string::npos;
  };
  if (!WaitUntil([&] {
        return up(InA({"ip", "link", "show", "dev", kA})) &&
               up(InB({"ip", "link", "show", "dev", kB}));
      })) {
    reason_ = "the veth pair did not come up";
    return;
  }
  ready_ = true;
}

VethRig::~VethRig() {
  holderA_.Stop();
  holderB_.Stop();
}

bool VethRig::Run(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(argv);
  if (r.status == 0) return true;
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  reason_ = fmt::format("{} failed: {}", line, r.err);
  return false;
}

std::vector<std::string> VethRig::InA(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"nsenter", "--net=" + NetnsPath(holderA_), "--"});
  return argv;
}

std::vector<std::string> VethRig::InB(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"nsenter", "--net=" + NetnsPath(holderB_), "--"});
  return argv;
}

bool VethRig::RunInA(const std::vector<std::string>& argv) { return Run(InA(argv)); }
bool VethRig::RunInB(const std::vector<std::string>& argv) { return Run(InB(argv)); }

bool VethRig::EnterA(const std::function<void()>& fn) const { return Enter(holderA_, fn); }
bool VethRig::EnterB(const std::function<void()>& fn) const { return Enter(holderB_, fn); }

bool VethRig::Enter(const PeerProcess& holder, const std::function<void()>& fn) {
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open(NetnsPath(holder).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    ok = ::setns(home, CLONE_NEWNET) == 0;
  }
  if (home >= 0) ::close(home);
  if (there >= 0) ::close(there);
  return ok;
}

}  // namespace tarveloquin::testing
