#include "support/go_peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "support/testsupport.hpp"

namespace tarveloquin::testing {

namespace fs = std::filesystem;

fs::path BuildGoPeer(std::string_view folder, std::string& error) {
  fs::path dir = BinaryDir() / folder;
  fs::path out = dir / "peer";
  fs::path source = SourceDir() / "tests" / folder / "main.go";
  std::error_code ec;
  fs::create_directories(dir, ec);
  int lock = ::open((dir / "build.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    error = "cannot lock " + (dir / "build.lock").string();
    if (lock >= 0) ::close(lock);
    return {};
  }
  if (fs::exists(out, ec) && fs::last_write_time(out, ec) >= fs::last_write_time(source, ec)) {
    ::close(lock);
    return out;
  }
  fs::path tmp = dir / fmt::format("peer.{}.tmp", ::getpid());
  ProcessOptions opts;
  opts.env = {{"GOPATH", "/usr/share/gocode"},
              {"GO111MODULE", "off"},
              {"GOPROXY", "off"},
              {"GOFLAGS", ""},
              {"CGO_ENABLED", "0"},
              {"GOCACHE", (dir / "gocache").string()},
              {"HOME", dir.string()}};
  opts.timeout = std::chrono::seconds(300);
  auto res = RunProcess({"go", "build", "-o", tmp.string(), source.string()}, opts);
  fs::path built;
  if (res.status != 0) {
    error = fmt::format("go build of {} failed: {}{}", source.string(), res.out, res.err);
  } else if (fs::rename(tmp, out, ec); ec) {
    error = fmt::format("cannot move the built peer to {}: {}", out.string(), ec.message());
  } else {
    built = out;
  }
  ::close(lock);  // also ends the lock
  return built;
}

}  // namespace tarveloquin::testing
