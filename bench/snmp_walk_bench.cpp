// Walking Debian's snmpd with our client beside snmpbulkwalk in the same run: both walk the
// agent's whole tree from .1.3.6.1 with GetBulk of 25 repetitions over version 2c, `rounds` times
// each, alternating; the figures are bindings per second (snmpbulkwalk's include its process start,
// so one round of it is also timed with no walk, "-V", to show that share). A driver program, not
// a Google Benchmark: it starts its own snmpd on a free port of 127.0.0.1 and prints its figures.
//
//   snmp_walk_bench [rounds]     (20 by default)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocols/snmp/client.hpp"
#include "protocols/snmp/snmpd_peer.hpp"
#include "support/testsupport.hpp"

namespace {

using namespace tarveloquin;
using namespace tarveloquin::protocols::snmp;
using BenchClock = std::chrono::steady_clock;

double SecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// The bindings snmpbulkwalk printed: the lines that start with an OID (a text value may hold line
// breaks of its own).
std::size_t Lines(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '.') n++;
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  testing::TempDir dir;
  SnmpdPeer agent(dir);
  if (!agent.Started()) {
    fmt::print("snmpd did not start ({} is needed)\n", kSnmpd);
    return 1;
  }
  const std::string address = agent.Address();
  Config cfg{.host = "127.0.0.1",
             .port = std::stoi(address.substr(address.rfind(':') + 1)),
             .version = "2c",
             .timeoutSec = 2,
             .retries = 1};
  Client client(cfg);
  const OID root = *ParseOID(".1.3.6.1");
  if (!testing::WaitUntil(
          [&] {
            return client.Get(base::Context(), {*ParseOID(".1.3.6.1.2.1.1.3.0")}).has_value();
          },
          std::chrono::seconds(15))) {
    fmt::print("snmpd does not answer\n");
    return 1;
  }
  const testing::ProcessOptions env{.env = {{"MIBS", ""},
                                            {"HOME", dir.Path().string()},
                                            {"SNMP_PERSISTENT_DIR", dir.Path().string()}}};
  const std::vector<std::string> bulkwalk = {"snmpbulkwalk", "-v2c", "-c", "public", "-Cr25",
                                             "-On",          "-t",   "2",  address,  ".1.3.6.1"};

  double ours = 0;
  double theirs = 0;
  std::size_t ourBindings = 0;
  std::size_t theirBindings = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = BenchClock::now();
    WalkResult walk = client.Walk(base::Context(), root, 1'000'000);
    ours += SecondsSince(start);
    if (walk.error) {
      fmt::print("our walk failed: {}\n", walk.error->Message());
      return 1;
    }
    ourBindings += walk.varBinds.size();

    start = BenchClock::now();
    testing::ProcessResult run = testing::RunProcess(bulkwalk, env);
    theirs += SecondsSince(start);
    if (run.status != 0) {
      fmt::print("snmpbulkwalk failed: {}\n", run.err);
      return 1;
    }
    theirBindings += Lines(run.out);
  }
  auto start = BenchClock::now();
  testing::RunProcess({"snmpbulkwalk", "-V"}, env);
  const double processStart = SecondsSince(start);

  fmt::print(
      "walk of .1.3.6.1, {} rounds: our client {} bindings per walk, {:.0f} bindings/s "
      "({:.1f} ms per walk)\n",
      rounds, ourBindings / rounds, ourBindings / ours, 1000 * ours / rounds);
  fmt::print(
      "snmpbulkwalk: {} bindings per walk, {:.0f} bindings/s ({:.1f} ms per walk, of which "
      "about {:.1f} ms starting the process)\n",
      theirBindings / rounds, theirBindings / theirs, 1000 * theirs / rounds, 1000 * processStart);
  return 0;
}
