// Installing activation bundles: the two bundle routes with their statuses and texts, a
// deployment install, an install as files in activation mode, the design files and their undo,
// and the site link an install keeps or ends.
#include "api/bundle_install.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/bundle_fixture.hpp"
#include "api/installed.hpp"
#include "api/zip_writer.hpp"
#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "engine/status.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "secrets/store.hpp"

namespace tarveloquin::api {
namespace {

namespace fs = std::filesystem;
using fixture::Answer;
using fixture::ApiFixture;
using fixture::BundleSpec;
using fixture::DesignProject;
using fixture::FixtureOptions;
using fixture::PackBundle;
using fixture::SiteLinkText;

FixtureOptions InstallFixture(bool activation = false, std::string version = "2.5.2") {
  FixtureOptions o;
  o.engine = true;
  o.api.version = std::move(version);
  o.api.activation = activation;
  return o;
}

std::string PortalUrl() { return std::string(base::kDesignPortalUrl); }

void PutEmpty(const std::string& path) { ASSERT_TRUE(base::WriteFileAtomic(path, "")); }

std::string DesignFileText(const fs::path& p) { return base::ReadFile(p).value_or("<none>"); }

// Every refusal of the two routes, with its status and text; none changes anything.
TEST(BundleRouteTest, RefusalsChangeNothing) {
  ApiFixture f(InstallFixture());
  project::Project invalid = DesignProject("bad", "Bad");
  invalid.tags[0].source.deviceId = "nowhere";
  project::Project newer = DesignProject("next", "Next");
  newer.version = 2;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // a prefix when it ends in "…"
  };
  std::string otherFormat;
  {
    ZipWriter w;
    ASSERT_TRUE(w.Add("manifest.json", R"({"format":"tarveloquin-activation","version":1})"));
    ASSERT_TRUE(w.Add("project.json", R"({"format":"something-else","version":1})"));
    otherFormat = w.Finish().value_or("");
  }
  const std::vector<Case> cases = {
      {"no zip", "hello", 400, "this is not an activation bundle: "},
      {"one byte too many", std::string(kMaxBundleBytes + 1, 'x'), 400,
       "the file is larger than an activation bundle can be"},
      {"newer runtime", PackBundle({.runtimeVersion = "2.6"}), 400,
       "this design needs runtime 2.6 and this gateway runs 2.5.2. Install the current Veltrane "
       "Console from " +
           PortalUrl() + " first"},
      {"no project", PackBundle({.withProject = false}), 400,
       "the bundle carries no readable design"},
      {"project of another format", otherFormat, 400, "the bundle carries no readable design"},
      {"newer project format", PackBundle({.project = newer}), 400,
       "the design was written for a newer gateway (format version 2)"},
      {"bad credentials document", PackBundle({.members = {{"secrets.json", "{"}}}), 400,
       "the passwords in the bundle cannot be read"},
      {"plain http link",
       PackBundle(
           {.members =
                {{"update.json",
                  R"({"format":"tarveloquin-update","version":1,"server":"http://portal.example","projectId":"press-line","token":"t"})"}}}),
       400, "update.json names a server that is not encrypted"},
      {"validation error", PackBundle({.project = invalid}), 422,
       "the design has 2 validation error(s) on this runtime; nothing was changed. Fix them on " +
           PortalUrl() + " and download the bundle again"},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/api/bundle/inspect", "/api/bundle"}) {
      SCOPED_TRACE(c.name + " " + path);
      Answer a = f.Send("POST", path, c.body);
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_TRUE(a.Error().starts_with(c.error)) << a.Error();
    }
  }
  // The reader's refusal names the portal, the refused project changed nothing.
  EXPECT_TRUE(f.Send("POST", "/api/bundle", "hello")
                  .Error()
                  .ends_with(". Choose the .zip downloaded from the design's Devices panel on " +
                             PortalUrl()));
  EXPECT_TRUE(f.Db().Deployments(10).value().empty());
  EXPECT_EQ(f.Engine().Status().state, engine::kStateStopped);
  EXPECT_FALSE(fs::exists(f.Dir() / kInstalledNoteFile));
  EXPECT_TRUE(f.Audit().empty());

  // Exactly the largest size is opened (and refused as no archive, not for its size); a design
  // for this very runtime opens.
  Answer edge = f.Send("POST", "/api/bundle/inspect", std::string(kMaxBundleBytes, 'x'));
  EXPECT_TRUE(edge.Error().starts_with("this is not an activation bundle")) << edge.Error();
  EXPECT_EQ(f.Send("POST", "/api/bundle/inspect", PackBundle({.runtimeVersion = "2.5.2"})).status,
            200);

  // Both routes are for administrators.
  ApiFixture signedIn({.api = {.remote = true}});
  for (const char* path : {"/api/bundle/inspect", "/api/bundle"}) {
    Answer a = signedIn.SendAs("operator", "POST", path, PackBundle({}));
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.Error(), "your role does not allow this action");
  }
}

// Inspecting shows what the design needs and stores nothing.
TEST(BundleRouteTest, InspectShowsTheViewAndStoresNothing) {
  ApiFixture f(InstallFixture());
  BundleSpec spec;
  spec.designName = "Press line (portal)";
  spec.runtimeVersion = "2.0";
  spec.project.localApi.emplace();
  spec.project.localApi->http.requireToken = true;
  spec.project.localApi->http.listen = "127.0.0.1:8095";
  spec.members = {{"secrets.json",
                   R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                   R"({"destination":"local-api","field":"token","value":"s3cret"}]})"}};
  Answer a = f.Send("POST", "/api/bundle/inspect", PackBundle(spec));
  ASSERT_EQ(a.status, 200) << a.body;
  base::Json j = a.Json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"design", "designId", "flowVersion", "runtimeVersion",
                                            "devices", "tags", "warnings", "passwords", "report",
                                            "installed"}));
  EXPECT_EQ(j["design"], "Press line (portal)");
  EXPECT_EQ(j["designId"], "press-line");
  EXPECT_EQ(j["flowVersion"], 7);
  EXPECT_EQ(j["devices"], 1);
  EXPECT_EQ(j["tags"], 5);
  EXPECT_EQ(j["installed"], false);
  EXPECT_EQ(j["report"]["ok"], true);
  ASSERT_EQ(j["passwords"].size(), 1U);
  EXPECT_EQ(j["passwords"][0]["ownerId"], "local-api");
  EXPECT_EQ(j["passwords"][0]["included"], true);
  EXPECT_EQ(j["passwords"][0]["stored"], false);
  EXPECT_EQ(f.Secrets().Get("local-api/token"), "");

