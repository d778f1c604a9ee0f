#include "storeforward/buffer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testsupport.hpp"

namespace tarveloquin::storeforward {
namespace {

TEST(BufferFolder, IdentifiersThatLeaveTheBufferFolderAreRefused) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"7d3c1f0e-2b4a-4c6d-8e9f-0a1b2c3d4e5f", true},
      {"mqtt_main-1", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"/etc", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    auto dir = BufferFolder("/data", c.id);
    EXPECT_EQ(dir.has_value(), c.ok) << c.id;
    if (dir) {
      EXPECT_EQ(*dir, std::filesystem::path("/data/buffer") / c.id);
    }
    if (!dir) {
      EXPECT_EQ(dir.error().Message().find("the destination's identifier cannot name its buffer "
                                           "folder: "),
                0u)
          << dir.error().Message();
    }
  }
}

TEST(BufferFolder, OpenBufferMakesNothingOutsideTheDataDirectory) {
  testing::TempDir dir;
  project::StoreForward settings = project::kDefaultStoreForward;
  settings.enabled = true;
  auto bad = OpenBuffer(dir / "data", "../../escaped", settings);
  EXPECT_FALSE(bad.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));

  auto good = OpenBuffer(dir / "data", "dest-1", settings);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "buffer" / "dest-1"));
}

TEST(BufferFolder, OptionsFromSettings) {
  project::StoreForward s = project::kDefaultStoreForward;
  s.maxSizeMb = 2;
  s.maxRecords = 7;
  s.maxAgeMinutes = 3;
  s.overflow = "alarm";
  Options o = OptionsFrom(s);
  EXPECT_EQ(o.maxBytes, 2 * 1'048'576);
  EXPECT_EQ(o.maxRecords, 7);
  EXPECT_EQ(o.maxAge, base::minutes(3));
  EXPECT_EQ(o.overflow, "alarm");
  EXPECT_EQ(o.segmentSize, 0);  // the queue's default, held to half of maxBytes

  s.maxSizeMb = std::numeric_limits<std::int64_t>::max();
  s.maxAgeMinutes = std::numeric_limits<std::int64_t>::max();
  o = OptionsFrom(s);
  EXPECT_EQ(o.maxBytes, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(o.maxAge, base::Duration::max());
  s.maxAgeMinutes = 0;
  EXPECT_EQ(OptionsFrom(s).maxAge, base::Duration::zero());
  // Below 1 the size is not set, however far below: the queue's default applies.
  for (std::int64_t mb :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    s.maxSizeMb = mb;
    EXPECT_EQ(WithDefaults(OptionsFrom(s)).maxBytes, kDefaultMaxBytes) << mb;
  }
}

}  // namespace
}  // namespace tarveloquin::storeforward
