// From a routed message's payload to table rows: the payload shapes routing and the alarm engine
// build, read member by member.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::sql {

struct Row {
  base::Time time;  // in UTC
  std::string device;
  std::string tag;
  std::optional<double> number;
  std::optional<std::string> text;
  std::string quality;
  std::string unit;  // NULL when empty

  bool operator==(const Row&) const = default;
};

// The value and text_value columns of one JSON value.
std::pair<std::optional<double>, std::optional<std::string>> Split(const base::Json& value);

// One row per member of `values`, quality from `quality` (tag name to word) or "GOOD".
std::vector<Row> GroupRows(base::Time time, const std::string& device, const base::Json& values,
                           const base::Json& quality);

struct ReadRows {
  std::vector<Row> rows;
  // Elements of a batch that could not be read and were left out, and the first one's reason.
  int skipped = 0;
  std::string firstSkip;
};

// Reads one payload: an object, or a list of payloads (read element by element, in order; an
// element that cannot be read is left out and counted). `now` stands for a missing or unreadable
// timestamp. Fails only when the payload itself is neither.
base::Result<ReadRows> RowsFromJson(const base::Json& payload, base::Time now);
// The same from payload text.
base::Result<ReadRows> Rows(std::string_view payload, base::Time now);

}  // namespace tarveloquin::protocols::sql
