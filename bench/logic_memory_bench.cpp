// Memory of the inputs that a script, a Sparkplug edge node, an MQTT publisher or an MTConnect
// agent can make large: each case runs in a child process of its own and reports its resident
// memory before, at its peak and after it (the kernel's VmRSS and VmHWM, in MB), after it once
// the allocator has handed back its free memory (malloc_trim: what the case keeps), and how it
// ended. A driver program, not a Google Benchmark: memory, not time, is the figure.
//
//   logic_memory_bench [case...]     (every case by default)
//
// The script cases run with the default budget of 64 MB; "after" is read once the realm is gone.
// The Sparkplug cases hand decoded messages to the node table as the source does: six data
// messages of 200,000 names the birth never declared, then one message of some 22 MB. The
// mqtt-in case reads two payloads of 64 MiB, the MTConnect case a document of some 29 MB with
// 600,000 observations.
//
// The cases of hostile births and texts run twice: as the gateway runs them, and with the bounds
// lifted (every limit at its largest, everything kept), which is how they ran before the bounds:
// three NBIRTHs and a DBIRTH of 200,000 metrics each, and one birth of some 31 MB, through the
// host's receiving path for a device whose tags read ten metrics; seven texts of 15 MiB on new
// topics of an mqtt-in device, kept as its tags would keep them.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "protocols/mqttsub/kept_text.hpp"
#include "protocols/mqttsub/payload.hpp"
#include "protocols/mtconnect/documents.hpp"
#include "protocols/sequence/script_engine.hpp"
#include "protocols/sequence/watchdog.hpp"
#include "protocols/sparkplug/codec.hpp"
#include "protocols/sparkplug/host.hpp"
#include "protocols/sparkplug/nodes.hpp"
#include "protocols/sparkplug/topic.hpp"
#include "tags/value.hpp"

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

// The messages of the Sparkplug birth cases, made before the "before" reading: the bench's own
// payloads are not the gateway's memory.
std::vector<std::pair<std::string, spb::Bytes>>& Births() {
  static std::vector<std::pair<std::string, spb::Bytes>> births;
  return births;
}

// `births` NBIRTHs (nodes e0, e1, ...) and, with more than one, a DBIRTH of e0, each of `metrics`
// metrics with names padded to `pad` bytes; the first ten are M/0 ... M/9.
void MakeBirths(int births, int metrics, std::size_t pad) {
  auto birth = [&](int seq) {
    spb::Payload p;
    p.hasSeq = true;
    p.seq = static_cast<std::uint64_t>(seq);
    p.metrics.reserve(static_cast<std::size_t>(metrics));
    for (int i = 0; i < metrics; ++i) {
      spb::Metric m;
      m.name = i < 10 ? fmt::format("M/{}", i) : fmt::format("M/{:0>{}}", i, pad);
      m.alias = static_cast<std::uint64_t>(i);
      m.hasAlias = true;
      m.type = spb::DataType::kDouble;
      m.value = double(i);
      p.metrics.push_back(std::move(m));
    }
    return spb::Encode(p);
  };
  for (int n = 0; n < births; ++n) {
    Births().emplace_back(fmt::format("spBv1.0/G/NBIRTH/e{}", n), birth(0));
  }
  if (births > 1) Births().emplace_back("spBv1.0/G/DBIRTH/e0/d0", birth(1));
}

