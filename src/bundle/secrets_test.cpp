#include "bundle/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarveloquin::bundle {
namespace {

TEST(ParseSecretsTest, ReadsCredentialsInDocumentOrder) {
  auto got = ParseSecrets(R"({"format":"tarveloquin-secrets","version":1,"secrets":[
      {"destination":"d2","field":"password","value":"p\u00e9"},
      {"destination":"d1","field":"token","value":""},
      {"destination":"d1","field":"apiKey","value":"k"}]})");
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<Secret> want = {
      {"d2", "password", "p\xc3\xa9"}, {"d1", "token", ""}, {"d1", "apiKey", "k"}};
  EXPECT_EQ(*got, want);
}

TEST(ParseSecretsTest, AcceptedVersionsAndEmptyLists) {
  const char* const cases[] = {
      R"({"format":"tarveloquin-secrets","version":0,"secrets":[]})",
      R"({"format":"tarveloquin-secrets","secrets":null})",
      R"({"format":"tarveloquin-secrets","version":-3})",
  };
  for (const char* doc : cases) {
    SCOPED_TRACE(doc);
    auto got = ParseSecrets(doc);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->empty());
  }
}

TEST(ParseSecretsTest, RefusedDocuments) {
  struct Case {
    const char* doc;
    const char* messageStart;
  };
  const Case cases[] = {
      {"", "the passwords in the bundle cannot be read: "},
      {"{", "the passwords in the bundle cannot be read: "},
      {"[]", "the passwords in the bundle cannot be read: "},
      {R"({"format":"tarveloquin-secrets","version":"1"})",
       "the passwords in the bundle cannot be read: "},
      {R"({"format":"tarveloquin-secrets","secrets":[{"destination":"d","field":"f","value":5}]})",
       "the passwords in the bundle cannot be read: "},
      {R"({"format":"Tarveloquin-Secrets","version":1})",
       "the passwords in the bundle are in an unknown format"},
      {R"({"version":1,"secrets":[]})", "the passwords in the bundle are in an unknown format"},
      {R"({"format":"tarveloquin-secrets","version":2,"secrets":[]})",
       "the passwords in the bundle need a newer program (format version 2)"},
      // The format is checked before the entries, the version before them too.
      {R"({"format":"x","version":9,"secrets":[{"field":"f"}]})",
       "the passwords in the bundle are in an unknown format"},
      {R"({"format":"tarveloquin-secrets","secrets":[{"destination":"d","field":"","value":"v"}]})",
       "the passwords in the bundle name no destination"},
      {R"({"format":"tarveloquin-secrets","secrets":[{"destination":"d","field":"f","value":"v"},
          {"field":"password","value":"v"}]})",
       "the passwords in the bundle name no destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = ParseSecrets(c.doc);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.messageStart)) << got.error().Message();
  }
}

// A document that breaks inside a value must not echo the value back in its error: the console
// shows and keeps the command's error output.
TEST(ParseSecretsTest, ReadErrorsShowNoPartOfAValue) {
  const std::string before = R"({"format":"tarveloquin-secrets","secrets":[{"destination":"d",)"
                             R"("field":"password","value":"Hunter2-secret)";
  const std::string cases[] = {
      before + "\tpw\"}]}",   // a raw tab
      before + "\\qpw\"}]}",  // a bad escape
      before + "\xff\"}]}",   // a byte that is not UTF-8
      before + "\n\"}]}",     // a raw line break
      before,                 // cut off inside the value
  };
  for (const auto& doc : cases) {
    SCOPED_TRACE(doc);
    auto got = ParseSecrets(doc);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("the passwords in the bundle cannot be read: "))
        << got.error().Message();
    EXPECT_EQ(got.error().Message().find("Hunter2"), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace tarveloquin::bundle
