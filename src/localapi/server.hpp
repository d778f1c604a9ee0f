// The local API of a running design: a small HTTP/1.1 JSON interface on the HTTP server core for
// programs on the gateway machine, started by the engine with each run whose design has one, and
// the engine's service that makes it and the run's inbox.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "engine/deps.hpp"
#include "localapi/api.hpp"
#include "platform/http_server.hpp"
#include "project/project.hpp"

namespace tarveloquin::localapi {

// Where a design without a listen address serves.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8090";

// The server's bounds on slow clients and its shutdown; tests shorten them.
struct ServerOptions {
  base::Duration headerTimeout = std::chrono::seconds(5);
  base::Duration bodyTimeout = std::chrono::seconds(10);
  base::Duration writeTimeout = std::chrono::seconds(30);
  base::Duration idleTimeout = std::chrono::seconds(60);
  base::Duration shutdownGrace = std::chrono::seconds(2);
  // This machine's name, which a request's Host may give on a loopback listen; empty: the
  // system's host name.
  std::string hostName;
};

class Server;

// Opens the local API of a run: checks the listen address and the token, binds, serves, and logs
// the line that says what it offers. It closes itself when `ctx` ends. Fails with nothing left
// listening for a listen address that is not host:port, a required token the device does not
// hold, or an address that cannot be bound.
base::Result<std::unique_ptr<Server>> Start(const base::Context& ctx,
                                            const project::LocalAPIHTTP& http,
                                            engine::LocalApiDeps deps,
                                            const ServerOptions& options = {});

class Server : public engine::LocalApiServer {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;  // closes

  // Shuts the server down, giving requests in progress the shutdown grace, and logs
  // "local API on <address> closed". Acts once, whatever the number of calls and tasks.
  void Close() override;

  // The address the server is bound to: "127.0.0.1:40001", "[::1]:8090".
  const std::string& Address() const { return address_; }

  // For tests: one request straight through the handler, as if from request.peerAddress.
  platform::HttpServerResponse Serve(const platform::HttpServerRequest& request) const {
    return api_->Serve(request);
  }

 private:
  friend base::Result<std::unique_ptr<Server>> Start(const base::Context&,
                                                     const project::LocalAPIHTTP&,
                                                     engine::LocalApiDeps, const ServerOptions&);
  Server(std::shared_ptr<const Api> api, std::string address, diag::LogFn logf,
         base::Duration grace);
  // The shutdown and its log line, once.
  void Shut();

  // Set at construction.
  const std::shared_ptr<const Api> api_;
  const std::string address_;
  const diag::LogFn logf_;
  const base::Duration grace_;
  std::unique_ptr<platform::HttpServer> http_;  // set by Start before anyone else sees the server
  std::optional<base::Task> watcher_;           // ends the server with the run; set by Start

  std::once_flag shut_;
};

// What the program gives the engine: a new inbox per run and the server.
std::shared_ptr<engine::LocalApiService> NewService(ServerOptions options = {});

}  // namespace tarveloquin::localapi
