// A management API on 127.0.0.1 and a free port for route tests: its own configuration database
// and credential store in a temporary folder, a fake clock, and plain HTTP/1.1 exchanges written
// by hand so that the answer's headers can be read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.hpp"
#include "api/test_client.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "platform/http_server.hpp"
#include "project/project.hpp"
#include "secrets/store.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api::testing {

using Answer = httptest::HttpAnswer;

class RouteFixture {
 public:
  RouteFixture();
  ~RouteFixture();
  RouteFixture(const RouteFixture&) = delete;
  RouteFixture& operator=(const RouteFixture&) = delete;

  Answer Send(std::string_view method, std::string_view path, std::string_view body = "");

  // The audit trail as "action:detail", oldest first.
  std::vector<std::string> AuditTrail();
  // Saves `p` straight to the database (no credential handling) and returns it as saved.
  project::Project Save(project::Project p);

  store::Store& Db() { return *store_; }
  secrets::Store& Secrets() { return *secrets_; }
  Server& Api() { return *server_; }
  base::FakeClock& Clock() { return clock_; }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  tarveloquin::testing::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<secrets::Store> secrets_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<platform::HttpServer> http_;
  std::uint16_t port_ = 0;
};

// A destination of `type` with the configuration given as JSON text.
project::Destination Dest(std::string id, std::string name, std::string type, bool enabled,
                          std::string_view config);

}  // namespace tarveloquin::api::testing