// The births through the host's receiving path, each message dropped once handed over, for a
// device whose tags read M/0 ... M/9 of e0; `lifted` keeps everything, as before the bounds.
std::string SparkplugBirths(bool lifted) {
  spb::Config cfg{.name = "bench"};
  if (lifted) {
    cfg.maxPayloadBytes = std::numeric_limits<std::size_t>::max();
    cfg.limits.maxNodes = std::numeric_limits<std::size_t>::max();
    cfg.limits.maxMetrics = std::numeric_limits<std::size_t>::max();
  } else {
    cfg.limits.keep = spb::Interest::Only();
    for (int i = 0; i < 10; ++i) cfg.limits.keep.Add("G", "e0", "", fmt::format("M/{}", i));
  }
  static std::size_t warnings = 0;
  // Kept to the end of the child process, so that "after" counts what the host keeps.
  auto& host = *new spb::Host(cfg, [](std::string_view, std::string_view) { warnings++; });
  std::size_t bytes = 0;
  for (auto& [topic, b] : Births()) {
    bytes = b.size();
    host.Receive(topic, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    spb::Bytes().swap(b);
  }
  std::size_t kept = 0;
  for (const auto& node : host.Nodes()) {
    kept += static_cast<std::size_t>(node.metrics);
    for (const auto& device : node.devices) {
      if (auto ms = host.GetMetrics(node.group, node.node, device)) kept += ms->size();
    }
  }
  return fmt::format("births of {:.1f} MB: {} nodes, {} metrics kept, {} warnings", bytes / 1e6,
                     host.Nodes().size(), kept, warnings);
}

// Seven texts of 15 MiB, made before the "before" reading.
std::vector<std::string>& Texts() {
  static std::vector<std::string> texts;
  return texts;
}
void MakeTexts() {
  for (int i = 0; i < 7; ++i)
    Texts().emplace_back(std::size_t{15} << 20, 'a' + static_cast<char>(i));
}

// The seven texts on new topics of one device, kept as its tags keep them (the tag store holds
// the last value of each) when the device's bounds take them.
std::string MqttInTexts(bool lifted) {
  auto run = std::make_shared<protocols::mqttsub::RunText>(
      lifted ? std::numeric_limits<std::size_t>::max() : protocols::mqttsub::kRunText);
  project::Device device;
  // Kept to the end of the child process, so that "after" counts what the tags keep.
  auto& account = *new protocols::mqttsub::KeptText(
      lifted ? std::numeric_limits<std::size_t>::max() : protocols::mqttsub::LongestText(device),
      run, lifted ? std::numeric_limits<std::size_t>::max() : protocols::mqttsub::kDeviceText);
  auto& store = *new std::map<std::string, tags::AnyValue>();
  int taken = 0;
  for (int i = 0; i < 7; ++i) {
    // As the broker hands it over: the message, read, then dropped.
    auto value = protocols::mqttsub::ValueOf(Texts()[i], "");
    std::string().swap(Texts()[i]);
    if (!value) continue;
    const std::string topic = fmt::format("plant/text/{}", i);
    const std::string* text = value->Text();
    if (account.Take(topic, text ? std::optional(text->size()) : std::nullopt) !=
        protocols::mqttsub::KeptText::Verdict::kKept) {
      continue;
    }
    store.insert_or_assign(topic, std::move(*value));
    taken++;
  }
  return fmt::format("{} of 7 texts kept, {:.1f} MB of text", taken, account.Used() / 1e6);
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
      {"sparkplug: 3+1 births of 200,000", [] { return SparkplugBirths(false); },
       [] { MakeBirths(3, 200000, 0); }},
      {"sparkplug: 3+1 births of 200,000, lifted", [] { return SparkplugBirths(true); },
       [] { MakeBirths(3, 200000, 0); }},
      {"sparkplug: one 31 MB birth", [] { return SparkplugBirths(false); },
       [] { MakeBirths(1, 500000, 40); }},
      {"sparkplug: one 31 MB birth, lifted", [] { return SparkplugBirths(true); },
       [] { MakeBirths(1, 500000, 40); }},
      {"mqtt-in: two 64 MiB payloads", [] { return MqttIn(); }},
      {"mqtt-in: 7 x 15 MiB texts", [] { return MqttInTexts(false); }, MakeTexts},
      {"mqtt-in: 7 x 15 MiB texts, lifted", [] { return MqttInTexts(true); }, MakeTexts},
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
    // What is kept, once the allocator has handed back the free memory it holds on to.
    ::malloc_trim(0);
    const double kept = StatusMb("VmRSS");
    fmt::print("{:<42} before {:7.1f}  peak {:7.1f}  after {:7.1f}  trimmed {:7.1f} MB  {}\n",
               c.name, before, peak, after, kept, seq::Cut500(how).substr(0, 160));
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
