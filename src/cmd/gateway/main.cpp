#include <string>
#include <vector>

#include "cmd/gateway/commands.hpp"
#include "secrets/master_key.hpp"

int main(int argc, char** argv) {
  // Before anything else runs: no child process of ours may inherit the master key.
  tarveloquin::secrets::TakeMasterKeyFromEnvironment();
  return tarveloquin::cmd::gateway::Main(std::vector<std::string>(argv + 1, argv + argc));
}
