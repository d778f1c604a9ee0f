#include "polling/plan.hpp"

#include <algorithm>
#include <map>

namespace tarveloquin::polling {
namespace {

using Wide = __int128;

}  // namespace

std::vector<Group> Plan(const std::vector<Item>& items, const BlockLimit& limit,
                        std::int64_t maxGap, const std::vector<bool>& alone) {
  std::vector<Group> groups;
  std::map<std::string_view, std::vector<const Item*>> bySpace;  // spaces in byte order
  for (const Item& item : items) {
    if (item.tag < alone.size() && alone[item.tag]) {
      groups.push_back(Group{std::string(item.space), item.address, item.count, {item}});
    } else {
      bySpace[item.space].push_back(&item);
    }
  }
  for (auto& [space, members] : bySpace) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Item* a, const Item* b) { return a->address < b->address; });
    const std::int64_t most = limit ? limit(space) : 0;
    bool open = false;  // the last group is this space's current block
    for (const Item* item : members) {
      if (open) {
        // In 128 bits: addresses, counts and the gap come from the configuration, and their sums
        // must not wrap. An extent within the limit fits 64 bits again.
        Group& current = groups.back();
        const Wide end = Wide{current.start} + current.count;
        const Wide extent = std::max(Wide{item->address} + item->count, end) - current.start;
        if (item->address <= end + maxGap && extent <= most) {
          current.count = static_cast<std::int64_t>(extent);
          current.items.push_back(*item);
          continue;
        }
      }
      groups.push_back(Group{std::string(item->space), item->address, item->count, {*item}});
      open = true;
    }
  }
  return groups;
}

}  // namespace tarveloquin::polling
