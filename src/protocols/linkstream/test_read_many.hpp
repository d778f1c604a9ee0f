// The word drivers' tests of the many-tag read: it gives what a read of each tag alone gives, and
// a device that refuses it is read one tag per request.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocols/linkstream/polled_words.hpp"
#include "sources/polled.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::linkstream {

// A read's words, or its error's text.
inline std::string WordsText(const base::Result<std::vector<std::uint16_t>>& r) {
  if (!r) return "error " + r.error().Message();
  return fmt::format("{}", fmt::join(*r, ","));
}

// A tag of `parts` read from `path` as `type`.
template <typename Client, typename Config, typename Item>
Item TagItem(const WordDriver<Client, Config, Item>& parts, std::string path, std::string type) {
  auto made = parts.item(tarveloquin::testing::PolledTag("t", std::move(path), std::move(type)));
  EXPECT_TRUE(made) << made.error().Message();
  return made ? *made : Item{};
}

// Reads `items` alone, then all of them in one many-tag read in each of `rounds.size()` rounds:
// every tag gives what it gave alone, and round i takes rounds[i] requests by `requests`.
template <typename Client, typename Config, typename Item>
void ExpectManyEqualsAlone(const WordDriver<Client, Config, Item>& parts, Client& client,
                           const std::vector<Item>& items, const std::function<int()>& requests,
                           const std::vector<int>& rounds) {
  base::Context ctx;
  std::vector<const Item*> pointers;
  std::vector<std::string> alone;
  for (const Item& item : items) {
    pointers.push_back(&item);
    alone.push_back(WordsText(parts.read(ctx, client, item)));
  }
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const int before = requests();
    auto many = parts.readMany(ctx, client, pointers);
    ASSERT_TRUE(many) << many.error().Message();
    ASSERT_EQ(many->size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(WordsText((*many)[i]), alone[i]) << "round " << round << " tag " << i;
    }
    EXPECT_EQ(requests() - before, rounds[round]) << "round " << round;
  }
}

// Polls a device that refuses many-tag reads with `refusal` (the error's text) with the tags
// "level" (at levelPath, a float32 of 10.0), "run" (at runPath, a bit that is on) and "missing"
// (at missingPath, which the device refuses with `missingError`): both values arrive, "missing"
// keeps its own error, and the refusal is logged once.
template <typename Client, typename Config, typename Item>
void ExpectReadOneTagPerRequest(const WordDriver<Client, Config, Item>& parts,
                                const project::Device& d, const std::vector<std::string>& paths,
                                const std::string& missingError, const std::string& refusal) {
  using tarveloquin::testing::PolledTag;
  project::Project project;
  project.tags = {PolledTag("level", paths.at(0), "float32"), PolledTag("run", paths.at(1), "bool"),
                  PolledTag("missing", paths.at(2), "uint16")};
  tarveloquin::testing::LogLines log;
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  sources::Deps deps;
  deps.logf = log.Fn();
  auto config = parts.config(d);
  ASSERT_TRUE(config) << config.error().Message();
  const auto kind = PolledWords(parts);
  auto driver = sources::NewPolled(kind.spec, project, {{d, *config}}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto run = emitted.Last("run");
    return level && level->Number() == 10.0 && run && run->value == tags::AnyValue(true) &&
           (*driver)->Status().at(0).cycles >= 2;
  }));
  (*driver)->Close();
  EXPECT_EQ(emitted.Last("missing")->error, missingError);
  EXPECT_EQ(log.Count(fmt::format("warning {} {}: the device refuses reads of several tags ({}); "
                                  "reading one tag per request",
                                  parts.name, d.name, refusal)),
            1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

}  // namespace tarveloquin::protocols::linkstream
