#include "protocols/modbussrv/reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/json.hpp"

namespace tarveloquin::protocols::modbussrv {

namespace {

// The number a master reads for a placed tag, or the refusal.
struct Reading {
  double value = 0;
  std::optional<Refusal> refusal;
};

Reading ValueOf(const TagState& state, const Config& cfg) {
  const Slot& s = state.slot;
  if (!state.last) {
    if (cfg.badQuality == "zero") return {};
    return {.refusal =
                Refusal{.code = kDeviceFailure,
                        .key = "never:" + s.tagId,
                        .reason = fmt::format(
                            "{}/{} at {} {} has not been read from its device yet (exception 04)",
                            s.device, s.name, s.space, s.address)}};
  }
  const adapter::TagUpdate& u = *state.last;
  if (u.quality != "GOOD") {
    if (cfg.badQuality == "zero") return {};
    if (cfg.badQuality != "hold") {
      return {.refusal = Refusal{
                  .code = kDeviceFailure,
                  .key = "quality:" + s.tagId,
                  .reason = fmt::format(
                      "{}/{} at {} {} has quality {} ({}); the whole block is answered with "
                      "exception 04 as set by \"{}\"",
                      s.device, s.name, s.space, s.address, u.quality, u.error, kBadQualityLabel)}};
    }
  }
  if (u.value.is_boolean()) return {.value = u.value.get<bool>() ? 1.0 : 0.0};
  if (u.value.is_number()) return {.value = u.value.get<double>()};
  // A text or an absent reading has no register form.
  return {.refusal = Refusal{
              .code = kDeviceFailure,
              .key = "value:" + s.tagId,
              .reason = fmt::format("{}/{} at {} {} holds no number or boolean (exception 04)",
                                    s.device, s.name, s.space, s.address)}};
}

Refusal NothingServed(const std::string& space, int first, int quantity) {
  return {.code = kIllegalAddress,
          .key = fmt::format("{}:{}+{}", space, first, quantity),
          .reason = fmt::format("nothing is served at {} {}..{} (exception 02); the served map is "
                                "in the log at start and in the map file",
                                space, first, first + quantity - 1)};
}

template <typename T>
void PutBigEndian(std::vector<std::uint8_t>& out, T bits) {
  for (int i = sizeof(T) - 1; i >= 0; i--) {
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

}  // namespace

double Clamp(double value, double lo, double hi) {
  if (std::isnan(value)) return 0;
  return std::clamp(std::round(value), lo, hi);
}

std::vector<std::uint16_t> Encode(std::string_view type, std::string_view byteOrder, double value) {
  std::vector<std::uint8_t> bytes;
  if (type == "int16") {
    PutBigEndian(bytes, static_cast<std::uint16_t>(
                            static_cast<std::int16_t>(Clamp(value, -32768.0, 32767.0))));
  } else if (type == "uint16") {
    PutBigEndian(bytes, static_cast<std::uint16_t>(Clamp(value, 0.0, 65535.0)));
  } else if (type == "int32") {
    PutBigEndian(bytes, static_cast<std::uint32_t>(
                            static_cast<std::int32_t>(Clamp(value, -2147483648.0, 2147483647.0))));
  } else if (type == "uint32") {
    PutBigEndian(bytes, static_cast<std::uint32_t>(Clamp(value, 0.0, 4294967295.0)));
  } else if (type == "float64") {
    PutBigEndian(bytes, std::bit_cast<std::uint64_t>(value));
  } else {
    PutBigEndian(bytes, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
  }
  if (byteOrder == "BADC" || byteOrder == "DCBA") {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  }
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    words.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]));
  }
  if ((byteOrder == "CDAB" || byteOrder == "DCBA") && words.size() >= 2) {
    std::reverse(words.begin(), words.end());
  }
  return words;
}

RegisterRead ReadRegisters(const RegisterMap& map, const Config& cfg, const std::string& space,
                           int first, int quantity) {
  RegisterRead out;
  const SpaceTable* table = map.Table(space);
  bool placed = false;
  const TagState* encodedFor = nullptr;  // a multi-word value is encoded once per request
  std::vector<std::uint16_t> encoded;
  out.words.reserve(static_cast<std::size_t>(quantity));
  for (int a = first; a < first + quantity; a++) {
    auto it = table != nullptr ? table->find(a) : SpaceTable::const_iterator();
    if (table == nullptr || it == table->end()) {
      out.words.push_back(0);
      continue;
    }
    placed = true;
    const TagState& state = *it->second;
    if (encodedFor != &state) {
      Reading r = ValueOf(state, cfg);
      if (r.refusal) {
        out.words.clear();
        out.refusal = std::move(r.refusal);
        return out;
      }
      encoded = Encode(state.slot.type, cfg.byteOrder, r.value);
      encodedFor = &state;
    }
    const auto offset = static_cast<std::size_t>(a - state.slot.address);
    out.words.push_back(offset < encoded.size() ? encoded[offset] : 0);
  }
  if (!placed) {
    out.words.clear();
    out.refusal = NothingServed(space, first, quantity);
  }
  return out;
}

BitRead ReadBits(const RegisterMap& map, const Config& cfg, const std::string& space, int first,
                 int quantity) {
  BitRead out;
  out.bytes.assign(static_cast<std::size_t>((quantity + 7) / 8), 0);
  const SpaceTable* table = map.Table(space);
  bool placed = false;
  for (int j = 0; j < quantity; j++) {
    if (table == nullptr) break;
    auto it = table->find(first + j);
    if (it == table->end()) continue;
    placed = true;
    Reading r = ValueOf(*it->second, cfg);
    if (r.refusal) {
      out.bytes.clear();
      out.refusal = std::move(r.refusal);
      return out;
    }
    // NaN is not zero, so it sets its bit.
    if (r.value != 0) out.bytes[static_cast<std::size_t>(j / 8)] |= 1u << (j % 8);
  }
  if (!placed) {
    out.bytes.clear();
    out.refusal = NothingServed(space, first, quantity);
  }
  return out;
}

}  // namespace tarveloquin::protocols::modbussrv
