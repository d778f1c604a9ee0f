#include "cmd/gateway/common.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tarveloquin::cmd::gateway {

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

base::Result<std::string> ReadStdin(std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read standard input", errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int Failure(std::string_view message) {
  // Lines the command already printed stay ahead of the message.
  std::fflush(stdout);
  std::string text(message);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return kExitFailure;
}

std::int64_t EnvInt64(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  std::string_view text = base::TrimSpace(v);
  // from_chars takes a minus sign but not a plus sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  }
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

base::Result<Services> OpenServices(const std::string& dataDir, bool echo) {
  if (auto st = base::MakeDirs(dataDir, base::kModeDir); !st) {
    return base::Fail(base::Wrapf(st.error(), "cannot create the data directory {}", dataDir));
  }
  Services s;
  s.logger = diag::NewLogger(std::filesystem::path(dataDir) / "logs", echo);
  // The logger holds the limit to 1 MiB..1 GiB; keep huge values from overflowing on the way.
  std::int64_t mb = EnvInt64("TARVELOQUIN_LOG_MAX_MB");
  constexpr std::int64_t kMaxMb = std::numeric_limits<std::int64_t>::max() / diag::kMiB;
  // Zero or below keeps the default, however far below.
  std::int64_t bytes = mb <= 0 ? 0 : mb > kMaxMb ? kMaxMb * diag::kMiB : mb * diag::kMiB;
  std::int64_t files = EnvInt64("TARVELOQUIN_LOG_FILES");
  int keep = files > std::numeric_limits<int>::max()
                 ? std::numeric_limits<int>::max()
                 : static_cast<int>(std::max<std::int64_t>(files, std::numeric_limits<int>::min()));
  s.logger->SetRotation(bytes, keep);
  auto store = secrets::Open(dataDir);
  if (!store) return base::Fail(base::Wrapf(store.error(), "secret store"));
  s.store = std::move(*store);
  return s;
}

}  // namespace tarveloquin::cmd::gateway
