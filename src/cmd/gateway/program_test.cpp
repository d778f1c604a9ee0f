// The program itself, run as a child process: what the console program and users see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

const char* const kProgramUsage =
    "Veltrane - Discover. Scan. Map. Test. Poll. Convert. Deploy.\n"
    "\n"
    "Usage:\n"
    "  tarveloquin-gateway run [flags]              run in the foreground (UI + API on "
    "127.0.0.1:8787)\n"
    "  tarveloquin-gateway run --config FILE        headless: run one project file, no UI, no "
    "database\n"
    "  tarveloquin-gateway run --config FILE --listen ADDR\n"
    "                                               run the project file with the UI and API on "
    "ADDR\n"
    "  tarveloquin-gateway run --activation         run the design uploaded to the UI as an "
    "activation bundle\n"
    "  tarveloquin-gateway validate --config FILE   validate a project file\n"
    "  tarveloquin-gateway script-test [--file F]   try a Script node's program on its test cases "
    "(JSON in, JSON out)\n"
    "  tarveloquin-gateway service ACTION           install | uninstall | start | stop | status\n"
    "                                               install --config FILE [--listen ADDR] [--lan | "
    "--remote --tls-cert F --tls-key F]\n"
    "  tarveloquin-gateway secrets set OWNER FIELD  store a credential (value from stdin); secrets "
    "list\n"
    "  tarveloquin-gateway user add NAME ROLE       account for remote management (password from "
    "stdin)\n"
    "  tarveloquin-gateway template info FILE       show the devices and parameters of a machine "
    "template\n"
    "  tarveloquin-gateway template apply ...       build the project file of one machine from a "
    "template\n"
    "  tarveloquin-gateway screen-helper            started at login in a desktop session: shows "
    "that desktop to a remote admin\n"
    "  tarveloquin-gateway version\n"
    "\n"
    "Flags of \"run\":\n"
    "  --data-dir DIR     configuration, secrets, buffers and logs (default: OS specific)\n"
    "  --listen ADDR      management address (default 127.0.0.1:8787)\n"
    "  --config FILE      run this project file; headless mode unless --listen or --activation\n"
    "  --no-ui            serve the API without the configuration UI\n"
    "  --open             open the UI in the default browser\n"
    "  --remote           allow management from other hosts: requires --tls-cert, --tls-key and a "
    "user\n"
    "  --lan              serve the web view at a network --listen address (e.g. 0.0.0.0:8787) "
    "over plain http; without sign-in callers can only view\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "  --dev-origin URL   allow the Next.js dev server origin (development only)\n";

ProcessResult RunProgramGateway(std::vector<std::string> args) {
  args.insert(args.begin(),
              (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string());
  return RunProcess(args);
}

// A service that cannot start says why in its log as well as on standard error, which a service's
// user does not see. (A run by hand moves to a free port instead, and echoes its log lines to
// standard error.)
TEST(ProgramTest, AServiceWritesWhyItCannotStartToItsLog) {
  testing::TempDir dir;
  const ProcessResult r = RunProgramGateway({"run", "--service", "--data-dir", dir.Path().string(),
                                             "--listen", "192.0.2.9:27084", "--lan", "--no-ui"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string why = "cannot listen on 192.0.2.9:27084: ";
  EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(why), r.err.rfind(why)) << r.err;
  const std::string log = base::ReadFile(dir / "logs/gateway.log").value_or("");
  EXPECT_NE(log.find("ERROR   " + why), std::string::npos) << log;
}

TEST(ProgramTest, UsageForAMissingOrUnknownCommandWord) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"Run"}, {"VERSION"}, {"help"}, {"-h"}, {"--help"}, {"Version"}, {"secret"}, {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    ProcessResult r = RunProgramGateway(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kProgramUsage);
  }
}

TEST(ProgramTest, VersionLineWhateverFollows) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"--version"},
      {"-v"},
      {"version", "--data-dir", "/nowhere"},
      {"-v", "--bogus", "words"},
  };
  std::string first;
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = RunProgramGateway(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string prefix = "Veltrane 2.5.2 (linux/amd64, ";
    ASSERT_GT(r.out.size(), prefix.size() + 2);
    EXPECT_EQ(r.out.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(r.out.ends_with(")\n"));
    // The runtime version: one word without a closing parenthesis.
    std::string runtime = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 2);
    EXPECT_FALSE(runtime.empty());
    EXPECT_EQ(runtime.find_first_of(" )\n"), std::string::npos) << r.out;
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first);
  }
}

TEST(ProgramTest, FlagErrorsAndHelpOfACommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"run", "--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of run:\n"},
      {{"run", "--no-ui=maybe"}, 2, "invalid boolean value \"maybe\" for -no-ui: parse error\n"},
      {{"run", "--data-dir"}, 2, "flag needs an argument: -data-dir\n"},
      {{"run", "-h"}, 0, "Usage of run:\n"},
      {{"run", "-help"}, 0, "Usage of run:\n"},
      // The flags parse; the run then stops at a data directory that cannot be made.
      {{"run", "--data-dir=/proc/x", "--no-ui"}, 1, "cannot create the data directory /proc/x: "},
      {{"validate", "--config", "p.json"},
       1,
       "cannot read p.json: open p.json: No such file or directory\n"},
      {{"service", "status", "--bogus"},
       2,
       "flag provided but not defined: -bogus\nUsage of service:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProcessResult r = RunProgramGateway(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
  }
  // The flag list names each flag with its help text and default.
  ProcessResult r = RunProgramGateway({"run", "-h"});
  EXPECT_NE(r.err.find("  -data-dir value\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  -service\n    \tstarted by the OS service manager\n"), std::string::npos);
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
