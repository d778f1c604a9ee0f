// Helpers shared by the tests: a temporary folder per test, child processes with captured
// output, and waiting for a condition with a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::testing {

// A fresh folder under the system's temporary folder, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                         // written to standard input, which is then closed
  std::map<std::string, std::string> env;    // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv;         // removed from the environment
  std::chrono::milliseconds timeout{60000};  // the child is killed after this
};

// Runs argv[0] (a path, or a name looked up on PATH) without a shell and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Polls `condition` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// The source and build folders of this checkout (set by ctest), with fallbacks for direct runs.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

// A port on 127.0.0.1, free a moment ago for TCP and UDP, for peers that must be told their port
// before they start; 0 when none could be had. It lies below the kernel's ephemeral range, so no
// outgoing connection of a test running beside it takes it meanwhile, and one process is never
// handed the same port twice.
int FreePort();

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a port the kernel picks on 127.0.0.1,
// which is set in `port`; for fakes that need a port nobody else can take before they listen.
int BoundLoopback(int type, int& port);

// Makes, with openssl, a test CA (ca.pem, ca.key) and a certificate for localhost and 127.0.0.1
// signed by it (srv.pem, srv.key) in `dir`; false when a step failed.
bool MakeServerCertificate(const std::filesystem::path& dir);

// The bytes written in hexadecimal digits; anything else (spaces, colons) is skipped.
std::string FromHex(std::string_view hex);
std::vector<std::uint8_t> BytesFromHex(std::string_view hex);

// Sets TZ (and re-reads it) for the scope and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Sets (a value) or unsets (none) an environment variable for the scope and puts the old value
// back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Put(const std::optional<std::string>& value);
  const char* name_;
  std::optional<std::string> old_;
};

// Debian's Python, which the tests use with python3-* packages only.
inline const char* kPython = "/usr/bin/python3";

}  // namespace tarveloquin::testing
