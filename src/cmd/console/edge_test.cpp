// The runtime program's commands as the console runs them.
#include "cmd/console/edge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

TEST(InstallHelpersTest, EdgeTextAndFailure) {
  testing::TempDir dir;
  const std::string script = (dir / "edge.sh").string();
  ASSERT_TRUE(base::WriteFileAtomic(
      script, "#!/bin/sh\nprintf '  out %s\\n' \"$*\"; printf 'err\\n\\n' >&2; exit ${CODE:-0}\n",
      0755));
  EdgeResult ok = Edge(script, "/d", {"service", "status"});
  EXPECT_EQ(ok.text, "out service status --data-dir /d\nerr");
  EXPECT_FALSE(ok.error);
  testing::ScopedEnv code("CODE", "4");
  EdgeResult failed = Edge(script, "/d", {"x"});
  EXPECT_EQ(failed.error, failed.text);
  // An exit status above 128 is a status; only a signal that ended the program is named as one.
  const std::pair<const char*, std::string> ends[] = {
      {"exit 5", " ended with exit status 5"},
      {"exit 247", " ended with exit status 247"},
      {"kill -TERM $$", " ended by signal 15"},
  };
  for (const auto& [body, want] : ends) {
    ASSERT_TRUE(base::WriteFileAtomic(script, std::string("#!/bin/sh\n") + body + "\n", 0755));
    EXPECT_EQ(Edge(script, "/d", {}).error, script + want) << body;
  }
  EXPECT_EQ(Edge((dir / "missing").string(), "/d", {}).error,
            "start " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarveloquin::cmd::console
