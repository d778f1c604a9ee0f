// A stand-in for the runtime program in the console's tests. The folder named by FAKE_EDGE_DIR
// holds script.json, {"service status": [{"status": 0, "output": "..."}, ...], ...}: the n-th
// call of a command (its first word, or its first two for "service" and "secrets") answers with
// the n-th entry, the last one repeating; a command without entries answers status 0 and no
// text; an entry's "afterMs" makes the call end that much after its output. Every call is
// appended to calls.jsonl as {"args": [...], "input": "..."}.
//
// `run` without entries stays up until SIGINT or SIGTERM, after writing the file "running". Every
// `run` first says where it serves in serving.json of its --data-dir, as the runtime does: its
// --listen address, or the address the folder's file "serves" holds (empty: no file); a stopped
// `run` removes it again.
//
// `service start` that succeeds writes serving.json in its --data-dir naming a process of this
// program it leaves behind (the started runtime, as far as the console can tell), at the address
// the file "serves" holds or else the --listen address of the last `service install`, unless the
// folder holds the file "start-silent". That process stays while the file names it, its folder
// is there and the program that ran the command (the console, or the test) runs.
//
// `hold DATA-DIR ADDRESS SERVICE` (SERVICE 1: started by the service manager) leaves such a
// process behind the same way, for a test that writes where its runtime serves; it needs no
// FAKE_EDGE_DIR and is not recorded.
//
// When the folder holds service.json, `service` commands without entries run on the fake service
// manager kept in that file (so the test reads the same service the console changed): install,
// uninstall, start and stop, and status printed as the runtime prints it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "service/fake.hpp"
#include "service/serving.hpp"

