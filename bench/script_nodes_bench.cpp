// What script nodes cost as their number grows: N runner threads (as N script nodes have), each
// running a small script once, then idle. Reported per N: the proportional set size of this
// process and its engine processes together (MB), their processor time over 10 s of idling, and
// the processor time of 300 runs of a 1,000-step loop on one node. Each figure twice: runs in
// this process (RunScript: one engine instance per thread and a zone of its own for each run, as
// the gateway ran scripts before the engine processes) and runs handed to the engine processes
// (RunScriptApart). A driver program, not a Google Benchmark.
//
//   script_nodes_bench [apart|here] [N...]      (both modes, N = 1 10 50 by default)
//   script_nodes_bench cost [R]                 (R rounds, 10 by default)
//   script_nodes_bench patterns [R]             (R rounds, 5 by default)
//
// Each mode and N runs in a child process of its own, so one's memory does not colour another's.
// "cost" is a small run's price alone: R rounds, alternating, of 300 runs of the same loop on one
// thread, in this process and through the pool; each round's processor time (this process and its
// engine processes, read from their nanosecond clocks) and wall time, the medians and the ratio of
// pooled to in-process, and the load average before and after (the machine may be shared).
// "patterns" is what regular expressions cost in a run: small ones in a loop, and global replace,
// split, matchAll and match over a long text; each script's median wall time over R runs in this
// process; and the peak memory of compiling some short patterns that repeat much.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocols/sequence/script_apart.hpp"
#include "protocols/sequence/script_run.hpp"

