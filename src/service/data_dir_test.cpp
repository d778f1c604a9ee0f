#include "service/data_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/testsupport.hpp"

namespace tarveloquin::service {
namespace {

// The default of an account other than root; the test runs it in a child as user nobody when it
// runs as root itself.
void CheckUserDefaultDataDir() {
  {
    tarveloquin::testing::ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(DefaultDataDir(), "/xdg/tarveloquin/gateway");
  }
  tarveloquin::testing::ScopedEnv xdg("XDG_DATA_HOME", "relative");
  tarveloquin::testing::ScopedEnv home("HOME", "/home/op");
  EXPECT_EQ(DefaultDataDir(), "/home/op/.local/share/tarveloquin/gateway");
}

TEST(DataDirTest, DefaultDataDir) {
  {
    tarveloquin::testing::ScopedEnv env("TARVELOQUIN_GATEWAY_DATA", " /srv/gw ");
    EXPECT_EQ(DefaultDataDir(), " /srv/gw ");  // not trimmed
  }
  tarveloquin::testing::ScopedEnv env("TARVELOQUIN_GATEWAY_DATA", "");
  if (::geteuid() != 0) {
    CheckUserDefaultDataDir();
    return;
  }
  EXPECT_EQ(DefaultDataDir(), "/var/lib/tarveloquin/gateway");
  auto asNobody = [] {
    if (::seteuid(65534) != 0) std::_Exit(3);
    CheckUserDefaultDataDir();
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(asNobody(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarveloquin::service