  // Stored only once the store holds it; a running design is what the install replaces.
  ASSERT_TRUE(f.Secrets().Set("local-api/token", "older"));
  ASSERT_TRUE(f.Engine().Start(DesignProject("old", "Old line"), 0));
  j = f.Send("POST", "/api/bundle/inspect", PackBundle(spec)).Json();
  EXPECT_EQ(j["passwords"][0]["stored"], true);
  EXPECT_EQ(j["replaces"], "Old line");
  EXPECT_EQ(f.Secrets().Get("local-api/token"), "older");
}

// Without a design path an install is a new deployment, started and audited.
TEST(BundleInstallTest, ADeploymentInstallStartsVersionNPlusOne) {
  ApiFixture f(InstallFixture());
  ASSERT_TRUE(f.Db().Deploy(DesignProject("old", "Old line"), "ann", "first"));
  BundleSpec spec;
  spec.members = {{"update.json", SiteLinkText("press-line", "tok-1")},
                  {"secrets.json", R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                                   R"({"destination":"mq","field":"password","value":"pw"},)"
                                   R"({"destination":"keep","field":"password","value":""}]})"}};
  ASSERT_TRUE(f.Secrets().Set("keep/password", "kept"));
  Answer a = f.Send("POST", "/api/bundle", PackBundle(spec));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["installed"], true);
  EXPECT_EQ(a.Json()["passwords"], base::Json::array());

  auto active = f.Db().ActiveDeployment();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->version, 2);
  EXPECT_EQ((*active)->note, "activation bundle, flow version 7");
  EXPECT_EQ(f.Engine().Status().version, 2);
  EXPECT_EQ(f.Engine().Status().projectName, "Press line");
  EXPECT_EQ(f.Secrets().Get("mq/password"), "pw");
  EXPECT_EQ(f.Secrets().Get("keep/password"), "kept");
  EXPECT_EQ(f.Secrets().Get(kSiteLinkCredential), "tok-1");
  // The link is recorded although no design file exists.
  InstalledNote note = ReadInstalledNote(f.Dir());
  EXPECT_EQ(note.config, "");
  EXPECT_EQ(note.designId, "press-line");
  EXPECT_EQ(note.flowVersion, 7);
  EXPECT_EQ(note.updateServer, "https://portal.example/device");
  EXPECT_EQ(note.projectId, "press-line");
  EXPECT_EQ(note.checkEverySec, 120);
  EXPECT_EQ(note.installedAt, base::FormatRfc3339(f.Clock().Now().Utc()));
  EXPECT_EQ(f.Audit(),
            (std::vector<std::string>{"local:bundle-install:Press line flow version 7"}));
  bool logged = false;
  for (const std::string& line : f.Logged()) {
    logged |= line ==
              "info: new design installed from an activation bundle: Press line (flow "
              "version 7)";
  }
  EXPECT_TRUE(logged);
}

