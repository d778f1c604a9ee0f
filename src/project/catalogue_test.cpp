#include "project/catalogue.hpp"

#include <gtest/gtest.h>

#include "project/normalize.hpp"

namespace tarveloquin::project {
namespace {

Device Dev(std::string id, std::string protocol, bool enabled = true) {
  Device d;
  d.id = std::move(id);
  d.name = d.id;
  d.protocol = std::move(protocol);
  d.enabled = enabled;
  return d;
}

// The project model asks a protocol's description, whoever registered it; a protocol without one
// gets none of its facts.
TEST(CatalogueTest, NormalisationAndSignInsAskTheDescription) {
  auto guard = ReplaceProtocolForTest(
      {.name = "acme-link",
       .applyDefaults = [](Device& d) { d.port = d.port == 0 ? 7000 : d.port; },
       .deviceSignIns =
           [](const Device& d) {
             return std::vector<SignIn>{{d.id, "token", "access token", d.name, d.host, ""}};
           }});

  Project p;
  p.devices.push_back(Dev("a", "acme-link"));
  p.devices.push_back(Dev("b", "undescribed"));
  p.devices.push_back(Dev("c", "acme-link", /*enabled=*/false));
  p.devices[0].host = "10.1.1.1";
  Normalize(p);
  EXPECT_EQ(p.devices[0].port, 7000);
  EXPECT_EQ(p.devices[1].port, 0);
  EXPECT_EQ(p.devices[1].limits.timeoutMs, 1000);  // the shared limits still apply

  std::vector<SignIn> wanted = SignIns(p);  // the disabled device asks for nothing
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0], (SignIn{"a", "token", "access token", "a", "10.1.1.1", ""}));
}

TEST(CatalogueTest, ANameIsDescribedOnce) {
  ASSERT_TRUE(RegisterProtocol({.name = "described-once"}));
  auto again = RegisterProtocol({.name = "described-once"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "protocol description \"described-once\" is registered twice");
  EXPECT_FALSE(RegisterProtocol({}));
  EXPECT_TRUE(FindProtocol("described-once"));
  EXPECT_FALSE(FindProtocol("never-described"));
}

}  // namespace
}  // namespace tarveloquin::project
