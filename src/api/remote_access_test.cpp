// The remote access switch through the management API: the record it writes, its audit and log
// line, a record that cannot be read, and callers through the fleet hub's tunnel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/installed.hpp"
#include "base/files.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

const base::Json kAllOff = {{"allowed", false}, {"shell", false}, {"screen", false}};
const base::Json kOnlyRemote = {{"allowed", true}, {"shell", false}, {"screen", false}};

// One request as a caller the hub names, through the tunnel's entry.
Answer SendAs(ApiFixture& f, const Identity& who, const std::string& method,
              const std::string& body = "") {
  return fixture::CallHandler(
      [&](const platform::HttpServerRequest& req) { return f.Api().ServeAs(req, who); },
      "127.0.0.1", {.method = method, .path = "/api/remote-access", .body = body});
}

const Identity kTunnelAdmin{"remote: ann", "admin", true};

std::string RecordText(ApiFixture& f) {
  return base::ReadFile(f.Dir() / kInstalledNoteFile).value_or("<none>");
}

TEST(RemoteAccessTest, SwitchingOffAndOnKeepsTheRestOfTheRecord) {
  ApiFixture f;
  EXPECT_EQ(f.Send("GET", "/api/remote-access").Json(), kOnlyRemote);

  Answer off = f.Send("POST", "/api/remote-access", "{}");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Json(), kAllOff);
  EXPECT_EQ(RecordText(f),
            "{\n  \"config\": \"\",\n  \"installedAt\": \"\",\n  \"remoteAccessOff\": true\n}");
  EXPECT_EQ(f.Send("GET", "/api/remote-access").Json(), kAllOff);
  EXPECT_FALSE(f.Api().RemoteAllowed());

  // Another writer's keys survive; shell and screen are switched only when named.
  ASSERT_TRUE(f.Api().Installed().Update([](InstalledNote& note) {
    note.designId = "press";
    note.flowVersion = 4;
    return true;
  }));
  EXPECT_EQ(f.Send("POST", "/api/remote-access", R"({"Allowed":true,"shell":true})").Json(),
            (base::Json{{"allowed", true}, {"shell", true}, {"screen", false}}));
  EXPECT_EQ(f.Send("POST", "/api/remote-access", R"({"allowed":true})").Json()["shell"], true);
  InstalledNote note = ReadInstalledNote(f.Dir());
  EXPECT_EQ(note, (InstalledNote{.designId = "press", .flowVersion = 4, .remoteShellOn = true}));
  EXPECT_TRUE(f.Api().RemoteAllowed());

  EXPECT_EQ(f.Audit(), (std::vector<std::string>{
                           "local:remote-access:from the site: allowed=false",
                           "local:remote-access:from the site: allowed=true shell=true",
                           "local:remote-access:from the site: allowed=true",
                       }));
  std::vector<std::string> lines;
  for (const std::string& line : f.Logged()) {
    if (line.find("remote access from the site") != std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "info: remote access from the site turned off by local",
                       "info: remote access from the site turned on by local",
                       "info: remote access from the site turned on by local",
                   }));
}

// A record that exists but does not read keeps everything off until a local caller switches
// remote access on; what is written then keeps the other switches off.
TEST(RemoteAccessTest, ARecordOfBadJsonAnswersOffUntilALocalPost) {
  ApiFixture f;
  ASSERT_TRUE(base::WriteFileAtomic(f.Dir() / kInstalledNoteFile,
                                    R"({"remoteAccessOff": false, "remoteShellOn": true)"));
  EXPECT_EQ(f.Send("GET", "/api/remote-access").Json(), kAllOff);
  EXPECT_EQ(f.Send("GET", "/api/remote-access").Json(), kAllOff);
  EXPECT_FALSE(f.Api().RemoteAllowed());
  int reported = 0;
  for (const std::string& line : f.Logged()) {
    if (line.starts_with("error: the installed-design record ")) ++reported;
  }
  EXPECT_EQ(reported, 1);

  EXPECT_EQ(SendAs(f, kTunnelAdmin, "POST", R"({"allowed":true})").status, 403);
  EXPECT_EQ(f.Send("POST", "/api/remote-access", R"({"allowed":true})").Json(), kOnlyRemote);
  EXPECT_EQ(f.Send("GET", "/api/remote-access").Json(), kOnlyRemote);
  EXPECT_EQ(ReadInstalledNote(f.Dir()), (InstalledNote{.autoAcceptSet = true, .otaOff = true}));
}