// An install without a link of its own: the same design keeps its link, another design ends it.
TEST(BundleInstallTest, ALinkIsKeptForTheSameDesignAndEndedForAnother) {
  ApiFixture f(InstallFixture());
  auto linkTo = [&](const std::string& design) {
    ASSERT_TRUE(f.Secrets().Set(kSiteLinkCredential, "tok"));
    ASSERT_TRUE(f.Api().Installed().Update([&](InstalledNote& n) {
      n.designId = design;
      n.projectId = design;
      n.updateServer = "https://portal.example/device";
      n.checkEverySec = 90;
      return true;
    }));
  };
  linkTo("press-line");
  ASSERT_EQ(f.Send("POST", "/api/bundle", PackBundle({})).status, 200);
  EXPECT_EQ(f.Secrets().Get(kSiteLinkCredential), "tok");
  EXPECT_EQ(ReadInstalledNote(f.Dir()).updateServer, "https://portal.example/device");

  linkTo("another-design");
  ASSERT_EQ(f.Send("POST", "/api/bundle", PackBundle({})).status, 200);
  EXPECT_EQ(f.Secrets().Get(kSiteLinkCredential), "");
  InstalledNote note = ReadInstalledNote(f.Dir());
  EXPECT_EQ(note.updateServer, "");
  EXPECT_EQ(note.projectId, "");
  EXPECT_EQ(note.checkEverySec, 0);
  EXPECT_EQ(note.designId, "press-line");
}

// In activation mode the first bundle names the design folder; later ones install there. Every
// member lands under its last name element, the bundle's own documents never.
TEST(BundleInstallTest, ActivationInstallsWriteTheDesignFolder) {
  {
    ApiFixture f(InstallFixture(true));
    Answer refused = f.Send("POST", "/api/bundle", PackBundle({.slug = "../x"}));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Error(), "the design's folder name \"../x\" is not one plain name");
    EXPECT_EQ(f.Api().Config(), "");
    EXPECT_FALSE(fs::exists(f.Dir() / "designs"));
  }
  ApiFixture f(InstallFixture(true));
  BundleSpec first;
  first.slug = "line-7";
  first.members = {{"a.csv", "A"},
                   {"docs/b.txt", "B"},
                   {"x/secrets.json", "leak"},
                   {"x/update.json", "leak"},
                   {"x/installed.json", "leak"},
                   {"x/project.json", "not the design"},
                   {"update.json", SiteLinkText("press-line", "tok")}};
  Answer a = f.Send("POST", "/api/bundle", PackBundle(first));
  ASSERT_EQ(a.status, 200) << a.body;
  const fs::path folder = f.Dir() / "designs" / "line-7";
  const std::string design = (folder / "project.json").string();
  EXPECT_EQ(f.Api().Config(), design);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.csv", "b.txt", "project.json"}));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "a.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_EQ(f.Engine().Status().projectName, "Press line");
  EXPECT_EQ(f.Engine().Status().version, 0);
  InstalledNote note = ReadInstalledNote(f.Dir());
  EXPECT_EQ(note.config, design);
  EXPECT_EQ(note.designId, "press-line");
  EXPECT_EQ(note.projectId, "press-line");
  EXPECT_TRUE(f.Db().Deployments(10).value().empty());

  // Another slug installs into the same folder: its members replace theirs, the folder's other
  // files stay, and nothing of the write is left beside the folder.
  BundleSpec second;
  second.slug = "line-8";
  second.project.name = "Press line 2";
  second.members = {{"a.csv", "A2"}};
  ASSERT_EQ(f.Send("POST", "/api/bundle", PackBundle(second)).status, 200);
  EXPECT_EQ(f.Api().Config(), design);
  EXPECT_EQ(DesignFileText(folder / "a.csv"), "A2");
  EXPECT_EQ(DesignFileText(folder / "b.txt"), "B");
  EXPECT_FALSE(fs::exists(folder / "a.csv.prev"));
  std::vector<std::string> designs;
  for (const auto& e : fs::directory_iterator(f.Dir() / "designs")) {
    designs.push_back(e.path().filename());
  }
  EXPECT_EQ(designs, (std::vector<std::string>{"line-7"}));
  EXPECT_EQ(f.Engine().Status().projectName, "Press line 2");
}

