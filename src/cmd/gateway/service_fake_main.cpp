// The `service` command on the fake service manager, for the tests that run it as a child
// process: the words after the program are those after "service", and the fake keeps its state
// in the file named by TV_FAKE_SERVICE.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/gateway/service_cmd.hpp"
#include "service/fake.hpp"

int main(int argc, char** argv) {
  const char* file = std::getenv("TV_FAKE_SERVICE");
  if (file == nullptr) return 3;
  tarveloquin::service::FakeManager manager(std::filesystem::path(file),
                                            "/usr/bin/tarveloquin-gateway");
  return tarveloquin::cmd::gateway::ServiceCommand(std::vector<std::string>(argv + 1, argv + argc),
                                                   manager);
}
