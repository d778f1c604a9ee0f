// Two network namespaces joined by a veth pair: a test's raw Ethernet link on one end, a peer
// program on the other, and nothing of the host's own network in between. Each namespace is held
// by a small child process; when the rig ends (or the test process dies) the children end, the
// namespaces go and the veth pair with them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/peer.hpp"

namespace tarveloquin::testing {

class VethRig {
 public:
  // Makes the namespaces and the pair, both ends up. Needs root (or CAP_SYS_ADMIN and
  // CAP_NET_ADMIN) and the veth driver; where either is missing, Ready() is false and Reason()
  // says why, for the test's skip message.
  VethRig();
  ~VethRig();
  VethRig(const VethRig&) = delete;
  VethRig& operator=(const VethRig&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }

  // The interface names: "veth-a" in namespace A, "veth-b" in namespace B.
  static constexpr const char* kA = "veth-a";
  static constexpr const char* kB = "veth-b";

  // Runs `fn` on the calling thread inside namespace A: sockets it opens stay in A afterwards.
  // False when the thread could not enter or leave A.
  bool EnterA(const std::function<void()>& fn) const;
  bool EnterB(const std::function<void()>& fn) const;
  // argv run inside namespace B (or A), for PeerProcess or RunProcess.
  std::vector<std::string> InB(std::vector<std::string> argv) const;
  std::vector<std::string> InA(std::vector<std::string> argv) const;
  // Runs a command inside namespace A or B ("ip addr add ..."); false with Reason() set when it
  // failed.
  bool RunInA(const std::vector<std::string>& argv);
  bool RunInB(const std::vector<std::string>& argv);

 private:
  bool Run(const std::vector<std::string>& argv);
  static bool Enter(const PeerProcess& holder, const std::function<void()>& fn);

  PeerProcess holderA_;
  PeerProcess holderB_;
  bool ready_ = false;
  std::string reason_;
};

}  // namespace tarveloquin::testing
