#include "secrets/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "secrets/file_lock.hpp"
#include "secrets/master_key.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::secrets {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kKey(32, 'k');
const std::string kKeyText = crypto::Base64Encode(kKey);

OpenOptions WithKey(const std::string& text = kKeyText) {
  return OpenOptions{.masterKeyText = text};
}
// master.key in the data directory, never the test runner's environment.
OpenOptions WithKeyFile() { return OpenOptions{.masterKeyText = ""}; }

std::shared_ptr<Store> MustOpen(const fs::path& dir, const OpenOptions& options) {
  auto s = Open(dir, options);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? *s : nullptr;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Plaintext(const fs::path& file, const std::string& key = kKey) {
  auto data = base::ReadFile(file);
  if (!data) return "<" + data.error().Message() + ">";
  auto plain = Decrypt(key, *data);
  return plain ? *plain : "<" + plain.error().Message() + ">";
}

TEST(StoreTest, SetGetDeleteOwnerAndExport) {
  TempDir dir;
  auto store = MustOpen(dir.Path(), WithKey());
  ASSERT_TRUE(store);
  for (const char* k : {"dest1/password", "dest10/password", "dest1/cert/key", "plain", "b/x"}) {
    ASSERT_TRUE(store->Set(k, std::string("v-") + k));
  }
  EXPECT_EQ(store->Get("dest1/password"), "v-dest1/password");
  EXPECT_EQ(store->Get("nobody/password"), "");
  EXPECT_EQ(store->Keys(), (std::vector<std::string>{"b/x", "dest1/cert/key", "dest1/password",
                                                     "dest10/password", "plain"}));
  // The owner is the text before the first slash; a key without a slash is never exported.
  EXPECT_EQ(store->Export({"dest1", "plain"}),
            (std::map<std::string, std::string>{{"dest1/cert/key", "v-dest1/cert/key"},
                                                {"dest1/password", "v-dest1/password"}}));
  EXPECT_TRUE(store->Export({}).empty());

  ASSERT_TRUE(store->DeleteOwner("dest1"));  // not dest10
  EXPECT_EQ(store->Keys(), (std::vector<std::string>{"b/x", "dest10/password", "plain"}));
  ASSERT_TRUE(store->Set("b/x", ""));  // an empty value deletes
  EXPECT_EQ(store->Keys(), (std::vector<std::string>{"dest10/password", "plain"}));

  auto again = MustOpen(dir.Path(), WithKey());
  EXPECT_EQ(again->Keys(), store->Keys());
  EXPECT_EQ(again->Get("plain"), "v-plain");
  EXPECT_EQ(Plaintext(dir / "secrets.enc"),
            R"({"dest10/password":"v-dest10/password","plain":"v-plain"})");
}

TEST(StoreTest, MissingFileOpensEmptyAndEveryChangeWrites) {
  TempDir dir;
  fs::path data = dir / "gw" / "data";
  auto store = MustOpen(data, WithKeyFile());
  EXPECT_TRUE(store->Keys().empty());
  EXPECT_FALSE(fs::exists(data / "secrets.enc"));
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(data / "master.key"), 0600u);
  EXPECT_EQ(fs::file_size(data / "master.key"), 32u);

  ASSERT_TRUE(store->Set("none/field", ""));  // deletes nothing, still writes
  EXPECT_EQ(ModeOf(data / "secrets.enc"), 0600u);
  auto first = base::ReadFile(data / "secrets.enc");
  ASSERT_TRUE(store->DeleteOwner("none"));
  auto second = base::ReadFile(data / "secrets.enc");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // a new nonce every time
  auto key = base::ReadFile(data / "master.key");
  EXPECT_EQ(Plaintext(data / "secrets.enc", *key), "{}");
  EXPECT_EQ(first->size(), 12u + 2u + 16u);

  // The same master.key opens the store again; it is never replaced.
  ASSERT_TRUE(store->Set("a/b", "c"));
  auto again = MustOpen(data, WithKeyFile());
  EXPECT_EQ(again->Get("a/b"), "c");
  EXPECT_EQ(base::ReadFile(data / "master.key").value(), *key);
}

