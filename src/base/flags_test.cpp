#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarveloquin::base {
namespace {

using Kind = FlagSet::Outcome::Kind;

struct FlagWords {
  Kind kind;
  std::string error;
  std::vector<std::string> rest;
  std::string dir;
  bool noUi;
  std::vector<std::string> sets;
};

FlagWords ParseWords(const std::vector<std::string>& args) {
  FlagSet fs("test");
  std::string* dir = fs.String("data-dir", "/default", "data directory");
  bool* noUi = fs.Bool("no-ui", false, "no UI");
  auto* sets = fs.Strings("set", "parameter");
  auto out = fs.TryParse(args);
  return {out.kind, out.error, out.rest, *dir, *noUi, *sets};
}

TEST(FlagsTest, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    Kind kind;
    std::string error;
    V rest;
    std::string dir;
    bool noUi;
  };
  const Case cases[] = {
      {{}, Kind::kOk, "", {}, "/default", false},
      {{"-data-dir", "D"}, Kind::kOk, "", {}, "D", false},
      {{"--data-dir", "D"}, Kind::kOk, "", {}, "D", false},
      {{"--data-dir=D=E"}, Kind::kOk, "", {}, "D=E", false},
      {{"-data-dir="}, Kind::kOk, "", {}, "", false},
      {{"--data-dir", "-x"}, Kind::kOk, "", {}, "-x", false},
      {{"--no-ui"}, Kind::kOk, "", {}, "/default", true},
      {{"-no-ui=true", "-no-ui=false"}, Kind::kOk, "", {}, "/default", false},
      {{"--no-ui", "false"}, Kind::kOk, "", {"false"}, "/default", true},
      {{"list", "--no-ui"}, Kind::kOk, "", {"list", "--no-ui"}, "/default", false},
      {{"--no-ui", "--", "--data-dir", "x"}, Kind::kOk, "", {"--data-dir", "x"}, "/default", true},
      {{"-", "--no-ui"}, Kind::kOk, "", {"-", "--no-ui"}, "/default", false},
      {{"--no-ui=maybe"},
       Kind::kError,
       "invalid boolean value \"maybe\" for -no-ui: parse error",
       {},
       "",
       false},
      {{"--bogus"}, Kind::kError, "flag provided but not defined: -bogus", {}, "", false},
      {{"--data-dir"}, Kind::kError, "flag needs an argument: -data-dir", {}, "", false},
      {{"---data-dir"}, Kind::kError, "bad flag syntax: ---data-dir", {}, "", false},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x", {}, "", false},
      {{"-h"}, Kind::kHelp, "", {}, "", false},
      {{"--help", "--bogus"}, Kind::kHelp, "", {}, "", false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    FlagWords p = ParseWords(c.args);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.error, c.error);
    if (c.kind != Kind::kOk) continue;
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.noUi, c.noUi);
  }
}

TEST(FlagsTest, GivenEvenWithTheDefaultValue) {
  FlagSet fs("test");
  fs.String("listen", "127.0.0.1:8787", "address");
  fs.Bool("yes", false, "proceed");
  ASSERT_EQ(fs.TryParse({"--listen=127.0.0.1:8787", "rest", "--yes"}).kind, Kind::kOk);
  EXPECT_TRUE(fs.Given("listen"));
  EXPECT_FALSE(fs.Given("yes"));
  EXPECT_FALSE(fs.Given("nothing"));
}

TEST(FlagsTest, RepeatableFlag) {
  FlagWords p = ParseWords({"--set", "a=1", "-set=b=2", "rest"});
  EXPECT_EQ(p.sets, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(p.rest, std::vector<std::string>{"rest"});
}

// Errors and help requests print to standard error and give the status the command returns.
TEST(FlagsTest, ParseGivesTheExitStatusOnErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;  // none: parsed
    std::string err;
  };
  const Case cases[] = {
      {{"--nope"},
       2,
       "flag provided but not defined: -nope\nUsage of secrets:\n  -data-dir value\n    "
       "\tdata directory (default \"/d\")\n"},
      {{"-h"}, 0, "Usage of secrets:\n  -data-dir value\n    \tdata directory (default \"/d\")\n"},
      {{"--data-dir", "x", "rest"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FlagSet fs("secrets");
    fs.String("data-dir", "/d", "data directory");
    ::testing::internal::CaptureStderr();
    auto rest = fs.Parse(c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    if (c.status) {
      ASSERT_FALSE(rest);
      EXPECT_EQ(rest.error(), *c.status);
    } else {
      ASSERT_TRUE(rest);
      EXPECT_EQ(*rest, std::vector<std::string>{"rest"});
    }
  }
}

// The list names each flag once, in name order, with the set's value word after a flag that takes
// a value and the default only where it says something.
TEST(FlagsTest, FlagListWithItsValueWord) {
  FlagSet fs("console");
  fs.SetValueWord("string");
  fs.Bool("yes", false, "proceed");
  fs.String("listen", "127.0.0.1:8787", "address");
  fs.String("bundle", "", "the bundle");
  fs.Bool("on", true, "on by default");
  EXPECT_EQ(fs.FlagList(),
            "  -bundle string\n    \tthe bundle\n"
            "  -listen string\n    \taddress (default \"127.0.0.1:8787\")\n"
            "  -on\n    \ton by default (default true)\n"
            "  -yes\n    \tproceed\n");
  EXPECT_EQ(fs.Usage(), "Usage of console:\n" + fs.FlagList());
}

}  // namespace
}  // namespace tarveloquin::base
