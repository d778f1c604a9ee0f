// Writes and consumes records in a queue until it is killed, reporting each step on standard
// output once it has returned: "P <n>" after a record was pushed, "D <n>" when one read back is
// handed on, "A <n>" after it was acknowledged, "C" when a record read back was damaged (then it
// exits 3).
//   storeforward_crash_child <folder> <first record number> <seed>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "storeforward/crash_record.hpp"
#include "storeforward/queue.hpp"

namespace {

void Report(char what, std::int64_t n) {
  std::string line = std::string(1, what) + " " + std::to_string(n) + "\n";
  // One short write to a pipe is atomic: the reader sees whole lines only.
  if (::write(1, line.data(), line.size()) < 0) std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarveloquin;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <first> <seed>\n", argv[0]);
    return 2;
  }
  std::int64_t next = std::strtoll(argv[2], nullptr, 10);
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  storeforward::Options opts;
  opts.segmentSize = 4096;  // many small segments: rollover and deletion happen often
  auto q = storeforward::Queue::Open(argv[1], opts);
  if (!q) {
    std::fprintf(stderr, "%s\n", q.error().Message().c_str());
    return 2;
  }
  std::uniform_int_distribution<int> pick(0, 99);
  while (true) {
    if (pick(rng) < 55) {
      if (!(*q)->Push(storeforward::crashtest::Content(next),
                      storeforward::crashtest::TimeOf(next))) {
        return 5;
      }
      Report('P', next++);
      continue;
    }
    auto rec = (*q)->Peek();
    if (!rec) continue;
    auto n = storeforward::crashtest::Check(rec->data, rec->time);
    if (!n) {
      Report('C', 0);
      return 3;
    }
    Report('D', *n);  // handed on: in flight until acknowledged
    (*q)->Ack();
    Report('A', *n);
  }
}
