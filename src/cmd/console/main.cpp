#include <cstdio>
#include <string>
#include <vector>

#include "cmd/console/entry.hpp"
#include "cmd/console/runtime.hpp"

int main(int argc, char** argv) {
  namespace console = tarveloquin::cmd::console;
  // Answers are read both through stdio (questions) and straight from the descriptor (secrets,
  // echo off): a buffered stdin would take the lines after a question's answer from piped input,
  // and the secret asked next would find nothing.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  // The program's own file decides whether it acts as the uninstaller; argv[0] stands in when
  // the system cannot tell it.
  auto self = console::OwnProgramPath();
  std::string programFile = self ? *self : std::string(argc > 0 ? argv[0] : "");
  return console::Main(std::vector<std::string>(argv + 1, argv + argc), programFile,
                       console::BuiltHooks());
}