namespace {

using namespace tarveloquin;
namespace seq = protocols::sequence;

class NullHost final : public seq::ScriptHost {
 public:
  void Log(std::string_view) override {}
  base::Clock& Clock() override { return base::SystemClock(); }
  base::Result<Peeked> Peek(std::string_view) override { return Peeked{}; }
  void Progress(std::string_view) override {}
  base::Status Publish(std::string_view, const tags::AnyValue&) override { return {}; }
  bool Sleep(base::Duration) override { return true; }
  base::Status Write(std::string_view, const tags::AnyValue&) override { return {}; }
  bool Wrote() const override { return false; }
};

// This process and its children (the engine processes).
std::vector<pid_t> Family() {
  std::vector<pid_t> out{::getpid()};
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

double PssMb(const std::vector<pid_t>& pids) {
  double kb = 0;
  for (pid_t pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Pss:")) kb += std::stod(line.substr(4));
    }
  }
  return kb / 1024.0;
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double s = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f;
    std::string field;
    for (char c : text.substr(close + 2)) {
      if (c == ' ') {
        f.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    if (f.size() > 12) s += (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return s;
}

// Processor time of `pids`, in seconds, from their nanosecond clocks.
double CpuClockSeconds(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t pid : pids) {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
      s += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }
  return s;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

seq::ScriptResult RunOne(bool apart, const seq::Program& prog) {
  NullHost host;
  seq::ScriptRun run{.host = &host, .limit = std::chrono::minutes(1)};
  return apart ? seq::RunScriptApart(base::Context(), prog, run)
               : seq::RunScript(base::Context(), prog, run);
}

void Measure(bool apart, int nodes) {
  seq::SetRunZones(seq::RunZones::kOwn);  // this process's runs, as they were made here
  auto small = seq::CompileScript("return 1;");
  auto loop =
      seq::CompileScript("let t = 0;\nfor (let i = 0; i < 1000; i++) t += i * 1.5;\nreturn t;");
  if (!small || !loop) return;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int ran = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < nodes; ++i) {
    threads.emplace_back([&] {
      RunOne(apart, **small);
      std::unique_lock lock(mu);
      ++ran;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });  // the node's thread lives on, idle
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran == nodes; });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double pss = PssMb(Family());
  const double idleFrom = CpuSeconds(Family());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double idle = CpuSeconds(Family()) - idleFrom;
  double runs = 0;
  std::thread([&] {
    RunOne(apart, **loop);
    const double from = CpuSeconds(Family());
    for (int i = 0; i < 300; ++i) RunOne(apart, **loop);
    runs = CpuSeconds(Family()) - from;
  }).join();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  std::printf(
      "%-5s %3d nodes: %7.1f MB (PSS, with engines), idle %.2f s CPU in 10 s (%.2f %% of "
      "a core), 300 runs of a 1,000-step loop %.2f s CPU\n",
      apart ? "apart" : "here", nodes, pss, idle, idle * 10, runs);
  std::fflush(stdout);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()           ? 0
         : v.size() % 2 == 1 ? v[v.size() / 2]
                             : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Cost(int rounds) {
  seq::SetRunZones(seq::RunZones::kOwn);
  auto loop =
      seq::CompileScript("let t = 0;\nfor (let i = 0; i < 1000; i++) t += i * 1.5;\nreturn t;");
  if (!loop) return;
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> cpu[2];
  std::vector<double> wall[2];
  int failed = 0;  // runs not OK: a round with one says little
  std::thread([&] {
    RunOne(false, **loop);
    RunOne(true, **loop);
    for (int r = 0; r < rounds; ++r) {
      for (int apart = 0; apart < 2; ++apart) {
        const double from = CpuClockSeconds(Family());
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {
          if (RunOne(apart == 1, **loop).outcome != "OK") ++failed;
        }
        wall[apart].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu[apart].push_back(CpuClockSeconds(Family()) - from);
        std::printf("round %2d %-5s: %.3f s CPU, %.3f s wall\n", r + 1, apart ? "apart" : "here",
                    cpu[apart].back(), wall[apart].back());
        std::fflush(stdout);
      }
    }
  }).join();
  std::printf("load average after: %s; runs not OK: %d\n", LoadAverage().c_str(), failed);
  std::printf(
      "300 runs, medians: here %.3f s CPU (%.3f s wall), apart %.3f s CPU (%.3f s wall); "
      "apart / here: %.2f CPU, %.2f wall\n",
      Median(cpu[0]), Median(wall[0]), Median(cpu[1]), Median(wall[1]),
      Median(cpu[1]) / Median(cpu[0]), Median(wall[1]) / Median(wall[0]));
}

void Patterns(int rounds) {
  const char* const setup = "const t = 'ab,'.repeat(1e5);\nlet n = 0;\n";
  const std::pair<const char*, const char*> cases[] = {
      {"test, 2e5 small", "for (let i = 0; i < 2e5; i++) if (/a(b)c/.test('xxabcxx')) n++;"},
      {"exec, 2e5 small", "for (let i = 0; i < 2e5; i++) n += /a(b)c/.exec('xxabcxx')[1].length;"},
      {"replace, 2e5 small", "for (let i = 0; i < 2e5; i++) n += 'k=v'.replace(/=/, ':').length;"},
      {"match, 2e5 small", "for (let i = 0; i < 2e5; i++) n += 'xxabcxx'.match(/b/).index;"},
      {"match text, 2e5", "for (let i = 0; i < 2e5; i++) n += 'xxabcxx'.match('b').index;"},
      {"replace /g, 10 x 300 K", "for (let i = 0; i < 10; i++) n += t.replace(/b/g, 'x').length;"},
      {"split, 10 x 300 K", "for (let i = 0; i < 10; i++) n += t.split(/,/).length;"},
      {"matchAll, 3 x 300 K", "for (let i = 0; i < 3; i++) n += [...t.matchAll(/b/g)].length;"},
  };
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::thread([&] {
    for (const auto& [name, body] : cases) {
      auto prog = seq::CompileScript(std::string(setup) + body + "\nreturn n;");
      if (!prog) continue;
      std::vector<double> ms;
      for (int r = 0; r <= rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = RunOne(false, **prog).outcome == "OK";
        const double took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!ok) std::printf("%s: run not OK\n", name);
        if (r > 0) ms.push_back(took);  // the first run warms the engine up
      }
      std::printf("%-24s %8.1f ms\n", name, Median(ms));
    }
  }).join();
  std::printf("load average after: %s\n", LoadAverage().c_str());
}

// What short patterns take to compile: each run 20 times (the engine compiles a pattern to machine
// code once it has run a few times) in a child process of its own, started before this process
// runs any script; its peak resident memory, beside that of a trivial pattern.
void Compiles() {
  const std::pair<const char*, const char*> shorts[] = {
      {"trivial", "/a/"},
      {"(?:a{1000}){1000}", "/(?:a{1000}){1000}/"},
      {"((a{100}){100}){100}", "/(?:(?:a{100}){100}){100}/"},
      {"(?:\\w{1000}){1000} iu", "/(?:\\w{1000}){1000}/iu"},
      {"(?:[\\s\\S]{1000}){1000} iu", "/(?:[\\s\\S]{1000}){1000}/iu"},
      {"(?:\\p{L}{1000}){1000} u", "/(?:\\p{L}{1000}){1000}/u"},
      {"[^a]{65535}{65535}-like", "/(?:[^a]{65535}){65535}/iu"},
      {"(?:(a)|b){30000}\\1", "/(?:(a)|b){30000}\\1/"},
      {"60K nested groups", "new RegExp('('.repeat(30000) + 'a' + ')'.repeat(30000))"},
      {"131072 units of \\p{L}", "new RegExp('\\\\p{L}'.repeat(26214), 'iu')"},
      {"131072 units of a{99}", "new RegExp('a{99}'.repeat(26214))"},
      {"131072 units of \\p{L} u", "new RegExp('\\\\p{L}'.repeat(26214), 'u')"},
      {"1024 x \\p{L} iu", "new RegExp('\\\\p{L}'.repeat(1024), 'iu')"},
      {"4096 x \\p{L} iu", "new RegExp('\\\\p{L}'.repeat(4096), 'iu')"},
      {"65536 x \\W iu", "new RegExp('\\\\W'.repeat(65536), 'iu')"},
      {"32768 x [^a] iu", "new RegExp('[^a]'.repeat(32768), 'iu')"},
      {"131072 x . su", "new RegExp('.'.repeat(131072), 'su')"},
      {"26214 x [a-z] i", "new RegExp('[a-z]'.repeat(26214), 'i')"},
  };
  for (const auto& [name, make] : shorts) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      auto prog = seq::CompileScript(
          fmt::format("const re = {};\nlet n = 0;\n"
                      "for (let i = 0; i < 20; i++) if (re.test('b'.repeat(64))) n++;\nreturn n;",
                      make));
      seq::ScriptResult r;
      std::thread([&] { r = RunOne(false, **prog); }).join();
      std::printf("%-28s %s %s", name, r.outcome.c_str(), r.message.substr(0, 60).c_str());
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    std::printf("  peak %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "cost") {
    Cost(argc >= 3 ? std::stoi(argv[2]) : 10);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "patterns") {
    Compiles();
    Patterns(argc >= 3 ? std::stoi(argv[2]) : 5);
    return 0;
  }
  std::vector<std::string> modes;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "apart" || a == "here") {
      modes.push_back(a);
    } else {
      counts.push_back(std::stoi(a));
    }
  }
  if (modes.empty()) modes = {"here", "apart"};
  if (counts.empty()) counts = {1, 10, 50};
  for (int n : counts) {
    for (const std::string& mode : modes) {
      const pid_t child = ::fork();
      if (child == 0) {
        Measure(mode == "apart", n);
        std::fflush(stdout);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  }
  return 0;
}
