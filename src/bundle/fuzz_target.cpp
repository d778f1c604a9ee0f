#include "bundle/fuzz_target.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "base/json.hpp"
#include "bundle/bundle.hpp"
#include "bundle/payload.hpp"
#include "bundle/secrets.hpp"
#include "bundle/signed.hpp"
#include "bundle/site_link.hpp"

namespace tarveloquin::bundle::fuzz {
namespace {

// Small caps keep each input quick; the caps are the same code whatever their size.
constexpr UnzipLimits kFuzzLimits{64, std::int64_t{1} << 20};

void Require(bool ok) {
  if (!ok) std::abort();
}

void RequireStart(const base::Error& err, std::initializer_list<std::string_view> starts) {
  for (std::string_view s : starts) {
    if (std::string_view(err.Message()).starts_with(s)) return;
  }
  std::abort();
}

void ReadSecrets(std::string_view data) {
  auto got = ParseSecrets(data);
  if (!got) {
    RequireStart(got.error(), {"the passwords in the bundle "});
    return;
  }
  for (const Secret& s : *got) Require(!s.destination.empty() && !s.field.empty());
}

void ReadSiteLink(std::string_view data) {
  auto got = ParseUpdate(data);
  if (!got) {
    RequireStart(got.error(), {"update.json "});
    return;
  }
  Require(got->checkEverySec >= kLeastCheckEverySec);
  Require(!got->server.empty() && !got->server.ends_with('/'));
  Require(got->server.find("://") != std::string::npos);
}

void ReadUnzipped(std::string_view data) {
  auto files = Unzip(data, kFuzzLimits);
  if (!files) {
    Require(!files.error().Message().empty());
    return;
  }
  std::int64_t bytes = 0;
  for (const auto& [name, content] : *files) {
    Require(!name.ends_with('/'));  // names, the empty one included, are checked by their users
    bytes += static_cast<std::int64_t>(content.size());
  }
  Require(static_cast<std::int64_t>(files->size()) <= kFuzzLimits.maxMembers);
  Require(bytes <= kFuzzLimits.maxBytes);
}

void ReadBundle(std::string_view data) {
  auto got = Read(data, kFuzzLimits);
  if (!got) {
    RequireStart(got.error(), {"this is not an activation bundle: ",
                               "this zip has no manifest.json", "manifest.json is "});
    return;
  }
  Require(got->manifest.format == kActivationFormat);
  Require(got->manifest.version >= 1 && got->manifest.version <= kActivationVersion);
  Require(!got->files.contains(std::string(kManifestName)));
  if (auto s = got->files.find("secrets.json"); s != got->files.end()) ReadSecrets(s->second);
  if (auto u = got->files.find("update.json"); u != got->files.end()) ReadSiteLink(u->second);
}

void ReadSigned(std::string_view data) {
  // Any valid key serves: what is checked is that every input gets one of the sentences.
  static const SigningKey kKey = MustKey("s2G4EUlrk5NdNs5LKXU4avt5hfHY6qml/XhDfNehD10=");
  auto json = base::ParseJson(data);
  if (!json) return;
  UpdateFile update;
  if (FromJson(*json, "", update)) {
    if (auto v = VerifyUpdate(update, kKey); !v) {
      RequireStart(v.error(), {"the update does not say which build it is",
                               "the update's signature is not the maker's"});
    }
  }
  PackageFile package;
  if (FromJson(*json, "", package)) {
    if (auto v = VerifyPackage(package, kKey); !v) {
      RequireStart(v.error(), {"the package does not say what it is",
                               "the package's signature is not the site's"});
    }
  }
}

void ReadRuntimeManifest(std::string_view data) {
  auto got = ParseRuntimeManifest(data);
  if (!got) {
    RequireStart(got.error(), {"runtime.json is not valid JSON", "runtime.json is not a runtime "});
    return;
  }
  Require(got->format == kRuntimeFormat && !got->version.empty() && !got->file.empty());
}

}  // namespace

void ReadInstaller(std::string_view data) {
  ReadRuntimeManifest(data);
  // The trailer reader works on a file: the input becomes one in memory.
  int fd = ::memfd_create("installer", MFD_CLOEXEC);
  Require(fd >= 0);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    Require(n > 0);
    done += static_cast<std::size_t>(n);
  }
  auto got = ReadTrailer("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!got) {
    RequireStart(got.error(), {"the installer's payload length is damaged"});
    return;
  }
  if (!*got) {
    Require(data.size() < 16 || !data.ends_with(kTrailerMagic));
    return;
  }
  const std::string& payload = **got;
  Require(!payload.empty() && payload.size() <= data.size() - 16);
  Require(data.substr(data.size() - 16 - payload.size(), payload.size()) == payload);
  auto files = Unzip(payload, kFuzzLimits);
  if (!files) return;
  if (auto m = files->find(std::string(kRuntimeManifestName)); m != files->end()) {
    ReadRuntimeManifest(m->second);
  }
}

void ReadEverything(std::string_view data) {
  ReadInstaller(data);
  ReadUnzipped(data);
  ReadBundle(data);
  ReadSecrets(data);
  ReadSiteLink(data);
  ReadSigned(data);
  for (std::int64_t part : VersionParts(data)) Require(part >= 0);
}

}  // namespace tarveloquin::bundle::fuzz
