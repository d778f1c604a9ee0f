// How this package reads its JSON documents: one parse, the record's fields by exact key, and an
// error that never quotes the document. Several of them carry passwords and tokens, and the
// parser's message ends with an excerpt of the text it last read.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace tarveloquin::bundle::detail {

base::Error WithoutExcerpt(const base::Error& err);

template <typename R, typename... F>
base::Status ReadDocument(std::string_view data, R& out, const std::tuple<F...>& fields) {
  auto json = base::ParseJson(data);
  if (!json) return std::unexpected(WithoutExcerpt(json.error()));
  return base::record::Read(*json, "", out, fields);
}

}  // namespace tarveloquin::bundle::detail
