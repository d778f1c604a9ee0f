#include "protocols/pid/path.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::pid {
namespace {

TEST(PathTest, ParsesTheThreeKeys) {
  struct Case {
    std::string_view path;
    std::string_view want;  // empty: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"cv", "cv"},
           {"status", "status"},
           {"error", "error"},
           {" CV\t", "cv"},
           {"Status", "status"},
           {"output", ""},
           {"", ""},
           {"cv.x", ""},
       }) {
    SCOPED_TRACE(c.path);
    base::Result<std::string> key = ParsePath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(key);
    } else {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(*key, c.want);
    }
  }
  // The path is quoted as it came, untrimmed.
  EXPECT_EQ(ParsePath(" out ").error().Message(),
            "a PID loop's tag is cv, status or error, not \" out \"");
}

}  // namespace
}  // namespace tarveloquin::protocols::pid