// curl as the uploader, in both install modes, and its oversized upload.
TEST(BundleCurlTest, UploadsWithCurl) {
  tarveloquin::testing::TempDir dir;
  const std::string file = (dir.Path() / "line7.zip").string();
  ASSERT_TRUE(base::WriteFileAtomic(file, PackBundle({.slug = "line-7"})));
  const std::string big = (dir.Path() / "big.zip").string();
  PutEmpty(big);
  fs::resize_file(big, kMaxBundleBytes + 1);
  auto curl = [&](ApiFixture& f, const std::string& path, const std::string& upload) {
    auto r = tarveloquin::testing::RunProcess(
        {"curl", "-sS", "-X", "POST", "-w", "\n%{http_code}", "--data-binary", "@" + upload,
         "http://127.0.0.1:" + std::to_string(f.Port()) + path});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t cut = r.out.rfind('\n');
    return std::pair{std::stoi(r.out.substr(cut + 1)),
                     base::ParseJson(r.out.substr(0, cut)).value_or(base::Json())};
  };

  ApiFixture deploy(InstallFixture());
  auto [inspected, view] = curl(deploy, "/api/bundle/inspect", file);
  EXPECT_EQ(inspected, 200);
  EXPECT_EQ(view["installed"], false);
  auto [installed, done] = curl(deploy, "/api/bundle", file);
  EXPECT_EQ(installed, 200);
  EXPECT_EQ(done["installed"], true);
  EXPECT_EQ(deploy.Engine().Status().version, 1);
  auto [tooBig, refusal] = curl(deploy, "/api/bundle", big);
  EXPECT_EQ(tooBig, 400);
  EXPECT_EQ(refusal,
            (base::Json{{"error", "the file is larger than an activation bundle can be"}}));

  ApiFixture activation(InstallFixture(true));
  auto [asFiles, filesView] = curl(activation, "/api/bundle", file);
  EXPECT_EQ(asFiles, 200);
  EXPECT_EQ(filesView["installed"], true);
  EXPECT_TRUE(fs::exists(activation.Dir() / "designs" / "line-7" / "project.json"));
  EXPECT_EQ(activation.Engine().Status().version, 0);
  EXPECT_EQ(activation.Engine().Status().state, engine::kStateRunning);
}

// A and B carry a.csv; C, without it, fails to start: the record still names B, and the revert
// puts back B's files and leaves B's a.csv.
// What the start after a refused install would run: the recorded design after the start-up
// recovery, if it passes the start-up check.
std::string DesignAStartRuns(const fs::path& dataDir, const secrets::Store& store) {
  const std::string recorded = ReadInstalledNote(dataDir).config;
  if (auto back = RecoverDesign(recorded); !back) return "<recovery failed>";
  auto p = ReadProjectFile(InstalledDesignConfig(dataDir));
  if (!p) return "<none>";
  if (!CheckDesign(*p, &store).ok) return "<refused at start>";
  return p->name;
}

