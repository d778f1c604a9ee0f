#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "project/catalogue.hpp"
#include "project/signins.hpp"
#include "protocols/iolink/address.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

TEST(IolinkDescription, SignInsAndAddressCheck) {
  auto described = project::FindProtocol(kProtocol);
  ASSERT_NE(described, nullptr);
  ASSERT_TRUE(described->deviceSignIns);
  project::Device d;
  d.id = "dev-1";
  d.name = "Press sensors";
  d.host = "10.0.0.5";
  EXPECT_TRUE(described->deviceSignIns(d).empty());  // no user name: no password asked for
  d.username = "admin";
  const auto ins = described->deviceSignIns(d);
  ASSERT_EQ(ins.size(), 1U);
  EXPECT_EQ(ins[0], (project::SignIn{"dev-1", "password", "password", "Press sensors",
                                     "http://10.0.0.5:80", "admin"}));

  project::Tag t;
  t.dataType = "string";
  t.source.path = "bitOffset 2";
  auto st = described->checkAddress(t);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "iolink: \"bitoffset 2\": a string is addressed by byte, not by bit");
  t.source.path = "byte 0 length 4";
  EXPECT_TRUE(described->checkAddress(t).has_value());
}

// Devices on the ports of one master share its endpoint but not their link; two devices that read
// the same port of one master do (so validation warns about the pair).
TEST(IolinkDescription, LinkIsThePortOfTheMaster) {
  auto described = project::FindProtocol(kProtocol);
  ASSERT_NE(described, nullptr);
  ASSERT_TRUE(described->linkKey);
  struct Case {
    std::int64_t port, master, portNumber;
    std::string alias, link;
  };
  const Case cases[] = {
      {0, 0, 0, "", "http:10.0.0.5:80/master1port1"},
      {80, 1, 1, "", "http:10.0.0.5:80/master1port1"},
      {8080, 1, 2, "", "http:10.0.0.5:8080/master1port2"},
      {0, 2, 1, "", "http:10.0.0.5:80/master2port1"},
      {0, 1, 2, "press", "http:10.0.0.5:80/press"},
  };
  for (const Case& c : cases) {
    project::Device d;
    d.host = "10.0.0.5";
    d.port = c.port;
    d.master = c.master;
    d.portNumber = c.portNumber;
    d.deviceAlias = c.alias;
    EXPECT_EQ(described->linkKey(d), c.link);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iolink
