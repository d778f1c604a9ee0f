#include "bundle/secrets.hpp"

#include <tuple>

#include "base/json.hpp"
#include "base/record.hpp"
#include "bundle/document.hpp"

namespace tarveloquin::bundle {

namespace {

namespace record = base::record;

constexpr auto kSecretFields = std::tuple{
    record::Always("destination", &Secret::destination),
    record::Always("field", &Secret::field),
    record::Always("value", &Secret::value),
};

struct SecretsFile {
  std::string format;
  std::int64_t version = 0;
  std::vector<Secret> secrets;
};

constexpr auto kSecretsFileFields = std::tuple{
    record::Always("format", &SecretsFile::format),
    record::Always("version", &SecretsFile::version),
    record::Always("secrets", &SecretsFile::secrets),
};

}  // namespace

namespace detail {

// The parser's message ends with the text it last read, which may be part of a password; the
// message names the position and the fault without it.
base::Error WithoutExcerpt(const base::Error& err) {
  const std::string& text = err.Message();
  std::size_t at = text.find("; last read: ");
  return at == std::string::npos ? err : base::Error(text.substr(0, at));
}

}  // namespace detail

base::Json ToJson(const Secret& v) { return record::Write(v, kSecretFields); }

base::Status FromJson(const base::Json& j, std::string path, Secret& out) {
  return record::Read(j, std::move(path), out, kSecretFields);
}

base::Result<std::vector<Secret>> ParseSecrets(std::string_view data) {
  SecretsFile file;
  if (base::Status read = detail::ReadDocument(data, file, kSecretsFileFields); !read)
    return base::Fail(base::Wrapf(read.error(), "the passwords in the bundle cannot be read"));
  if (file.format != kSecretsFormat) {
    return base::Fail("the passwords in the bundle are in an unknown format");
  }
  if (file.version > kSecretsVersion) {
    return base::Failf("the passwords in the bundle need a newer program (format version {})",
                       file.version);
  }
  for (const auto& s : file.secrets) {
    if (s.destination.empty() || s.field.empty()) {
      return base::Fail("the passwords in the bundle name no destination");
    }
  }
  return std::move(file.secrets);
}

}  // namespace tarveloquin::bundle
