#include "cmd/console/options.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

// The data directory's default comes from the environment: fixed for these tests.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TARVELOQUIN_GATEWAY_DATA", "/data", 1); }
  void TearDown() override { ::unsetenv("TARVELOQUIN_GATEWAY_DATA"); }
};

Options Defaults() {
  Options o;
  o.dataDir = "/data";
  o.installDir = "/opt/tarveloquin/gateway";
  o.listen = "127.0.0.1:8787";
  return o;
}

TEST_F(OptionsTest, CommandLineTable) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string command;
    std::string action;
    std::function<void(Options&)> change;  // from the defaults
    std::string messagesStart;             // what the flag parser said, its first line
    std::string programFile = "/opt/x/veltrane-console";
    bool fromFileName = false;
  };
  const Case cases[] = {
      {{}, "", "", nullptr, ""},
      {{"Design.ZIP"}, "", "", [](Options& o) { o.bundle = "Design.ZIP"; }, ""},
      {{"\"/tmp/my design.zip'"},
       "",
       "",
       [](Options& o) { o.bundle = "\"/tmp/my design.zip'"; },
       ""},
      // Quotes are trimmed for the test, blanks are not: a word.
      {{"'a.zip' "}, "'a.zip' ", "", nullptr, ""},
      {{"Install"}, "Install", "", nullptr, ""},
      {{""}, "", "", nullptr, ""},
      {{"", "a.zip"}, "", "", [](Options& o) { o.bundle = "a.zip"; }, ""},
      {{"install", "--text", "design.zip"},
       "install",
       "",
       [](Options& o) { o.text = true, o.bundle = "design.zip"; },
       ""},
      // A second bundle path after the flags is a word nothing takes.
      {{"install", "a.zip", "--yes", "b.zip"},
       "install",
       "",
       [](Options& o) { o.yes = true, o.bundle = "a.zip"; },
       "\"b.zip\" is neither a flag nor the bundle"},
      {{"a.zip", "--bundle", "b.zip"}, "", "", [](Options& o) { o.bundle = "a.zip"; }, ""},
      {{"--bundle=b.zip"}, "", "", [](Options& o) { o.bundle = "b.zip"; }, ""},
      {{"remote", "enable", "--user", "admin"},
       "remote",
       "enable",
       [](Options& o) { o.user = "admin"; },
       ""},
      {{"remote", "--yes"}, "remote", "", [](Options& o) { o.yes = true; }, ""},
      {{"remote", ""}, "remote", "", nullptr, ""},
      // One word left after the flags stops the run as well: an unquoted folder with a blank,
      // a command word placed after the flags.
      {{"status", "remote"}, "status", "", nullptr, "\"remote\" is neither a flag nor the bundle"},
      {{"install", "--install-dir", "O/my", "dir"},
       "install",
       "",
       [](Options& o) { o.installDir = "O/my"; },
       "\"dir\" is neither a flag nor the bundle (a .zip file); a value with blanks needs quotes"},
      {{"--data-dir", "D", "--install-dir", "O", "status"},
       "",
       "",
       [](Options& o) { o.dataDir = "D", o.installDir = "O"; },
       "\"status\" is neither a flag nor the bundle"},
      {{"--listen", "127.0.0.1:8787"}, "", "", [](Options& o) { o.listenSet = true; }, ""},
      {{"-listen=0.0.0.0:80", "--no-browser", "--foreground", "--purge", "--keep-data"},
       "",
       "",
       [](Options& o) {
         o.listen = "0.0.0.0:80", o.listenSet = true, o.noBrowser = true, o.foreground = true;
         o.purge = true, o.keepData = true;
       },
       ""},
      {{"logs", "--data-dir=/d", "--install-dir", "/i", "--password", "p w", "--ui-helper",
        "127.0.0.1:1"},
       "logs",
       "",
       [](Options& o) {
         o.dataDir = "/d", o.installDir = "/i", o.password = "p w", o.uiHelper = "127.0.0.1:1";
       },
       ""},
      // A flag error stops the flags there; the ones before it count (the run ends, see
      // program_test.cpp).
      {{"--text", "--bogus", "--yes"},
       "",
       "",
       [](Options& o) { o.text = true; },
       "flag provided but not defined: -bogus\nVeltrane Console\n"},
      {{"--user"}, "", "", nullptr, "flag needs an argument: -user\n"},
      // A word that is not a flag ends the flags: what follows it would be dropped unread.
      {{"install", "--data-dir", "/d", "stray", "--install-dir", "/i"},
       "install",
       "",
       [](Options& o) { o.dataDir = "/d"; },
       "\"stray\" is not a flag; the arguments after it were not read\nVeltrane Console\n"},
      {{"install", "--text", "d.zip", "stray", "--yes"},
       "install",
       "",
       [](Options& o) { o.text = true, o.bundle = "d.zip"; },
       "\"stray\" is not a flag"},
      {{"--yes", "-h"}, "", "", [](Options& o) { o.yes = true; }, "Veltrane Console\n\nUsage:\n"},
      {{"version"}, "version", "", nullptr, ""},
      {{"-v", "--bogus"}, "version", "", nullptr, "flag provided but not defined: -bogus\n"},
      {{"--version"}, "version", "", nullptr, ""},
      {{"-v"}, "version", "", nullptr, "", "/x/uninstall-veltrane", false},
      // The program's own name makes it the uninstaller, unless a command word is given.
      {{}, "uninstall", "", nullptr, "", "/x/UNINSTALL-tool", true},
      {{"status"}, "status", "", nullptr, "", "/x/UNINSTALL-tool", false},
      {{"--yes"},
       "uninstall",
       "",
       [](Options& o) { o.yes = true; },
       "",
       "/x/Uninstall-Veltrane",
       true},
      {{}, "", "", nullptr, "", "/uninstall/veltrane-console", false},
      // The data directory is taken from the root (the service runs in another folder); an
      // empty one would be the current folder.
      {{"status", "--data-dir", "gw/./data/"},
       "status",
       "",
       [](Options& o) { o.dataDir = (fs::current_path() / "gw/data").string(); },
       ""},
      {{"install", "--data-dir="},
       "install",
       "",
       [](Options& o) { o.dataDir.clear(); },
       "the --data-dir is empty: give the gateway's data directory\nVeltrane Console\n"},
      // A command that installs nothing takes no bundle; inspect shows one.
      {{"status", "--text", "plant.zip"},
       "status",
       "",
       [](Options& o) { o.text = true, o.bundle = "plant.zip"; },
       "the status command takes no bundle (\"plant.zip\"); to install it, run veltrane-console "
       "\"plant.zip\"\n"},
      {{"open", "--bundle", "x.zip"},
       "open",
       "",
       [](Options& o) { o.bundle = "x.zip"; },
       "the open command takes no bundle"},
      {{"remote", "status", "x.zip"},
       "remote",
       "status",
       [](Options& o) { o.bundle = "x.zip"; },
       "the remote command takes no bundle"},
      {{"inspect", "x.zip"}, "inspect", "", [](Options& o) { o.bundle = "x.zip"; }, ""},
  };
  for (const auto& c : cases) {
    std::string name = c.programFile + ":";
    for (const auto& a : c.args) name += " [" + a + "]";
    SCOPED_TRACE(name);
    CommandLine got = ReadCommandLine(c.args, c.programFile);
    Options want = Defaults();
    if (c.change) c.change(want);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.hasCommand, !c.command.empty() || (!c.args.empty() && c.args[0].empty()));
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.fromFileName, c.fromFileName);
    EXPECT_EQ(got.options, want);
    EXPECT_TRUE(got.messages.starts_with(c.messagesStart)) << got.messages;
    EXPECT_EQ(got.messages.empty(), c.messagesStart.empty()) << got.messages;
    // Help ends the run with 0, a flag error with 2; nothing else ends it here.
    std::optional<int> exit;
    if (!c.messagesStart.empty()) exit = got.messages.starts_with("Veltrane Console") ? 0 : 2;
    EXPECT_EQ(got.exitStatus, exit);
  }
}

TEST(IsZipPathTest, QuotesAndCase) {
  for (const char* yes : {"a.zip", "A.ZIP", "\"a b.Zip\"", "'x.zip'", "'\"x.zip\"'", ".zip"}) {
    EXPECT_TRUE(IsZipPath(yes)) << yes;
  }
  for (const char* no : {"", "zip", "a.zip.txt", "a.zi", "status"}) {
    EXPECT_FALSE(IsZipPath(no)) << no;
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::console
