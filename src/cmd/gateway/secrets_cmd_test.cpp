// The `secrets` and `user` commands run as the console program runs them: a child process with
// the document or password on standard input, its output and exit status read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

// The master key comes from the environment, so Python can decrypt with it.
constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

ProcessResult RunSecretsGateway(std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(),
              (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string());
  testing::ProcessOptions options;
  options.input = std::move(input);
  options.env["TARVELOQUIN_MASTER_KEY"] = kKeyText;
  return testing::RunProcess(args, options);
}

bool PythonHas(const char* module) {
  return testing::RunProcess({testing::kPython, "-c", std::string("import ") + module}).status == 0;
}

// Python's cryptography package reads secrets.enc independently: the sorted table as JSON.
constexpr const char* kPythonDecrypt = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = base64.b64decode(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
print(json.dumps(json.loads(AESGCM(key).decrypt(data[:12], data[12:], None)), sort_keys=True))
)";

std::string DecryptWithPython(const fs::path& dataDir) {
  auto r = testing::RunProcess(
      {testing::kPython, "-c", kPythonDecrypt, kKeyText, (dataDir / "secrets.enc").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(SecretsCommandTest, ListOnAFreshDataDirectory) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  ProcessResult r = RunSecretsGateway({"secrets", "list", "--data-dir", dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_directory(dir / "logs"));
  EXPECT_FALSE(fs::exists(dir / "secrets.enc"));
}

TEST(SecretsCommandTest, SetListAndRemove) {
  TempDir tmp;
  const std::string dir = (tmp / "data").string();
  // Only the line break and carriage returns at the end go; blanks stay, the next line is not
  // taken.
  ProcessResult r = RunSecretsGateway({"secrets", "set", "dst-1", "password", "--data-dir", dir},
                                      " pa ss\r\n\r\nsecond line\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored\n");
  EXPECT_EQ(r.err, "value: ");
  // Input without a line break is read to its end.
  r = RunSecretsGateway({"secrets", "set", "a", "token", "--data-dir", dir}, "tok");
  EXPECT_EQ(r.out, "stored\n");
  r = RunSecretsGateway({"secrets", "list", "--data-dir", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a/token\ndst-1/password\n");
  if (PythonHas("cryptography")) {
    EXPECT_EQ(DecryptWithPython(dir), "{\"a/token\": \"tok\", \"dst-1/password\": \" pa ss\"}\n");
  }

  // An empty line removes the credential and still says "stored".
  r = RunSecretsGateway({"secrets", "set", "dst-1", "password", "--data-dir", dir}, "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stored\n");
  EXPECT_EQ(RunSecretsGateway({"secrets", "list", "--data-dir", dir}).out, "a/token\n");
}

// Typed on a terminal, the value is not echoed; echo is back on afterwards.
TEST(SecretsCommandTest, TypedValueIsNotEchoed) {
  TempDir tmp;
  const std::string dir = (tmp / "data").string();
  testing::ProcessOptions options;
  options.env["TARVELOQUIN_MASTER_KEY"] = kKeyText;
  auto r = testing::RunProcess(
      {testing::kPython, (testing::SourceDir() / "src/cmd/gateway/testdata/echo_check.py").string(),
       "typed value", (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string(),
       "secrets", "set", "dst-1", "password", "--data-dir", dir},
      options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "b'' echo on 0\n");
  if (PythonHas("cryptography")) {
    EXPECT_EQ(DecryptWithPython(dir), "{\"dst-1/password\": \"typed value\"}\n");
  }

  // Interrupted at the prompt, the program ends by the signal and the terminal echoes again.
  r = testing::RunProcess(
      {testing::kPython, (testing::SourceDir() / "src/cmd/gateway/testdata/echo_check.py").string(),
       "--interrupt", (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string(),
       "user", "add", "bob", "admin", "--data-dir", dir},
      options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "b'' echo on -2\n");
}

TEST(SecretsCommandTest, ImportStoresEveryValueAndSkipsEmptyOnes) {
  TempDir tmp;
  const std::string dir = (tmp / "data").string();
  ASSERT_EQ(
      RunSecretsGateway({"secrets", "set", "dst-2", "token", "--data-dir", dir}, "kept\n").status,
      0);
  const std::string doc = R"({"format":"tarveloquin-secrets","version":1,"secrets":[
      {"destination":"dst-1","field":"password","value":"p\u00e4ss \"w\""},
      {"destination":"dst-2","field":"token","value":""},
      {"destination":"dev-9","field":"apiKey","value":"k9"}]})";
  ProcessResult r = RunSecretsGateway({"secrets", "import", "--data-dir", dir}, doc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored 2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(RunSecretsGateway({"secrets", "list", "--data-dir", dir}).out,
            "dev-9/apiKey\ndst-1/password\ndst-2/token\n");
  if (!PythonHas("cryptography")) GTEST_SKIP() << "python3-cryptography is not installed";
  EXPECT_EQ(DecryptWithPython(dir),
            "{\"dev-9/apiKey\": \"k9\", \"dst-1/password\": \"p\\u00e4ss \\\"w\\\"\", "
            "\"dst-2/token\": \"kept\"}\n");
}

TEST(SecretsCommandTest, RefusedDocumentsLeaveTheDataDirectoryUntouched) {
  struct Case {
    std::string doc;
    std::string err;
  };
  const Case cases[] = {
      {R"({"format":"other-secrets","version":1,"secrets":[]})",
       "the passwords in the bundle are in an unknown format\n"},
      {R"({"format":"tarveloquin-secrets","version":2,"secrets":[]})",
       "the passwords in the bundle need a newer program (format version 2)\n"},
      {R"({"format":"tarveloquin-secrets","secrets":[{"destination":"d","value":"v"}]})",
       "the passwords in the bundle name no destination\n"},
      {"", "the passwords in the bundle cannot be read: "},
      // Beyond 4 MiB nothing more is read, so the document is cut and cannot be read.
      {R"({"format":"tarveloquin-secrets","pad":")" + std::string(4 * 1024 * 1024, 'x') + "\"}",
       "the passwords in the bundle cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir tmp;
    fs::path dir = tmp / "data";
    ProcessResult r = RunSecretsGateway({"secrets", "import", "--data-dir", dir.string()}, c.doc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST(SecretsCommandTest, UsageAndFlagErrors) {
  TempDir tmp;
  const std::string dir = (tmp / "data").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"secrets"},
       1,
       "usage: tarveloquin-gateway secrets list | set OWNER-ID FIELD | import   (import reads an "
       "activation bundle's secrets.json from stdin)\n"},
      {{"secrets", "set", "dst-1"},
       1,
       "usage: tarveloquin-gateway secrets set OWNER-ID FIELD   (the value is read from stdin)\n"},
      {{"secrets", "List"}, 1, "unknown action \"List\"\n"},
      {{"secrets", "list", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"secrets", "set", "a", "b", "--data-dir"}, 2, "flag needs an argument: -data-dir\n"},
      {{"secrets", "import", "-h"}, 0, "Usage of secrets:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errStart);
    ProcessResult r = RunSecretsGateway(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
  }
}

// Python checks the stored form as a sign-in would: PBKDF2-HMAC-SHA-256 over the salt.
constexpr const char* kPythonCheckPassword = R"(
import base64, hashlib, sys
name, iterations, salt, key = sys.argv[1].split('$')
pad = lambda s: s + '=' * (-len(s) % 4)
salt, key = base64.b64decode(pad(salt)), base64.b64decode(pad(key))
assert name == 'pbkdf2' and len(salt) == 16 and len(key) == 32
ok = hashlib.pbkdf2_hmac('sha256', sys.argv[2].encode(), salt, int(iterations), 32) == key
print(iterations, 'match' if ok else 'differs')
)";

TEST(UserCommandTest, AddThenReplaceRoleAndPassword) {
  TempDir tmp;
  const std::string dir = (tmp / "data").string();
  ProcessResult r = RunSecretsGateway({"user", "add", "ops lead", "admin", "--data-dir", dir},
                                      "first-password\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user ops lead (admin) saved\n");
  EXPECT_EQ(r.err, "password (at least 10 characters): ");
  // Five two-byte characters are ten bytes: long enough.
  const std::string password = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  r = RunSecretsGateway({"user", "add", "ops lead", "viewer", "--data-dir", dir},
                        password + "\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user ops lead (viewer) saved\n");

  auto db = store::Store::Open(tmp / "data");
  ASSERT_TRUE(db) << db.error().Message();
  auto users = (*db)->Users();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].name, "ops lead");
  EXPECT_EQ((*users)[0].role, "viewer");
  auto user = (*db)->User("ops lead");
  ASSERT_TRUE(user);
  const std::string hash = user->passwordHash;
  (*db)->Close();

  if (!PythonHas("hashlib")) GTEST_SKIP() << "Debian's python3 is not installed";
  for (const auto& [tried, want] : std::vector<std::pair<std::string, std::string>>{
           {password, "210000 match\n"}, {"first-password", "210000 differs\n"}}) {
    auto py = testing::RunProcess({testing::kPython, "-c", kPythonCheckPassword, hash, tried});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, want);
  }
}

TEST(UserCommandTest, RefusedWithoutTouchingTheDataDirectory) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  const std::string usage =
      "usage: tarveloquin-gateway user add NAME admin|operator|viewer   (the password is read "
      "from stdin)\n";
  const std::string prompt = "password (at least 10 characters): ";
  const Case cases[] = {
      {{"user"}, "", 1, usage},
      {{"user", "add", "bob"}, "", 1, usage},
      {{"user", "Add", "bob", "admin"}, "", 1, usage},
      {{"user", "add", "bob", "Admin"},
       "long-enough\n",
       1,
       "role must be admin, operator or viewer\n"},
      {{"user", "add", "bob", "admin"},
       "123456789\n",
       1,
       prompt + "the password must have at least 10 characters\n"},
      // The line break and carriage return do not count.
      {{"user", "add", "bob", "operator"},
       "123456789\r\n",
       1,
       prompt + "the password must have at least 10 characters\n"},
      {{"user", "add", "bob", "admin", "--nope"}, "", 2, "flag provided but not defined: -nope\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir tmp;
    std::vector<std::string> args = c.args;
    if (args.size() >= 4) args.insert(args.begin() + 4, {"--data-dir", (tmp / "d").string()});
    ProcessResult r = RunSecretsGateway(args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(fs::exists(tmp / "d"));
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