TEST(RemoteAccessTest, TunnelCallersCanOnlySwitchThingsOff) {
  ApiFixture f;
  ASSERT_EQ(
      f.Send("POST", "/api/remote-access", R"({"allowed":true,"shell":true,"screen":true})").status,
      200);

  // Whatever the tunnel's handler passes, a request through the tunnel's entry is a tunnel
  // caller's.
  Answer unmarked =
      SendAs(f, Identity{"remote: bob", "admin"}, "POST", R"({"allowed":true,"shell":true})");
  EXPECT_EQ(unmarked.status, 403) << unmarked.body;

  struct Case {
    std::string body;
    int status;
    std::string error;
    base::Json after;  // GET's answer afterwards
  };
  const std::vector<Case> cases = {
      {R"({"allowed":true,"shell":true})",
       403,
       "the remote shell and screen are switched on at the gateway itself",
       {{"allowed", true}, {"shell", true}, {"screen", true}}},
      {R"({"allowed":true,"screen":false})",
       200,
       "",
       {{"allowed", true}, {"shell", true}, {"screen", false}}},
      {R"({"allowed":true,"shell":false,"screen":true})",
       403,
       "the remote shell and screen are switched on at the gateway itself",
       {{"allowed", true}, {"shell", true}, {"screen", false}}},
      {R"({"allowed":true,"shell":false})", 200, "", kOnlyRemote},
      {"{}", 200, "", kAllOff},
      {R"({"allowed":true})", 403, "remote access from the site was turned off at this gateway",
       kAllOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = SendAs(f, kTunnelAdmin, "POST", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Error(), c.error);
    }
    EXPECT_EQ(f.Send("GET", "/api/remote-access").Json(), c.after);
  }
  // The three that went through were audited under the hub's name.
  std::vector<std::string> tunnel;
  for (const std::string& line : f.Audit()) {
    if (line.starts_with("remote: ann:")) tunnel.push_back(line);
  }
  EXPECT_EQ(tunnel, (std::vector<std::string>{
                        "remote: ann:remote-access:from the site: allowed=true screen=false",
                        "remote: ann:remote-access:from the site: allowed=true shell=false",
                        "remote: ann:remote-access:from the site: allowed=false",
                    }));
  EXPECT_EQ(f.Logged().back(), "info: remote access from the site turned off by remote: ann");
}

TEST(RemoteAccessTest, RolesBodiesAndAWriteThatFails) {
  ApiFixture f;
  struct Case {
    Identity who;
    std::string method;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"v", "viewer"}, "GET", "", 200, ""},
      {{"op", "operator"}, "POST", "{}", 403, "your role does not allow this action"},
      {{"v", "viewer"}, "POST", "{}", 403, "your role does not allow this action"},
      {{"a", "admin"}, "POST", "[true]", 400, "request body is not valid JSON: "},
      {{"a", "admin"}, "POST", R"({"allowed":"yes"})", 400, "request body is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.role + " " + c.method + " " + c.body);
    Answer a = SendAs(f, c.who, c.method, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_TRUE(a.Error().starts_with(c.error)) << a.Error();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(f.Dir() / kInstalledNoteFile));

  // The record cannot be replaced: 500 with the reason, the switch unchanged, nothing audited.
  ASSERT_TRUE(base::MakeDirs(f.Dir() / "current-design.json.new"));
  Answer failed = f.Send("POST", "/api/remote-access", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.Error().find("current-design.json.new"), std::string::npos) << failed.body;
  EXPECT_TRUE(f.Api().RemoteAllowed());
  EXPECT_TRUE(f.Audit().empty());
}

}  // namespace
}  // namespace tarveloquin::api
