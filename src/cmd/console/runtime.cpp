#include "cmd/console/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "bundle/zip.hpp"
#include "cmd/console/options.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

std::string_view CleanPath(std::string_view path) { return TrimQuotes(base::TrimSpace(path)); }

// The bundles of one folder, by name.
std::vector<std::string> BundlesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".zip")) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  std::vector<std::string> found;
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    std::error_code sizeError;
    if (!fs::is_regular_file(path, sizeError)) continue;
    const auto size = fs::file_size(path, sizeError);
    if (sizeError || size > static_cast<std::uintmax_t>(kMaxSearchedBundle)) continue;
    auto data = base::ReadFile(path);
    if (!data || !bundle::Read(*data)) continue;
    found.push_back(path.string());
  }
  return found;
}

}  // namespace

base::Result<std::string> OwnProgramPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Failf("cannot tell this program's path: {}", ec.message());
  fs::path resolved = fs::canonical(self, ec);
  return ec ? self.string() : resolved.string();
}

base::Result<Payload> LoadRuntimeFrom(const std::string& programPath) {
  auto carried = bundle::ReadTrailer(programPath);
  if (!carried) return base::Fail(carried.error());
  Payload out;
  if (*carried) {
    auto files = bundle::Unzip(**carried, bundle::kPayloadLimits);
    if (!files) return base::Fail(files.error());
    auto manifestMember = files->find(std::string(bundle::kRuntimeManifestName));
    auto manifest = bundle::ParseRuntimeManifest(
        manifestMember == files->end() ? std::string_view() : manifestMember->second);
    if (!manifest) return base::Fail(manifest.error());
    auto program = files->find(manifest->file);
    if (program == files->end()) {
      return base::Failf("the program's payload has no {}", manifest->file);
    }
    out.runtime = std::move(*manifest);
    out.runtimeBytes = std::move(program->second);
    out.runtimeSource = programPath;
    return out;
  }
  const fs::path folder = fs::path(programPath).parent_path();
  auto text = base::ReadFile(folder / bundle::kRuntimeManifestName);
  if (!text) {
    return base::Fail(
        "this program carries no runtime and none is installed beside it. Download the "
        "installer zip for your platform from the website and run the program from the "
        "extracted folder");
  }
  auto manifest = bundle::ParseRuntimeManifest(*text);
  if (!manifest) return base::Fail(manifest.error());
  // The manifest names a file in this folder, never one elsewhere.
  const fs::path file(manifest->file);
  if (file.is_absolute() ||
      std::ranges::any_of(file, [](const fs::path& part) { return part == ".."; })) {
    return base::Failf("{} names the runtime {} outside the program's folder",
                       bundle::kRuntimeManifestName, base::Quote(manifest->file));
  }
  const fs::path runtime = folder / file;
  std::error_code ec;
  if (!fs::is_regular_file(runtime, ec)) {
    return base::Failf("the runtime {} is missing beside the program", runtime.string());
  }
  out.runtime = std::move(*manifest);
  out.runtimePath = runtime.string();
  out.runtimeSource = folder.string();
  return out;
}

base::Result<Payload> LoadRuntime() {
  auto self = OwnProgramPath();
  if (!self) return base::Fail(self.error());
  return LoadRuntimeFrom(*self);
}

base::Result<std::string> FindBundleIn(std::string_view given,
                                       const std::vector<std::string>& folders) {
  if (!given.empty()) {
    std::string path(CleanPath(given));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return base::Failf("cannot read {}: {}", path,
                         base::ErrnoError("stat " + path, errno).Message());
    }
    return path;
  }
  for (const std::string& folder : folders) {
    std::vector<std::string> found = BundlesIn(folder);
    if (found.size() == 1) return found.front();
    if (found.size() > 1) {
      return base::Failf("{} activation bundles in {}; say which one: {} <file>.zip", found.size(),
                         folder, kProgramName);
    }
  }
  return std::string();
}

base::Result<std::string> FindBundle(std::string_view given) {
  std::vector<std::string> folders;
  if (auto self = OwnProgramPath()) folders.push_back(fs::path(*self).parent_path().string());
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) folders.push_back(cwd.string());
  return FindBundleIn(given, folders);
}

base::Result<bundle::Bundle> ReadBundle(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Failf("cannot read {}: {}", path, data.error().Message());
  auto read = bundle::Read(*data);
  if (!read) return base::Failf("{}: {}", path, read.error().Message());
  return read;
}

}  // namespace tarveloquin::cmd::console
