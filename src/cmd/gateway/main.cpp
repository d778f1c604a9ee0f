#include <string>
#include <vector>

#include "cmd/gateway/commands.hpp"
#include "protocols/sequence/script_apart.hpp"
#include "secrets/master_key.hpp"

int main(int argc, char** argv) {
  // Before anything else runs: no child process of ours may inherit the master key.
  tarveloquin::secrets::TakeMasterKeyFromEnvironment();
  // Script runs go to this same program under its hidden command; /proc/self/exe stays this
  // program even once an update has replaced its file.
  tarveloquin::protocols::sequence::SetScriptEngineProgram(
      {"/proc/self/exe", std::string(tarveloquin::protocols::sequence::kScriptEngineCommand)});
  return tarveloquin::cmd::gateway::Main(std::vector<std::string>(argv + 1, argv + argc));
}