TEST(BundleInstallTest, ARefusedInstallLeavesNothingThatAStartRuns) {
  ApiFixture f(InstallFixture(true));
  BundleSpec a{.slug = "line", .flowVersion = 1, .members = {{"a.csv", "a-of-A"}}};
  BundleSpec b{.slug = "line", .flowVersion = 2, .members = {{"a.csv", "a-of-B"}}};
  b.members.emplace_back("update.json", SiteLinkText("press-line", "tok-B"));
  BundleSpec c{
      .slug = "line",
      .flowVersion = 3,
      .members = {{"a.csv", "a-of-C"}, {"update.json", SiteLinkText("press-line", "tok-C")}}};
  c.project.name = "Press line C";
  // A bearer token the bundle does not carry and the store does not hold.
  c.project.destinations.push_back(fixture::Dest(
      "h1", "Hook", "http", true, R"({"url":"http://127.0.0.1:9/x","auth":"bearer"})"));
  ASSERT_EQ(f.Send("POST", "/api/bundle", PackBundle(a)).status, 200);
  ASSERT_EQ(f.Send("POST", "/api/bundle", PackBundle(b)).status, 200);
  for (const char* path : {"/api/bundle/inspect", "/api/bundle"}) {
    Answer refused = f.Send("POST", path, PackBundle(c));
    EXPECT_EQ(refused.status, 422) << path << " " << refused.body;
  }
  EXPECT_EQ(ReadInstalledNote(f.Dir()).flowVersion, 2);
  EXPECT_EQ(f.Secrets().Get(kSiteLinkCredential), "tok-B");
  EXPECT_EQ(f.Audit().size(), 2U);
  const fs::path folder = f.Dir() / "designs" / "line";
  EXPECT_EQ(DesignFileText(folder / "a.csv"), "a-of-B");
  EXPECT_EQ(DesignAStartRuns(f.Dir(), f.Secrets()), "Press line");

  // Another design without a link of its own that is refused: the link it would have ended
  // stays whole.
  BundleSpec d{.project = DesignProject("other", "Other"), .slug = "line", .flowVersion = 4};
  d.project.destinations = c.project.destinations;
  EXPECT_EQ(f.Send("POST", "/api/bundle", PackBundle(d)).status, 422);
  EXPECT_EQ(f.Secrets().Get(kSiteLinkCredential), "tok-B");
  EXPECT_EQ(ReadInstalledNote(f.Dir()).projectId, "press-line");

  // A design refused after its files were written (its record cannot be kept): the start after
  // it runs the recorded design, not the refused one.
  const fs::path note = f.Dir() / kInstalledNoteFile;
  fs::create_directory(note.string() + ".new");
  c.project.destinations.clear();
  Answer unrecorded = f.Send("POST", "/api/bundle", PackBundle(c));
  EXPECT_EQ(unrecorded.status, 500) << unrecorded.body;
  fs::remove(note.string() + ".new");
  EXPECT_EQ(ReadInstalledNote(f.Dir()).flowVersion, 2);
  EXPECT_EQ(DesignAStartRuns(f.Dir(), f.Secrets()), "Press line");
  EXPECT_EQ(DesignFileText(folder / "a.csv"), "a-of-B");
}

// The credential store refuses the new design's password or its token (its file cannot be
// written): the install fails, and once the store writes again, what it saves is the running
// design's token and password and no copy of the token kept for the install.
TEST(BundleInstallTest, ACredentialStoreThatRefusesKeepsTheRunningDesignsToken) {
  struct Case {
    std::string name;
    bool withPassword;  // the password is the first write refused, else the token
    std::string error;
  };
  const std::vector<Case> cases = {
      {"password", true, "cannot store the passwords: "},
      {"token", false, "cannot store the update token: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureOptions o = InstallFixture(true);
    tarveloquin::testing::TempDir secretsDir;
    o.secretsDir = secretsDir.Path();
    const fs::path blocker = secretsDir / (std::string(secrets::kStoreFile) + ".tmp");
    bool block = false;
    // The design files are written after the install's own first credential write: from there
    // on the store cannot replace its file.
    o.api.installStep = [&] {
      if (block) fs::create_directories(blocker);
    };
    ApiFixture f(o);
    BundleSpec a{.slug = "line",
                 .flowVersion = 1,
                 .members = {{"update.json", SiteLinkText("press-line", "tok-A")}}};
    BundleSpec b{.slug = "line",
                 .flowVersion = 2,
                 .members = {{"update.json", SiteLinkText("press-line", "tok-B")}}};
    if (c.withPassword) {
      // Both designs have the destination, each with its own password.
      for (auto [spec, password] : {std::pair{&a, "t-A"}, std::pair{&b, "t-B"}}) {
        spec->project.destinations.push_back(fixture::Dest(
            "h1", "Hook", "http", true, R"({"url":"http://127.0.0.1:9/x","auth":"bearer"})"));
        spec->members.emplace_back(
            "secrets.json", std::string(R"({"format":"tarveloquin-secrets","version":1,)") +
                                R"("secrets":[{"destination":"h1","field":"token","value":")" +
                                password + R"("}]})");
      }
    }
    ASSERT_EQ(f.Send("POST", "/api/bundle", PackBundle(a)).status, 200);
    block = true;
    Answer refused = f.Send("POST", "/api/bundle", PackBundle(b));
    block = false;
    EXPECT_NE(refused.status, 200);
    EXPECT_TRUE(refused.Error().starts_with(c.error)) << refused.body;
    fs::remove_all(blocker);
    ASSERT_TRUE(f.Secrets().Set("other/x", "y"));  // the next change saves what waited

    auto store = secrets::Open(
        secretsDir.Path(),
        secrets::OpenOptions{.masterKeyText = crypto::Base64Encode(std::string(32, 'k'))});
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ((*store)->Get(kSiteLinkCredential), "tok-A");
    EXPECT_EQ((*store)->Get(kSiteLinkJournalCredential), "");
    EXPECT_EQ((*store)->Get("h1/token"), c.withPassword ? "t-A" : "");
    EXPECT_EQ(ReadInstalledNote(f.Dir()).flowVersion, 1);
    EXPECT_EQ(DesignAStartRuns(f.Dir(), f.Secrets()), "Press line");
  }
}

// The same bundle is refused by inspect and by the install in both modes, and accepted by all
// three once it carries the credential its design cannot run without.
TEST(BundleInstallTest, OneCredentialCheckForInspectAndBothInstallModes) {
  BundleSpec spec{.slug = "hook"};
  spec.project.destinations.push_back(fixture::Dest(
      "h1", "Hook", "http", true, R"({"url":"http://127.0.0.1:9/x","auth":"bearer"})"));
  const std::string missing = PackBundle(spec);
  spec.members = {{"secrets.json", R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                                   R"({"destination":"h1","field":"token","value":"t"}]})"}};
  const std::string carried = PackBundle(spec);
  for (bool activation : {false, true}) {
    SCOPED_TRACE(activation ? "files" : "deployments");
    ApiFixture f(InstallFixture(activation));
    for (const char* path : {"/api/bundle/inspect", "/api/bundle"}) {
      Answer a = f.Send("POST", path, missing);
      EXPECT_EQ(a.status, 422) << path << " " << a.body;
      EXPECT_TRUE(a.Error().starts_with("the design has 1 validation error(s) on this runtime"))
          << a.Error();
    }
    EXPECT_FALSE(fs::exists(f.Dir() / "designs"));
    EXPECT_EQ(f.Engine().Status().state, engine::kStateStopped);
    for (const char* path : {"/api/bundle/inspect", "/api/bundle"}) {
      Answer a = f.Send("POST", path, carried);
      EXPECT_EQ(a.status, 200) << path << " " << a.body;
    }
    EXPECT_EQ(f.Engine().Status().state, engine::kStateRunning);
  }
}

// Archives whose members the install would refuse, built byte for byte: inspect refuses them
// with the same answer, in both modes, and nothing reaches disk.
TEST(BundleRouteTest, InspectRefusesWhatTheInstallRefuses) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"a member named two dots", {{"..", "x"}}, "the member \"..\" has no usable file name"},
      {"a last element of two dots",
       {{"x/..", "x"}},
       "the member \"x/..\" has no usable file name"},
      {"an empty last element", {{"x\\", "x"}}, "the member \"x\\\\\" has no usable file name"},
      {"a revert copy's name",
       {{"a.csv.prev", "x"}},
       "the member \"a.csv.prev\" has a name kept for copies of replaced files"},
      {"two members on one file",
       {{"a/x.csv", "1"}, {"b\\x.csv", "2"}},
       "the members \"a/x.csv\" and \"b\\\\x.csv\" would both be written as \"x.csv\""},
  };
  for (bool activation : {false, true}) {
    ApiFixture f(InstallFixture(activation));
    for (const Case& c : cases) {
      const std::string zip = PackBundle({.slug = "line", .members = c.members});
      for (const char* path : {"/api/bundle/inspect", "/api/bundle"}) {
        SCOPED_TRACE(c.name + " " + path + (activation ? " files" : " deployments"));
        Answer a = f.Send("POST", path, zip);
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_TRUE(a.Error().starts_with(c.error)) << a.Error();
      }
    }
    EXPECT_FALSE(fs::exists(f.Dir() / "designs"));
    EXPECT_TRUE(f.Db().Deployments(10).value().empty());
    EXPECT_EQ(f.Api().Config(), "");
  }
}

