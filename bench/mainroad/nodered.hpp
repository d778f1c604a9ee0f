// Node-RED 4 with node-red-contrib-modbus as the peer a user would pick instead of the gateway:
// installed from npm by the benchmark itself into a folder of the build, and run as a child with a
// flow of one "modbus-read" node per device (one read of every register each second), a function
// node that passes on the registers that changed, one message per register, and an "mqtt out" node.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarveloquin::mainroad {

// Installs Node-RED and the Modbus nodes into `dir` unless they are there; the npm output goes to
// dir/npm.log. Empty when ready, else why not.
std::string InstallNodeRed(const std::filesystem::path& dir);

// `node red.js` with its own user folder and a flow polling the given ports (one device each,
// `registers` holding registers from 0, every `pollMs`), publishing changes at QoS 1 to the
// broker as "<prefix>/Dev<d>/T<a>" with the payload {"value":<v>}.
class NodeRed {
 public:
  NodeRed(const std::filesystem::path& installDir, const std::filesystem::path& userDir,
          const std::vector<int>& ports, int registers, int pollMs, int brokerPort,
          const std::string& prefix);
  ~NodeRed();  // SIGKILL when still running
  NodeRed(const NodeRed&) = delete;
  NodeRed& operator=(const NodeRed&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() const;
  bool Exited();
  // Waits until its log says the flows started; false when it ended or did not in time.
  bool WaitStarted();
  void Stop();

 private:
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
};

}  // namespace tarveloquin::mainroad
