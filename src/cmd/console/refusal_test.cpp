// The console's refusals in a terminal (tmux), with a second real gateway on this machine: each
// one ends the run before anything is written or started.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/console/test_support.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

class RefusalTest : public testui::TmuxFixture {};

TEST_F(RefusalTest, RefusedBeforeAnythingIsWritten) {
  testui::OtherGateway other;
  ASSERT_FALSE(other.Listen().empty()) << other.Log();
  const std::string data = (dir_ / "data").string();
  const std::string install = (dir_ / "install").string();
  struct Case {
    std::vector<std::string> head;  // before the folders' flags
    std::vector<std::string> tail;  // after them
    std::string shown;
    int status;
  };
  const Case cases[] = {
      // The other gateway's address: a service there would end at once, and the other would
      // answer in its place.
      {{"install", "--text", "--yes"},
       {"--listen", other.Listen()},
       other.Listen() + " is taken by another program, which answers there; nothing was installed",
       1},
      // The system's parser would keep the low 16 bits of 99999 (34463).
      {{"install", "--text", "--yes"},
       {"--listen", "127.0.0.1:99999"},
       "has the port \"99999\", which is not a number from 1 to 65535",
       1},
      {{"install", "--text", "--yes"},
       {"--listen", "127.0.0.1:abc"},
       "has the port \"abc\", which is not a number from 1 to 65535",
       1},
      {{"install", "--text", "--yes"},
       {"--listen", "127.0.0.1:0"},
       "has the port \"0\", which is not a number from 1 to 65535",
       1},
      // A folder with a blank, unquoted: its second half is a word nothing takes.
      {{"install", "--text", "--yes", "--listen", other.Listen()},
       {"--install-dir", (dir_ / "my").string(), "dir"},
       "\"dir\" is neither a flag nor the bundle (a .zip file)",
       2},
      // A command word after the flags.
      {{}, {"status"}, "\"status\" is neither a flag nor the bundle", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = "r" + std::to_string(n++);
    SCOPED_TRACE(c.shown);
    std::vector<std::string> argv = {
        "/bin/bash", "-c", "\"$@\"; echo \"[exit $?]\"", "bash",
        (testing::BinaryDir() / "src/cmd/console/veltrane-console").string()};
    argv.insert(argv.end(), c.head.begin(), c.head.end());
    for (const std::string& flag :
         {std::string("--data-dir"), data, std::string("--install-dir"), install}) {
      argv.push_back(flag);
    }
    argv.insert(argv.end(), c.tail.begin(), c.tail.end());
    Start(session, argv);
    ASSERT_TRUE(Shows(session, "[exit ")) << Screen(session);
    const std::string screen = Screen(session);
    EXPECT_NE(screen.find("[exit " + std::to_string(c.status) + "]"), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(install));
    EXPECT_FALSE(fs::exists(dir_ / "my"));
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::console