// Each write keeps the folder it replaces until it is confirmed; a revert puts back exactly that
// folder, and a first write's revert leaves no folder.
TEST(DesignFilesTest, RevertPutsBackTheFolderTheLastWriteReplaced) {
  tarveloquin::testing::TempDir dir;
  const std::string design = (dir.Path() / "d" / "main.json").string();
  ASSERT_TRUE(WriteDesign(design, {{"project.json", "A"}}));
  ASSERT_TRUE(RevertDesign(design));
  EXPECT_FALSE(fs::exists(dir.Path() / "d"));

  ASSERT_TRUE(WriteDesign(design, {{"project.json", "A"}, {"a.csv", "a-of-A"}}));
  ASSERT_TRUE(WriteDesign(design, {{"project.json", "B"}, {"a.csv", "a-of-B"}}));
  ASSERT_TRUE(WriteDesign(design, {{"project.json", "C"}, {"c.csv", "c"}}));
  EXPECT_EQ(DesignFileText(dir.Path() / "d" / "a.csv"), "a-of-B");  // the folder's other files stay
  ASSERT_TRUE(RevertDesign(design));
  EXPECT_EQ(DesignFileText(design), "B");
  EXPECT_EQ(DesignFileText(dir.Path() / "d" / "a.csv"), "a-of-B");
  EXPECT_FALSE(fs::exists(dir.Path() / "d" / "c.csv"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"d"}));

  // A confirmed write is not taken back; nothing written as files has nothing to put back.
  ASSERT_TRUE(WriteDesign(design, {{"project.json", "D"}}));
  ASSERT_TRUE(ConfirmDesign(design));
  ASSERT_TRUE(RevertDesign(design));
  EXPECT_EQ(DesignFileText(design), "D");
  EXPECT_TRUE(RevertDesign(""));
}

