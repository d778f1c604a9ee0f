#include "protocols/mqttsub/path.hpp"

#include "base/text.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

// MQTT's two-byte length prefix bounds a topic below 65536 bytes.
constexpr std::size_t kMaxTopicBytes = 65535;

}  // namespace

base::Result<Path> ParsePath(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) {
    return base::Fail(
        "empty MQTT topic (try meter/voltage, or meter/data|voltage for a JSON field)");
  }
  std::string_view topic = t;
  std::string_view field;
  if (auto bar = t.find('|'); bar != std::string_view::npos) {
    topic = base::TrimSpace(t.substr(0, bar));
    field = base::TrimSpace(t.substr(bar + 1));
  }
  if (topic.empty()) return base::Fail("empty MQTT topic");
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return base::Failf("{}: a tag's topic names one topic; + and # are filter wildcards",
                       base::Quote(topic));
  }
  if (topic.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
    return base::Failf("{}: not an MQTT topic (no spaces)", base::Quote(topic));
  }
  if (topic.size() > kMaxTopicBytes) return base::Fail("the topic is longer than MQTT allows");
  if (field.find_first_of(" \t\r\n|") != std::string_view::npos) {
    return base::Failf("{}: a JSON field name has no spaces; nest with dots (data.temp)",
                       base::Quote(field));
  }
  return Path{.topic = std::string(topic), .field = std::string(field)};
}

std::string FixedPrefix(std::string_view filter) {
  std::string_view f = base::TrimSpace(filter);
  std::string out;
  std::size_t start = 0;
  while (start <= f.size()) {
    std::size_t slash = f.find('/', start);
    std::string_view level =
        f.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (level.find_first_of("+#") != std::string_view::npos) break;
    out.append(level);
    out.push_back('/');
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace tarveloquin::protocols::mqttsub
