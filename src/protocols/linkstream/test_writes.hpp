// The word drivers' tests of a tag write refused before anything goes out.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "sources/driver.hpp"

namespace tarveloquin::protocols::linkstream {

// `write` (a request to `item`, a word device's tag) refuses a request without a value and one of
// a word more than the tag's data type, with the words every word driver uses.
template <typename Item, typename Write>
void ExpectRefusedWrites(const Item& item, const Write& write) {
  auto empty = write(item, sources::WriteRequest{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no value to write");
  sources::WriteRequest wide;
  wide.words.assign(static_cast<std::size_t>(item.words) + 1, 1);
  auto cut = write(item, wide);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            fmt::format("the tag's data type is {} words wide but the value gives {}; set the "
                        "data type to match",
                        item.words, item.words + 1));
}

}  // namespace tarveloquin::protocols::linkstream
