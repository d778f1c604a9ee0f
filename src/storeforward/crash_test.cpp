// A child process writing and consuming records is killed with SIGKILL at random points, again and
// again on the same folder. Whatever it had pushed must come out again (at least once, in order,
// undamaged), and only the record in flight when the kill came (handed on, its acknowledgement not
// yet reported) may come again, right after the restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "storeforward/crash_record.hpp"
#include "storeforward/queue.hpp"
#include "support/testsupport.hpp"

extern char** environ;

namespace tarveloquin::storeforward {
namespace {

struct Round {
  std::vector<std::int64_t> pushed;     // reported pushes, in order
  std::vector<std::int64_t> delivered;  // records handed on, in order (acknowledged or in flight)
  int damaged = 0;
  int status = 0;
};

// Runs the child until it has reported `lines` steps, kills it, and collects every report.
Round RunAndKill(const std::string& folder, std::int64_t first, std::uint64_t seed, int lines) {
  std::string child = (testing::BinaryDir() / "src/storeforward/storeforward_crash_child").string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args = {child, folder, std::to_string(first), std::to_string(seed)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("spawn " + child);
  }

  Round round;
  std::string pending;
  int seen = 0;
  bool killed = false;
  if (lines == 0) {
    ::kill(pid, SIGKILL);  // while it opens the folder
    killed = true;
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      std::int64_t v = std::stoll(std::string(line.substr(2)));
      if (line[0] == 'P') round.pushed.push_back(v);
      if (line[0] == 'D') round.delivered.push_back(v);
      if (line[0] == 'C') ++round.damaged;
      if (++seen >= lines && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    pending.erase(0, start);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  round.status = status;
  return round;
}

TEST(CrashSafety, KilledWriterLosesNothingPushedAndRepeatsLittle) {
  testing::TempDir dir;
  std::string folder = (dir / "buffer").string();
  std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> lines(1, 4000);

  // What may be on disk, in order: every reported push, and per round the one push that may have
  // been written but not reported when the kill came.
  struct Expected {
    std::int64_t n;
    bool certain;
  };
  std::vector<Expected> written;
  std::vector<std::vector<std::int64_t>> deliveries;  // per round
  constexpr int kRounds = 30;
  for (int r = 0; r < kRounds; ++r) {
    std::int64_t first = static_cast<std::int64_t>(r) * 1'000'000;
    int target = r % 7 == 3 ? 0 : lines(rng);
    Round round = RunAndKill(folder, first, rng(), target);
    ASSERT_TRUE(WIFSIGNALED(round.status) && WTERMSIG(round.status) == SIGKILL)
        << "round " << r << ": the child ended by itself, status " << round.status;
    ASSERT_EQ(round.damaged, 0) << "round " << r << " read a damaged record";
    for (std::int64_t n : round.pushed) written.push_back({n, true});
    std::int64_t inflight = round.pushed.empty() ? first : round.pushed.back() + 1;
    written.push_back({inflight, false});
    deliveries.push_back(std::move(round.delivered));
  }
  // Drain what is left, as the next start would.
  {
    auto q = Queue::Open(folder, Options{.segmentSize = 4096});
    ASSERT_TRUE(q.has_value());
    std::vector<std::int64_t> rest;
    while (auto rec = (*q)->Peek()) {
      auto n = crashtest::Check(rec->data, rec->time);
      ASSERT_TRUE(n.has_value()) << "damaged record after the last kill";
      rest.push_back(*n);
      (*q)->Ack();
    }
    deliveries.push_back(std::move(rest));
  }

  // First deliveries follow the written order; only unreported pushes may be missing.
  std::set<std::int64_t> seen;
  std::size_t w = 0;
  std::int64_t total = 0;
  std::int64_t repeats = 0;
  for (std::size_t r = 0; r < deliveries.size(); ++r) {
    bool fresh = false;
    int repeatedThisRound = 0;
    for (std::int64_t n : deliveries[r]) {
      ++total;
      if (seen.count(n)) {
        ASSERT_FALSE(fresh) << "record " << n << " repeated in the middle of round " << r;
        ++repeatedThisRound;
        ++repeats;
        continue;
      }
      fresh = true;
      seen.insert(n);
      while (w < written.size() && written[w].n != n) {
        ASSERT_FALSE(written[w].certain)
            << "record " << written[w].n << " was pushed but never delivered (round " << r << ")";
        ++w;
      }
      ASSERT_LT(w, written.size()) << "record " << n << " delivered out of order or never written";
      ++w;
    }
    EXPECT_LE(repeatedThisRound, 1) << "round " << r;
  }
  for (; w < written.size(); ++w) {
    ASSERT_FALSE(written[w].certain) << "record " << written[w].n << " was lost";
  }
  RecordProperty("delivered", static_cast<int>(total));
  RecordProperty("repeated", static_cast<int>(repeats));
  EXPECT_GT(seen.size(), 100u);  // the rounds did real work
}

}  // namespace
}  // namespace tarveloquin::storeforward
