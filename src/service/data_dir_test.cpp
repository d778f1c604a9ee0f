#include "service/data_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarveloquin::service {
namespace {

// Sets or unsets an environment variable for one test and puts the old value back.
class DataDirEnv {
 public:
  DataDirEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Put(value);
  }
  ~DataDirEnv() { Put(old_); }

 private:
  void Put(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// The default of an account other than root; the test runs it in a child as user nobody when it
// runs as root itself.
void CheckUserDefaultDataDir() {
  {
    DataDirEnv xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(DefaultDataDir(), "/xdg/tarveloquin/gateway");
  }
  DataDirEnv xdg("XDG_DATA_HOME", "relative");
  DataDirEnv home("HOME", "/home/op");
  EXPECT_EQ(DefaultDataDir(), "/home/op/.local/share/tarveloquin/gateway");
}

TEST(DataDirTest, DefaultDataDir) {
  {
    DataDirEnv env("TARVELOQUIN_GATEWAY_DATA", " /srv/gw ");
    EXPECT_EQ(DefaultDataDir(), " /srv/gw ");  // not trimmed
  }
  DataDirEnv env("TARVELOQUIN_GATEWAY_DATA", "");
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
