// Engineering units: conversion between units of one dimension, and the unit names the
// management UI offers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::transform {

// `value` in unit `from` expressed in unit `to`. Unit names are trimmed and compared in lower
// case ("KW " is the kilowatt, "mw" the megawatt). Fails with "unknown unit \"x\"" or, for two
// dimensions, "cannot convert kw (power) to bar (pressure)", naming the units as passed in.
base::Result<double> Convert(std::string_view from, std::string_view to, double value);

// Dimension -> its unit names, without the "°" spellings and the one-letter "c" and "f".
std::map<std::string, std::vector<std::string>> Units();

}  // namespace tarveloquin::transform
