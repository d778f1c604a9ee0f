#include "service/fake.hpp"

#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::service {

namespace {

base::Json ToJson(const FakeState& s) {
  base::Json j = base::Json::object();
  j["supported"] = s.supported;
  j["admin"] = s.admin;
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["program"] = s.program;
  j["args"] = s.args;
  j["actions"] = s.actions;
  return j;
}

FakeState FromJson(const base::Json& j) {
  FakeState s;
  s.supported = j.value("supported", true);
  s.admin = j.value("admin", true);
  s.installed = j.value("installed", false);
  s.running = j.value("running", false);
  s.program = j.value("program", std::string());
  s.args = j.value("args", std::vector<std::string>());
  s.actions = j.value("actions", std::vector<std::string>());
  return s;
}

}  // namespace

FakeManager::FakeManager(std::string program) : program_(std::move(program)) {}

FakeManager::FakeManager(std::filesystem::path file, std::string program)
    : program_(std::move(program)), file_(std::move(file)) {}

FakeState FakeManager::Get() {
  std::lock_guard lock(mu_);
  return Load();
}

void FakeManager::Set(const FakeState& state) {
  std::lock_guard lock(mu_);
  Store(state);
}

FakeState FakeManager::Load() {
  if (file_.empty()) return state_;
  auto text = base::ReadFile(file_);
  if (!text) return FakeState{};
  base::Json j = base::Json::parse(*text, nullptr, false);
  if (!j.is_object()) return FakeState{};
  return FromJson(j);
}

void FakeManager::Store(const FakeState& state) {
  if (file_.empty()) {
    state_ = state;
    return;
  }
  (void)base::WriteFileAtomic(file_, ToJson(state).dump());
}

State FakeManager::Query() {
  FakeState f = Get();
  State s;
  s.manager = "systemd";
  s.supported = f.supported;
  if (!f.supported) {
    s.detail = std::string(kCannotReach) + "systemd is not running as the init system (PID 1)";
  } else if (!f.installed) {
    s.detail = "not installed";
  } else {
    s.installed = true;
    s.running = f.running;
    s.detail = f.running ? "running" : "stopped";
  }
  return s;
}

base::Status FakeManager::Control(std::string_view action, const Settings& settings) {
  // One change at a time, from its read to its write.
  std::lock_guard lock(mu_);
  FakeState f = Load();
  if (!f.admin) {
    base::Error cause("only root can register and control system services");
    return base::Fail(base::Error::Wrap(std::string(kNeedsAdmin) + cause.Message(), cause));
  }
  if (!f.supported) {
    return base::Fail(std::string(kCannotReach) +
                      "systemd is not running as the init system (PID 1)");
  }
  if (action == "install") {
    if (f.installed) return base::Failf("the service {} already exists", base::Quote(kServiceName));
    f.installed = true;
    f.program = program_;
    f.args = InstalledArgs(settings);
  } else if (!f.installed) {
    return base::Fail(std::string(kNotInstalled));
  } else if (action == "start") {
    if (f.running) return base::Fail("an instance of the service is already running");
    f.running = true;
  } else if (action == "stop") {
    f.running = false;
  } else if (action == "uninstall") {
    f.installed = false;
    f.running = false;
    f.program.clear();
    f.args.clear();
  } else {
    return base::Failf("unknown action {}", base::Quote(action));
  }
  f.actions.emplace_back(action);
  Store(f);
  return {};
}

Installation FakeManager::Installed() {
  FakeState f = Get();
  Installation in;
  if (!f.installed) return in;
  in.exists = true;
  in.program = f.program;
  in.args = f.args;
  return in;
}

}  // namespace tarveloquin::service
