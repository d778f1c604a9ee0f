#include "cmd/console/status.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/watch.hpp"
#include "platform/process.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

constexpr auto kStatusTimeout = std::chrono::seconds(6);
constexpr auto kBrowserWait = std::chrono::seconds(3);
constexpr auto kLogDrain = std::chrono::milliseconds(500);

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool HasAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string DeviceCheck(std::string_view lastError) {
  const std::string e = base::AsciiLower(lastError);
  if (HasAny(e, {"refused"})) {
    return "The address answers but not on that port: check the port (502 for Modbus TCP) and "
           "that the device's Modbus server is enabled.";
  }
  if (HasAny(e, {"timeout", "timed out", "no response"})) {
    return "No answer at all: check the IP address or the serial line (baud, parity, wiring, "
           "termination), the unit ID, and that a firewall is not in the way.";
  }
  if (HasAny(e, {"exception", "illegal"})) {
    return "The device answered with an exception: an address or quantity it does not have. "
           "Check the register map against the manual, or scan it with the Tarveloquin Scanner.";
  }
  return "Check the IP address or serial port, that the device is powered and on this network, "
         "the unit or station ID, and that nothing else holds the serial port. The Tarveloquin "
         "Simulator on a PC can stand in for the device to prove the rest of the flow.";
}

std::string DestinationCheck(std::string_view lastError, std::string_view portal) {
  const std::string e = base::AsciiLower(lastError);
  if (HasAny(e, {"secret", "password", "auth", "401", "not authori"})) {
    return fmt::format(
        "The destination refuses the credentials, or none were set. Correct the password in the "
        "node on {} and install the new bundle (or Upload new design), or set it on this device: "
        "`tarveloquin-edge secrets set <destination-id> <field>`, then restart the service.",
        portal);
  }
  if (HasAny(e, {"refused", "no route", "timeout", "no such host"})) {
    return "The destination cannot be reached from this device: check the host name or IP, the "
           "port, DNS, and that this device has a route to it. Values are buffered when store & "
           "forward is on.";
  }
  if (HasAny(e, {"certificate", "tls", "x509"})) {
    return "The TLS handshake failed: check the CA certificate, the server name, and the clock "
           "of this device.";
  }
  if (HasAny(e, {"address already in use", "bind"})) {
    return "The port this server output listens on is taken by another program on this device, "
           "or by a second gateway. Change the port in the design or stop the other program.";
  }
  return fmt::format(
      "Check the host, port and credentials of the destination. An MQTT or database password is "
      "entered in the node on {} and arrives with the activation bundle; a token or API key is "
      "set on the device with `tarveloquin-edge secrets set <destination-id> <field>`.",
      portal);
}

base::Status DecodeDevice(const base::Json& j, std::string path, DeviceFrame& d) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return base::Failf("field {} must be an object, not {}", base::Quote(path),
                       base::JsonTypeName(j));
  base::ObjectReader r(j, std::move(path));
  r.Get("deviceId", d.deviceId);
  r.Get("state", d.state);
  r.Get("lastError", d.lastError);
  r.Get("tags", d.tags);
  return r.Finish();
}

base::Status DecodeDestination(const base::Json& j, std::string path, DestinationFrame& d) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return base::Failf("field {} must be an object, not {}", base::Quote(path),
                       base::JsonTypeName(j));
  base::ObjectReader r(j, std::move(path));
  r.Get("name", d.name);
  r.Get("type", d.type);
  if (const base::Json* st = r.Find("status"); st != nullptr) d.status = base::WriteJson(*st);
  return r.Finish();
}

// The items of the list `key` of `r`, each decoded by `decode`; the first error goes to `r`.
template <typename Item, typename Decode>
void DecodeList(base::ObjectReader& r, std::string_view key, std::vector<Item>& out,
                const Decode& decode) {
  const base::Json* list = r.Find(key);
  if (list == nullptr || list->is_null()) return;
  if (!list->is_array()) {
    r.Mismatch(key, "a list", *list);
    return;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    Item item;
    base::Status st = decode((*list)[i], fmt::format("{}[{}]", r.PathOf(key), i), item);
    if (!st && r.Ok()) r.SetError(st.error());
    out.push_back(std::move(item));
  }
}

