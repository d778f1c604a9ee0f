// The `secrets` and `user` commands.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "api/password.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "bundle/secrets.hpp"
#include "cmd/gateway/admin.hpp"
#include "cmd/gateway/common.hpp"
#include "platform/secret_prompt.hpp"
#include "store/store.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

// The largest credentials document `secrets import` reads; the rest of the input is not read.
constexpr std::size_t kImportLimit = 4 * 1024 * 1024;
constexpr std::size_t kMinPasswordBytes = 10;

int SecretsList(const std::vector<std::string>& words) {
  base::FlagSet fs("secrets");
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  if (auto rest = fs.Parse(words); !rest) return rest.error();
  auto services = OpenServices(*dataDir, false);
  if (!services) return Failure(services.error().Message());
  std::string out;
  for (const auto& key : services->store->Keys()) out += key + "\n";
  Print(out);
  return kExitOk;
}

int SecretsSet(const std::vector<std::string>& words) {
  if (words.size() < 2) {
    return Failure(
        "usage: tarveloquin-gateway secrets set OWNER-ID FIELD   (the value is read from stdin)");
  }
  base::FlagSet fs("secrets");
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  if (auto rest = fs.Parse({words.begin() + 2, words.end()}); !rest) return rest.error();
  auto services = OpenServices(*dataDir, false);
  if (!services) return Failure(services.error().Message());
  std::string value = platform::ReadSecret("value: ");
  // An empty value removes the credential.
  if (auto st = services->store->Set(words[0] + "/" + words[1], value); !st) {
    return Failure(st.error().Message());
  }
  Print("stored\n");
  return kExitOk;
}

int SecretsImport(const std::vector<std::string>& words) {
  base::FlagSet fs("secrets");
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  if (auto rest = fs.Parse(words); !rest) return rest.error();
  // Read and check the whole document first: a bad one leaves the data directory untouched.
  auto data = ReadStdin(kImportLimit);
  if (!data) return Failure(data.error().Message());
  auto secrets = bundle::ParseSecrets(*data);
  if (!secrets) return Failure(secrets.error().Message());
  auto services = OpenServices(*dataDir, false);
  if (!services) return Failure(services.error().Message());
  int stored = 0;
  for (const auto& s : *secrets) {
    // An empty value is carried but never stored, and removes nothing.
    if (s.value.empty()) continue;
    if (auto st = services->store->Set(s.destination + "/" + s.field, s.value); !st) {
      return Failure(st.error().Message());
    }
    stored++;
  }
  Print(fmt::format("stored {}\n", stored));
  return kExitOk;
}

}  // namespace

int SecretsCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    return Failure(
        "usage: tarveloquin-gateway secrets list | set OWNER-ID FIELD | import   (import reads an "
        "activation bundle's secrets.json from stdin)");
  }
  const std::vector<std::string> words(args.begin() + 1, args.end());
  if (args[0] == "list") return SecretsList(words);
  if (args[0] == "set") return SecretsSet(words);
  if (args[0] == "import") return SecretsImport(words);
  return Failuref("unknown action {}", base::Quote(args[0]));
}

int UserCommand(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "add") {
    return Failure(
        "usage: tarveloquin-gateway user add NAME admin|operator|viewer   (the password is read "
        "from stdin)");
  }
  const std::string& name = args[1];
  const std::string& role = args[2];
  base::FlagSet fs("user");
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  if (auto rest = fs.Parse({args.begin() + 3, args.end()}); !rest) return rest.error();
  if (role != "admin" && role != "operator" && role != "viewer") {
    return Failure("role must be admin, operator or viewer");
  }
  std::string password = platform::ReadSecret("password (at least 10 characters): ");
  if (password.size() < kMinPasswordBytes) {
    return Failure("the password must have at least 10 characters");
  }
  // Opening the database reports a folder that cannot be made.
  (void)base::MakeDirs(*dataDir, base::kModeDir);
  auto db = store::Store::Open(*dataDir);
  if (!db) return Failure(db.error().Message());
  store::User user;
  user.name = name;
  user.role = role;
  user.passwordHash = api::HashPassword(password);
  if (auto st = (*db)->SaveUser(user); !st) return Failure(st.error().Message());
  Print(fmt::format("user {} ({}) saved\n", name, role));
  (*db)->Close();
  return kExitOk;
}

}  // namespace tarveloquin::cmd::gateway
