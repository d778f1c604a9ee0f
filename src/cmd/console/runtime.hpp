// Where the runtime to install and the design bundle come from: the runtime from the payload
// appended to this program or from the installer folder around it, the bundle from the command
// line or a search beside the program and in the current folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bundle/bundle.hpp"
#include "bundle/payload.hpp"

namespace tarveloquin::cmd::console {

// The runtime this program carries.
struct Payload {
  bundle::RuntimeManifest runtime;
  std::string runtimeBytes;   // the runtime program, when it came from the appended payload
  std::string runtimePath;    // the runtime program's full path, when it lies beside the console
  std::string runtimeSource;  // this program's path for a payload; its folder for a folder
};

// This program's own file, links resolved (the unresolved path when that fails).
base::Result<std::string> OwnProgramPath();

// The runtime carried by the program file at `programPath`: its payload when it has one,
// otherwise runtime.json and the runtime program in its folder.
base::Result<Payload> LoadRuntimeFrom(const std::string& programPath);
// The same for this program.
base::Result<Payload> LoadRuntime();

// Bundle files above this size are passed over unread by the search: the runtime takes none
// larger.
inline constexpr std::int64_t kMaxSearchedBundle = std::int64_t{32} << 20;

// The bundle to install. A given path is cleaned of the white space and quotes around it and
// must exist ("cannot read %s: ..."). With none, `folders` are searched in order: the first
// holding exactly one bundle (a *.zip that bundle::Read accepts, in name order) gives it; one
// holding several ends the search with an error; none in any gives an empty path.
base::Result<std::string> FindBundleIn(std::string_view given,
                                       const std::vector<std::string>& folders);
// The same over this program's folder and the current folder.
base::Result<std::string> FindBundle(std::string_view given);

// The bundle at `path`, read whole: "cannot read %s: ..." or "%s: " and the reader's error.
base::Result<bundle::Bundle> ReadBundle(const std::string& path);

}  // namespace tarveloquin::cmd::console
