#include "engine/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "adapter/destination.hpp"
#include "base/text.hpp"
#include "engine/step_values.hpp"
#include "project/normalize.hpp"
#include "routing/payload.hpp"
#include "sources/registry.hpp"
#include "tags/codec.hpp"
#include "tags/convert.hpp"
#include "transform/steps.hpp"

namespace tarveloquin::engine {
namespace {

std::string WriteValueText(const base::Json& v) {
  return tags::FormatValue(tags::AnyValue::FromJson(v));
}

base::Error Refusal(std::string_view message) {
  return base::Error(fmt::format("{}: {}", adapter::kWriteRefused.name, message),
                     &adapter::kWriteRefused);
}

// A bad value is a refusal too: the outer error is the refusal, its cause the bad value.
base::Error BadValue(std::string_view message) {
  return base::Error::Wrap(
      fmt::format("{}: {}: {}", adapter::kWriteRefused.name, adapter::kBadValue.name, message),
      base::Error(std::string(adapter::kBadValue.name), &adapter::kBadValue),
      &adapter::kWriteRefused);
}

// The registers a text write spans. A text-addressed protocol has no register count of its own,
// so an "ascii" text may need more words than the tag's quantity says; a "hex" text gives its
// words one field each, so it never grows past the words written out.
int WordCount(const project::Tag& tag, tags::DataType type, const transform::Value& raw,
              std::string_view protocol) {
  auto quantity = static_cast<int>(
      std::clamp<std::int64_t>(tag.source.quantity, 0, tags::kMaxTextRegisters + 1));
  const std::string* text = std::get_if<std::string>(&raw);
  if (text == nullptr || sources::AddressingOf(protocol) != sources::Addressing::kText) {
    return quantity;
  }
  std::size_t needed = 0;
  if (type == tags::DataType::kAscii) {
    needed = (text->size() + 1) / 2;
  } else if (type == tags::DataType::kHex) {
    needed = tags::HexWordCount(*text);
  } else {
    return quantity;
  }
  if (static_cast<std::size_t>(quantity) >= needed) return quantity;
  return static_cast<int>(std::min<std::size_t>(needed, tags::kMaxTextRegisters + 1));
}

// Whether the values of `tag` are whole numbers: an integer data type that no scale, offset or
// unit conversion turns into decimals.
bool WholeValues(const project::Tag& tag, std::optional<tags::DataType> type) {
  if (!type || *type < tags::DataType::kInt16 || *type > tags::DataType::kUint64) return false;
  if ((tag.scale != 0 && tag.scale != 1) || tag.offset != 0) return false;
  return std::ranges::none_of(tag.transforms,
                              [](const project::Transform& t) { return t.type == "convert"; });
}

// "<shown> is not <what> for <type> tag <name>": the one sentence of a number a tag cannot take,
// whether it came as text or as a number.
base::Error NotANumberFor(std::string_view shown, std::string_view what, const project::Tag& tag) {
  const std::optional<tags::DataType> type = tags::ParseDataType(tag.dataType);
  const std::string_view typeName = type ? tags::Name(*type) : std::string_view(tag.dataType);
  if (typeName.empty())
    return base::Error(fmt::format("{} is not {} for tag {}", shown, what, tag.name));
  return base::Error(fmt::format("{} is not {} for {} tag {}", shown, what, typeName, tag.name));
}

// A text written to a number tag as the number it says (see CoerceKind).
base::Result<double> WrittenNumber(const std::string& text, const project::Tag& tag,
                                   Fractions fractions) {
  const std::optional<tags::DataType> type = tags::ParseDataType(tag.dataType);
  auto refuse = [&](std::string_view what) -> base::Result<double> {
    return base::Fail(NotANumberFor(base::Quote(text), what, tag));
  };
  const std::string_view s = base::TrimSpace(text);
  auto digits = [&](std::size_t& i) {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  // A sign, digits with at most one point among them, an exponent: nothing else.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits(i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(i);
  }
  if (mantissa == 0) return refuse("a number");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(i) == 0) return refuse("a number");
  }
  if (i != s.size()) return refuse("a number");
  const std::string_view body = s.front() == '+' ? s.substr(1) : s;
  double n = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(n)) {
    return refuse("a finite number");
  }
  // "12.0" and "1e3" are whole; "12.5" is not, and no integer tag rounds what it was given.
  if (fractions == Fractions::kRefuse && n != std::trunc(n) && WholeValues(tag, type)) {
    return refuse("a whole number");
  }
  return n;
}

}  // namespace