// Each line of `text` as a note of its own.
void NoteLines(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    NoteText(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
}

// Runs `task` on a thread of its own that takes no signal meant for the program's own handling:
// it starts with every signal blocked.
void StartQuietTask(std::function<void()> task) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(std::move(task)).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

EventLines::Outcome EventLines::Line(std::string_view line, const OnData& onData) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (StartsWith(line, "event: ")) {
    event_.assign(line.substr(7));
  } else if (StartsWith(line, "data: ")) {
    if (!onData(event_, line.substr(6))) return Outcome::kStopped;
  }
  return Outcome::kMore;
}

EventLines::Outcome EventLines::Feed(std::string_view chunk, const OnData& onData) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (partial_.size() + piece.size() > kMaxEventLine) return Outcome::kTooLong;
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return Outcome::kMore;
    }
    chunk.remove_prefix(nl + 1);
    Outcome out;
    if (partial_.empty()) {
      out = Line(piece, onData);
    } else {
      partial_.append(piece);
      std::string line = std::move(partial_);
      partial_.clear();
      out = Line(line, onData);
    }
    if (out != Outcome::kMore) return out;
  }
  return Outcome::kMore;
}

EventLines::Outcome EventLines::Finish(const OnData& onData) {
  if (partial_.empty()) return Outcome::kMore;
  std::string line = std::move(partial_);
  partial_.clear();
  return Line(line, onData);
}

base::Result<int> ReadEvents(platform::HttpClient& http, const base::Context& ctx,
                             const std::string& url, const EventLines::OnData& onData) {
  EventLines lines;
  auto outcome = EventLines::Outcome::kMore;
  platform::HttpRequest request{.method = "GET", .url = url};
  request.headers = {{"Accept", "text/event-stream"}};
  request.sinkStatus = [](int status) { return status == 200; };
  request.sink = [&](std::string_view chunk) {
    outcome = lines.Feed(chunk, onData);
    return outcome == EventLines::Outcome::kMore;
  };
  auto answer = http.Do(ctx, request);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200) return answer->status;
  if (outcome == EventLines::Outcome::kTooLong) return base::Fail(std::string(kLineTooLong));
  if (outcome == EventLines::Outcome::kStopped) return answer->status;
  if (!answer->bodyError.empty()) return base::Fail(answer->bodyError);
  if (lines.Finish(onData) == EventLines::Outcome::kTooLong) {
    return base::Fail(std::string(kLineTooLong));
  }
  return answer->status;
}

DestinationStatus DestinationFrame::Decoded() const {
  DestinationStatus out;
  auto j = base::ParseJson(status);
  if (!j || !j->is_object()) return out;
  base::ObjectReader r(*j, "status");
  r.Get("state", out.state);
  r.Get("lastError", out.lastError);
  if (!r.Ok()) return {};
  return out;
}

base::Status DecodeStatusFrame(std::string_view data, StatusFrame& frame) {
  auto j = base::ParseJson(data);
  if (!j) return base::Fail(j.error());
  if (!j->is_object())
    return base::Failf("a status frame is a JSON object, not {}", base::JsonTypeName(*j));
  const base::Json* runtime = base::FindKey(*j, "runtime");
  if (runtime == nullptr || runtime->is_null()) return {};
  if (!runtime->is_object()) {
    return base::Failf("field \"runtime\" must be an object, not {}", base::JsonTypeName(*runtime));
  }
  base::ObjectReader r(*runtime, "runtime");
  r.Get("state", frame.state);
  r.Get("projectName", frame.projectName);
  r.Get("published", frame.published);
  r.Get("pollErrors", frame.pollErrors);
  r.Get("destinationErrors", frame.destinationErrors);
  r.Get("activeTags", frame.activeTags);
  DecodeList(r, "devices", frame.devices, DecodeDevice);
  DecodeList(r, "destinations", frame.destinations, DecodeDestination);
  return r.Finish();
}

