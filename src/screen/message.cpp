#include "screen/message.hpp"

#include <tuple>

#include "base/json.hpp"
#include "base/record.hpp"

namespace tarveloquin::screen {

namespace {

constexpr auto kMessageFields = std::tuple{
    base::record::Always("t", &Message::t),      base::record::IfSet("os", &Message::os),
    base::record::IfSet("user", &Message::user), base::record::IfSet("w", &Message::w),
    base::record::IfSet("h", &Message::h),       base::record::IfSet("why", &Message::why),
    base::record::IfSet("x", &Message::x),       base::record::IfSet("y", &Message::y),
    base::record::IfSet("b", &Message::b),       base::record::IfSet("dy", &Message::dy),
    base::record::IfSet("k", &Message::k),       base::record::IfSet("down", &Message::down),
    base::record::IfSet("s", &Message::s),
};

}  // namespace

base::Json ToJson(const Message& m) { return base::record::Write(m, kMessageFields); }

base::Status FromJson(const base::Json& j, std::string path, Message& out) {
  return base::record::Read(j, std::move(path), out, kMessageFields);
}

base::Result<Message> ParseMessage(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  Message m;
  if (auto st = FromJson(*doc, "", m); !st) return base::Fail(st.error());
  return m;
}

std::string EncodeMessage(const Message& m) { return base::WriteJson(ToJson(m)); }

}  // namespace tarveloquin::screen
