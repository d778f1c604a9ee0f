// The OPC UA certificate routes: who may see which certificate, and the regeneration of the own
// one. The API runs in local-network mode, where the caller's role is easy to choose: a caller on
// this machine administers, another one views, and a signed-in one has the account's role.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/server.hpp"
#include "base/json.hpp"
#include "protocols/opcuasrv/certificate.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

namespace opcuasrv = protocols::opcuasrv;

enum class Caller { kAdmin, kOperator, kViewer };

class CertificateRoutesTest : public ::testing::Test {
 protected:
  CertificateRoutesTest() {
    api_.AddUser("ops", "operator", "operator-password");
    operatorCookie_ = api_.SignIn("ops", "operator-password");
  }

  // A caller on this machine administers, another one views (local-network mode).
  fixture::Answer Post(Caller who, const std::string& path, const std::string& body) {
    return api_.SendFrom(who == Caller::kAdmin ? "127.0.0.1" : "192.0.2.10",
                         {.method = "POST",
                          .path = path,
                          .cookie = who == Caller::kOperator ? operatorCookie_ : "",
                          .body = body});
  }

  static base::Json Body(const fixture::Answer& resp) { return resp.Json(); }

  std::string OwnCertFile() const { return opcuasrv::OwnFilesOf(api_.Dir()).cert.string(); }

  // The audit records of the certificate routes (the sign-in writes one of its own).
  std::vector<store::AuditEntry> Audit() {
    std::vector<store::AuditEntry> out;
    for (const auto& e : api_.AuditLog()) {
      if (e.action.starts_with("opcua")) out.push_back(e);
    }
    return out;
  }

  fixture::ApiFixture api_{{.api = {.lan = true}, .systemClock = true}};
  std::string operatorCookie_;
};

TEST_F(CertificateRoutesTest, OwnCertificateForEveryoneNamedFilesForAdministrators) {
  // A pair elsewhere on the machine, named by file.
  const std::filesystem::path otherDir = api_.Dir() / "other";
  ASSERT_TRUE(opcuasrv::Generate(otherDir, {}));
  const opcuasrv::OwnFiles other = opcuasrv::OwnFilesOf(otherDir);
  const std::string named =
      fmt::format(R"({{"certFile":"{}","keyFile":"{}"}})", other.cert.string(), other.key.string());

  struct Case {
    const char* name;
    Caller who;
    std::string body;
    int status;
    std::string file;   // of the described certificate
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"own, made on first use", Caller::kViewer, "{}", 200, OwnCertFile(), ""},
      {"a body that is not JSON asks for the own", Caller::kViewer, "certFile=x", 200,
       OwnCertFile(), ""},
      {"named files, viewer", Caller::kViewer, named, 403, "",
       "your role does not allow this action"},
      {"named files, operator", Caller::kOperator, named, 403, "",
       "your role does not allow this action"},
      {"a key file alone, operator", Caller::kOperator, R"({"keyFile":"/etc/shadow"})", 403, "",
       "your role does not allow this action"},
      {"named files, administrator", Caller::kAdmin, named, 200, other.cert.string(), ""},
      {"a missing file", Caller::kAdmin,
       R"({"certFile":"/nonexistent/c.pem","keyFile":"/nonexistent/k.pem"})", 400, "",
       "certificate /nonexistent/c.pem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Post(c.who, "/api/opcua/certificate", c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    base::Json j = Body(resp);
    if (c.status == 200) {
      EXPECT_EQ(j.value("file", ""), c.file);
      EXPECT_TRUE(j.value("selfSigned", false));
      EXPECT_TRUE(j.value("pem", "").starts_with("-----BEGIN CERTIFICATE-----")) << resp.body;
      EXPECT_EQ(j.value("thumbprint", "").size(), 40u);
    } else {
      EXPECT_TRUE(j.value("error", "").starts_with(c.error)) << resp.body;
    }
  }
  EXPECT_TRUE(Audit().empty());
}

TEST_F(CertificateRoutesTest, RegenerationIsForAdministrators) {
  auto before = Body(Post(Caller::kViewer, "/api/opcua/certificate", "{}"));
  const std::string oldThumbprint = before.value("thumbprint", "");
  ASSERT_FALSE(oldThumbprint.empty());

  for (Caller who : {Caller::kViewer, Caller::kOperator}) {
    auto refused = Post(who, "/api/opcua/certificate/regenerate", R"({"hosts":["plc-gw"]})");
    EXPECT_EQ(refused.status, 403) << refused.body;
  }
  EXPECT_EQ(Body(Post(Caller::kViewer, "/api/opcua/certificate", "{}")).value("thumbprint", ""),
            oldThumbprint);
  EXPECT_TRUE(Audit().empty());

  auto resp = Post(Caller::kAdmin, "/api/opcua/certificate/regenerate",
                   R"({"hosts":["plc-gw.example","10.1.2.3"]})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  base::Json fresh = Body(resp);
  const std::string newThumbprint = fresh.value("thumbprint", "");
  EXPECT_NE(newThumbprint, oldThumbprint);
  EXPECT_EQ(fresh.value("file", ""), OwnCertFile());
  std::vector<std::string> hosts = fresh.value("hosts", std::vector<std::string>{});
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "plc-gw.example"), hosts.end()) << resp.body;
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "10.1.2.3"), hosts.end()) << resp.body;

  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].user, "local");
  EXPECT_EQ(audit[0].action, "opcua-certificate");
  EXPECT_EQ(audit[0].detail, "regenerated; OPC UA clients must trust the new certificate");
  std::vector<std::string> logged = api_.Logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "warning: the OPC UA server certificate was regenerated; restart the "
                      "runtime to use it"),
            logged.end());
  // The own certificate is the new one from now on.
  EXPECT_EQ(Body(Post(Caller::kViewer, "/api/opcua/certificate", "{}")).value("thumbprint", ""),
            newThumbprint);
}

}  // namespace
}  // namespace tarveloquin::api
