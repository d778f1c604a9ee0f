#include "localapi/body.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::localapi {
namespace {

using base::Json;

// nlohmann's message without its "[json.exception…] " tag, and with the token it quotes (for an
// unterminated string, the whole rest of the body) cut short.
std::string DecoderMessage(std::string what) {
  if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json.")) {
    what.erase(0, pos + 2);
  }
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::size_t kMaxToken = 40;
  if (std::size_t begin = what.find(kLastRead); begin != std::string::npos) {
    begin += kLastRead.size();
    std::size_t end = what.find('\'', begin);
    if (end == std::string::npos) end = what.size();
    if (end - begin > kMaxToken) {
      what.replace(
          begin, end - begin,
          std::string(base::CutUtf8(std::string_view(what).substr(begin), kMaxToken)) + "...");
    }
  }
  constexpr std::size_t kMaxMessage = 300;
  if (what.size() > kMaxMessage) what = std::string(base::CutUtf8(what, kMaxMessage)) + "...";
  return what;
}

// The first JSON value of the body; what follows it is not read.
base::Result<Json> FirstValue(std::string_view body, bool truncated) {
  if (truncated) {
    return base::Failf("the body is longer than {} bytes", kBodyLimit);
  }
  if (base::TrimSpace(body).empty()) return base::Fail("the body is empty");
  if (base::JsonNestingDepth(body) > base::kMaxJsonDepth) {
    return base::Failf("the body is nested deeper than {} levels", base::kMaxJsonDepth);
  }
  Json value;
  std::string error;
  // Not strict: stops after the first value.
  if (!base::ReadJsonValue(body, /*strict=*/false, value, error)) {
    return base::Fail(DecoderMessage(error));
  }
  return value;
}

// The body's object, with every key one of `known`.
base::Status CheckObject(const Json& value, std::string_view path,
                         std::initializer_list<std::string_view> known) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return base::Failf("{} must be an object, not {}",
                       path.empty() ? std::string("the body") : base::Quote(path),
                       base::JsonTypeName(value));
  }
  for (const auto& [key, member] : value.items()) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || key == k;
    if (!ok) {
      std::string where = path.empty() ? key : std::string(path) + "." + key;
      return base::Failf("unknown field {}", base::Quote(where));
    }
  }
  return {};
}

// A raw member: absent stays absent, null is kept as null.
void TakeRaw(const Json& object, std::string_view key, std::optional<Json>& out) {
  if (const Json* v = base::FindKey(object, key)) out = *v;
}

// The members of one write in `value`, whose keys the caller checked.
base::Result<WriteItem> ReadWriteItem(const Json& value, const std::string& path) {
  WriteItem item;
  base::ObjectReader r(value, path);
  r.Get("device", item.device);
  r.Get("tag", item.tag);
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  TakeRaw(value, "value", item.value);
  TakeRaw(value, "id", item.id);
  return item;
}

}  // namespace

base::Result<ReadBody> DecodeRead(std::string_view body, bool truncated) {
  auto value = FirstValue(body, truncated);
  if (!value) return base::Fail(value.error());
  if (auto st = CheckObject(*value, "", {"device", "tag", "tags"}); !st) {
    return base::Fail(st.error());
  }
  ReadBody out;
  base::ObjectReader r(*value, "");
  r.Get("device", out.device);
  r.Get("tag", out.tag);
  r.Get("tags", out.tags);
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  return out;
}

base::Result<WriteBody> DecodeWrite(std::string_view body, bool truncated) {
  auto value = FirstValue(body, truncated);
  if (!value) return base::Fail(value.error());
  if (auto st =
          CheckObject(*value, "", {"device", "tag", "value", "id", "writes", "continueOnError"});
      !st) {
    return base::Fail(st.error());
  }
  WriteBody out;
  base::ObjectReader r(*value, "");
  r.Get("continueOnError", out.continueOnError);
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  if (!value->is_null()) {
    auto top = ReadWriteItem(*value, "");
    if (!top) return base::Fail(top.error());
    out.top = std::move(*top);
  }
  if (const Json* writes = base::FindKey(*value, "writes"); writes && !writes->is_null()) {
    if (!writes->is_array()) {
      return base::Failf("field \"writes\" must be a list, not {}", base::JsonTypeName(*writes));
    }
    for (std::size_t i = 0; i < writes->size(); ++i) {
      const Json& entry = (*writes)[i];
      std::string path = "writes[" + std::to_string(i) + "]";
      if (auto st = CheckObject(entry, path, {"device", "tag", "value", "id"}); !st) {
        return base::Fail(st.error());
      }
      auto item = ReadWriteItem(entry, path);
      if (!item) return base::Fail(item.error());
      out.writes.push_back(std::move(*item));
    }
  }
  return out;
}

base::Result<PublishBody> DecodePublish(std::string_view body, bool truncated) {
  auto value = FirstValue(body, truncated);
  if (!value) return base::Fail(value.error());
  if (auto st = CheckObject(*value, "", {"tag", "value", "values"}); !st) {
    return base::Fail(st.error());
  }
  PublishBody out;
  base::ObjectReader r(*value, "");
  r.Get("tag", out.tag);
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  TakeRaw(*value, "value", out.value);
  if (const Json* values = base::FindKey(*value, "values"); values && !values->is_null()) {
    if (!values->is_object()) {
      return base::Failf("field \"values\" must be an object, not {}", base::JsonTypeName(*values));
    }
    for (const auto& [name, v] : values->items()) out.values.emplace_back(name, v);
  }
  return out;
}

}  // namespace tarveloquin::localapi
