// update.json: a design's link to the design portal, which the gateway asks for newer versions of
// the design. Its token is the gateway's identity towards the portal and is kept only in the
// credential store (owner "update", field "token").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::bundle {

inline constexpr std::string_view kSiteLinkName = "update.json";
inline constexpr std::string_view kSiteLinkFormat = "tarveloquin-update";
inline constexpr std::int64_t kSiteLinkVersion = 1;
// A period below the least is replaced by the default.
inline constexpr std::int64_t kLeastCheckEverySec = 30;
inline constexpr std::int64_t kDefaultCheckEverySec = 60;

struct SiteLink {
  std::string format;
  std::int64_t version = 0;
  std::string server;     // the portal's device interface, without blanks and trailing "/"
  std::string projectId;  // the design the link follows
  std::string token;      // used as it stands, surrounding blanks included
  std::int64_t checkEverySec = 0;

  bool operator==(const SiteLink&) const = default;
};

base::Json ToJson(const SiteLink& v);
base::Status FromJson(const base::Json& j, std::string path, SiteLink& out);

// Reads an update.json document, whole or not at all. The portal is asked over https only; plain
// http is taken for a server on this machine (localhost, 127.0.0.1, ::1), where nothing crosses a
// network.
base::Result<SiteLink> ParseUpdate(std::string_view data);

}  // namespace tarveloquin::bundle
