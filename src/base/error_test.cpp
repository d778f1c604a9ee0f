#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarveloquin::base {
namespace {

constexpr ErrorKind kWriteRefused{"write refused"};
constexpr ErrorKind kBadValue{"bad value"};

TEST(Errors, KindsThroughWraps) {
  Error root("tag is read-only", &kWriteRefused);
  Error once = Wrapf(root, "write {}", "Pump.Speed");
  Error twice = Wrapf(once, "api");
  EXPECT_EQ(twice.Message(), "api: write Pump.Speed: tag is read-only");
  EXPECT_TRUE(Is(twice, kWriteRefused));
  EXPECT_FALSE(Is(twice, kBadValue));
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Message(), "write Pump.Speed: tag is read-only");

  // A wrap with the cause's text placed inside the sentence keeps it attached too.
  Error inside = Error::Wrap("the secret store cannot be decrypted: " + root.Message(), root);
  EXPECT_TRUE(Is(inside, kWriteRefused));
  EXPECT_TRUE(Is(Error("x").WithKind(kBadValue), kBadValue));
}

TEST(Errors, TimeoutsAndLostConnections) {
  EXPECT_TRUE(IsTimeout(Wrapf(ErrnoError("read", EAGAIN), "s7")));
  EXPECT_TRUE(IsTimeout(Error("x", &kDeadlineExceeded)));
  EXPECT_TRUE(IsLostConnection(Wrapf(ErrnoError("write", EPIPE), "fins")));
  EXPECT_FALSE(IsLostConnection(ErrnoError("open", ENOENT)));
  EXPECT_EQ(ErrnoError("open /x", ENOENT).Message(), "open /x: No such file or directory");
  Result<int> r = Failf("{} is not a number", "\"x\"");
  EXPECT_EQ(r.error().Message(), "\"x\" is not a number");
}

}  // namespace
}  // namespace tarveloquin::base