TEST(StoreTest, MasterKeyErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> envText;
    std::optional<std::string> keyFile;
    std::string want;  // empty: opens
  };
  const std::string bad = "TARVELOQUIN_MASTER_KEY must be 32 bytes, base64 encoded";
  const std::string damaged = "master.key is damaged or belongs to another machine or account";
  const Case cases[] = {
      {"env with blanks", " \t" + kKeyText + "\n ", std::nullopt, ""},
      {"env of 16 bytes", crypto::Base64Encode(std::string(16, 'x')), std::nullopt, bad},
      {"env not base64", "not base64!", std::nullopt, bad},
      {"env without padding", kKeyText.substr(0, kKeyText.size() - 1), std::nullopt, bad},
      {"env wins over a damaged file", kKeyText, "", ""},
      {"empty master.key", std::nullopt, "", damaged},
      {"short master.key", std::nullopt, std::string(31, 'x'), damaged},
      {"long master.key", std::nullopt, std::string(33, 'x'), damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.keyFile) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / "master.key", *c.keyFile, 0600));
    }
    auto store = Open(dir.Path(), OpenOptions{.masterKeyText = c.envText.value_or("")});
    if (c.want.empty()) {
      EXPECT_TRUE(store.has_value()) << store.error().Message();
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().Message(), c.want);
    }
    if (c.envText) {
      EXPECT_EQ(fs::exists(dir / "master.key"), c.keyFile.has_value());
    }
    if (c.keyFile) {
      EXPECT_EQ(base::ReadFile(dir / "master.key").value(), *c.keyFile);
    }
  }
}

TEST(StoreTest, FileUnderAnotherKeyIsNotOpenedOrOverwritten) {
  TempDir dir;
  ASSERT_TRUE(MustOpen(dir.Path(), WithKey())->Set("a/b", "c"));
  auto before = base::ReadFile(dir / "secrets.enc").value();
  auto other = Open(dir.Path(), WithKey(crypto::Base64Encode(std::string(32, 'o'))));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(),
            "the secret store cannot be decrypted with the current master key: "
            "cipher: message authentication failed");
  EXPECT_EQ(base::ReadFile(dir / "secrets.enc").value(), before);

  ASSERT_TRUE(base::WriteFileAtomic(dir / "secrets.enc", Encrypt(kKey, "[1]").value()));
  EXPECT_FALSE(Open(dir.Path(), WithKey()).has_value());
}

TEST(StoreTest, DecryptErrors) {
  EXPECT_EQ(Decrypt(kKey, std::string(11, 'x')).error().Message(), "ciphertext too short");
  EXPECT_EQ(Decrypt(kKey, std::string(12, 'x')).error().Message(),
            "cipher: message authentication failed");
  EXPECT_FALSE(Decrypt(std::string(20, 'k'), std::string(40, 'x')).has_value());
  for (std::size_t len : {16u, 24u, 32u}) {
    std::string key(len, 'q');
    EXPECT_EQ(Decrypt(key, Encrypt(key, "backup").value()).value(), "backup");
  }
}

TEST(StoreTest, FailedSaveKeepsTheChangeUntilASaveSucceeds) {
  TempDir dir;
  auto store = MustOpen(dir.Path(), WithKey());
  ASSERT_TRUE(store->Set("a/1", "one"));
  // A folder in the way of the temporary file makes the write fail.
  fs::create_directory(dir / "secrets.enc.tmp");
  fs::create_directory(dir / "secrets.enc.tmp" / "x");
  EXPECT_FALSE(store->Set("a/2", "two").has_value());
  EXPECT_EQ(store->Get("a/2"), "two");
  EXPECT_EQ(MustOpen(dir.Path(), WithKey())->Keys(), std::vector<std::string>{"a/1"});
  fs::remove_all(dir / "secrets.enc.tmp");
  ASSERT_TRUE(store->Set("a/3", "three"));
  EXPECT_EQ(MustOpen(dir.Path(), WithKey())->Keys(),
            (std::vector<std::string>{"a/1", "a/2", "a/3"}));
}

