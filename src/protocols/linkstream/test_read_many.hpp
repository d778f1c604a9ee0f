// The word drivers' tests of the many-tag read: it gives what a read of each tag alone gives, and
// a device that refuses it is read one tag per request.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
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

// The values emitted for `tagId`, in order.
inline std::vector<tags::Value> ValuesOf(tarveloquin::testing::Emitted& emitted,
                                         std::string_view tagId) {
  std::lock_guard lock(emitted.mu);
  std::vector<tags::Value> out;
  for (const tags::Value& v : emitted.values) {
    if (v.tagId == tagId) out.push_back(v);
  }
  return out;
}

// Whether "level" read 10.0 and "run" on, as their last values.
inline bool LevelAndRunRead(tarveloquin::testing::Emitted& emitted) {
  auto level = emitted.Last("level");
  auto run = emitted.Last("run");
  return level && level->Number() == 10.0 && run && run->value == tags::AnyValue(true);
}

// The poll of `paths` on device `d`: "level" (paths[0], a float32 of 10.0), "run" (paths[1], a
// bit that is on) and the tag `third` (paths[2] read as `thirdType`); runs until `done` holds for
// what was emitted and logged or 20 s passed.
template <typename Client, typename Config, typename Item>
void PollUntil(const WordDriver<Client, Config, Item>& parts, const project::Device& d,
               const std::vector<std::string>& paths, const std::string& third,
               const std::string& thirdType, tarveloquin::testing::Emitted& emitted,
               tarveloquin::testing::LogLines& log, const std::function<bool()>& done) {
  using tarveloquin::testing::PolledTag;
  project::Project project;
  project.tags = {PolledTag("level", paths.at(0), "float32"), PolledTag("run", paths.at(1), "bool"),
                  PolledTag(third, paths.at(2), thirdType)};
  sources::Deps deps;
  deps.logf = log.Fn();
  auto config = parts.config(d);
  ASSERT_TRUE(config) << config.error().Message();
  const auto kind = PolledWords(parts);
  auto driver = sources::NewPolled(kind.spec, project, {{d, *config}}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(done, std::chrono::seconds(20)))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (*driver)->Close();
}

