#include "engine/testread.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "engine/ingest.hpp"
#include "tags/codec.hpp"
#include "tags/value.hpp"

namespace tarveloquin::engine {
namespace {

int ClampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

double Millis(base::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

// The register space of a tag's register type; 0 for a type that names none.
int SpaceOf(std::string_view registerType) {
  if (registerType == "coil") return modbus::kCoils;
  if (registerType == "discrete") return modbus::kDiscreteInputs;
  if (registerType == "holding") return modbus::kHoldingRegisters;
  if (registerType == "input") return modbus::kInputRegisters;
  return 0;
}

std::string_view QualityOf(const modbus::Error& err) {
  if (err.kind == "crc" || err.kind == "invalid" || err.kind == "exception") return tags::kBad;
  if (err.kind == "timeout") return tags::kTimeout;
  return tags::kDisconnected;
}

}  // namespace

base::Json ToJson(const TestResult& r) {
  base::Json j = base::Json::object();
  j["raw"] = r.raw;
  j["decoded"] = r.decoded;
  j["engineering"] = r.engineering;
  j["quality"] = r.quality;
  j["timestamp"] = base::FormatRfc3339Nano(r.timestamp);
  j["responseMs"] = r.responseMs;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

TestResult Interpret(std::span<const std::uint16_t> words, const project::Tag& tag,
                     TestResult result) {
  result.raw.assign(words.begin(), words.end());
  bool bitSpace = tag.source.registerType == "coil" || tag.source.registerType == "discrete";
  base::Result<tags::DataType> type = bitSpace ? base::Result<tags::DataType>(tags::DataType::kBool)
                                               : tags::DataTypeNamed(tag.dataType);
  base::Result<tags::AnyValue> decoded =
      type ? tags::Decode(words, *type, tags::ParseByteOrder(tag.byteOrder),
                          static_cast<int>(std::clamp<std::int64_t>(tag.bit, -1, 16)))
           : base::Result<tags::AnyValue>(std::unexpected(type.error()));
  if (!decoded) {
    result.quality = std::string(tags::kConfigError);
    result.error = decoded.error().Message();
    return result;
  }
  result.decoded = tags::ToJson(*decoded);
  Judge(*decoded, tag, result);
  return result;
}

void Judge(const tags::AnyValue& decoded, const project::Tag& tag, TestResult& result) {
  auto applied = ApplyTransforms(decoded, tag);
  if (!applied) {
    const bool noNumber = base::Is(applied.error(), kNotFinite);
    result.quality = std::string(noNumber ? tags::kBad : tags::kConfigError);
    result.error = applied.error().Message();
    return;
  }
  result.engineering = tags::ToJson(applied->value);
  result.quality = std::string(applied->clamped ? tags::kUncertain : tags::kGood);
}

TestResult TestRead(const TestReadDeps& deps, const base::Context& ctx,
                    const project::Device& device, const project::Tag& tag) {
  base::Clock& clock = deps.clock != nullptr ? *deps.clock : base::SystemClock();
  TestResult result;
  result.quality = std::string(tags::kBad);
  result.timestamp = clock.Now();

  int space = SpaceOf(tag.source.registerType);
  if (space == 0) {
    result.quality = std::string(tags::kConfigError);
    result.error = "unknown register type";
    return result;
  }
  if (deps.manager == nullptr) {
    result.quality = std::string(tags::kConfigError);
    result.error = "no Modbus bus manager";
    return result;
  }

  const project::DeviceLimits& limits = device.limits;
  modbus::LinkConfig link{
      .protocol = device.protocol,
      .host = device.host,
      .port = ClampInt(device.port),
      .serialPort = device.serialPort,
      .baud = ClampInt(device.baud),
      .dataBits = ClampInt(device.dataBits),
      .stopBits = ClampInt(device.stopBits),
      .parity = device.parity,
      .connectTimeout = std::chrono::milliseconds(std::max<std::int64_t>(limits.timeoutMs, 1000)),
  };
  auto bus = deps.manager->Acquire(link);
  if (!bus) {
    result.quality = std::string(tags::kConfigError);
    result.error = bus.error().Message();
    return result;
  }
  std::shared_ptr<modbus::Bus> held = std::move(*bus);
  struct Releaser {
    modbus::Manager& manager;
    const std::shared_ptr<modbus::Bus>& bus;
    ~Releaser() { manager.Release(bus); }
  } releaser{*deps.manager, held};

  base::Duration interval = std::chrono::milliseconds(limits.minRequestIntervalMs);
  if (limits.maxRequestsPerSecond > 0) {
    base::Duration paced = base::Duration(std::chrono::seconds(1)) / limits.maxRequestsPerSecond;
    interval = std::max(interval, paced);
  }
  modbus::RequestOptions options{
      .timeout = std::chrono::milliseconds(limits.timeoutMs),
      .retries = ClampInt(limits.retries),
      .minInterval = interval,
  };
  int count = tag.source.quantity > 0 ? ClampInt(tag.source.quantity) : 1;
  modbus::ReadReply reply =
      held->Read(ctx, ClampInt(device.unitId), space, ClampInt(tag.source.address), count, options);
  result.responseMs = Millis(reply.rtt);
  result.timestamp = clock.Now();
  if (reply.error) {
    result.error = reply.error->text;
    result.quality = std::string(QualityOf(*reply.error));
    return result;
  }
  return Interpret(reply.values, tag, std::move(result));
}

}  // namespace tarveloquin::engine
