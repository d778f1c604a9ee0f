#include "api/destination_trust.hpp"

#include <array>
#include <string_view>

#include "base/json.hpp"

namespace tarveloquin::api {

namespace {

// The endpoint settings of a destination: a stored credential goes only to the endpoint it was
// stored for.
constexpr std::array<std::string_view, 6> kEndpointKeys = {"url",       "host",     "port",
                                                           "brokerUrl", "database", "username"};
// Settings that name a file on this machine.
constexpr std::array<std::string_view, 5> kFileKeys = {"file", "certFile", "keyFile", "tlsCertFile",
                                                       "tlsKeyFile"};

// The member `key` of an object configuration; null when absent, null or not an object.
const base::Json* Member(const base::Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  const base::Json* v = base::FindKey(config, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

bool SameValue(const base::Json& a, const base::Json& b, std::string_view key) {
  const base::Json* x = Member(a, key);
  const base::Json* y = Member(b, key);
  if ((x == nullptr) != (y == nullptr)) return false;
  return x == nullptr || *x == *y;
}

bool SkipsVerification(const base::Json& config) {
  const base::Json* v = Member(config, "tlsInsecureSkipVerify");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The strength of an SQL encryption mode; an unknown one is below every known one. Absent is
// the default, "disable".
int EncryptionRank(const base::Json& config) {
  const base::Json* v = Member(config, "tls");
  if (v == nullptr) return 0;
  if (!v->is_string()) return -1;
  const auto& mode = v->get_ref<const std::string&>();
  if (mode == "disable") return 0;
  if (mode == "require") return 1;
  if (mode == "verify") return 2;
  return -1;
}

}  // namespace

bool MayLendStoredSecrets(const project::Destination& stored, const project::Destination& form) {
  if (stored.type != form.type) return false;
  for (std::string_view key : kEndpointKeys) {
    if (!SameValue(stored.config, form.config, key)) return false;
  }
  if (!SameValue(stored.config, form.config, "caCert")) return false;
  if (SkipsVerification(form.config) && !SkipsVerification(stored.config)) return false;
  if (!SameValue(stored.config, form.config, "tls") &&
      EncryptionRank(form.config) < EncryptionRank(stored.config)) {
    return false;
  }
  return true;
}

bool NamesLocalFiles(const project::Destination& form) {
  for (std::string_view key : kFileKeys) {
    const base::Json* v = Member(form.config, key);
    if (v != nullptr && !(v->is_string() && v->get_ref<const std::string&>().empty())) return true;
  }
  return false;
}

}  // namespace tarveloquin::api
