// The application window's multipart reader: forms it takes, bodies it refuses, and mutated
// bodies it survives.
#include "cmd/console/multipart.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/mutate.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

// The multipart reader: the forms a browser and curl send, and a fixed-seed mutation pass.
TEST(MultipartTest, FormsAndRefusals) {
  const std::string type = "multipart/form-data; boundary=\"b-1\"";
  const std::string body =
      "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
      "--b-1\r\ncontent-disposition: form-data; name=\"bundle\"; filename=\"a \\\"b\\\".zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nPK\r\n--b-\r\n\r\n--b-1--\r\nepilogue";
  auto parts = ReadMultipart(type, body);
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_FALSE((*parts)[0].isFile);
  EXPECT_EQ((*parts)[0].body, "hi");
  EXPECT_EQ((*parts)[1].name, "bundle");
  EXPECT_EQ((*parts)[1].fileName, "a \"b\".zip");
  EXPECT_EQ((*parts)[1].body, "PK\r\n--b-\r\n");

  struct Case {
    std::string type;
    std::string body;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"multipart/form-data", "--b\r\n", "multipart: no valid boundary in the Content-Type"},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "",
       "multipart: no valid boundary in the Content-Type"},
      {"multipart/form-data; boundary=b", "nothing", "multipart: no parts in the body"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nunclosed",
       "multipart: the body ends inside a part"},
      {"multipart/form-data; boundary=b", "--b\r\nX: y\r\n\r\nv\r\n--b--",
       "multipart: a part has no Content-Disposition"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n--b--",
       "multipart: a part is not form-data"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b--",
       "multipart: malformed Content-Disposition"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=a\r\n" + std::string(20000, 'h') + "\r\n\r\n",
       "multipart: a part's header is too long"},
  };
  for (const Case& c : refusals) {
    auto r = ReadMultipart(c.type, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.error) << c.body;
  }
  std::string many;
  for (int i = 0; i < 65; ++i) many += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  auto tooMany = ReadMultipart("multipart/form-data; boundary=b", many + "--b--");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Message(), "multipart: more than 64 parts");
}

TEST(MultipartMutation, BodiesSurviveMutation) {
  const std::string type = "multipart/form-data; boundary=zz";
  const std::string seeds[] = {
      "--zz\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"x.zip\"\r\n\r\n"
      "PK\x03\x04\r\n--zz--\r\n",
      "pre\r\n--zz\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--zz\r\n"
      "Content-Disposition: form-data; name=\"b\"; filename=\"\"\r\nX: y\r\n\r\n\r\n--zz--",
  };
  std::vector<std::vector<std::uint8_t>> seedBytes;
  for (const std::string& s : seeds) seedBytes.emplace_back(s.begin(), s.end());
  const std::uint8_t boundary[] = {'\r', '\n', '-', 'z', ';', '=', '"', '\\', ':', 0};
  std::mt19937 rng(120);
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto input = testing::MutateSeed(seedBytes, boundary, rng);
    const std::string body(input.begin(), input.end());
    auto parts = ReadMultipart(type, body);
    if (!parts) continue;
    ++read;
    for (const FormPart& p : *parts) {
      // Every body is a view into the input.
      ASSERT_GE(p.body.data(), body.data());
      ASSERT_LE(p.body.data() + p.body.size(), body.data() + body.size());
    }
  }
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace tarveloquin::cmd::console
