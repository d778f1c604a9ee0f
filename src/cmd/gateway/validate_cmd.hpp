// The offline checks of the runtime program: `validate` (a project file's design validation
// report) and `script-test` (a script node's test cases), and the project-file loader that `run`
// shares with them.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "project/project.hpp"

namespace tarveloquin::cmd::gateway {

// Reads a project file, checks its format word and normalises it. The error's sentence is the
// command's failure message: "cannot read PATH: …", "PATH is not valid JSON: …" or "PATH is not
// an Veltrane project (gateway-config.json)". With `document`, the file's JSON as written is kept
// there too, for the check of what reading it leaves out (validation::AddDocumentFindings).
base::Result<project::Project> LoadProjectFile(const std::string& path,
                                               base::Json* document = nullptr);

// `validate --config FILE`: prints the report; status 1 when it holds an error.
int ValidateCommand(const std::vector<std::string>& args);

// `script-test [--file F]`: reads the request (standard input by default, at most 4 MiB), runs
// its script tests and prints the report as one line of JSON; status 0 also when tests fail.
int ScriptTestCommand(const std::vector<std::string>& args);

}  // namespace tarveloquin::cmd::gateway
