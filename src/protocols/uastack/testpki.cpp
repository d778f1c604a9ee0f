#include "protocols/uastack/testpki.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "crypto/x509.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack::testpki {

Pair Make(const std::filesystem::path& dir, const std::string& name, const std::string& uri,
          int bits) {
  Pair p{(dir / (name + "-cert.pem")).string(), (dir / (name + "-key.pem")).string()};
  auto res = testing::RunProcess(
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "rsa:" + std::to_string(bits),
       "-nodes",
       "-keyout",
       p.keyFile,
       "-out",
       p.certFile,
       "-days",
       "2",
       "-subj",
       "/CN=" + name + "/O=Tarveloquin test",
       "-addext",
       "subjectAltName=URI:" + uri + ",IP:127.0.0.1,DNS:localhost",
       "-addext",
       "basicConstraints=critical,CA:FALSE",
       "-addext",
       "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment",
       "-addext",
       "extendedKeyUsage=serverAuth,clientAuth"});
  EXPECT_EQ(res.status, 0) << res.err;
  return p;
}

base::Time CertificateTime() { return base::SystemClock().Now().Add(std::chrono::minutes(1)); }

Pair MakeDated(const std::filesystem::path& dir, const std::string& name, const std::string& uri,
               std::int64_t notBefore, std::int64_t notAfter) {
  Pair p{(dir / (name + "-cert.pem")).string(), (dir / (name + "-key.pem")).string()};
  crypto::CertificateFields f;
  f.key = crypto::KeyKind::kRsa2048;
  f.serial = "\x01";
  f.subject = {{"O", "Tarveloquin test"}, {"CN", name}};
  f.notBefore = notBefore;
  f.notAfter = notAfter;
  f.extensions = {
      {"basicConstraints", "critical,CA:FALSE"},
      {"keyUsage", "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"},
      {"extendedKeyUsage", "serverAuth,clientAuth"}};
  f.altNames = {{crypto::AltName::Kind::kUri, uri},
                {crypto::AltName::Kind::kIp, "127.0.0.1"},
                {crypto::AltName::Kind::kDns, "localhost"}};
  auto made = crypto::MakeSelfSigned(f);
  EXPECT_TRUE(made) << (made ? "" : made.error().Message());
  if (made) {
    EXPECT_TRUE(base::WriteFileAtomic(p.certFile, made->certPem, 0644));
    EXPECT_TRUE(base::WriteFileAtomic(p.keyFile, made->keyPem, 0600));
  }
  return p;
}

}  // namespace tarveloquin::protocols::uastack::testpki

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarveloquin::protocols::uastack::testpeer {

Child::Child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  outFd_ = out[0];
}

bool Child::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t scanned = 0;
  for (;;) {
    for (std::size_t nl; (nl = out_.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      if (out_.compare(scanned, nl - scanned, line) == 0) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outFd_ < 0) return false;
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

int Child::Stop() {
  if (pid_ <= 0) return status_;
  if (in_ >= 0) ::close(std::exchange(in_, -1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int st = 0;
  for (;;) {
    // Drain output so the child never blocks on a full pipe while exiting.
    if (outFd_ >= 0) {
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
        if (n == 0) ::close(std::exchange(outFd_, -1));
      }
    }
    if (outFd_ < 0) ::poll(nullptr, 0, 20);
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
  }
  if (outFd_ >= 0) ::close(std::exchange(outFd_, -1));
  pid_ = -1;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::filesystem::path PeerDir() {
  auto dir = testing::SourceDir() / "tests" / "opcua_peer";
  if (!std::filesystem::exists(dir / "node_modules" / "node-opcua")) return {};
  return dir;
}

}  // namespace tarveloquin::protocols::uastack::testpeer
