#include "protocols/sequence/script_wire.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

namespace tarveloquin::protocols::sequence {
namespace {

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool FitsMessage(const tags::AnyValue& value) {
  // What a message holds beside the value (its operation, the name, the clock).
  constexpr std::size_t kRoom = 64 * 1024;
  if (const std::string* text = value.Text()) {
    // A character takes at most six bytes in JSON (\u001f): a shorter text fits unmeasured.
    if (text->size() * 6 + kRoom <= kMaxWireMessage) return true;
    // Nor is it ever shorter than the text.
    if (text->size() + kRoom > kMaxWireMessage) return false;
  } else if (value.GetKind() != tags::AnyValue::Kind::kList &&
             value.GetKind() != tags::AnyValue::Kind::kObject) {
    return true;
  }
  return WireValue(value).dump(-1, ' ', false, base::Json::error_handler_t::replace).size() +
             kRoom <=
         kMaxWireMessage;
}

std::string TooLargeText(std::string_view what, std::string_view name) {
  const std::size_t mb = kMaxWireMessage >> 20;
  if (what == "read") {
    return fmt::format("{} holds more than {} MB, more than a script can read", name, mb);
  }
  if (what == "publish") {
    return fmt::format("the value was not published to {}: it is more than {} MB long", name, mb);
  }
  return fmt::format("the value was not written to {}: it is more than {} MB long", name, mb);
}

bool SendMessage(int fd, const base::Json& message) {
  std::string text(4, '\0');
  text += message.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  const std::size_t size = text.size() - 4;
  if (size > kMaxWireMessage) return false;
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return SendAll(fd, text.data(), text.size());
}

std::optional<base::Json> ReadMessage(int fd) {
  std::array<unsigned char, 4> head{};
  if (!ReadAll(fd, reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  std::size_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<std::size_t>(head[i]) << (8 * i);
  if (size > kMaxWireMessage) return std::nullopt;
  std::string text(size, '\0');
  if (!ReadAll(fd, text.data(), size)) return std::nullopt;
  base::Json message = base::Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

std::optional<base::Json> ReadMessageIfAny(int fd) {
  char head[4];
  ssize_t n = 0;
  do {
    n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return ReadMessage(fd);
}

base::Json WireValue(const tags::AnyValue& value) {
  using Kind = tags::AnyValue::Kind;
  switch (value.GetKind()) {
    case Kind::kNull:
      return {{"k", "n"}};
    case Kind::kBool:
      return {{"k", "b"}, {"v", *value.Bool()}};
    case Kind::kInt:
      return {{"k", "i"}, {"v", *value.Int()}};
    case Kind::kUint:
      return {{"k", "u"}, {"v", *value.Uint()}};
    case Kind::kDouble: {
      const double d = *value.Double();
      if (std::isfinite(d)) return {{"k", "d"}, {"v", d}};
      return {{"k", "d"}, {"s", std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf")}};
    }
    case Kind::kText:
      return {{"k", "t"}, {"v", *value.Text()}};
    case Kind::kList:
    case Kind::kObject:
      return {{"k", "j"}, {"v", *value.Structured()}};
  }
  return {{"k", "n"}};
}

tags::AnyValue FromWire(const base::Json& wire) {
  if (!wire.is_object()) return {};
  const std::string kind = wire.value("k", std::string());
  const auto it = wire.find("v");
  const bool has = it != wire.end();
  if (kind == "b" && has && it->is_boolean()) return tags::AnyValue(it->get<bool>());
  if (kind == "i" && has && it->is_number()) return tags::AnyValue(it->get<std::int64_t>());
  if (kind == "u" && has && it->is_number()) return tags::AnyValue(it->get<std::uint64_t>());
  if (kind == "d") {
    if (has && it->is_number()) return tags::AnyValue(it->get<double>());
    const std::string s = wire.value("s", std::string());
    if (s == "inf") return tags::AnyValue(HUGE_VAL);
    if (s == "-inf") return tags::AnyValue(-HUGE_VAL);
    return tags::AnyValue(std::nan(""));
  }
  if (kind == "t" && has && it->is_string()) return tags::AnyValue(it->get<std::string>());
  if (kind == "j" && has) return tags::AnyValue::FromJson(*it);
  return {};
}

}  // namespace tarveloquin::protocols::sequence
