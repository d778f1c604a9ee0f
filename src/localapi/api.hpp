// The local API's routes: GET /v1/info, POST /v1/read, POST /v1/write and POST /v1/publish, with
// the checks every request passes first. The server (server.hpp) serves them on the HTTP server
// core; tests call them straight through Serve.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/deps.hpp"
#include "platform/http_server.hpp"
#include "project/project.hpp"

namespace tarveloquin::localapi {

// What the routes are built from; fixed for the server's life.
struct ApiSettings {
  project::LocalAPIHTTP http;
  engine::LocalApiDeps deps;
  std::string token;  // the design's access token, taken once at start
  // The server listens on a loopback address: a request must name this machine in its Host.
  bool loopbackListen = true;
  std::string hostName;  // this machine's own name, accepted in Host; empty: none
};

// Immutable after construction; Serve may run on several tasks at once.
class Api {
 public:
  explicit Api(ApiSettings settings);

  // Answers one request: the checks of every request, then its route.
  platform::HttpServerResponse Serve(const platform::HttpServerRequest& request) const;
  // The checks that need only the request's head (pages, path and method, token, writes from
  // the network): the refusal, or nothing when the request may go on.
  std::optional<platform::HttpServerResponse> Refusal(
      const platform::HttpServerRequest& head) const;

 private:
  struct Found;  // a device or tag lookup's result
  platform::HttpServerResponse Info() const;
  platform::HttpServerResponse Read(const platform::HttpServerRequest& request) const;
  platform::HttpServerResponse Write(const platform::HttpServerRequest& request) const;
  platform::HttpServerResponse Publish(const platform::HttpServerRequest& request) const;

  const ApiSettings settings_;
  const std::set<std::string, std::less<>> write_;  // devices that take writes
  // Every device of the design under its identifier and its trimmed, case-folded name.
  std::map<std::string, const project::Device*, std::less<>> devices_;
  // The enabled, not calculated tags of each device identifier, in design order.
  std::map<std::string, std::vector<const project::Tag*>, std::less<>> tagsOf_;
};

}  // namespace tarveloquin::localapi
