#include "transform/units.hpp"

#include <array>
#include <unordered_map>

#include "base/text.hpp"
#include "transform/lexical.hpp"

namespace tarveloquin::transform {

namespace {

// A value v in the unit is v * factor + offset in the base unit of its dimension (°C, W, Wh, Pa,
// V, A, m, l, l/min, kg, s, Hz).
struct UnitDef {
  std::string_view name;  // lower case
  std::string_view dim;
  double factor;
  double offset;
};

constexpr std::array<UnitDef, 53> kUnitTable = {{
    {"c", "temperature", 1, 0},
    {"degc", "temperature", 1, 0},
    {"°c", "temperature", 1, 0},
    {"f", "temperature", 5.0 / 9.0, -160.0 / 9.0},
    {"degf", "temperature", 5.0 / 9.0, -160.0 / 9.0},
    {"°f", "temperature", 5.0 / 9.0, -160.0 / 9.0},
    {"k", "temperature", 1, -273.15},
    {"w", "power", 1, 0},
    {"kw", "power", 1000, 0},
    {"mw", "power", 1000000, 0},
    {"hp", "power", 745.699872, 0},
    {"wh", "energy", 1, 0},
    {"kwh", "energy", 1000, 0},
    {"mwh", "energy", 1000000, 0},
    {"j", "energy", 1.0 / 3600.0, 0},
    {"kj", "energy", 1000.0 / 3600.0, 0},
    {"pa", "pressure", 1, 0},
    {"kpa", "pressure", 1000, 0},
    {"mpa", "pressure", 1000000, 0},
    {"bar", "pressure", 100000, 0},
    {"mbar", "pressure", 100, 0},
    {"psi", "pressure", 6894.757293, 0},
    {"v", "voltage", 1, 0},
    {"mv", "voltage", 0.001, 0},
    {"kv", "voltage", 1000, 0},
    {"a", "current", 1, 0},
    {"ma", "current", 0.001, 0},
    {"m", "length", 1, 0},
    {"mm", "length", 0.001, 0},
    {"cm", "length", 0.01, 0},
    {"km", "length", 1000, 0},
    {"in", "length", 0.0254, 0},
    {"ft", "length", 0.3048, 0},
    {"l", "volume", 1, 0},
    {"m3", "volume", 1000, 0},
    {"ml", "volume", 0.001, 0},
    {"gal", "volume", 3.785411784, 0},
    {"l/min", "flow", 1, 0},
    {"l/s", "flow", 60, 0},
    {"l/h", "flow", 1.0 / 60.0, 0},
    {"m3/h", "flow", 1000.0 / 60.0, 0},
    {"gpm", "flow", 3.785411784, 0},
    {"kg", "mass", 1, 0},
    {"g", "mass", 0.001, 0},
    {"t", "mass", 1000, 0},
    {"lb", "mass", 0.45359237, 0},
    {"s", "time", 1, 0},
    {"ms", "time", 0.001, 0},
    {"min", "time", 60, 0},
    {"h", "time", 3600, 0},
    {"hz", "frequency", 1, 0},
    {"khz", "frequency", 1000, 0},
    {"rpm", "frequency", 1.0 / 60.0, 0},
}};

const UnitDef* FindUnit(std::string_view name) {
  // Built once on first use and only read afterwards.
  static const std::unordered_map<std::string_view, const UnitDef*> kIndex = [] {
    std::unordered_map<std::string_view, const UnitDef*> map;
    for (const UnitDef& u : kUnitTable) map.emplace(u.name, &u);
    return map;
  }();
  std::string key = detail::LowerCase(base::TrimSpace(name));
  auto it = kIndex.find(key);
  return it == kIndex.end() ? nullptr : it->second;
}

}  // namespace

base::Result<double> Convert(std::string_view from, std::string_view to, double value) {
  const UnitDef* f = FindUnit(from);
  if (f == nullptr) return base::Failf("unknown unit {}", base::Quote(from));
  const UnitDef* t = FindUnit(to);
  if (t == nullptr) return base::Failf("unknown unit {}", base::Quote(to));
  if (f->dim != t->dim) {
    return base::Failf("cannot convert {} ({}) to {} ({})", from, f->dim, to, t->dim);
  }
  return (value * f->factor + f->offset - t->offset) / t->factor;
}

std::map<std::string, std::vector<std::string>> Units() {
  std::map<std::string, std::vector<std::string>> out;
  for (const UnitDef& u : kUnitTable) {
    if (u.name.starts_with("°") || u.name == "c" || u.name == "f") continue;
    out[std::string(u.dim)].emplace_back(u.name);
  }
  return out;
}

}  // namespace tarveloquin::transform
