// The credentials document of a design bundle (secrets.json): the passwords, keys and tokens the
// design's destinations and devices sign in with, each for one owner identifier and field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::bundle {

inline constexpr std::string_view kSecretsFormat = "tarveloquin-secrets";
inline constexpr std::int64_t kSecretsVersion = 1;

struct Secret {
  std::string destination;  // the owner identifier: a destination's or a device's id
  std::string field;        // "password", "apiKey", "token" ...
  std::string value;        // empty: carried, never stored

  bool operator==(const Secret&) const = default;
};

base::Json ToJson(const Secret& v);
base::Status FromJson(const base::Json& j, std::string path, Secret& out);

// Reads a secrets.json document into its credentials in document order. The document is taken
// whole or not at all: bad JSON, another format word, a version above 1, or a credential without
// its destination or field refuses it with the sentence the user sees.
base::Result<std::vector<Secret>> ParseSecrets(std::string_view data);

}  // namespace tarveloquin::bundle
