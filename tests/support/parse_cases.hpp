// A table of texts a parser reads, each with the value it gives or the error it fails with, for
// the tests of a parser that returns base::Result.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::testing {

template <typename T>
struct ParseCase {
  std::string text;
  T want;
  std::string error;  // empty: the text parses; "%q" stands for the quoted text
};

// Checks `parse` against every case.
template <typename T, std::size_t kCount, typename Parse>
void ExpectParses(const ParseCase<T> (&cases)[kCount], Parse parse) {
  for (const ParseCase<T>& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = c.error;
      if (auto at = want.find("%q"); at != std::string::npos) {
        want.replace(at, 2, base::Quote(c.text));
      }
      EXPECT_EQ(got.error().Message(), want);
    }
  }
}

}  // namespace tarveloquin::testing