std::string TimeOfDay(base::Time t) {
  const base::Time::Civil c = t.Local().Fields();
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

std::string StatusLine(const StatusFrame& frame, base::Time now) {
  int up = 0;
  for (const DeviceFrame& d : frame.devices) {
    if (d.state == "connected") ++up;
  }
  return fmt::format(
      "{}  {} · devices {}/{} up · tags {} · published {} · poll "
      "errors {} · destination errors {}",
      TimeOfDay(now), frame.state, up, frame.devices.size(), frame.activeTags, frame.published,
      frame.pollErrors, frame.destinationErrors);
}

bool FirstFrame::operator()(std::string_view event, std::string_view data) {
  if (event != event_) return true;
  data_.assign(data);
  found_ = true;
  return false;
}

base::Result<std::string> FirstFrame::Result(const base::Status& readError) const {
  if (found_) return data_;
  if (!readError) return base::Fail(readError.error());
  return base::Failf("the stream ended before a {} frame", event_);
}

base::Result<StatusFrame> StatusOnce(const Client& client, const base::Context& ctx) {
  if (!client.pinError.empty()) return base::Fail(client.pinError);
  FirstFrame first("status");
  auto status = ReadEvents(*client.http, ctx.WithTimeout(kStatusTimeout),
                           client.base + "/api/events", std::ref(first));
  if (!status) return base::Fail(status.error());
  if (*status != 200) {
    return base::Failf("{} {}", *status, platform::StatusText(*status));
  }
  auto data = first.Result({});
  if (!data) return base::Fail(data.error());
  StatusFrame frame;
  if (auto st = DecodeStatusFrame(*data, frame); !st) return base::Fail(st.error());
  return frame;
}

std::vector<Problem> Problems(bool serviceRuns, std::string_view statusError,
                              const StatusFrame& frame, std::string_view portal) {
  std::vector<Problem> out;
  if (!statusError.empty()) {
    if (serviceRuns) {
      out.push_back({"The service is running but its management API did not answer.",
                     "Give it a few seconds after a start; then check the listen address in "
                     "console.json and that nothing else uses the port."});
    } else {
      out.push_back({"The gateway is not running.",
                     "Start the service (`tarveloquin-edge service start`), or run this program "
                     "from the folder with the .des to install again. The service log says why "
                     "it stopped."});
    }
    return out;
  }
  for (const DeviceFrame& d : frame.devices) {
    if (d.state == "connected") continue;
    std::string what = d.lastError.empty()
                           ? fmt::format("Device {} is {}.", d.deviceId, d.state)
                           : fmt::format("Device {} is {}: {}", d.deviceId, d.state, d.lastError);
    out.push_back({std::move(what), DeviceCheck(d.lastError)});
  }
  for (const DestinationFrame& d : frame.destinations) {
    const DestinationStatus st = d.Decoded();
    if (st.state == "connected" || st.state == "listening" || st.state == "disabled") continue;
    std::string what =
        st.lastError.empty()
            ? fmt::format("Destination {} ({}) is {}.", d.name, d.type, st.state)
            : fmt::format("Destination {} ({}) is {}: {}", d.name, d.type, st.state, st.lastError);
    out.push_back({std::move(what), DestinationCheck(st.lastError, portal)});
  }
  if (out.empty() && frame.pollErrors > 0 && !frame.devices.empty()) {
    out.push_back(
        {fmt::format("{} poll errors so far, though every device is up now.", frame.pollErrors),
         "A device that drops out now and then: check cabling and the poll interval "
         "against the device's speed; the log has the moments."});
  }
  return out;
}

void ReapInBackground(std::shared_ptr<platform::Process> process,
                      std::function<void(int status)> ended) {
  StartQuietTask([process = std::move(process), ended = std::move(ended)] {
    const std::optional<int> status = process->Wait();
    if (ended && status) ended(*status);
  });
}

std::string ConsoleLogFolder() {
  fs::path state;
  if (const char* v = std::getenv("XDG_STATE_HOME"); v != nullptr && *v == '/') {
    state = v;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    state = fs::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return (state / kConsoleLogFolder).string();
}

namespace {

// The one way the console's log is opened, for its first line as for every later one: appended
// to, made 0640 when missing, and never through a link (a link in its place, whoever put it
// there, is not followed to create or grow another file).
int OpenConsoleLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

}  // namespace

std::string ConsoleLogFile() {
  const std::string folder = ConsoleLogFolder();
  if (folder.empty() || !base::MakeDirs(folder, 0700)) return "/dev/null";
  const fs::path log = fs::path(folder) / kConsoleLogName;
  // Capped: past the size the log becomes the older part (replacing the one before), and a
  // new one starts.
  std::error_code ec;
  if (const auto size = fs::file_size(log, ec); !ec && size >= kConsoleLogMax) {
    fs::rename(log, fs::path(folder) / kConsoleLogOld, ec);
    // A full log that cannot be moved aside is not written further: the cap holds.
    if (ec) return "/dev/null";
  }
  // A program is started only when its output file opens: a log that cannot be written (a
  // folder without write access, say) must not keep the browser from opening.
  const int fd = OpenConsoleLog(log.string());
  if (fd < 0) return "/dev/null";
  ::close(fd);
  return log.string();
}

void AppendConsoleLog(const std::string& log, std::string_view text) {
  if (text.empty() || log == "/dev/null") return;
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (!ec && size + text.size() > kConsoleLogMax) {
    fs::rename(log, fs::path(log).parent_path() / kConsoleLogOld, ec);
    if (ec) return;
  }
  const int fd = OpenConsoleLog(log);
  if (fd < 0) return;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

base::Status OpenBrowser(const std::string& url, const std::string& opener) {
  std::string program = opener;
  if (program.find('/') == std::string::npos) {
    program = platform::FindOnPath(opener);
    if (program.empty()) return base::Failf("{} is not installed (not found on PATH)", opener);
  }
  // A group of its own: a Ctrl-C in the console does not reach the browser it starts. The
  // opener's complaints and the browser's warnings would land amid the console's lines; they go
  // to the log through a pipe, so the log's cap holds however much they write.
  const std::string log = ConsoleLogFile();
  platform::StartOptions start;
  int fds[2] = {-1, -1};
  if (log == "/dev/null" || ::pipe2(fds, O_CLOEXEC) != 0) {
    start.outputFile = "/dev/null";
  } else {
    start.outputFd = fds[1];
    // A browser the opener leaves running may write long after this program has ended.
    start.ignoreBrokenPipe = true;
  }
  auto child = platform::StartProcess({program, url}, start);
  if (fds[1] >= 0) ::close(fds[1]);
  if (!child) {
    if (fds[0] >= 0) ::close(fds[0]);
    return base::Fail(child.error());
  }
  auto process = std::make_shared<platform::Process>(std::move(*child));
  // One task copies what the opener and the browser write into the log until they have all let
  // go of the pipe, then collects the opener's end when the wait below has left it.
  std::promise<bool> handOver;
  auto drained = std::make_shared<std::promise<void>>();
  std::future<void> copied = drained->get_future();
  if (fds[0] >= 0) {
    StartQuietTask([fd = fds[0], log, process, drained, collect = handOver.get_future().share()] {
      std::string buffer(64 * 1024, '\0');
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        AppendConsoleLog(log, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
      ::close(fd);
      drained->set_value();
      if (collect.get()) (void)process->Wait();
    });
  }
  auto ended = process->Wait(std::chrono::steady_clock::now() + kBrowserWait);
  if (fds[0] >= 0) {
    handOver.set_value(!ended);
    // An opener that has ended leaves its last words in the pipe: they reach the log before this
    // program may end, unless a browser it started holds the pipe on.
    if (ended) (void)copied.wait_for(kLogDrain);
  } else if (!ended) {
    ReapInBackground(process);
  }
  if (!ended) return {};
  if (*ended != 0) return base::Fail(EndedText(opener, *ended, process->TermSignal()));
  return {};
}

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

void OpenWebView(bool exitOnFailure, const Options& o, const ConsoleState& st,
                 const std::function<base::Status(const std::string&)>& openBrowser,
                 std::optional<bool> runs) {
  const Client client = ApiClient(o, st);
  // Whatever else answers on the recorded address is not this installation's gateway: its page is
  // neither shown nor opened.
  if (!(runs ? *runs : GatewayRunsNow(client))) {
    if (exitOnFailure) Fail("{}", kNotRunningNoWebView);
    Note("{}", kNotRunningNoWebView);
    return;
  }
  const std::string url = client.WebUrl();
  Note("{}", url);
  if (st.remote) {
    Note(
        "reachable from other computers on the network; sign in with the account made by `{} "
        "remote enable`.",
        kProgramName);
    Note(
        "The browser will warn about the certificate: it is this device's own, made when remote "
        "access was enabled.");
  } else if (ServiceListenArgs(st.listen).back() == "--lan") {
    // A wildcard or a network address: other computers reach the plain view already.
    Note(
        "reachable from other computers on the network too, over http with no login. For https "
        "with a login: {} remote enable",
        kProgramName);
  } else {
    Note("reachable from this device only. For other computers: {} remote enable", kProgramName);
  }
  if (o.noBrowser) return;
  base::Status opened = openBrowser ? openBrowser(url) : OpenBrowser(url);
  if (opened) {
    Note("opened in the browser.");
    return;
  }
  Note("no browser could be opened ({}). Open the address above yourself.",
       opened.error().Message());
  if (exitOnFailure) throw Failed("no browser could be opened");
}

ConsoleEnv DefaultConsoleEnv() {
  ConsoleEnv env;
  env.portal = std::string(base::kDesignPortalUrl);
  env.liveView = [](const Client& client, const base::Context& until) { Watch(client, until); };
  return env;
}

int Console(bool follow, const Options& o, const ConsoleEnv& env) {
  std::fputs(fmt::format("{} {}\n", kTitle, base::kReleaseVersion).c_str(), stdout);
  std::fflush(stdout);
  const std::string runtime = RuntimeProgram(o);
  std::error_code ec;
  if (!fs::exists(runtime, ec)) {
    Fail(
        "the runtime is not installed at {}. Run this program from the folder holding the "
        "design's .des file to install it.",
        runtime);
  }
  // Taken before any other thread exists. A Ctrl-C during the steps breaks off the request under
  // way and ends the command there: what it broke off is no finding, and nothing more is opened.
  std::unique_ptr<platform::StopSignals> interrupt;
  if (follow) interrupt = UntilInterrupt();
  const base::Context ctx = interrupt ? interrupt->Stopped() : base::Context();
  const auto interrupted = [&] { return ctx.Done(); };
  const ConsoleState st = LoadState(o);
  const Client client = ApiClient(o, st);

  Step("Service");
  EdgeResult service = Edge(runtime, o.dataDir, {"service", "status"});
  const bool runs = ServiceRunning(service);
  NoteLines(service.error && service.text.empty() ? *service.error : service.text);
  if (!st.config.empty()) Note("design: {}", st.config);
  if (interrupted()) return kExitOk;

  Step("Gateway");
  // Only the runtime of this data directory is shown: another program answering on the recorded
  // address is none of this installation's.
  base::Result<StatusFrame> frame = base::Fail(
      fmt::format("no runtime of {} says where it serves; nothing else on {} is taken for it",
                  o.dataDir, ReachableAddress(st.listen)));
  const bool gateway = GatewayRuns(client, runs);
  if (client.serving) {
    if (!runs && client.serving->service) Note("the service does not report running.");
    auto signedIn = client.SignIn(ctx);
    if (interrupted()) return kExitOk;
    if (!signedIn) Note("cannot sign in: {}", signedIn.error().Message());
    if (gateway) {
      frame = StatusOnce(client, ctx);
    } else if (!runs && client.serving->service && GatewayRuns(client, true)) {
      // The service manager's word and the runtime's disagree: a service being stopped or
      // restarted, whose runtime has not ended yet.
      frame = base::Fail(fmt::format(
          "the service manager reports the service stopped, but its runtime (process {}) still "
          "answers on {}; it may be stopping or restarting: ask again in a moment",
          client.serving->pid, client.base));
    } else {
      frame = base::Fail(fmt::format("the runtime of {} (process {}) does not answer on {}",
                                     o.dataDir, client.serving->pid, client.base));
    }
    if (interrupted()) return kExitOk;
  }
  std::string statusError;
  if (!frame && !gateway) {
    statusError = frame.error().Message();
    Note("not running: {}", statusError);
  } else if (!frame) {
    statusError = frame.error().Message();
    Note("not reachable at {}: {}", client.base, statusError);
  } else {
    Note("{}", StatusLine(*frame, env.clock->Now()));
    for (const DeviceFrame& d : frame->devices) {
      Note("  device      {:<24} {} {}", d.deviceId, d.state, d.lastError);
    }
    for (const DestinationFrame& d : frame->destinations) {
      const DestinationStatus s = d.Decoded();
      Note("  destination {:<24} {} {} {}", d.name, d.type, s.state, s.lastError);
    }
  }

  Step("What to check");
  const std::vector<Problem> problems =
      Problems(runs, statusError, frame ? *frame : StatusFrame(), env.portal);
  if (problems.empty()) {
    Note(
        "nothing: the gateway is running, every device answers and every destination is "
        "reachable.");
  }
  for (const Problem& p : problems) {
    Note("✗ {}", p.what);
    Note("  → {}", p.check);
  }
  Note("The log: {}", (fs::path(o.dataDir) / "logs" / "gateway.log").string());

  Step("Web view");
  OpenWebView(false, o, st, env.openBrowser, gateway);

  if (!follow) return kExitOk;
  Step("Live log (Ctrl-C leaves the gateway running)");
  if (env.liveView) env.liveView(client, ctx);
  return kExitOk;
}

}  // namespace tarveloquin::cmd::console
