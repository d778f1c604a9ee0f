// The local API's test rig: a real engine running a small design with a fake source "rig" that
// takes writes, the real "local-api" source kind, and the local API served on 127.0.0.1 and a free
// port. Requests go over the socket with curl or straight through the handler from any peer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "localapi/server.hpp"
#include "platform/http_server.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::localapi::rig {

// One write the fake source took: "<tagId> <value as JSON> <request id>".
struct RigWrites {
  std::mutex mu;
  std::vector<std::string> taken;

  std::vector<std::string> Taken() {
    std::lock_guard lock(mu);
    return taken;
  }
};

struct Answer {
  int status = 0;
  platform::HeaderList headers;
  std::string body;
  std::optional<std::string> Header(std::string_view name) const {
    return platform::HeaderValue(headers, name);
  }
  // The body as JSON; null when it is none.
  base::Json Json() const;
};

// The design every test starts from:
//   "plc" (Press 1, protocol "rig") with Speed (rw, rpm), Temp (r), Jam (rw; its writes fail in
//   the device), Calc (calculated) and Spare (disabled); "aux" (Aux) with Level (rw); "off"
//   (disabled); "d1" (HTTP in, "local-api") with the configured tag Level on the path "level".
//   The local API listens on 127.0.0.1:0, reads on, writes to "plc".
project::Project RigDesign();

class Rig {
 public:
  explicit Rig(ServerOptions options = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Runs `design` on the engine; the local API of the run is then Server().
  void Start(project::Project design = RigDesign());
  // The local API of the current run; null when it did not open.
  Server* Api();

  // One request over the socket with curl; `headers` as "Name: value".
  Answer Curl(std::string_view method, std::string_view path, std::string_view body = {},
              const std::vector<std::string>& headers = {});
  // One request straight through the handler, as from `peer`.
  Answer Call(std::string_view method, std::string_view path, std::string_view body = {},
              const std::vector<std::string>& headers = {}, std::string_view peer = "127.0.0.1");

  // Log messages that hold `part`, oldest first.
  std::vector<std::string> Lines(std::string_view part);

  engine::Engine& Engine() { return *engine_; }
  RigWrites& Writes() { return *writes_; }
  testing::TempDir& Dir() { return dir_; }
  std::string token;  // the design's access token in the credential store; empty: none

 private:
  class CapturingService;

  testing::TempDir dir_;
  std::shared_ptr<diag::Logger> log_;
  std::shared_ptr<RigWrites> writes_ = std::make_shared<RigWrites>();
  sources::TestEntry rigSource_;
  std::shared_ptr<CapturingService> service_;
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace tarveloquin::localapi::rig