// secrets.enc holds JSON text: bytes that are not UTF-8 would come back as U+FFFD on the next
// save. Such a name or value is refused, and nothing changes.
TEST(StoreTest, TextThatIsNotUtf8IsRefused) {
  TempDir dir;
  auto store = MustOpen(dir.Path(), WithKey());
  ASSERT_TRUE(store->Set("dest/password", "caf\xc3\xa9"));
  auto before = base::ReadFile(dir / "secrets.enc").value();
  struct Case {
    std::string key, value, want;
  };
  const Case cases[] = {
      {"dest/password", "p\xe4ss",
       R"(the value of credential "dest/password" is not valid UTF-8 text; nothing was stored)"},
      {"dest/token", std::string("\xc3", 1),
       R"(the value of credential "dest/token" is not valid UTF-8 text; nothing was stored)"},
      {"dest/\xff", "v",
       R"(the credential name "dest/\xff" is not valid UTF-8 text; nothing was stored)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = store->Set(c.key, c.value);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_EQ(store->Keys(), std::vector<std::string>{"dest/password"});
  EXPECT_EQ(store->Get("dest/password"), "caf\xc3\xa9");
  EXPECT_EQ(base::ReadFile(dir / "secrets.enc").value(), before);
  ASSERT_TRUE(store->Set("dest/other", "ok"));  // nothing refused was kept for a later save
  EXPECT_EQ(MustOpen(dir.Path(), WithKey())->Get("dest/password"), "caf\xc3\xa9");
}

// While another process holds secrets.lock, a change waits for it at most the lock wait, and
// never while holding what reads need.
TEST(StoreTest, LockHeldElsewhereIsWaitedForWithADeadline) {
  TempDir dir;
  OpenOptions quick = WithKey();
  quick.lockWait = std::chrono::milliseconds(50);
  OpenOptions slow = WithKey();
  slow.lockWait = std::chrono::minutes(1);
  auto store = MustOpen(dir.Path(), quick);
  auto patient = MustOpen(dir.Path(), slow);
  ASSERT_TRUE(store && patient);
  std::optional<FileLock> other;
  {
    auto held = FileLock::Acquire(dir / "secrets.lock", base::Context());
    ASSERT_TRUE(held) << held.error().Message();
    other.emplace(std::move(*held));
  }

  auto st = store->Set("a/1", "one");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsTimeout(st.error()));
  EXPECT_EQ(st.error().Message(), "lock " + (dir / "secrets.lock").string() +
                                      ": another process holds it: context deadline exceeded");
  EXPECT_EQ(store->Get("a/1"), "one");  // kept in memory for the next save
  EXPECT_FALSE(Open(dir.Path(), quick).has_value());

  // A change that waits longer leaves reads free meanwhile.
  auto setting = std::async(std::launch::async, [&] { return patient->Set("a/2", "two"); });
  ASSERT_TRUE(testing::WaitUntil([&] { return patient->Get("a/2") == "two"; }));
  auto keys = std::async(std::launch::async, [&] { return patient->Keys(); });
  bool answered = keys.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  other.reset();
  ASSERT_TRUE(answered);
  EXPECT_EQ(keys.get(), std::vector<std::string>{"a/2"});
  EXPECT_TRUE(setting.get());

  // The change that timed out is written with the store's next change.
  ASSERT_TRUE(store->Set("a/3", "three"));
  EXPECT_EQ(MustOpen(dir.Path(), WithKey())->Keys(),
            (std::vector<std::string>{"a/1", "a/2", "a/3"}));
}

TEST(StoreTest, ChangesOfAnotherStoreOnTheSameFileAreKept) {
  TempDir dir;
  auto gateway = MustOpen(dir.Path(), WithKey());
  auto command = MustOpen(dir.Path(), WithKey());
  ASSERT_TRUE(gateway->Set("dest/password", "p1"));
  ASSERT_TRUE(command->Set("dest/token", "t1"));  // opened before the gateway's change
  ASSERT_TRUE(gateway->DeleteOwner("other"));
  EXPECT_EQ(gateway->Get("dest/token"), "t1");
  ASSERT_TRUE(command->Set("dest/password", ""));
  ASSERT_TRUE(gateway->Set("update/token", "u"));
  EXPECT_EQ(MustOpen(dir.Path(), WithKey())->Keys(),
            (std::vector<std::string>{"dest/token", "update/token"}));
}

TEST(StoreTest, TwoProcessesSettingKeysAtOnceLoseNothing) {
  TempDir dir;
  std::string helper = (testing::BinaryDir() / "src/secrets/store_test_helper").string();
  constexpr int kEach = 40;
  testing::ProcessResult results[2];
  {
    std::jthread a([&] {
      results[0] = testing::RunProcess({helper, "set", dir.Path().string(), "first", "40"});
    });
    std::jthread b([&] {
      results[1] = testing::RunProcess({helper, "set", dir.Path().string(), "second", "40"});
    });
  }
  for (const auto& r : results) ASSERT_EQ(r.status, 0) << r.err;
  // Both processes made their key under the lock: there is one master key, and it opens the file.
  auto store = MustOpen(dir.Path(), WithKeyFile());
  ASSERT_TRUE(store);
  auto keys = store->Keys();
  EXPECT_EQ(keys.size(), 2u * kEach);
  for (int i = 0; i < kEach; i++) {
    EXPECT_EQ(store->Get("first/" + std::to_string(i)), "value of first/" + std::to_string(i));
    EXPECT_EQ(store->Get("second/" + std::to_string(i)), "value of second/" + std::to_string(i));
  }
}

TEST(StoreTest, EnvironmentKeyIsTakenOutOfTheEnvironment) {
  std::string helper = (testing::BinaryDir() / "src/secrets/store_test_helper").string();
  testing::ProcessOptions opts;
  opts.env["TARVELOQUIN_MASTER_KEY"] = kKeyText;
  auto r = testing::RunProcess({helper, "env"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "taken=44 left=unset\n");

  // A store opened with the environment's key reads a file written under that key.
  TempDir dir;
  ASSERT_TRUE(MustOpen(dir.Path(), WithKey())->Set("a/b", "c"));
  r = testing::RunProcess({helper, "set", dir.Path().string(), "env", "1"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "master.key"));
  EXPECT_EQ(MustOpen(dir.Path(), WithKey())->Keys(), (std::vector<std::string>{"a/b", "env/0"}));
}

// Python's cryptography package is the independent reader and writer of secrets.enc.
constexpr const char* kPythonDecrypt = R"(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = base64.b64decode(sys.argv[1])
data = open(sys.argv[2], 'rb').read()
plain = AESGCM(key).decrypt(data[:12], data[12:], None)
table = json.loads(plain)
assert list(table) == sorted(table), 'keys not sorted'
print(json.dumps(table, sort_keys=True, ensure_ascii=False))
)";

constexpr const char* kPythonEncrypt = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = base64.b64decode(sys.argv[1])
nonce = os.urandom(12)
plain = json.dumps({'dest/password': 'p\u00e4ss "w"', 'update/token': 'tok'}).encode()
open(sys.argv[2], 'wb').write(nonce + AESGCM(key).encrypt(nonce, plain, None))
)";

TEST(StoreTest, PythonReadsOurFileAndWeReadPythons) {
  TempDir dir;
  auto store = MustOpen(dir.Path(), WithKey());
  ASSERT_TRUE(store->Set("z/last", "<&>"));
  ASSERT_TRUE(store->Set("a/first", "caf\xc3\xa9 \"quoted\""));
  auto r = testing::RunProcess(
      {testing::kPython, "-c", kPythonDecrypt, kKeyText, (dir / "secrets.enc").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"a/first\": \"caf\xc3\xa9 \\\"quoted\\\"\", \"z/last\": \"<&>\"}\n");

  TempDir other;
  r = testing::RunProcess(
      {testing::kPython, "-c", kPythonEncrypt, kKeyText, (other / "secrets.enc").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto opened = MustOpen(other.Path(), WithKey());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Get("dest/password"), "p\xc3\xa4ss \"w\"");
  EXPECT_EQ(opened->Keys(), (std::vector<std::string>{"dest/password", "update/token"}));
}

}  // namespace
}  // namespace tarveloquin::secrets