base::Json ToJson(const WriteEvent& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["time"] = base::FormatRfc3339Nano(e.time);
  j["tagId"] = e.tagId;
  j["tag"] = e.tag;
  j["device"] = e.device;
  j["value"] = e.value;
  if (!e.raw.empty()) j["raw"] = e.raw;
  j["source"] = e.source;
  if (!e.user.empty()) j["user"] = e.user;
  j["status"] = e.status;
  if (!e.error.empty()) j["error"] = e.error;
  j["durationMs"] = e.durationMs;
  return j;
}

WriterTable WritersOf(const std::vector<sources::Built>& built) {
  WriterTable table;
  for (const sources::Built& b : built) {
    if (!b.driver || !sources::Writes(*b.driver)) continue;
    auto* writer = dynamic_cast<sources::Writer*>(b.driver.get());
    for (const std::string& protocol : b.protocols) table[protocol] = writer;
  }
  return table;
}

std::vector<std::string> WriterProtocols(const WriterTable& writers) {
  std::vector<std::string> ids;
  ids.reserve(writers.size());
  for (const auto& [id, writer] : writers) ids.push_back(id);
  return ids;
}

Fractions FractionsFor(std::string_view origin) {
  return origin == kOriginPid || origin == kOriginSequence ? Fractions::kRound : Fractions::kRefuse;
}

base::Result<base::Json> CoerceKind(const project::Tag& tag, const base::Json& value,
                                    Fractions fractions) {
  const std::string kind = routing::ValueKind(tag);
  if (kind == "number" && value.is_string()) {
    auto n = WrittenNumber(value.get_ref<const std::string&>(), tag, fractions);
    if (!n) return base::Fail(std::move(n.error()));
    return base::Json(*n);
  }
  tags::AnyValue v = tags::AnyValue::FromJson(value);
  if (kind == "bool") {
    if (auto b = tags::AsBool(v)) return base::Json(*b);
    return base::Failf("tag {}: needs true or false, got {}", tag.name, tags::FormatValue(v));
  }
  if (kind == "string") {
    if (v.IsNull()) return base::Failf("tag {}: needs text", tag.name);
    return base::Json(tags::FormatValue(v));
  }
  if (auto n = tags::AsNumber(v)) {
    // The same rule as for a number written as text: 12.5 is not taken for an integer tag, and
    // neither is a NaN.
    if (fractions == Fractions::kRefuse && *n != std::trunc(*n) &&
        WholeValues(tag, tags::ParseDataType(tag.dataType))) {
      return base::Fail(NotANumberFor(tags::FormatValue(v), "a whole number", tag));
    }
    return base::Json(*n);
  }
  return base::Failf("tag {}: needs a number, got {}", tag.name, tags::FormatValue(v));
}

