// The block planner: merges the due register items of one device into block reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "polling/schedule.hpp"

namespace tarveloquin::polling {

// One register item to plan.
struct Item {
  TagIndex tag = 0;        // the tag's index in its poller's list
  std::string_view space;  // the register space, such as a Modbus register type; the caller's
  std::int64_t address = 0;
  std::int64_t count = 0;

  bool operator==(const Item&) const = default;
};

// One planned block read.
struct Group {
  std::string space;
  std::int64_t start = 0;
  std::int64_t count = 0;   // registers covered, counted from start
  std::vector<Item> items;  // in the order they joined

  bool operator==(const Group&) const = default;
};

// The most registers one block of a space may cover.
using BlockLimit = std::function<std::int64_t(std::string_view space)>;

// Items whose tag is marked true in `alone` (by tag index; a tag past its end is not) get a block
// of their own each, first, in input order. The others
// are planned space by space (spaces in byte order, items by address): an item joins the current
// block when it starts at most `maxGap` registers after the block's end and the block then covers
// no more than the space's limit; otherwise it starts a new block. Blocks are never split, so an
// item larger than the limit gets one of its own.
std::vector<Group> Plan(const std::vector<Item>& items, const BlockLimit& limit,
                        std::int64_t maxGap, const std::vector<bool>& alone);

}  // namespace tarveloquin::polling
