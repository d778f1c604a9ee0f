// Signed offers of software from the design portal: a build of the runtime (Update) and a side
// program for the installed design (Package). Each names the file to download by size and
// SHA-256 digest and carries an Ed25519 signature over a fixed text made of its fields; a record
// that does not verify is never acted on.
//
// The key is one 32-byte Ed25519 public key built into the program (the build setting
// TV_SIGNING_PUBLIC_KEY, standard Base64), decoded once; it is never read from a file, the data
// directory or the network. The verifications are pure functions of the record and the key and
// may be called from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::bundle {

// A runtime build.
struct Update {
  std::string version;   // the new build reports the same text when it starts
  std::string platform;  // "linux/amd64"
  std::string sha256;    // 64 hexadecimal digits, either case
  std::int64_t size = 0;
  std::string url;  // left out when empty; not signed

  bool operator==(const Update&) const = default;
};

struct UpdateFile {
  Update update;
  std::string signature;  // 64 bytes in standard Base64

  bool operator==(const UpdateFile&) const = default;
};

// A side program.
struct Package {
  std::string design;  // the design it belongs to
  std::string name;    // one program per name
  std::string version;
  std::string platform;
  std::string sha256;  // of the package's ZIP file
  std::int64_t size = 0;
  std::string command;  // inside the package, relative to its top folder, "/" between folders
  std::vector<std::string> args;  // left out when empty
  std::string healthUrl;          // left out when empty
  std::string url;                // left out when empty; not signed

  bool operator==(const Package&) const = default;
};

struct PackageFile {
  Package package;
  std::string signature;

  bool operator==(const PackageFile&) const = default;
};

base::Json ToJson(const Update& v);
base::Status FromJson(const base::Json& j, std::string path, Update& out);
base::Json ToJson(const UpdateFile& v);
base::Status FromJson(const base::Json& j, std::string path, UpdateFile& out);
base::Json ToJson(const Package& v);
base::Status FromJson(const base::Json& j, std::string path, Package& out);
base::Json ToJson(const PackageFile& v);
base::Status FromJson(const base::Json& j, std::string path, PackageFile& out);

// This build's platform as the records name it: operating system and processor joined by a slash
// ("linux/amd64"). A record of another platform is not for this program.
std::string BuildPlatform();

// The bytes that are signed: lines joined by one line feed, none after the last. An update:
// "tarveloquin-update", version, platform, the digest in lower case, the size in decimal. A
// package: "tarveloquin-package", design, name, version, platform, the digest in lower case, the
// size, the command, the arguments joined by NUL bytes, the health URL. The URL is not signed.
std::string SignedText(const Update& update);
std::string SignedText(const Package& package);

// The verification key, or none.
class SigningKey {
 public:
  SigningKey() = default;
  bool Present() const { return !key_.empty(); }
  const std::string& Bytes() const { return key_; }

 private:
  friend SigningKey MustKey(std::string_view text);
  std::string key_;  // 32 bytes, or empty
};

// Decodes a key text: blanks around it are ignored; text that is not strict standard Base64 of
// exactly 32 bytes gives no key.
SigningKey MustKey(std::string_view text);

// The build setting TV_SIGNING_PUBLIC_KEY as written, and the key it decodes to (decoded on first
// use, once).
extern const std::string_view kSigningPublicKey;
const SigningKey& BuildKey();

// No error when the record may be used. Otherwise one of, in this order: "this program carries no
// key to check an update with" (before any field is looked at), "the update does not say which
// build it is" (empty version or platform, a digest text not 64 characters long, a size not above
// 0), "the update's signature is not the maker's".
base::Status VerifyUpdate(const UpdateFile& file, const SigningKey& key = BuildKey());

// As VerifyUpdate, with "this program carries no key to check a package with", "the package does
// not say what it is" (empty design, name, version, platform or command, the digest's length, the
// size) and "the package's signature is not the site's".
base::Status VerifyPackage(const PackageFile& file, const SigningKey& key = BuildKey());

}  // namespace tarveloquin::bundle
