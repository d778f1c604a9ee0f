#include "cmd/gateway/serve.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/bundle_install.hpp"
#include "api/installed.hpp"
#include "api/server.hpp"
#include "api/updater.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "cmd/gateway/build_info.hpp"
#include "cmd/gateway/common.hpp"
#include "cmd/gateway/run_lock.hpp"
#include "cmd/gateway/service_cmd.hpp"
#include "cmd/gateway/validate_cmd.hpp"
#include "engine/engine.hpp"
#include "localapi/server.hpp"
#include "platform/host.hpp"
#include "platform/http_server.hpp"
#include "platform/stop_signals.hpp"
#include "protocols/modbus/bus.hpp"
#include "protocols/modbus/engine_manager.hpp"
#include "screen/sessions.hpp"
#include "screen/supervisor.hpp"
#include "selfupdate/boot_note.hpp"
#include "selfupdate/update.hpp"
#include "service/run.hpp"
#include "service/service.hpp"
#include "service/serving.hpp"
#include "service/systemd.hpp"
#include "store/store.hpp"
#include "validation/document.hpp"
#include "validation/validate.hpp"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace tarveloquin::cmd::gateway {

namespace {

constexpr base::Duration kShutdownGrace = std::chrono::seconds(3);

// Blocks until `stop` is done.
void WaitFor(const base::Context& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop.Token(), [] { return false; });
}

bool TimeSyncOff() {
  const char* v = std::getenv("TARVELOQUIN_TIME_SYNC");
  if (v == nullptr) return false;
  return base::AsciiLower(base::TrimSpace(v)) == "off";
}

std::string_view LogLevelOf(std::string_view issueLevel) {
  if (issueLevel == "error") return "error";
  if (issueLevel == "warning") return "warning";
  return "info";
}

// The process's one Modbus bus manager and the engine's view of it, kept alive together.
struct ModbusServices {
  protocols::modbus::Manager buses;
  protocols::modbus::EngineManager view{buses};
};

engine::Deps EngineDeps() {
  engine::Deps deps;
  auto modbus = std::make_shared<ModbusServices>();
  deps.modbus = std::shared_ptr<engine::modbus::Manager>(modbus, &modbus->view);
  deps.localApi = localapi::NewService();
  return deps;
}

}  // namespace

