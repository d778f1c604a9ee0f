// Test helpers: self-signed RSA certificates made with the openssl command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace tarveloquin::protocols::uastack::testpki {

struct Pair {
  std::string certFile;  // PEM
  std::string keyFile;   // PEM, PKCS #8
};

// A self-signed certificate for `uri` (its URI alternative name) and 127.0.0.1/localhost, with
// an RSA key of `bits`, written into `dir` as <name>-cert.pem and <name>-key.pem.
Pair Make(const std::filesystem::path& dir, const std::string& name, const std::string& uri,
          int bits = 2048);
// The same with a 2048-bit key and the validity period given (Unix seconds), for certificates
// that have expired or are not valid yet.
Pair MakeDated(const std::filesystem::path& dir, const std::string& name, const std::string& uri,
               std::int64_t notBefore, std::int64_t notAfter);

// Where a test's fake clock starts when it meets certificates: a minute past the real time, so
// that a certificate made for the test (valid from the second it was made, for two days) is inside
// its validity period whatever second the clock was read in.
base::Time CertificateTime();

}  // namespace tarveloquin::protocols::uastack::testpki

namespace tarveloquin::protocols::uastack::testpeer {

// A child process whose standard output is read line by line and whose standard input stays
// open until Stop (a peer that ends when its input closes).
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reads output until a line equal to `line`; false at end of output or after `timeout`.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  const std::string& Output() const { return out_; }
  // The process id while it runs (a test stops and continues it with signals).
  int Pid() const { return pid_; }
  // Closes the input, waits up to 10 s for the exit, then kills. Gives the exit status.
  int Stop();

 private:
  int pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  std::string out_;
  int status_ = -1;
};

// The folder with the node-opcua test peer, or empty when it is not installed.
std::filesystem::path PeerDir();

}  // namespace tarveloquin::protocols::uastack::testpeer
