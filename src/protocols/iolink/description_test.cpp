#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarveloquin::protocols::iolink
