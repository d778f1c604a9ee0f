// The program itself, run as a child process: what users see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

using tarveloquin::testing::ProcessResult;

const char* const kConsoleUsage =
    "Veltrane Console\n"
    "\n"
    "Usage:\n"
    "  veltrane-console                 the console: service, devices, destinations, what to "
    "check,\n"
    "                                   the web view, the live log; the first time: install "
    "(below)\n"
    "  veltrane-console [bundle.zip]    installs the design in the bundle: the runtime as a "
    "service,\n"
    "                                   started, watched; asks for the bundle when none is given\n"
    "  veltrane-console status          the same as the console, without the live log\n"
    "  veltrane-console logs            live values, publishes and the runtime log\n"
    "  veltrane-console open            open the web view in a browser (or print its address)\n"
    "  veltrane-console remote enable   reach the web view from other computers: HTTPS + an "
    "account\n"
    "  veltrane-console remote disable  back to this device only\n"
    "  veltrane-console remote status\n"
    "  veltrane-console uninstall       remove the service and the runtime; asks whether to "
    "delete the\n"
    "                                   data directory (--purge deletes it, --keep-data keeps "
    "it).\n"
    "                                   Uninstall-Veltrane / uninstall-veltrane do the same\n"
    "  veltrane-console inspect         show the runtime this program carries and the bundle "
    "beside it\n"
    "  veltrane-console version\n"
    "\n"
    "Flags:\n"
    "  -bundle string\n"
    "    \tthe activation bundle (default: the one beside the program, or in the current "
    "folder)\n"
    "  -data-dir string\n"
    "    \tthe runtime's data directory (default \"/data\")\n"
    "  -foreground\n"
    "    \tinstall: run the runtime in the foreground instead of installing a service\n"
    "  -install-dir string\n"
    "    \twhere the runtime binary is installed (default \"/opt/tarveloquin/gateway\")\n"
    "  -keep-data\n"
    "    \tuninstall: keep the data directory without asking\n"
    "  -listen string\n"
    "    \tthe runtime's management address (default \"127.0.0.1:8787\")\n"
    "  -no-browser\n"
    "    \tdo not open the web view in a browser\n"
    "  -password string\n"
    "    \tconsole: its password (asked for when empty)\n"
    "  -purge\n"
    "    \tuninstall: delete the data directory as well (the design, the passwords and the "
    "logs it holds)\n"
    "  -text\n"
    "    \tuse this terminal instead of the application window\n"
    "  -ui-helper string\n"
    "    \tinternal: report to the application window at this address\n"
    "  -user string\n"
    "    \tconsole: the account to sign in with when remote access is on\n"
    "  -yes\n"
    "    \tproceed without asking (scripts): install over an existing gateway, or uninstall\n";

std::filesystem::path ConsoleProgram() {
  return tarveloquin::testing::BinaryDir() / "src/cmd/console/veltrane-console";
}

ProcessResult RunConsoleAt(const std::filesystem::path& program, std::vector<std::string> args) {
  args.insert(args.begin(), program.string());
  tarveloquin::testing::ProcessOptions options;
  options.env["TARVELOQUIN_GATEWAY_DATA"] = "/data";
  return tarveloquin::testing::RunProcess(args, options);
}

ProcessResult RunConsole(std::vector<std::string> args) {
  return RunConsoleAt(ConsoleProgram(), std::move(args));
}

// A command word is taken exactly as typed: any other word, in any case, is the usage text and
// status 2, after what the flag parser said.
TEST(ConsoleProgramTest, UnknownWordsGiveTheUsageAndStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"Install"}, {"VERSION"}, {"help"}, {""}, {"remote-enable", "x.zip"}, {"Status", "--text"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = RunConsole(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kConsoleUsage);
  }
  // A flag error ends the run before the command word is looked at.
  ProcessResult flagFirst = RunConsole({"Install", "--bogus"});
  EXPECT_EQ(flagFirst.status, 2);
  EXPECT_EQ(flagFirst.err, std::string("flag provided but not defined: -bogus\n") + kConsoleUsage);
}

