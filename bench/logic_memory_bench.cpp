// Memory of the inputs that a script, a Sparkplug edge node, an MQTT publisher or an MTConnect
// agent can make large: each case runs in a child process of its own and reports its resident
// memory before, at its peak and after it (the kernel's VmRSS and VmHWM, in MB), and how it
// ended. A driver program, not a Google Benchmark: memory, not time, is the figure.
//
//   logic_memory_bench [case...]     (every case by default)
//
// The script cases run with the default budget of 64 MB; "after" is read once the realm is gone.
// The Sparkplug cases hand decoded messages to the node table as the source does: six data
// messages of 200,000 names the birth never declared, then one message of some 22 MB. The
// mqtt-in case reads two payloads of 64 MiB, the MTConnect case a document of some 29 MB with
// 600,000 observations.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocols/mqttsub/payload.hpp"
#include "protocols/mtconnect/documents.hpp"
#include "protocols/sequence/script_engine.hpp"
#include "protocols/sequence/watchdog.hpp"
#include "protocols/sparkplug/codec.hpp"
#include "protocols/sparkplug/nodes.hpp"
#include "protocols/sparkplug/topic.hpp"

namespace {

using namespace tarveloquin;
namespace seq = protocols::sequence;
namespace spb = protocols::sparkplug;

// A field of /proc/self/status in kB, as MB.
double StatusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::stod(line.substr(n + 1)) / 1024.0;
    }
  }
  return 0;
}

// Forgets the peak so far: the next VmHWM reading is the peak from here on.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Case {
  std::string name;
  // Runs the case and says how it ended.
  std::function<std::string()> run;
  // What runs before the "before" reading: the engine's start for the script cases, so that
  // "after" compares with a gateway whose scripts have run before.
  std::function<void()> warm;
};

// Runs `code` under the default budgets (memory: `heap` when not 0) and says how it ended and
// after how long.
std::string RunScript(const std::string& code, std::size_t heap = 0) {
  auto prog = seq::CompileScript(code);
  if (!prog) return "does not compile: " + prog.error().Message();
  std::string out;
  {
    const auto start = std::chrono::steady_clock::now();
    seq::ScriptRealm realm(base::SystemClock(), heap);
    auto guard = seq::Watch(realm, {.limit = std::chrono::minutes(1), .heap = heap});
    auto got = realm.Run(**prog);
    guard->Stop();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out = fmt::format("{:.1f} s, ", took) +
          (got ? "returned " + *got
               : fmt::format("failed at line {}: {}", got.error().line, got.error().message));
  }
  return out;
}

spb::Payload BirthOf(int metrics) {
  spb::Payload p;
  p.hasSeq = true;
  p.seq = 0;
  spb::Metric bd;
  bd.name = "bdSeq";
  bd.type = spb::DataType::kUInt64;
  bd.value = std::uint64_t{0};
  p.metrics.push_back(bd);
  for (int i = 0; i < metrics; ++i) {
    spb::Metric m;
    m.name = fmt::format("Declared/{}", i);
    m.type = spb::DataType::kDouble;
    m.value = double(i);
    p.metrics.push_back(std::move(m));
  }
  return p;
}

// A data message of `count` metrics whose names no birth declared, from `first` on; names are
// padded to `pad` bytes so that one message reaches the size wanted.
spb::Payload UndeclaredData(int first, int count, std::uint64_t seq, std::size_t pad) {
  spb::Payload p;
  p.hasSeq = true;
  p.seq = seq % 256;
  p.metrics.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i) {
    spb::Metric m;
    m.name = fmt::format("Undeclared/{:0>{}}", i, pad);
    m.value = double(i);  // the datatype left out, as after a birth
    p.metrics.push_back(std::move(m));
  }
  return p;
}

std::string Sparkplug(int messages, int perMessage, std::size_t pad) {
  spb::NodeTable table(std::chrono::seconds(10));
  const base::Time at = base::SystemClock().Now();
  const base::Instant now{};
  spb::Topic birth{.group = "G", .type = "NBIRTH", .node = "edge"};
  spb::Topic data{.group = "G", .type = "NDATA", .node = "edge"};
  auto handled = [&](const spb::Topic& topic, const spb::Payload& p) {
    // As the source gets it: bytes from the broker, decoded, handed over, dropped.
    spb::Bytes bytes = spb::Encode(p);
    auto decoded = spb::Decode(bytes);
    if (!decoded) return std::size_t{0};
    bytes = {};
    return table.Handle(topic, *decoded, at, now).updates.size();
  };
  handled(birth, BirthOf(10));
  std::size_t updates = 0, bytes = 0;
  for (int i = 0; i < messages; ++i) {
    spb::Payload p = UndeclaredData(i * perMessage, perMessage, std::uint64_t(i) + 1, pad);
    bytes = spb::Encode(p).size();
    updates += handled(data, p);
  }
  handled(birth, BirthOf(10));
  return fmt::format("{} messages of {:.1f} MB: {} updates, {} entries", messages, bytes / 1e6,
                     updates, table.Entries());
}

std::string MqttIn() {
  std::string payload(std::size_t{64} << 20, ' ');
  payload.front() = '[';
  payload.back() = ']';
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto v = protocols::mqttsub::ValueOf(payload, "");
    out += v ? std::string("a value; ") : "refused: " + v.error().Message() + "; ";
  }
  return out;
}