int Run(const ServeOptions& options, bool service) {
  if (service) {
    int status = kExitOk;
    auto ran = service::RunAsService([&](const base::Context& stop) {
      ServeOptions serviceOptions = options;
      serviceOptions.interactive = false;
      status = Serve(serviceOptions, stop);
    });
    if (!ran) return Failuref("service: {}", ran.error().Message());
    if (*ran) return status;
  }
  // SIGHUP stands for a closed terminal or a log-off.
  platform::StopSignals signals({SIGINT, SIGTERM, SIGHUP});
  return Serve(options, signals.Stopped());
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto missingPort = [&] { return base::Failf("address {}: missing port in address", address); };
  if (address.starts_with('[')) {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return base::Failf("address {}: missing ']'", address);
    std::string_view rest = address.substr(end + 1);
    if (rest.empty()) return missingPort();
    if (rest[0] != ':') return base::Failf("address {}: unexpected text after ']'", address);
    std::string_view port = rest.substr(1);
    if (port.find(':') != std::string_view::npos) {
      return base::Failf("address {}: too many colons in address", address);
    }
    return std::pair{std::string(address.substr(1, end - 1)), std::string(port)};
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return base::Failf("address {}: too many colons in address", address);
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return base::Failf("address {}: unexpected bracket in address", address);
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

void OpenBrowser(const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  // Reaped in the background so that no zombie stays behind; nobody waits for it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

namespace {

// The screen helper's supervisor and the task it runs on.
struct ScreenSupervision {
  std::unique_ptr<screen::Sessions> sessions;
  std::unique_ptr<screen::Supervisor> supervisor;
  std::unique_ptr<base::Task> task;
  ~ScreenSupervision() { task.reset(); }  // the task first: it kills the helper on its way out
};

// Starts the supervisor when this run is a service under systemd with logind's sessions; none
// otherwise. The helper runs only while remote access and the screen are switched on.
std::unique_ptr<ScreenSupervision> StartScreenSupervisor(
    const std::string& listenAddress, const api::InstalledRecords& installed, api::Server& api,
    const std::shared_ptr<diag::Logger>& logger) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  std::string why;
  // The relay admits only the helper started last, by the key it was given.
  auto sessions = screen::ServiceSessions(
      exe.string(), service::HelperArgs(listenAddress),
      [&api](const std::string& key) { api.SetScreenHelperKey(key); }, &why);
  if (!sessions) {
    logger->Logf("info", "screen: no screen helper: {}", why);
    return nullptr;
  }
  auto s = std::make_unique<ScreenSupervision>();
  s->sessions = std::move(sessions);
  s->supervisor = std::make_unique<screen::Supervisor>(screen::SupervisorOptions{
      .sessions = s->sessions.get(),
      .connected = [&api] { return api.ScreenHelperConnected(); },
      .allowed =
          [&installed] {
            auto note = installed.Read();
            return api::RemoteAllowed(note) && api::RemoteScreenAllowed(note);
          },
      .logf = [logger](std::string_view level, std::string_view m) { logger->Log(level, m); },
  });
  screen::Supervisor* sup = s->supervisor.get();
  s->task = std::make_unique<base::Task>(
      "screen supervisor", [sup](const base::Context& ctx) { sup->Run(ctx); },
      [logger](std::string_view level, std::string_view m) { logger->Log(level, m); });
  return s;
}

// A service whose unit was written before it had the pre-start step that settles an interrupted
// self-update (one that reached this build by self-update) gets it now, or the log says how.
void UpgradeServiceUnit(diag::Logger& logger) {
  auto upgraded = service::UpgradeUnit();
  if (!upgraded) {
    logger.Logf("warning",
                "the service's unit has no step that settles an interrupted software update, and "
                "it could not be added ({}); \"{} service uninstall\" and then \"{} service "
                "install\" with the same options add it",
                upgraded.error().Message(), service::kServiceName, service::kServiceName);
  } else if (*upgraded) {
    logger.Log("info",
               "the service's unit was written again with the step that settles an interrupted "
               "software update");
  }
}

// A self-update whose applier ended before it confirmed this build: kept once this start has run
// steadily.
std::unique_ptr<base::Task> ConfirmUpdateWhenSteady(const std::string& dataDir,
                                                    const std::shared_ptr<diag::Logger>& logger) {
  return std::make_unique<base::Task>(
      "update confirmation",
      [dataDir, logger](const base::Context& ctx) {
        if (auto r = selfupdate::ConfirmWhenSteady(ctx, dataDir, kProgramVersion)) {
          logger->Logf("info", "edge software updated from {} to {}", r->from, r->to);
        }
      },
      [logger](std::string_view level, std::string_view m) { logger->Log(level, m); });
}

}  // namespace

int Serve(const ServeOptions& options, const base::Context& stop) {
  // One runtime per data directory, held until this one has shut down.
  auto runLock = RunLock::Acquire(options.dataDir);
  if (!runLock) return Failure(runLock.error().Message());
  auto services = OpenServices(options.dataDir, options.interactive);
  if (!services) return Failure(services.error().Message());
  const std::shared_ptr<diag::Logger> logger = services->logger;
  // A reason the run cannot go on is the log's last word as well as standard error's: a service's
  // standard error is nowhere its user looks. A run by hand echoes its log lines to standard
  // error already, so there the reason is written once, plainly.
  const auto fatal = [&logger, &options](std::string_view message) {
    if (!options.interactive) logger->Log("error", message);
    return Failure(message);
  };
  const auto fatalf = [&fatal]<typename... Args>(fmt::format_string<Args...> format,
                                                 Args&&... args) {
    return fatal(fmt::format(format, std::forward<Args>(args)...));
  };
  const std::shared_ptr<secrets::Store> credentials = services->store;
  logger->Logf("info", "Veltrane {} starting ({}/{}), data directory {}", kProgramVersion, kOsWord,
               kArchWord, options.dataDir);
  // A self-update whose applier died is settled before anything runs, once per start: where the
  // unit's pre-start step settled it for this start already, this look finds it so. When that
  // took this very build out of the program file, the run ends so the service manager starts the
  // one put back.
  if (auto u = selfupdate::RecoverUpdate(options.dataDir, selfupdate::ThisStart());
      u.kind == selfupdate::Recovery::Kind::kRolledBack) {
    logger->Logf("error", "edge software update to {} failed: {}", u.result.to, u.result.error);
    if (u.programReplaced) return fatal(u.result.error);
  }
  if (!options.interactive) UpgradeServiceUnit(*logger);

  // The installed-design record's one writer, shared with the management API.
  api::InstalledRecords installed(options.dataDir, logger->Fn());
  std::string config = options.config;
  // A design write a kill cut short, or one never confirmed as running, gives way to the design
  // it was replacing before anything is read (the design folder may be missing until then).
  if (const std::string design = !config.empty() || !options.activation
                                     ? config
                                     : api::ReadInstalledNote(options.dataDir).config;
      !design.empty()) {
    if (auto back = api::RecoverDesign(design, &installed, credentials.get()); !back) {
      return fatalf("cannot recover the design folder: {}", back.error().Message());
    } else if (*back) {
      logger->Logf("warning",
                   "a design install did not complete before the last stop: the design it was "
                   "replacing at {} was put back",
                   design);
    }
  }
  if (options.activation && config.empty()) {
    config = api::InstalledDesignConfig(options.dataDir);
    if (config.empty()) {
      logger->Log("info",
                  "no design installed yet: waiting for a design to be uploaded in the web view");
    }
  }
  // The design file as the record and the management API name it.
  std::string configPath = config;
  if (!config.empty()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(config, ec);
    if (!ec) configPath = abs.lexically_normal().string();
  }

  auto secret = [credentials](std::string_view owner, std::string_view field) {
    return credentials->Get(fmt::format("{}/{}", owner, field));
  };
  auto eng = std::make_unique<engine::Engine>(options.dataDir, logger, secret, EngineDeps());
  const bool syncOff = TimeSyncOff();
  eng->SetSyncClock(!syncOff);
  if (syncOff) {
    logger->Log("info", "clock: left to the operating system (TARVELOQUIN_TIME_SYNC=off)");
  }

  // A run with a project file or --activation runs that design rather than the database's
  // active deployment.
  const bool designMode = options.activation || !config.empty();
  const bool headless = !config.empty() && options.listen.empty() && !options.activation;

  if (!config.empty()) {
    base::Json document;
    auto proj = LoadProjectFile(config, &document);
    if (!proj) return fatal(proj.error().Message());
    // The check an install makes, stored credentials included, so nothing runs here that an
    // install would have refused; and what `validate` says of the file as written.
    validation::Report report = api::CheckDesign(*proj, credentials.get());
    validation::AddDocumentFindings(report, document);
    for (const auto& issue : report.issues) {
      logger->Logf(LogLevelOf(issue.level), "validation: {} {}: {}", issue.scope, issue.name,
                   issue.message);
    }
    if (!report.ok) {
      return fatalf("the project has {} validation error(s); nothing was started", report.errors);
    }
    // A design the console installed beside its link is recorded before it starts.
    api::ReconcileInstalledDesign(installed, credentials.get(), configPath, proj->id,
                                  base::SystemClock());
    if (auto started = eng->Start(std::move(*proj), 0); !started) {
      return fatalf("cannot start: {}", started.error().Message());
    }
  }

  std::unique_ptr<store::Store> db;
  std::unique_ptr<api::Server> apiServer;
  std::unique_ptr<platform::HttpServer> server;
  std::unique_ptr<ScreenSupervision> screenSupervisor;
  std::unique_ptr<base::Task> updateCheck;
  if (!headless) {
    const std::string address =
        options.listen.empty() ? std::string(kDefaultListen) : options.listen;
    // Before anything listens: the system's parser keeps the low 16 bits of a larger number, and
    // a console run would otherwise move a refused address to a free port.
    if (auto split = SplitHostPort(address); split && !platform::ParsePort(split->second)) {
      return fatalf(
          "--listen {}: the port {} is not a number from 1 to 65535 (0: a free port the system "
          "chooses)",
          address, base::Quote(split->second));
    }
    if (!options.remote) {
      auto split = SplitHostPort(address);
      if (!split || (!platform::IsLoopbackHost(split->first) && !options.lan)) {
        return fatalf(
            "--listen {} is not a loopback address. Remote management is disabled by default; "
            "use --remote with TLS, or --lan for plain http with no login",
            address);
      }
    } else if (options.tlsCert.empty() || options.tlsKey.empty()) {
      return fatal(
          "--remote requires --tls-cert and --tls-key: remote management is only offered over "
          "HTTPS");
    }

    auto opened = store::Store::Open(options.dataDir);
    if (!opened) return fatalf("configuration database: {}", opened.error().Message());
    db = std::move(*opened);

    if (options.remote) {
      auto users = db->Users();
      if (!users || users->empty()) {
        return fatal(
            "--remote needs at least one account. Create one first: tarveloquin-gateway user add "
            "<name> admin");
      }
    }

    api::Options apiOptions;
    apiOptions.version = std::string(kProgramVersion);
    apiOptions.dataDir = options.dataDir;
    apiOptions.remote = options.remote;
    apiOptions.lan = options.lan && !options.remote;
    apiOptions.devOrigin = options.devOrigin;
    apiOptions.ui = options.noUi ? nullptr : api::EmbeddedUi();
    apiOptions.commissioning = designMode;
    apiOptions.config = configPath;
    apiOptions.activation = options.activation;
    api::Deps apiDeps;
    apiDeps.store = db.get();
    apiDeps.secrets = credentials.get();
    apiDeps.engine = eng.get();
    apiDeps.services = &SystemService();
    apiDeps.log = logger->Fn();
    apiDeps.installed = &installed;
    // The site updater: the portal link, the fleet hub link and the side programs.
    apiDeps.newUpdater = [logger](api::Server& s) {
      return api::NewSiteUpdater(s, {.logger = logger});
    };
    auto created = api::Server::New(std::move(apiDeps), apiOptions);
    if (!created) return fatalf("management API: {}", created.error().Message());
    apiServer = std::move(*created);
    // A run given a design runs that design; otherwise the database's active deployment comes
    // back after a restart.
    if (!designMode) apiServer->ResumeActive();
    // Bundles dropped into the data directory's inbox are installed from now on.
    apiServer->StartInbox();

    // The stop signal is only heeded once the start is complete: a stop that arrives now must
    // not turn into a failure to listen.
    auto listener = platform::HttpListener::Listen(base::Context(), address);
    if (!listener && !options.remote && options.interactive) {
      const base::Error refused = listener.error();
      listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
      // Whoever holds the asked address answers a browser sent there: said where it shows.
      if (listener) {
        logger->Logf("warning", "cannot listen on {} ({}); serving on {} instead", address,
                     refused.Message(), listener->Address());
      }
    }
    if (!listener) {
      return fatalf("cannot listen on {}: {}", address, listener.error().Message());
    }

    const std::string url =
        fmt::format("{}://{}", options.remote ? "https" : "http", listener->Address());
    std::string_view mode = options.remote   ? "remote management ENABLED"
                            : apiOptions.lan ? api::kLanStartLine
                                             : "remote management disabled";
    logger->Logf("info", "management API and configuration UI: {} ({})", url, mode);
    // The self-update applier learns from this note that a new build has come up.
    selfupdate::WriteBootNote(options.dataDir, kProgramVersion);
    updateCheck = ConfirmUpdateWhenSteady(options.dataDir, logger);
    // Where this process serves, for the console; gone again at a clean stop.
    service::Serving serving = service::ThisProcess(kProgramVersion);
    serving.url = url;
    serving.address = listener->Address();
    serving.asked = address;
    serving.service = !options.interactive;
    if (auto st = service::WriteServing(options.dataDir, serving); !st) {
      logger->Logf("warning", "cannot write {}: {}", service::kServingFile, st.error().Message());
    }

    // Beyond the loopback interface a slow body or an idle connection may not hold a connection
    // for ever; on loopback only the request head is timed.
    platform::HttpServerOptions serverOptions;
    if (options.remote) {
      serverOptions.tlsCertFile = options.tlsCert;
      serverOptions.tlsKeyFile = options.tlsKey;
    }
    serverOptions.log = logger->Fn();
    server = std::make_unique<platform::HttpServer>(
        api::HttpOptionsFor(apiOptions, std::move(serverOptions)), apiServer->Handler());
    const std::string listenAddress = listener->Address();
    if (auto served = server->Start(std::move(*listener)); !served) {
      // The process keeps running without the API; the engine is not affected.
      logger->Logf("error", "management API stopped: {}", served.error().Message());
    }
    if (options.open) OpenBrowser(url);
    // A service without remote management keeps a screen helper in the desktop session.
    if (!options.remote && !options.interactive) {
      screenSupervisor = StartScreenSupervisor(listenAddress, installed, *apiServer, logger);
    }
  }

  WaitFor(stop);
  logger->Log("info", "shutting down");
  // Told to stop: a trial start of a new build ends without proving anything against it.
  if (selfupdate::KeepTrialOpen(options.dataDir, selfupdate::ThisStart())) {
    logger->Log("info", "the new edge software's trial start was stopped; the next start takes it");
  }
  screenSupervisor.reset();
  // The site updater's exchanges end first: a check asked through the API would otherwise hold
  // the listener's end for as long as the portal takes to answer.
  if (apiServer) apiServer->DesignUpdater().Stop();
  if (server) {
    service::RemoveServing(options.dataDir);
    server->Shutdown(kShutdownGrace);
  }
  server.reset();
  apiServer.reset();
  if (db) db->Close();
  eng->Stop();
  logger->Close();
  return kExitOk;
}

}  // namespace tarveloquin::cmd::gateway
