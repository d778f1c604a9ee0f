// The request bodies of the local API, read strictly: the first JSON value of the body only, an
// object whose keys the route knows, each of the type the route expects. A failure's message is
// the decoder's own; the routes answer it as 400 "body: <message>".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tarveloquin::localapi {

// The most of a body that is read; a longer one is refused whole.
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 20;

// POST /v1/read.
struct ReadBody {
  std::string device;
  std::string tag;
  std::vector<std::string> tags;
};

// One write of POST /v1/write. `value` and `id` are kept as sent; present-and-null differs from
// absent.
struct WriteItem {
  std::string device;
  std::string tag;
  std::optional<base::Json> value;
  std::optional<base::Json> id;
};

// POST /v1/write: the top-level write counts only when `writes` is empty.
struct WriteBody {
  WriteItem top;
  std::vector<WriteItem> writes;
  bool continueOnError = false;
};

// POST /v1/publish: `values` in the order sent (a repeated name holds its last value).
struct PublishBody {
  std::string tag;
  std::optional<base::Json> value;
  std::vector<std::pair<std::string, base::Json>> values;
};

// `truncated`: the body was longer than kBodyLimit and only its start arrived.
base::Result<ReadBody> DecodeRead(std::string_view body, bool truncated);
base::Result<WriteBody> DecodeWrite(std::string_view body, bool truncated);
base::Result<PublishBody> DecodePublish(std::string_view body, bool truncated);

}  // namespace tarveloquin::localapi
