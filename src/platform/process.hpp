// Running another program and collecting what it printed: never through a shell, so no word of
// the argument list is ever read as shell syntax.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::platform {

struct ProgramOutput {
  int status = 0;      // the exit status, or 128 + the signal number that ended the program
  std::string output;  // standard output and standard error together, in the order written
};

struct ProgramOptions {
  // The program is killed when it has not ended by then; the result is then a kTimeout error.
  std::chrono::milliseconds timeout{60000};
};

// Starts argv[0] (a path, or a name looked up on PATH) with the other words as its arguments,
// standard input from /dev/null, and waits for it to end. A program that cannot be started or
// does not end in time is an error; a program that ends with a non-zero status is not.
base::Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv,
                                       const ProgramOptions& options = {});

}  // namespace tarveloquin::platform
