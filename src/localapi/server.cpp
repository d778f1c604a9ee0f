#include "localapi/server.hpp"

#include <utility>

#include "base/await.hpp"
#include "base/build_info.hpp"
#include "base/text.hpp"
#include "localapi/body.hpp"
#include "localapi/loopback.hpp"
#include "platform/host.hpp"
#include "platform/udp.hpp"
#include "protocols/localapi/inbox.hpp"

namespace tarveloquin::localapi {
namespace {

class ApiService : public engine::LocalApiService {
 public:
  explicit ApiService(ServerOptions options) : options_(std::move(options)) {}
  std::unique_ptr<engine::LocalApiInbox> NewInbox() override {
    return std::make_unique<protocols::localapi::Inbox>();
  }
  base::Result<std::unique_ptr<engine::LocalApiServer>> Start(const base::Context& ctx,
                                                              const project::LocalAPIHTTP& http,
                                                              engine::LocalApiDeps deps) override {
    auto server = localapi::Start(ctx, http, std::move(deps), options_);
    if (!server) return base::Fail(std::move(server.error()));
    return std::unique_ptr<engine::LocalApiServer>(std::move(*server));
  }

 private:
  const ServerOptions options_;
};

}  // namespace

Server::Server(std::shared_ptr<const Api> api, std::string address, diag::LogFn logf,
               base::Duration grace)
    : api_(std::move(api)), address_(std::move(address)), logf_(std::move(logf)), grace_(grace) {}

Server::~Server() { Close(); }

void Server::Shut() {
  std::call_once(shut_, [this] {
    if (http_) http_->Shutdown(grace_);
    diag::Logf(logf_, "info", "local API on {} closed", address_);
  });
}

void Server::Close() {
  Shut();
  if (watcher_) watcher_->Stop();
}

base::Result<std::unique_ptr<Server>> Start(const base::Context& ctx,
                                            const project::LocalAPIHTTP& http,
                                            engine::LocalApiDeps deps,
                                            const ServerOptions& options) {
  std::string listen(base::TrimSpace(http.listen));
  if (listen.empty()) listen = kDefaultListen;
  auto hostPort = platform::SplitHostPort(listen);
  if (!hostPort) {
    return base::Failf("the listen address {} must be host:port, for example {}",
                       base::Quote(listen), kDefaultListen);
  }
  const std::string& host = hostPort->first;

  std::string token = deps.token ? deps.token() : std::string();
  if (http.requireToken && token.empty()) {
    return base::Fail(
        "the design requires an access token and this device holds none: enter it in the HTTP in "
        "node on " +
        std::string(base::kDesignPortalUrl) + " and install the new bundle");
  }

  const bool loopback = IsLoopback(host);
  diag::LogFn logf = deps.logf;
  auto api = std::make_shared<const Api>(
      ApiSettings{.http = http,
                  .deps = std::move(deps),
                  .token = std::move(token),
                  .loopbackListen = loopback,
                  .hostName = options.hostName.empty() ? platform::HostName() : options.hostName});

  auto listener = platform::HttpListener::Listen(ctx, listen);
  if (!listener) {
    return base::Failf("cannot listen on {}: {}", listen, listener.error().Message());
  }
  std::string address = listener->Address();

  platform::HttpServerOptions serving;
  serving.headerTimeout = options.headerTimeout;
  serving.bodyTimeout = options.bodyTimeout;
  serving.writeTimeout = options.writeTimeout;
  serving.idleTimeout = options.idleTimeout;
  serving.bodyLimit = kBodyLimit;
  serving.log = logf;
  platform::HttpService service{
      .head =
          [api](const platform::HttpServerRequest& head) {
            return platform::HttpHeadDecision{.reply = api->Refusal(head)};
          },
      .handler = [api](const platform::HttpServerRequest& r) { return api->Serve(r); }};

  std::unique_ptr<Server> server(new Server(api, address, logf, options.shutdownGrace));
  server->http_ = std::make_unique<platform::HttpServer>(std::move(serving), std::move(service));
  if (auto st = server->http_->Start(std::move(*listener)); !st) {
    std::call_once(server->shut_, [] {});  // it never served: nothing to close or log
    return base::Failf("cannot listen on {}: {}", listen, st.error().Message());
  }
  // The watcher's context ends with the run's or when Close stops it; only the run's end closes
  // the server from here.
  server->watcher_.emplace(
      "local API watcher",
      [raw = server.get(), ctx](const base::Context& own) {
        base::AwaitDone(own);
        if (ctx.Done()) raw->Shut();
      },
      logf, ctx);

  diag::Logf(logf, "info", "local API listening on {}: reads {}, writes to {} device(s)", address,
             http.allowRead ? "on" : "off", http.writeDevices.size());
  if (!loopback) {
    if (http.requireToken) {
      diag::Logf(logf, "warning",
                 "local API listens on {}, not on 127.0.0.1: device writes are reachable from the "
                 "network",
                 host);
    } else {
      diag::Logf(logf, "warning",
                 "local API listens on {}, not on 127.0.0.1: without requireToken it refuses "
                 "writes and published values from the network; turn it on in the HTTP in node",
                 host);
    }
  }
  return server;
}

std::shared_ptr<engine::LocalApiService> NewService(ServerOptions options) {
  return std::make_shared<ApiService>(std::move(options));
}

}  // namespace tarveloquin::localapi