std::string MtconnectDocument(int observations) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MTConnectStreams xmlns=\"urn:mtconnect.org:MTConnectStreams:1.3\">\n"
      "  <Header creationTime=\"2026-12-15T10:00:02Z\" sender=\"agent1\" instanceId=\"1\" "
      "version=\"1.3.0.17\" bufferSize=\"1048576\" nextSequence=\"600001\" firstSequence=\"1\" "
      "lastSequence=\"600000\"/>\n"
      "  <Streams>\n    <DeviceStream name=\"VMC\" uuid=\"000\">\n"
      "      <ComponentStream component=\"Linear\" name=\"X\" componentId=\"x1\">\n"
      "        <Samples>\n";
  for (int i = 0; i < observations; ++i) {
    doc += fmt::format("<Load dataItemId=\"l{}\" sequence=\"{}\">{}.{}</Load>\n", i % 10, i + 1,
                       i % 90, i % 10);
  }
  doc +=
      "        </Samples>\n      </ComponentStream>\n    </DeviceStream>\n  </Streams>\n"
      "</MTConnectStreams>\n";
  return doc;
}

std::string Mtconnect() {
  std::string doc = MtconnectDocument(600000);
  const double mb = static_cast<double>(doc.size()) / 1e6;
  auto parsed = protocols::mtconnect::ParseStreams(doc);
  return fmt::format("{:.1f} MB: {}", mb, parsed ? "read" : "refused: " + parsed.error().Message());
}

void Warm() { RunScript("return 1"); }

std::vector<Case> Cases() {
  return {
      {"script: huge array",
       [] { return RunScript("const a = [];\nfor (let i = 0; i < 1e9; i++) a.push(i);"); }, Warm},
      {"script: long strings",
       [] {
         return RunScript(
             "const keep = [];\nfor (let i = 0; ; i++) {\n"
             "  keep.push(('x' + i).repeat(1 << 20).toUpperCase());\n}");
       },
       Warm},
      {"script: typed arrays",
       [] {
         return RunScript(
             "const keep = [];\nfor (let i = 0; ; i++) {\n"
             "  keep.push(new Float64Array(1 << 20).fill(i));\n}");
       },
       Warm},
      {"script: one 1 GB buffer",
       [] { return RunScript("const b = new Uint8Array(1e9);\nb.fill(1);\nreturn b.length;"); },
       Warm},
      {"script: objects",
       [] {
         return RunScript(
             "const keep = [];\nfor (let i = 0; ; i++) {\n  const o = {};\n"
             "  for (let j = 0; j < 4000; j++) o['p' + j] = j;\n  keep.push(o);\n}");
       },
       Warm},
      {"script: maps",
       [] { return RunScript("const m = new Map();\nfor (let i = 0; ; i++) m.set(i, {i});"); },
       Warm},
      // One built-in call that makes a value of a gigabyte or two.
      {"script: join of 1 GB",
       [] {
         return RunScript(
             "const a = new Array(1 << 20).fill('x'.repeat(1024));\nreturn a.join('').length;");
       },
       Warm},
      {"script: JSON.stringify of 1 GB",
       [] {
         return RunScript(
             "const a = new Array(1 << 20).fill('x'.repeat(1024));\n"
             "return JSON.stringify(a).length;");
       },
       Warm},
      {"script: flattening 2 GB",
       [] {
         return RunScript(
             "let s = '\\u4e00'.repeat((1 << 29) - 1);\ns = s + s;\nreturn s.indexOf('x');");
       },
       Warm},
      {"script: 2 GB typed array, copyWithin",
       [] {
         return RunScript(
             "const a = new Uint8Array(2 ** 31);\na.copyWithin(0, 1);\nreturn a.length;");
       },
       Warm},
      {"script: Symbol.for keys",
       [] {
         return RunScript(
             "const k = 'k'.repeat(200), keep = [];\n"
             "for (let i = 0; ; i++) keep.push(Symbol.for(k + i));");
       },
       Warm},
      {"script: property names",
       [] {
         return RunScript(
             "const k = 'k'.repeat(200), o = {};\nfor (let i = 0; ; i++) o[k + i] = 1;");
       },
       Warm},
      // The processor-time budget through one long built-in: a budget of memory large enough
      // that the time runs out first.
      {"script: JSON.parse of 8 M strings, 1 GB",
       [] {
         return RunScript(
             "let piece = '';\nfor (let i = 0; i < 1000; i++) piece += JSON.stringify('s' + i) + "
             "',';\n"
             "const text = '[' + piece.repeat(8000) + '0]';\nreturn JSON.parse(text).length;",
             std::size_t{1} << 30);
       },
       Warm},
      {"sparkplug: 6 x 200,000 undeclared", [] { return Sparkplug(6, 200000, 0); }},
      {"sparkplug: one 22 MB message", [] { return Sparkplug(1, 500000, 26); }},
      {"mqtt-in: two 64 MiB payloads", [] { return MqttIn(); }},
      {"mtconnect: 600,000 observations", [] { return Mtconnect(); }},
  };
}

// Runs one case in a child process and prints its line.
void RunCase(const Case& c) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    if (c.warm) c.warm();
    const double before = StatusMb("VmRSS");
    ResetPeak();
    std::string how = c.run();
    const double peak = StatusMb("VmHWM");
    const double after = StatusMb("VmRSS");
    fmt::print("{:<38} before {:7.1f}  peak {:7.1f}  after {:7.1f} MB  {}\n", c.name, before, peak,
               after, seq::Cut500(how).substr(0, 160));
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print("{:<38} the child ended abnormally (status {})\n", c.name, status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : Cases()) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || c.name.find(argv[i]) != std::string::npos;
    if (wanted) RunCase(c);
  }
  return 0;
}