// Where each member lands: only ever in the design folder, under its last name element; members
// that would escape, clash or be mistaken for the design or a revert copy are refused before
// anything is written, and the bundle's own documents never reach disk.
TEST(DesignFilesTest, MembersLandInTheFolderOrAreRefused) {
  struct Case {
    std::string name;
    bundle::Files members;             // besides a top-level project.json
    std::vector<std::string> written;  // file names in the folder besides main.json
    std::string error;                 // the start of the refusal; empty: written
  };
  const std::vector<Case> cases = {
      {"absolute name", {{"/etc/cron.d/x", "1"}}, {"x"}, ""},
      {"dot dots before the name",
       {{"../../x.csv", "1"}, {"..\\y.csv", "2"}},
       {"x.csv", "y.csv"},
       ""},
      {"nested documents",
       {{"x/secrets.json", "s"},
        {"x/update.json", "u"},
        {"x/installed.json", "i"},
        {"x/manifest.json", "m"},
        {"x/project.json", "p"},
        {"secrets.json", "s"},
        {"update.json", "u"}},
       {},
       ""},
      {"the design's own file name", {{"main.json", "m"}, {"x/main.json", "m"}}, {}, ""},
      {"a last element of two dots",
       {{"a.csv", "1"}, {"x/..", "?"}},
       {},
       "the member \"x/..\" has no usable file name"},
      {"an empty last element",
       {{"a.csv", "1"}, {"x\\", "?"}},
       {},
       "the member \"x\\\\\" has no usable file name"},
      {"a revert copy",
       {{"a.csv", "1"}, {"x/a.csv.prev", "?"}},
       {},
       "the member \"x/a.csv.prev\" has a name kept for copies of replaced files"},
      {"two members on one file",
       {{"a/x.csv", "1"}, {"b/x.csv", "2"}},
       {},
       "the members \"a/x.csv\" and \"b/x.csv\" would both be written as \"x.csv\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarveloquin::testing::TempDir dir;
    const fs::path folder = dir.Path() / "d";
    const std::string design = (folder / "main.json").string();
    bundle::Files members = c.members;
    members.emplace("project.json", "P");
    auto st = WriteDesign(design, members);
    if (st) {
      ASSERT_TRUE(ConfirmDesign(design));
    }
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir.Path(), ec)) {
      if (e.path() != folder && e.path() != fs::path(design)) {
        found.push_back(fs::relative(e.path(), folder).string());
      }
    }
    std::sort(found.begin(), found.end());
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(DesignFileText(design), "P");
      EXPECT_EQ(found, c.written);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
      EXPECT_FALSE(fs::exists(folder));  // nothing written
    }
  }
}

// Every file and folder under `root`, with the text of each file.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    out[fs::relative(e.path(), root).string()] =
        e.is_directory() ? "<folder>" : DesignFileText(e.path());
  }
  return out;
}

// A write stopped before each of its changes, as a kill would stop it, then the start-up
// recovery: the folder holds exactly the old design and nothing else is left; once confirmed,
// exactly the new one.
TEST(DesignFilesTest, AWriteKilledAtAnyStepLeavesTheOldOrTheNewDesign) {
  const bundle::Files oldDesign = {{"project.json", "A"}, {"a.csv", "a1"}, {"b.csv", "b1"}};
  const bundle::Files newDesign = {{"project.json", "B"}, {"a.csv", "a2"}, {"c.csv", "c2"}};
  for (bool first : {false, true}) {
    int steps = 0;
    for (int stopAt = 0;; ++stopAt) {
      SCOPED_TRACE(fmt::format("{} stopped before change {}", first ? "first" : "next", stopAt));
      tarveloquin::testing::TempDir dir;
      const fs::path root = dir.Path() / "designs";
      const std::string design = (root / "line" / "project.json").string();
      if (!first) {
        ASSERT_TRUE(WriteDesign(design, oldDesign));
        ASSERT_TRUE(ConfirmDesign(design));
        ASSERT_TRUE(base::WriteFileAtomic(root / "line" / "keep.txt", "k"));
      }
      const std::map<std::string, std::string> before = Tree(root);
      int n = 0;
      auto st = WriteDesign(design, newDesign, [&] { return n++ < stopAt; });
      auto back = RecoverDesign(design);
      ASSERT_TRUE(back) << back.error().Message();
      if (!st) {
        EXPECT_EQ(st.error().Message(), "the design write was stopped");
        EXPECT_EQ(Tree(root), before);
        continue;
      }
      // Not stopped: written but not confirmed, so the start still put the old design back.
      EXPECT_TRUE(*back);
      EXPECT_EQ(Tree(root), before);
      steps = stopAt;
      break;
    }
    EXPECT_GE(steps, 4);  // each member, then each rename

    // Confirmed: the start leaves the new design alone.
    tarveloquin::testing::TempDir dir;
    const fs::path root = dir.Path() / "designs";
    const std::string design = (root / "line" / "project.json").string();
    if (!first) {
      ASSERT_TRUE(WriteDesign(design, oldDesign));
      ASSERT_TRUE(ConfirmDesign(design));
    }
    ASSERT_TRUE(WriteDesign(design, newDesign));
    ASSERT_TRUE(ConfirmDesign(design));
    auto back = RecoverDesign(design);
    ASSERT_TRUE(back);
    EXPECT_FALSE(*back);
    std::map<std::string, std::string> expected = {{"line", "<folder>"},
                                                   {"line/a.csv", "a2"},
                                                   {"line/c.csv", "c2"},
                                                   {"line/project.json", "B"}};
    if (!first) expected["line/b.csv"] = "b1";
    EXPECT_EQ(Tree(root), expected);
  }
}

