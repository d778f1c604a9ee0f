#include "service/service.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tarveloquin::service {
namespace {

TEST(HelperArgsTest, PortOfTheManagementAddress) {
  struct Case {
    std::string listen;
    std::string api;
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:8787"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"  0.0.0.0:8080\t", "http://127.0.0.1:8080"},
      {"[::1]:8443", "http://127.0.0.1:8443"},
      {":7000", "http://127.0.0.1:7000"},
      // No port that can be split off.
      {"localhost", "http://127.0.0.1:8787"},
      {"127.0.0.1:", "http://127.0.0.1:8787"},
      {"::1", "http://127.0.0.1:8787"},
      {"[::1]", "http://127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(HelperArgs(c.listen), (std::vector<std::string>{"screen-helper", "--api", c.api}));
  }
}

TEST(StateTest, JsonKeys) {
  State s{.supported = true,
          .manager = "systemd",
          .installed = true,
          .running = false,
          .detail = "stopped"};
  EXPECT_EQ(ToJson(s).dump(),
            R"({"supported":true,"manager":"systemd","installed":true,"running":false,)"
            R"("detail":"stopped"})");
}

}  // namespace
}  // namespace tarveloquin::service