// A misspelt flag names itself and ends the run with status 2 before any command starts: the
// flags after it are never dropped into an install in the default folders. -h and --help print
// the usage to standard output and end with status 0.
TEST(ConsoleProgramTest, FlagErrorsAndHelpEndTheRun) {
  tarveloquin::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"install", "--instal-dir", (dir / "install").string(), "--data-dir",
        (dir / "data").string(), "--text", "--yes"},
       2,
       "",
       std::string("flag provided but not defined: -instal-dir\n") + kConsoleUsage},
      {{"--text", "--bogus"},
       2,
       "",
       std::string("flag provided but not defined: -bogus\n") + kConsoleUsage},
      {{"uninstall", "--yes", "--prge"},
       2,
       "",
       std::string("flag provided but not defined: -prge\n") + kConsoleUsage},
      {{"--data-dir"}, 2, "", std::string("flag needs an argument: -data-dir\n") + kConsoleUsage},
      {{"--help"}, 0, kConsoleUsage, ""},
      {{"--text", "-h"}, 0, kConsoleUsage, ""},
      {{"status", "--help", "--bogus"}, 0, kConsoleUsage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    ProcessResult r = RunConsole(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "install"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(ConsoleProgramTest, VersionLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"-v"},
      {"--version"},
      {"version", "--text"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    ProcessResult r = RunConsole(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Veltrane Console 2.5.2 (linux/amd64)\n");
    EXPECT_EQ(r.err, "");
  }
}

// Without a command word the default command runs (install, since nothing is installed here);
// a copy of the program named as the uninstaller runs uninstall instead, unless given a word.
// A command that is not in this build, or finds nothing installed, fails with status 1.
TEST(ConsoleProgramTest, CommandChoice) {
  tarveloquin::testing::TempDir dir;
  const auto uninstaller = dir / "UNINSTALL-tool";
  std::filesystem::copy_file(ConsoleProgram(), uninstaller);
  struct Case {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::string err;
    std::string out;
    int status = 1;
  };
  // Without a command word the window runs unless --text is given (see window_test.cpp).
  // The install command runs: this test's copy carries no runtime, so it stops at its first step.
  const std::string noRuntime =
      "\n  ✗ this program carries no runtime and none is installed beside it. Download the "
      "installer zip for your platform from the website and run the program from the extracted "
      "folder\n";
  const std::string installStart = "Veltrane Console 2.5.2\n\n▸ This device\n";
  const Case cases[] = {
      {ConsoleProgram(), {"--text"}, noRuntime, installStart},
      {ConsoleProgram(), {"design.zip", "--text"}, noRuntime, installStart},
      {ConsoleProgram(),
       {"remote", "enable", "--install-dir", dir.Path().string()},
       "\n  ✗ the runtime is not installed at " + (dir / "tarveloquin-edge").string() + "\n"},
      // Nothing is installed here (as root; another user is sent to pkexec, missing here).
      ::geteuid() == 0
          ? Case{uninstaller,
                 {"--install-dir", dir.Path().string()},
                 "",
                 "Veltrane Console 2.5.2: uninstall\n\n▸ What is installed\n  Veltrane is not "
                 "installed on this machine. Nothing to do.\n",
                 0}
          : Case{uninstaller, {"--install-dir", dir.Path().string()}, "", "", 1},
      {uninstaller,
       {"status", "--install-dir", dir.Path().string()},
       "\n  ✗ the runtime is not installed at " + (dir / "tarveloquin-edge").string() +
           ". Run this program from the folder holding the design's .des file to install it.\n",
       "Veltrane Console 2.5.2\n"},
      {ConsoleProgram(),
       {"--ui-helper", "127.0.0.1:9"},
       "--ui-helper must point at the window on this machine\n",
       "",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.filename().string() + " " + (c.args.empty() ? "" : c.args[0]));
    ProcessResult r = RunConsoleAt(c.program, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::console