// Polls a device that refuses many-tag reads with `refusal` (the error's text) with the tags
// "level" (at paths[0], a float32 of 10.0), "run" (at paths[1], a bit that is on) and "missing"
// (at paths[2], which the device refuses with `missingError`): both values arrive, "missing"
// keeps its own error, and the refusal is logged once.
template <typename Client, typename Config, typename Item>
void ExpectReadOneTagPerRequest(const WordDriver<Client, Config, Item>& parts,
                                const project::Device& d, const std::vector<std::string>& paths,
                                const std::string& missingError, const std::string& refusal) {
  tarveloquin::testing::LogLines log;
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  PollUntil(parts, d, paths, "missing", "uint16", emitted, log,
            [&] { return LevelAndRunRead(emitted) && ValuesOf(emitted, "missing").size() >= 2; });
  ASSERT_TRUE(emitted.Last("missing"));
  EXPECT_EQ(emitted.Last("missing")->error, missingError);
  EXPECT_EQ(log.Count(fmt::format("warning {} {}: the device refuses reads of several tags ({}); "
                                  "reading one tag per request",
                                  parts.name, d.name, refusal)),
            1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// A device that does not answer a many-item request but answers each tag alone still gets its
// values ("level", "run" and "other" at paths[2], a uint16), and after three such rounds the form
// is given up with one log line.
template <typename Client, typename Config, typename Item>
void ExpectSilentToManyStillReads(const WordDriver<Client, Config, Item>& parts,
                                  const project::Device& d, const std::vector<std::string>& paths) {
  tarveloquin::testing::LogLines log;
  tarveloquin::testing::Emitted emitted;
  PollUntil(parts, d, paths, "other", "uint16", emitted, log, [&] {
    return LevelAndRunRead(emitted) &&
           log.Count("failed 3 times in a row while single reads answered") == 1;
  });
  EXPECT_EQ(emitted.Last("other")->quality, tags::kGood);
  EXPECT_EQ(log.Count(fmt::format("warning {} {}: reads of several tags failed 3 times", parts.name,
                                  d.name)),
            1u);
}

// A tag whose read alone gets no answer (the client drops the link) costs the other tags of the
// round nothing: every value of "level" and "run" is GOOD, "slow" (of `slowType`) is read apart
// from them.
template <typename Client, typename Config, typename Item>
void ExpectTagSilentAloneSparesTheOthers(const WordDriver<Client, Config, Item>& parts,
                                         const project::Device& d,
                                         const std::vector<std::string>& paths,
                                         const std::string& slowType) {
  tarveloquin::testing::LogLines log;
  tarveloquin::testing::Emitted emitted;
  PollUntil(parts, d, paths, "slow", slowType, emitted, log, [&] {
    return ValuesOf(emitted, "level").size() >= 5 && ValuesOf(emitted, "slow").size() >= 5;
  });
  for (const char* id : {"level", "run"}) {
    for (const tags::Value& v : ValuesOf(emitted, id)) {
      EXPECT_EQ(v.quality, tags::kGood) << id << ": " << v.error;
    }
  }
  for (const tags::Value& v : ValuesOf(emitted, "slow")) EXPECT_NE(v.quality, tags::kGood);
  EXPECT_EQ(log.Count("tag slow dropped the link when read alone; it is read apart"), 1u);
}

// A stretch of a poll: `begin` tells the station its fault, then the poll runs `span`.
struct Phase {
  std::function<void()> begin;
  std::chrono::milliseconds span;
};

// What a phase saw: each tag's GOOD values and its last value, the station's requests.
struct PhaseSeen {
  std::map<std::string, int> good;
  std::map<std::string, tags::Value> last;
  int requests = 0;
  double Rate(const std::string& tag, std::chrono::milliseconds span) const {
    auto it = good.find(tag);
    return it == good.end() ? 0.0 : it->second * 1000.0 / static_cast<double>(span.count());
  }
};

// Polls `tags` on device `d` through the phases one after the other; `requests` counts the
// station's requests.
template <typename Client, typename Config, typename Item>
std::vector<PhaseSeen> PollPhases(const WordDriver<Client, Config, Item>& parts,
                                  const project::Device& d, const std::vector<project::Tag>& tags,
                                  const std::vector<Phase>& phases,
                                  const std::function<int()>& requests,
                                  tarveloquin::testing::LogLines& log) {
  project::Project project;
  project.tags = project::List<project::Tag>(tags);
  sources::Deps deps;
  deps.logf = log.Fn();
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  std::vector<PhaseSeen> seen;
  auto config = parts.config(d);
  EXPECT_TRUE(config) << config.error().Message();
  if (!config) return seen;
  const auto kind = PolledWords(parts);
  auto driver = sources::NewPolled(kind.spec, project, {{d, *config}}, deps);
  EXPECT_TRUE(driver.has_value()) << driver.error().Message();
  if (!driver) return seen;
  (*driver)->Start(base::Context(), emitted.Fn());
  std::size_t from = 0;
  for (const Phase& phase : phases) {
    if (phase.begin) phase.begin();
    const int before = requests();
    std::this_thread::sleep_for(phase.span);
    PhaseSeen& s = seen.emplace_back();
    s.requests = requests() - before;
    std::lock_guard lock(emitted.mu);
    for (std::size_t i = from; i < emitted.values.size(); ++i) {
      const tags::Value& v = emitted.values[i];
      if (v.quality == tags::kGood) ++s.good[v.tagId];
      s.last[v.tagId] = v;
    }
    from = emitted.values.size();
  }
  (*driver)->Close();
  return seen;
}

}  // namespace tarveloquin::protocols::linkstream