void KillInstallAtEveryStep(const std::string& firstToken) {
  BundleSpec first;
  first.slug = "line";
  first.members = {{"a.csv", "A"}};
  if (!firstToken.empty()) {
    first.members.emplace_back("update.json", SiteLinkText("press-line", firstToken));
  }
  BundleSpec second;
  second.slug = "line";
  second.project.name = "Press line 2";
  second.flowVersion = 8;
  second.members = {{"a.csv", "A2"}, {"update.json", SiteLinkText("press-line", "tok")}};
  const std::string firstBundle = PackBundle(first);
  const std::string secondBundle = PackBundle(second);
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE(fmt::format("killed before change {}", killAt));
    ASSERT_LT(killAt, 40) << "the install never ran through";
    tarveloquin::testing::TempDir data;
    const fs::path folder = data / "designs" / "line";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      {
        FixtureOptions o = InstallFixture(true);
        o.api.dataDir = data.Path().string();
        o.secretsDir = data / "secrets";
        int changes = 0;
        bool counting = false;
        o.api.installStep = [&] {
          if (counting && ++changes == killAt) ::raise(SIGKILL);
        };
        // Ended before the exit, so its server's threads are joined: the thread checker counts
        // threads left running at an exit as a fault of the process.
        ApiFixture f(o);
        if (f.Send("POST", "/api/bundle", firstBundle).status != 200) {
          code = 2;
        } else {
          counting = true;
          code = f.Send("POST", "/api/bundle", secondBundle).status == 200 ? 0 : 3;
        }
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    InstalledRecords records(data.Path(), {});
    const std::string design = (folder / "project.json").string();
    auto store = secrets::Open(
        data / "secrets",
        secrets::OpenOptions{.masterKeyText = crypto::Base64Encode(std::string(32, 'k'))});
    ASSERT_TRUE(store) << store.error().Message();
    auto back = RecoverDesign(design, &records, store->get());
    ASSERT_TRUE(back) << back.error().Message();
    const InstalledNote note = ReadInstalledNote(data.Path());
    const std::string name = project::ParseFile("project.json", DesignFileText(design))
                                 .value_or(project::Project())
                                 .name;
    const bool isNew = name == "Press line 2";
    EXPECT_TRUE(isNew || name == "Press line") << name;
    EXPECT_EQ(DesignFileText(folder / "a.csv"), isNew ? "A2" : "A");
    EXPECT_EQ(note.config, design);
    EXPECT_EQ(note.designId, "press-line");
    EXPECT_EQ(note.flowVersion, isNew ? 8 : 7);
    EXPECT_EQ(note.projectId, isNew || !firstToken.empty() ? "press-line" : "");
    // The design and its site-link token go together.
    EXPECT_EQ((*store)->Get(kSiteLinkCredential), isNew ? "tok" : firstToken);
    EXPECT_EQ((*store)->Get(kSiteLinkJournalCredential), "");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(data / "designs")) {
      beside.push_back(e.path().filename());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"line"});
    const auto settled = Tree(data / "designs");
    ASSERT_TRUE(RecoverDesign(design, &records, store->get()));
    EXPECT_EQ(Tree(data / "designs"), settled);
    EXPECT_EQ(ReadInstalledNote(data.Path()), note);
    if (!killed) {
      EXPECT_TRUE(isNew);
      break;
    }
  }
}

// An upload killed right before each change the install makes (design files, the journal with
// the record, the record, the journal's removal), in a child process, then what a start does
// before it reads the design: the folder holds one whole design and the record names that one,
// and nothing of the install is left beside the folder. The start after it changes nothing. The
// design before runs without a site link, then with a token of its own.
TEST(BundleInstallTest, AnInstallKilledAtAnyStepLeavesOneDesignAndARecordThatNamesIt) {
  for (const std::string firstToken : {"", "tok-A"}) {
    SCOPED_TRACE(firstToken.empty() ? "first design unlinked" : "first design linked");
    KillInstallAtEveryStep(firstToken);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tarveloquin::api