WriteOutcome Write(const WriteDeps& deps, const base::Context& ctx, std::string_view tagId,
                   const base::Json& value, std::string_view source, std::string_view user) {
  base::Clock& clock = deps.clock != nullptr ? *deps.clock : base::SystemClock();
  base::Time start = clock.Now();
  base::Instant startedAt = clock.Steady();
  WriteScope scope = deps.begin ? deps.begin() : WriteScope{};

  WriteOutcome out;
  WriteEvent& ev = out.event;
  ev.id = scope.id;
  ev.time = start;
  ev.tagId = std::string(tagId);
  ev.value = value;
  ev.source = std::string(source);
  ev.user = std::string(user);

  auto finish = [&](std::string_view status, std::optional<base::Error> err) -> WriteOutcome {
    ev.status = std::string(status);
    if (err) ev.error = err->Message();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.Steady() - startedAt);
    ev.durationMs = static_cast<double>(micros.count()) / 1000.0;
    if (deps.writes != nullptr) deps.writes->Add(ev);

    std::string who(base::TrimSpace(user).empty() ? "" : fmt::format(" ({})", user));
    if (status == kWriteOk) {
      diag::Logf(deps.logf, "info", "write: {}.{} = {} by {}{} ({:.0f} ms)", ev.device, ev.tag,
                 WriteValueText(value), source, who, ev.durationMs);
    } else if (status == kWriteRefusedStatus) {
      diag::Logf(deps.logf, "warning", "write refused: tag {} by {}{}: {}", tagId, source, who,
                 ev.error);
    } else {
      diag::Logf(deps.logf, "warning", "write failed: {}.{} = {} by {}{}: {}", ev.device, ev.tag,
                 WriteValueText(value), source, who, ev.error);
    }
    if (err) out.status = std::unexpected(std::move(*err));
    return std::move(out);
  };
  auto refuse = [&](std::string_view message) {
    return finish(kWriteRefusedStatus, Refusal(message));
  };
  auto bad = [&](std::string_view message) {
    return finish(kWriteRefusedStatus, BadValue(message));
  };

  if (scope.project == nullptr) return refuse("no project is running");
  std::optional<project::Tag> found = scope.tag ? scope.tag(tagId) : std::nullopt;
  if (!found)
    return refuse(fmt::format("tag {} is not in the running project", base::Quote(tagId)));
  const project::Tag& tag = *found;
  ev.tag = tag.name;
  const project::Device* device = project::FindDevice(*scope.project, tag.source.deviceId);
  if (device != nullptr) ev.device = device->name;

  if (!tag.enabled) return refuse(fmt::format("tag {} is disabled", tag.name));
  if (tag.Calculated()) {
    return refuse(fmt::format("tag {} is calculated; there is no device to write to", tag.name));
  }
  if (tag.access != "rw" && tag.access != "w") {
    return refuse(fmt::format(
        "tag {} is read-only; set its access to read/write in the editor to allow writes",
        tag.name));
  }
  if (device == nullptr) return refuse(fmt::format("tag {} has no device", tag.name));
  if (!device->enabled) return refuse(fmt::format("device {} is disabled", device->name));
  sources::Writer* writer = nullptr;
  if (scope.writers != nullptr) {
    if (auto it = scope.writers->find(device->protocol); it != scope.writers->end()) {
      writer = it->second;
    }
  }
  if (writer == nullptr) {
    return refuse(fmt::format("{} is read-only in this runtime", device->protocol));
  }

  auto coerced = CoerceKind(tag, value, FractionsFor(source));
  if (!coerced) return bad(coerced.error().Message());
  auto raw = transform::Reverse(StepValueOf(*coerced), tag);
  if (!raw) return bad(fmt::format("tag {}: {}", tag.name, raw.error()));

  std::optional<tags::DataType> type = tags::ParseDataType(tag.dataType);
  if (!type) {
    return refuse(
        fmt::format("tag {} has an unknown data type {}", tag.name, base::Quote(tag.dataType)));
  }
  if (tag.source.registerType == "coil" || tag.source.registerType == "discrete") {
    type = tags::DataType::kBool;
  }

  // A bit is written into the register's last known value; without a usable one the encoder
  // refuses rather than clearing the register's other bits.
  std::vector<std::uint16_t> current;
  if (*type == tags::DataType::kBit && deps.store != nullptr) {
    if (auto stored = deps.store->Get(tag.tagId); stored && stored->quality.Usable()) {
      current = stored->raw;
    }
  }

  tags::ByteOrder order = tags::ParseByteOrder(tag.byteOrder);
  auto bit = static_cast<int>(std::clamp<std::int64_t>(tag.bit, -1, 16));
  int count = WordCount(tag, *type, *raw, device->protocol);
  auto words = tags::Encode(AnyValueOf(*raw), *type, order, bit, count, current);
  if (!words) return bad(fmt::format("tag {}: {}", tag.name, words.error()));
  ev.raw = *words;

  sources::WriteRequest request{.tag = tag, .value = JsonOf(*raw), .words = *words};
  base::Status written = writer->Write(ctx.WithTimeout(kWriteTimeout), request);
  if (!written) {
    if (base::Is(written.error(), sources::kReadOnly)) {
      return refuse(fmt::format("tag {}: {}", tag.name, written.error()));
    }
    return finish(kWriteFailed, std::move(written.error()));
  }

  base::Time now = clock.Now();
  if (auto decoded = tags::Decode(*words, *type, order, bit); decoded && deps.ingest) {
    tags::Value stored{.tagId = tag.tagId,
                       .value = std::move(*decoded),
                       .raw = *words,
                       .quality = tags::kGood,
                       .sourceTimestamp = now,
                       .gatewayTimestamp = now};
    deps.ingest(tag, std::move(stored));
  }
  return finish(kWriteOk, std::nullopt);
}

}  // namespace tarveloquin::engine