namespace {

namespace base = tarveloquin::base;

std::string FakeKey(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  if ((args[0] == "service" || args[0] == "secrets") && args.size() > 1) {
    return args[0] + " " + args[1];
  }
  return args[0];
}

std::string ReadAllInput() {
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// The settings of `service install ARGS... --data-dir DIR`.
tarveloquin::service::Settings InstallSettings(const std::vector<std::string>& args) {
  tarveloquin::service::Settings s;
  for (std::size_t i = 2; i < args.size(); i++) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--config" && more) s.config = args[++i];
    if (a == "--listen" && more) s.listen = args[++i];
    if (a == "--data-dir" && more) s.dataDir = args[++i];
    if (a == "--tls-cert" && more) s.tlsCert = args[++i];
    if (a == "--tls-key" && more) s.tlsKey = args[++i];
    if (a == "--remote") s.remote = true;
    if (a == "--lan") s.lan = true;
  }
  return s;
}

// A `service` command on the fake manager in `file`: the exit status.
int FakeService(const std::filesystem::path& file, const std::string& program,
                const std::vector<std::string>& args) {
  tarveloquin::service::FakeManager manager(file, program);
  if (args[1] == "status") {
    auto s = manager.Query();
    std::printf("manager: %s\ninstalled: %s\nrunning: %s\n%s\n", s.manager.c_str(),
                s.installed ? "true" : "false", s.running ? "true" : "false", s.detail.c_str());
    return 0;
  }
  if (auto st = manager.Control(args[1], InstallSettings(args)); !st) {
    std::printf("%s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

// The --listen address of the last `service install` in the calls so far; the default without.
std::string LastInstalledListen(const std::string& calls) {
  std::string listen = "127.0.0.1:8787";
  for (std::size_t pos = 0; pos < calls.size();) {
    auto nl = calls.find('\n', pos);
    if (nl == std::string::npos) nl = calls.size();
    if (auto j = base::ParseJson(calls.substr(pos, nl - pos))) {
      std::vector<std::string> args;
      for (const auto& a : (*j)["args"]) args.push_back(a.get<std::string>());
      if (FakeKey(args) == "service install") {
        for (std::size_t i = 0; i + 1 < args.size(); i++) {
          if (args[i] == "--listen") listen = args[i + 1];
        }
      }
    }
    pos = nl + 1;
  }
  return listen;
}

// Leaves a process of this program behind that says in `dataDir`'s serving file that it serves on
// `address`, and stays until the file names another process, the folder is gone or `watched` has
// ended. False when the file could not be written.
bool Hold(const std::string& dataDir, const std::string& address, bool service, pid_t watched) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Nothing of the caller's stays open: the console reads the command's output to its end.
    for (int fd = 3; fd < 1024; fd++) {
      if (fd != fds[1]) ::close(fd);
    }
    std::filesystem::create_directories(dataDir);
    tarveloquin::service::Serving serving = tarveloquin::service::ThisProcess("9.9.9");
    serving.address = address;
    serving.asked = address;
    serving.url = "http://" + address;
    serving.service = service;
    const bool ok = static_cast<bool>(tarveloquin::service::WriteServing(dataDir, serving));
    (void)!::write(fds[1], ok ? "1" : "0", 1);
    ::close(fds[1]);
    if (!ok) ::_exit(1);
    for (;;) {
      ::usleep(100 * 1000);
      auto now = tarveloquin::service::ReadServing(dataDir);
      if (!now || now->pid != ::getpid() || ::kill(watched, 0) != 0) ::_exit(0);
    }
  }
  ::close(fds[1]);
  char c = '0';
  (void)!::read(fds[0], &c, 1);
  ::close(fds[0]);
  return c == '1';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "hold") {
    return Hold(argv[2], argv[3], std::string_view(argv[4]) == "1", ::getppid()) ? 0 : 1;
  }
  const char* dirEnv = std::getenv("FAKE_EDGE_DIR");
  if (dirEnv == nullptr) {
    std::fputs("FAKE_EDGE_DIR is not set\n", stderr);
    return 99;
  }
  const std::filesystem::path dir(dirEnv);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string key = FakeKey(args);

  // Blocked before anything else, so a stop sent early is not lost.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  const bool waits = key == "run";
  if (waits) sigprocmask(SIG_BLOCK, &stops, nullptr);

  std::string runDataDir;  // `run`: the data directory of its serving file
  std::size_t seen = 0;
  std::string calls;
  if (auto text = base::ReadFile(dir / "calls.jsonl")) calls = *text;
  for (std::size_t pos = 0; pos < calls.size();) {
    auto nl = calls.find('\n', pos);
    if (nl == std::string::npos) nl = calls.size();
    if (auto j = base::ParseJson(calls.substr(pos, nl - pos))) {
      std::vector<std::string> earlier;
      for (const auto& a : (*j)["args"]) earlier.push_back(a.get<std::string>());
      if (FakeKey(earlier) == key) seen++;
    }
    pos = nl + 1;
  }
  base::Json record = base::Json::object();
  record["args"] = args;
  record["input"] = waits ? std::string() : ReadAllInput();
  calls += base::WriteJson(record) + "\n";
  if (!base::WriteFileAtomic(dir / "calls.jsonl", calls)) return 98;

  int status = 0;
  int afterMs = 0;  // how long the answer takes to end, after its output
  std::string output;
  bool answered = false;
  if (auto script = base::ReadFile(dir / "script.json")) {
    if (auto j = base::ParseJson(*script); j && j->contains(key) && !(*j)[key].empty()) {
      const auto& list = (*j)[key];
      const auto& entry = list[std::min(seen, list.size() - 1)];
      status = entry.value("status", 0);
      output = entry.value("output", std::string());
      afterMs = entry.value("afterMs", 0);
      answered = true;
    }
  }
  if (key == "version" && !answered) output = "Veltrane 9.9.9 (linux/amd64, fake)\n";
  // A started service says where it serves, as its runtime would: the program that started it
  // (the test) stands in for the runtime's process, so the record holds while the test runs.
  auto serveOnStart = [&]() -> bool {
    if (key != "service start" || std::filesystem::exists(dir / "start-silent")) return true;
    std::string dataDir;
    for (std::size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "--data-dir") dataDir = args[i + 1];
    }
    if (!dataDir.empty()) {
      std::string address = LastInstalledListen(calls);
      if (auto moved = base::ReadFile(dir / "serves"); moved && !moved->empty()) address = *moved;
      return Hold(dataDir, address, true, ::getppid());
    }
    return true;
  };
  if (!answered && args.size() > 1 && args[0] == "service" &&
      std::filesystem::exists(dir / "service.json")) {
    const int rc =
        FakeService(dir / "service.json", std::filesystem::absolute(argv[0]).string(), args);
    return rc == 0 && !serveOnStart() ? 96 : rc;
  }
  if (status == 0 && !serveOnStart()) return 96;
  if (waits) {
    std::string dataDir, serves;
    for (std::size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == "--data-dir") dataDir = args[i + 1];
      if (args[i] == "--listen") serves = args[i + 1];
    }
    if (auto moved = base::ReadFile(dir / "serves")) serves = *moved;
    if (!dataDir.empty() && !serves.empty()) {
      std::filesystem::create_directories(dataDir);
      tarveloquin::service::Serving serving = tarveloquin::service::ThisProcess("9.9.9");
      serving.url = "http://" + serves;
      serving.address = serves;
      for (std::size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == "--listen") serving.asked = args[i + 1];
      }
      if (!tarveloquin::service::WriteServing(dataDir, serving)) return 97;
    }
    runDataDir = dataDir;
  }
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  if (afterMs > 0) ::usleep(static_cast<useconds_t>(afterMs) * 1000);
  if (waits && !answered) {
    (void)base::WriteFileAtomic(dir / "running", std::to_string(::getpid()));
    int sig = 0;
    sigwait(&stops, &sig);
    if (!runDataDir.empty()) tarveloquin::service::RemoveServing(runDataDir);
    std::fputs("stopped\n", stdout);
  }
  return status;
}
