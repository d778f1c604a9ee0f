// The site updater against a scripted design portal over TLS (Python's http.server, a CA made by
// openssl): the request headers, the answer of each status, the hub address, a check that
// overlaps an install, the loop on a fake clock, and the routes.
#include "api/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/bundle_fixture.hpp"
#include "api/bundle_install.hpp"
#include "api/installed.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "diag/logger.hpp"
#include "engine/status.hpp"
#include "health/sampler.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "selfupdate/update.hpp"
#include "service/fake.hpp"
#include "services/testdata/download_host.hpp"
#include "sources/registry.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

namespace fs = std::filesystem;
using fixture::ApiFixture;
using tarveloquin::testing::FreePort;
using tarveloquin::testing::kPython;
using tarveloquin::testing::SourceDir;
using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;

constexpr std::string_view kToken = "tok-1";

struct PortalRequestSeen {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::AsciiLower(n) == base::AsciiLower(name)) return v;
    }
    return std::nullopt;
  }
};

// The scripted portal: answers are queued as JSON, requests are read back.
class Portal {
 public:
  Portal() {
    const auto d = dir_.Path().string();
    EXPECT_TRUE(tarveloquin::testing::MakeServerCertificate(dir_.Path()));
    port_ = FreePort();
    auto p = platform::StartProcess({kPython, (SourceDir() / "src/api/testdata/portal.py").string(),
                                     std::to_string(port_), d, d + "/srv.pem", d + "/srv.key"},
                                    {.outputFile = d + "/portal.out"});
    EXPECT_TRUE(p);
    if (p) server_.emplace(std::move(*p));
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir_.Path() / "ready"); }));
  }
  ~Portal() {
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait();
    }
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string CaFile() const { return (dir_.Path() / "ca.pem").string(); }

  void Answer(std::vector<base::Json> answers) {
    base::Json list = base::Json::array();
    for (auto& a : answers) list.push_back(std::move(a));
    std::ofstream(dir_.Path() / "answers.json") << base::WriteJson(list);
  }
  std::vector<PortalRequestSeen> Requests() const {
    std::vector<PortalRequestSeen> out;
    std::ifstream in(dir_.Path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      if (!j) continue;
      PortalRequestSeen r{.path = (*j)["path"].get<std::string>(), .headers = {}};
      for (const auto& h : (*j)["headers"]) {
        r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  PortalRequestSeen Last() const {
    auto all = Requests();
    return all.empty() ? PortalRequestSeen{} : all.back();
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<platform::Process> server_;
};

base::Json Reply(int status, std::string body = "", base::Json headers = base::Json::object()) {
  return base::Json{{"status", status}, {"body", std::move(body)}, {"headers", std::move(headers)}};
}

OpenedBundle Bundle(std::int64_t version, std::optional<std::string> server,
                    std::string design = "d1") {
  OpenedBundle b;
  b.manifest.flowVersion = version;
  b.manifest.designId = design;
  b.project.id = design;
  if (server) {
    b.link = bundle::SiteLink{.format = "tarveloquin-update",
                              .version = 1,
                              .server = *server,
                              .projectId = design,
                              .token = std::string(kToken),
                              .checkEverySec = 60};
  }
  return b;
}

// A side-program report whose JSON is exactly `bytes` long.
std::vector<services::Status> ReportOf(std::size_t bytes) {
  services::Status s{.n = "p", .v = "1", .s = "failed", .e = "x"};
  const std::size_t base = base::WriteJson(base::Json::array({services::ToJson(s)})).size() - 1;
  s.e = std::string(bytes - base, ' ');
  return {s};
}

// Everything one test of the updater needs: the API (with its record and credential store), the
// portal, the clocks and the updater's settings.
class UpdaterRig {
 public:
  // With `withUpdater` the API's own updater is a real one and callers must sign in.
  explicit UpdaterRig(bool withUpdater = false,
                      const std::function<void(fixture::FixtureOptions&)>& more = {})
      : logger_(std::make_shared<diag::Logger>("", false)), fx_(Options(withUpdater, more)) {}

  // Settings of an updater against the portal; the loop's own check is left out unless `loop`.
  SiteUpdaterOptions Settings(bool loop = false) { return SettingsFor(fx_.Dir(), loop); }
  SiteUpdaterOptions SettingsFor(const fs::path& dataDir, bool loop) {
    SiteUpdaterOptions o;
    o.logger = logger_;
    o.clock = &loopClock_;
    o.seed = 42;
    o.caFile = portal_.CaFile();
    o.sampler = std::make_shared<health::Sampler>(dataDir, loopClock_,
                                                  std::make_unique<fixture::DiskProbe>());
    o.dial = [](const base::Context&, std::string_view, const platform::WebSocketDialOptions&,
                platform::WebSocketRefused*) -> base::Result<std::unique_ptr<platform::WebSocket>> {
      return base::Fail("no hub in this test");
    };
    o.hubClock = &hubClock_;
    o.statuses = [this] {
      std::lock_guard lock(mu_);
      return report_;
    };
    if (!loop) o.loopCheck = [] { return base::Status(); };
    return o;
  }
  // Records the portal link and stores the token, as an install with update.json leaves them.
  void Link(std::function<void(InstalledNote&)> more = {}) {
    ASSERT_TRUE(fx_.Secrets().Set(kSiteLinkCredential, kToken));
    ASSERT_TRUE(fx_.Api().Installed().Update([&](InstalledNote& n) {
      n.updateServer = portal_.Url();
      n.designId = "d1";
      n.projectId = "d1";
      n.flowVersion = 3;
      if (more) more(n);
      return true;
    }));
  }
  std::unique_ptr<SiteUpdater> Make(SiteUpdaterOptions o) {
    auto u = NewSiteUpdater(fx_.Api(), std::move(o));
    return std::unique_ptr<SiteUpdater>(static_cast<SiteUpdater*>(u.release()));
  }
  void Report(std::vector<services::Status> r) {
    std::lock_guard lock(mu_);
    report_ = std::move(r);
  }

  ApiFixture& Fx() { return fx_; }
  Portal& Site() { return portal_; }
  base::FakeClock& LoopClock() { return loopClock_; }

 private:
  fixture::FixtureOptions Options(bool withUpdater,
                                  const std::function<void(fixture::FixtureOptions&)>& more) {
    fixture::FixtureOptions o;
    if (more) more(o);
    if (withUpdater) {
      o.api.remote = true;  // callers sign in, so roles count
      o.newUpdater = [this](Server& s) {
        return NewSiteUpdater(s, SettingsFor(s.Opts().dataDir, false));
      };
    }
    return o;
  }

  Portal portal_;
  base::FakeClock loopClock_;
  base::FakeClock hubClock_;
  std::mutex mu_;
  std::vector<services::Status> report_;
  std::shared_ptr<diag::Logger> logger_;
  ApiFixture fx_;
};

TEST(PortalEncoding, PathSegmentTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"azAZ09-_.~", "azAZ09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {" /;,?", "%20%2F%3B%2C%3F"},
      {"\"'#%[]{}", "%22%27%23%25%5B%5D%7B%7D"},
      {"é", "%C3%A9"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncodeSegment(in), want) << in;
}

TEST(PortalAnswer, DecodingAndAMutationPass) {
  struct Case {
    std::string body;
    bool ok;
    std::int64_t version = 0;
    bool target = false;
    bool services = false;
  };
  const std::vector<Case> cases = {
      {R"({"design":{"id":"x","version":3,"name":"n","release":2,"target":true}})", true, 3, true},
      {R"({"DESIGN":{"Version":4},"Services":[]})", true, 4, false, true},
      {R"({"design":null,"services":null,"runtime":{"latest":"2.0","update":null}})", true},
      {R"({"other":1})", true},
      {R"({"design":{"version":5,"channel":"beta"},"runtime":{"latest":"2.0","notes":"x"}})", true,
       5},
      {R"({"design":{"version":"3"}})", false},
      {R"({"design":[]})", false},
      {R"({"services":{}})", false},
      {R"({"services":[{"package":1}]})", false},
      {R"({"runtime":{"update":{"update":"x"}}})", false},
      {"[]", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeDesignState(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->version, c.version) << c.body;
    EXPECT_EQ(got->target, c.target) << c.body;
    EXPECT_EQ(got->hasServices, c.services) << c.body;
  }

  const std::vector<std::string> seeds = {
      R"({"design":{"id":"d","name":"Line 7","version":12,"updatedAt":"2026-01-01T00:00:00Z","release":3,"target":false},"runtime":{"latest":"2.1.0","update":null},"services":[]})",
      R"({"services":[{"package":{"design":"d","name":"a","version":"1","platform":"linux/amd64","sha256":"00","size":1,"command":"run"},"signature":"AA=="}]})",
  };
  std::vector<std::vector<std::uint8_t>> raw;
  for (const auto& s : seeds) raw.emplace_back(s.begin(), s.end());
  const std::vector<std::uint8_t> boundary = {'{', '}', '[', ']', '"', ':', ',', '\\', '0', 'e'};
  std::mt19937 rng(113);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    auto bytes = tarveloquin::testing::MutateSeed(raw, boundary, rng);
    auto got = DecodeDesignState(std::string(bytes.begin(), bytes.end()));
    if (got) ++decoded;
  }
  EXPECT_GT(decoded, 0);
}

TEST(SiteUpdaterPortal, HeadersAreSentAsTheTableSays) {
  UpdaterRig rig;
  const std::string failed = [] {
    std::string s;
    while (s.size() < 500) s += "é; /x";
    return s.substr(0, 500);
  }();
  rig.Link([&](InstalledNote& n) {
    n.failedVersion = 4;
    n.failedError = failed;
    n.autoAcceptSet = true;
    n.otaOff = true;
  });
  auto u = rig.Make(rig.Settings());
  rig.Site().Answer({Reply(304), Reply(304), Reply(304)});

  ASSERT_TRUE(u->Check());
  const PortalRequestSeen r = rig.Site().Last();
  EXPECT_EQ(r.path, "/api/device/design/");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Authorization", "Bearer tok-1"},
      {"Accept", "application/json"},
      {"User-Agent", "Tarveloquin-Gateway/1.2.3"},
      {"X-Installed-Version", "3"},
      {"X-Runtime-Version", "1.2.3"},
      {"X-Auto-Accept", "false"},
      {"X-Ota", "off"},
      {"X-Update-Failed-Version", "4"},
      {"X-Update-Error", PercentEncodeSegment(failed.substr(0, 300))},
      {"X-Disk-Used-Pct", "50.0"},
      {"X-Uptime-Sec", "0"},
      {"X-Platform", "linux/amd64"},
      {"X-Hostname", PercentEncodeSegment(platform::HostName())},
      {"If-None-Match", "\"v3\""},
  };
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [n, v] : r.headers) {
    if (n == "Host" || n == "Connection" || n == "Content-Length") continue;
    sent.emplace_back(n, v);
  }
  if (platform::HostName().empty()) {
    auto w = want;
    std::erase_if(w, [](const auto& p) { return p.first == "X-Hostname"; });
    EXPECT_EQ(sent, w);
  } else {
    EXPECT_EQ(sent, want);
  }
  EXPECT_FALSE(r.Header("X-Services"));
  EXPECT_FALSE(r.Header("X-Cpu-Pct"));

  // The side-program report goes while its JSON is 3000 bytes or less.
  rig.Report(ReportOf(3000));
  ASSERT_TRUE(u->Check());
  const std::string json3000 =
      base::WriteJson(base::Json::array({services::ToJson(ReportOf(3000)[0])}));
  ASSERT_EQ(json3000.size(), 3000u);
  EXPECT_EQ(rig.Site().Last().Header("X-Services"), PercentEncodeSegment(json3000));
  rig.Report(ReportOf(3001));
  ASSERT_TRUE(u->Check());
  EXPECT_FALSE(rig.Site().Last().Header("X-Services"));
}

TEST(SiteUpdaterPortal, EachAnswerEndsTheCheckAsItShould) {
  UpdaterRig rig;
  ASSERT_TRUE(rig.Fx().Secrets().Set(kSiteLinkCredential, kToken));
  auto u = rig.Make(rig.Settings());
  const std::string url = rig.Site().Url();
  const std::string unlinked =
      "this device is no longer linked to its design on the site; download Ostrovel for it again "
      "to link it";
  const std::string big = R"({"design":{"name":")" + std::string(2 << 20, 'x') + R"("}})";
  struct Case {
    std::string name;
    std::int64_t installed;
    base::Json answer;
    std::string returned;  // empty: no error
    std::string result;
    std::string error;
    base::Json available;  // null: none
    bool unlinked = false;
  };
  const std::vector<Case> cases = {
      {"first design", 0,
       Reply(200,
             R"({"design":{"id":"d1","version":3,"name":"Line","updatedAt":"u","release":2}})"),
       "", "design version 3 is available", "",
       base::Json{{"version", 3}, {"name", "Line"}, {"updatedAt", "u"}, {"release", 2}}},
      {"older, not a target", 5, Reply(200, R"({"design":{"version":4}})"), "", "up to date", "",
       nullptr},
      {"older target", 5, Reply(200, R"({"design":{"version":4,"target":true}})"), "",
       "the site sends this gateway back to design version 4", "",
       base::Json{{"version", 4}, {"rollback", true}}},
      {"target 0", 5, Reply(200, R"({"design":{"version":0,"target":true}})"), "", "up to date", "",
       nullptr},
      {"keys in any case", 5, Reply(200, R"({"Design":{"VERSION":7}})"), "",
       "design version 7 is available", "", base::Json{{"version", 7}}},
      {"unchanged", 5, Reply(304), "", "up to date", "", nullptr},
      {"not linked", 5, Reply(401), unlinked, "", unlinked, nullptr, true},
      {"removed, body not JSON", 5, Reply(410, "<html>gone</html>"),
       "the design was removed on the site; the gateway keeps running what it has", "",
       "the design was removed on the site; the gateway keeps running what it has", nullptr, true},
      {"removed with a sentence", 5, Reply(410, R"({"error":"archived by ann"})"),
       "archived by ann", "", "archived by ann", nullptr, true},
      {"too soon", 5, Reply(429), "", "asked too soon", "", nullptr},
      {"other status with a sentence", 5, Reply(500, R"({"Error":"portal down"})"), "portal down",
       "", "portal down", nullptr},
      {"other status", 5, Reply(503), "the site answered 503", "", "the site answered 503",
       nullptr},
      {"not JSON", 5, Reply(200, "<html>"), "*", "", "the site's answer is not readable", nullptr},
      {"2 MiB", 5, Reply(200, big), "*", "", "the site's answer is not readable", nullptr},
      {"redirect", 5, Reply(302, "", {{"Location", url + "/elsewhere"}}), "the site answered 302",
       "", "the site answered 302", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u->InstalledFromBundle(Bundle(c.installed, url));
    rig.Site().Answer({c.answer});
    const std::size_t before = rig.Site().Requests().size();
    auto st = u->Check();
    if (c.returned.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      if (c.returned != "*") {
        EXPECT_EQ(st.error().Message(), c.returned);
      }
    }
    EXPECT_EQ(rig.Site().Requests().size(), before + 1);  // nothing followed
    const PortalRequestSeen r = rig.Site().Last();
    EXPECT_EQ(r.Header("X-Installed-Version"), std::to_string(c.installed));
    EXPECT_EQ(r.Header("If-None-Match"), "\"v" + std::to_string(c.installed) + "\"");
    const base::Json info = u->Status();
    EXPECT_EQ(info.value("lastResult", ""), c.result);
    EXPECT_EQ(info.value("lastError", ""), c.error);
    EXPECT_EQ(info.contains("available") ? info["available"] : base::Json(), c.available);
    EXPECT_EQ(info["unlinked"], c.unlinked);
    EXPECT_EQ(info["state"], "idle");
    EXPECT_TRUE(info.contains("lastCheckAt"));
  }

  // Without a link nothing is asked and nothing changes.
  UpdaterRig bare;
  auto idle = bare.Make(bare.Settings());
  auto st = idle->Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoSiteLink);
  EXPECT_FALSE(idle->Status().contains("lastCheckAt"));
  EXPECT_TRUE(bare.Site().Requests().empty());
}

TEST(SiteUpdaterPortal, PlainHttpIsOnlyAskedOfThisMachine) {
  UpdaterRig rig;
  auto u = rig.Make(rig.Settings());
  ASSERT_TRUE(rig.Fx().Secrets().Set(kSiteLinkCredential, kToken));
  u->InstalledFromBundle(Bundle(1, "http://portal.example"));
  auto st = u->Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the site's address \"http://portal.example\" is not encrypted; only https is asked");
  EXPECT_EQ(u->Status()["lastError"], st.error().Message());
  u->InstalledFromBundle(Bundle(1, "http://127.0.0.1:1"));
  st = u->Check();
  ASSERT_FALSE(st);
  EXPECT_TRUE(u->Status()["lastError"].get<std::string>().starts_with("cannot reach 127.0.0.1:1: "))
      << u->Status();

  // The host is read as the client reads it: user-info, a fragment or a look-alike name does not
  // make a remote host this machine.
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"http://localhost:1", true},
      {"http://LOCALHOST:1", true},
      {"http://127.0.0.2:1", true},
      {"http://[::1]:1", true},
      {"http://127.0.0.1@portal.example:1", false},
      {"http://127.0.0.1\\@portal.example:1", false},
      {"http://portal.example:1#@127.0.0.1", false},
      {"http://127.0.0.1.portal.example:1", false},
      {"http://localhost.portal.example:1", false},
      {"http://10.0.0.1:1", false},
      {"http://[::ffff:10.0.0.1]:1", false},
  };
  for (const auto& [url, asked] : hosts) {
    SCOPED_TRACE(url);
    u->InstalledFromBundle(Bundle(1, url));
    st = u->Check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().find("is not encrypted") == std::string::npos, asked)
        << st.error().Message();
  }
}

TEST(SiteUpdaterPortal, TheHubAddressFollowsThePortal) {
  UpdaterRig rig;
  ASSERT_TRUE(rig.Fx().Secrets().Set(kSiteLinkCredential, kToken));
  auto u = rig.Make(rig.Settings());
  EXPECT_EQ(u->HubURL(), "");
  EXPECT_FALSE(u->Status().contains("hub"));
  u->InstalledFromBundle(Bundle(1, rig.Site().Url()));
  const std::vector<std::pair<base::Json, std::string>> steps = {
      {Reply(200, "{}", {{"X-Hub-Url", "  wss://hub.example:8443/v1/link "}}),
       "wss://hub.example:8443/v1/link"},
      {Reply(304, "", {{"X-Hub-Url", "ws://10.1.2.3/link"}}), ""},
      {Reply(304, "", {{"X-Hub-Url", "ws://127.0.0.1:9/link"}}), "ws://127.0.0.1:9/link"},
      {Reply(429, "", {{"X-Hub-Url", "wss://other.example/"}}), "ws://127.0.0.1:9/link"},
      {Reply(200, "{}"), ""},
  };
  for (const auto& [answer, want] : steps) {
    rig.Site().Answer({answer});
    EXPECT_TRUE(u->Check());
    EXPECT_EQ(u->HubURL(), want) << answer;
  }
  tarveloquin::testing::ScopedEnv env(kHubUrlVariable.data(), " wss://env.example/ ");
  EXPECT_EQ(u->HubURL(), "wss://env.example/");
  rig.Site().Answer({Reply(401)});
  EXPECT_FALSE(u->Check());
  EXPECT_EQ(u->HubURL(), "");
}

TEST(SiteUpdaterPortal, ACheckOverlappingAnInstallLeavesTheInstallsFields) {
  // An offer, and the end of a link whose token the install has just replaced.
  const std::vector<std::pair<base::Json, bool>> answers = {
      {Reply(200, R"({"design":{"version":9}})"), true}, {Reply(401), false}};
  for (const auto& [answer, ok] : answers) {
    SCOPED_TRACE(answer.dump());
    UpdaterRig rig;
    ASSERT_TRUE(rig.Fx().Secrets().Set(kSiteLinkCredential, kToken));
    auto u = rig.Make(rig.Settings());
    u->InstalledFromBundle(Bundle(5, rig.Site().Url()));
    base::Json slow = answer;
    slow["delay"] = 1.0;
    rig.Site().Answer({slow});
    base::Status checked;
    std::thread t([&] { checked = u->Check(); });
    EXPECT_TRUE(WaitUntil([&] { return rig.Site().Requests().size() == 1; }));
    u->InstalledFromBundle(Bundle(6, rig.Site().Url()));
    t.join();
    EXPECT_EQ(static_cast<bool>(checked), ok);
    const base::Json info = u->Status();
    EXPECT_EQ(info["installedVersion"], 6);
    EXPECT_EQ(info["lastInstalledVersion"], 6);
    EXPECT_FALSE(info.contains("available")) << info;
    EXPECT_FALSE(info.contains("lastResult")) << info;
    EXPECT_FALSE(info.contains("lastError")) << info;
    EXPECT_FALSE(info.contains("lastCheckAt")) << info;
    EXPECT_EQ(info["unlinked"], false) << info;
    EXPECT_EQ(info["state"], "idle");
  }
}

TEST(SiteUpdaterPortal, StopCutsShortTheExchangesUnderWay) {
  // A check asked through the routes (or the hub's tunnel) and a download would otherwise hold
  // the server's end for as long as the portal takes to answer.
  UpdaterRig rig;
  rig.Link();
  auto u = rig.Make(rig.Settings());
  base::Json slow = Reply(200, "{}");
  slow["delay"] = 30.0;
  rig.Site().Answer({slow, slow});
  std::atomic<int> done{0};
  base::Status checked;
  base::Result<std::string> bundle;
  std::thread check([&] {
    checked = u->Check();
    ++done;
  });
  std::thread download([&] {
    bundle = u->DownloadBundle();
    ++done;
  });
  ASSERT_TRUE(WaitUntil([&] { return rig.Site().Requests().size() == 2; }));
  u->Stop();
  EXPECT_TRUE(WaitUntil([&] { return done == 2; }, std::chrono::seconds(10)));
  check.join();
  download.join();
  EXPECT_FALSE(checked);
  EXPECT_FALSE(bundle);
  const base::Json info = u->Status();
  EXPECT_EQ(info["state"], "idle") << info;
  EXPECT_EQ(info["installedVersion"], 3) << info;
}

TEST(SiteUpdaterPortal, TheBundleDownload) {
  UpdaterRig rig;
  ASSERT_TRUE(rig.Fx().Secrets().Set(kSiteLinkCredential, kToken));
  auto u = rig.Make(rig.Settings());
  u->InstalledFromBundle(Bundle(2, rig.Site().Url()));
  auto sized = [](std::size_t n) {
    base::Json a = Reply(200, "z");
    a["repeat"] = n;
    return a;
  };
  rig.Site().Answer(
      {Reply(200, "PK-bytes"), sized(kPortalBundleLimit), sized(kPortalBundleLimit + 1)});
  auto got = u->DownloadBundle();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "PK-bytes");
  const PortalRequestSeen r = rig.Site().Last();
  EXPECT_EQ(r.path, "/api/device/design/bundle/");
  EXPECT_FALSE(r.Header("If-None-Match"));
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  got = u->DownloadBundle();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kPortalBundleLimit);
  got = u->DownloadBundle();  // one byte more than 32 MiB
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the file is larger than an activation bundle can be");
  rig.Site().Answer({Reply(404, R"({"error":"no bundle"})"), Reply(410)});
  got = u->DownloadBundle();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no bundle");
  EXPECT_EQ(u->Status()["unlinked"], false);
  got = u->DownloadBundle();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the site answered 410");
  EXPECT_EQ(u->Status()["unlinked"], true);
  // Half a bundle is no bundle: the download failed, the bundle was not refused.
  base::Json cut = Reply(200, "PK-bytes-of-a-bundle");
  cut["cut"] = true;
  rig.Site().Answer({cut});
  got = u->DownloadBundle();
  ASSERT_FALSE(got);
  const std::string why = got.error().Message();
  EXPECT_TRUE(why.starts_with("the download from ") &&
              why.find(" broke off: ") != std::string::npos)
      << why;
}

TEST(SiteUpdaterPortal, SideProgramsAreHandedOverOnlyWhileOtaIsOn) {
  UpdaterRig rig;
  rig.Link([](InstalledNote& n) { n.otaOff = true; });
  auto o = rig.Settings();
  o.statuses = nullptr;  // the manager's own report
  auto u = rig.Make(o);
  auto answer = [](const std::string& version) {
    const base::Json package = {{"design", "d1"},
                                {"name", "p"},
                                {"version", version},
                                {"platform", "linux/amd64"},
                                {"sha256", std::string(64, '0')},
                                {"size", 1},
                                {"command", "run"}};
    const base::Json file = {{"package", package}, {"signature", "AAAA"}};
    return Reply(200, base::WriteJson(base::Json{{"services", base::Json::array({file})}}));
  };
  auto logged = [&](const std::string& version) {
    const std::string start = "error: program p " + version + " could not be installed: ";
    for (const auto& line : rig.Fx().Logged()) {
      if (line.starts_with(start)) return true;
    }
    return false;
  };
  rig.Site().Answer({answer("1")});
  ASSERT_TRUE(u->Check());
  ASSERT_TRUE(rig.Fx().Api().Installed().Update([](InstalledNote& n) {
    n.otaOff = false;
    return true;
  }));
  rig.Site().Answer({answer("2"), Reply(304)});
  ASSERT_TRUE(u->Check());
  ASSERT_TRUE(WaitUntil([&] { return logged("2"); }));
  EXPECT_FALSE(logged("1"));
  // The manager's report travels with the next request.
  ASSERT_TRUE(u->Check());
  const auto services = rig.Site().Last().Header("X-Services");
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->starts_with(PercentEncodeSegment(R"([{"n":"p","v":"2","s":"failed")")))
      << *services;
}

TEST(SiteUpdaterLoop, FirstCheckAtFiveSecondsThenWithinTheFactorAndWakesCountOnce) {
  UpdaterRig rig;
  rig.Link();
  base::FakeClock& clock = rig.LoopClock();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Time> at;
  bool hold = false;
  auto o = rig.Settings();
  o.loopCheck = [&] {
    std::unique_lock lock(mu);
    at.push_back(clock.Now());
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return base::Status();
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return at.size();
  };
  const base::Time start = clock.Now();
  auto u = rig.Make(o);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(count(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return count() == 1; }));
  EXPECT_EQ(at[0].Sub(start), std::chrono::seconds(5));

  // Each later wait lies within 48 s and 72 s (60 s times 0.8 to 1.2), one draw per cycle.
  std::vector<base::Duration> waits;
  for (int cycle = 0; cycle < 20; ++cycle) {
    const std::size_t n = count();
    const base::Time from = at.back();
    while (count() == n) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(std::chrono::milliseconds(250));
      ASSERT_TRUE(clock.WaitForSleepers(1));
      ASSERT_LT(clock.Now().Sub(from), std::chrono::seconds(73));
    }
    std::lock_guard lock(mu);
    waits.push_back(at.back().Sub(from));
  }
  for (auto w : waits) {
    EXPECT_GE(w, std::chrono::seconds(48));
    EXPECT_LT(w, std::chrono::milliseconds(72250));
  }
  EXPECT_NE(*std::min_element(waits.begin(), waits.end()),
            *std::max_element(waits.begin(), waits.end()));

  // Ten wakes while a check runs make one more cycle, not ten.
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  const std::size_t before = count();
  ASSERT_TRUE(WaitUntil([&] {
    if (count() > before) return true;
    if (clock.Sleepers() == 1) clock.Advance(std::chrono::seconds(1));
    return false;
  }));
  for (int i = 0; i < 10; ++i) u->Nudge("design");
  u->Nudge("software");
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return count() == before + 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(47));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(count(), before + 2);
}

TEST(SiteUpdaterLoop, ThePeriodComesFromTheDesignFromThirtySeconds) {
  const std::vector<std::pair<std::int64_t, std::pair<int, int>>> cases = {
      {29, {48'000, 72'000}}, {30, {24'000, 36'000}}, {90, {72'000, 108'000}}};
  for (const auto& [every, range] : cases) {
    SCOPED_TRACE(every);
    UpdaterRig rig;
    rig.Link([every = every](InstalledNote& n) { n.checkEverySec = every; });
    base::FakeClock& clock = rig.LoopClock();
    std::mutex mu;
    std::vector<base::Time> at;
    auto o = rig.Settings();
    o.loopCheck = [&] {
      std::lock_guard lock(mu);
      at.push_back(clock.Now());
      return base::Status();
    };
    auto count = [&] {
      std::lock_guard lock(mu);
      return at.size();
    };
    auto u = rig.Make(o);
    // Steps of 100 ms until six checks have been made; the loop is asleep before each step.
    while (count() < 6) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(mu);
    for (std::size_t i = 1; i < 6; ++i) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at[i].Sub(at[i - 1]));
      EXPECT_GE(wait.count(), range.first);
      EXPECT_LT(wait.count(), range.second + 100);
    }
  }
}

TEST(SiteUpdaterLoop, NoChecksWhileUnlinked) {
  UpdaterRig rig;
  rig.Link();
  base::FakeClock& clock = rig.LoopClock();
  rig.Site().Answer({Reply(401), Reply(200, "{}")});
  auto u = rig.Make(rig.Settings(/*loop=*/true));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return u->Status()["unlinked"] == true; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (int i = 0; i < 5; ++i) {
    clock.Advance(std::chrono::seconds(73));
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  u->Nudge("design");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(rig.Site().Requests().size(), 1u);
  EXPECT_EQ(u->Checks(), 1);
  const auto logged = rig.Fx().Logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "warning: design update check: this device is no longer linked to its "
                      "design on the site; download Ostrovel for it again to link it"),
            logged.end());

  // An install ends it: the loop asks at once with the new version.
  u->InstalledFromBundle(Bundle(4, std::nullopt));
  EXPECT_TRUE(WaitUntil([&] { return rig.Site().Requests().size() == 2; }));
  EXPECT_EQ(rig.Site().Last().Header("X-Installed-Version"), "4");
}

TEST(SiteUpdaterLoop, AFailedAutomaticInstallIsLoggedOncePerOffer) {
  // A download that fails records nothing, so the offer is tried again at each cycle; its failure
  // is logged once per offered version and text.
  UpdaterRig rig;
  rig.Link();
  base::FakeClock& clock = rig.LoopClock();
  const base::Json five = Reply(200, R"({"design":{"version":5}})");
  const base::Json busy = Reply(503, R"({"error":"portal busy"})");
  rig.Site().Answer(
      {five, busy, five, busy, five, busy, Reply(200, R"({"design":{"version":6}})"), busy});
  auto u = rig.Make(rig.Settings(/*loop=*/true));
  auto failures = [&] {
    const auto logged = rig.Fx().Logged();
    return std::count(logged.begin(), logged.end(), "error: design update: portal busy");
  };
  base::Duration wait = std::chrono::seconds(5);
  for (std::size_t cycle = 1; cycle <= 4; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(wait);
    wait = std::chrono::seconds(73);
    ASSERT_TRUE(WaitUntil([&] { return rig.Site().Requests().size() == 2 * cycle; }));
    // Asleep again: the cycle, its install and its log line are over.
    ASSERT_TRUE(WaitUntil(
        [&] { return clock.Sleepers() == 1 && u->Checks() == static_cast<std::int64_t>(cycle); }));
    EXPECT_EQ(failures(), cycle < 4 ? 1 : 2);
  }
  const base::Json info = u->Status();
  EXPECT_EQ(info["available"]["version"], 6);
  EXPECT_FALSE(info.contains("failedVersion")) << info;
  EXPECT_EQ(info["lastError"], "portal busy");
}

TEST(SiteUpdaterState, ReloadAndInstallsBringTheLinkInLine) {
  // A recorded server without a stored token is no link.
  {
    UpdaterRig rig;
    ASSERT_TRUE(rig.Fx().Api().Installed().Update([&](InstalledNote& n) {
      n.updateServer = rig.Site().Url();
      return true;
    }));
    auto u = rig.Make(rig.Settings());
    EXPECT_EQ(u->Status()["enabled"], false);
    EXPECT_EQ(u->HubURL(), "");
    EXPECT_FALSE(u->Check());
  }
  UpdaterRig rig;
  rig.Link([](InstalledNote& n) {
    n.failedVersion = 4;
    n.failedError = "did not start";
  });
  auto u = rig.Make(rig.Settings());
  base::Json info = u->Status();
  EXPECT_EQ(info["enabled"], true);
  EXPECT_EQ(info["server"], rig.Site().Url());
  EXPECT_EQ(info["autoAccept"], true);  // never set: on
  EXPECT_EQ(info["failedVersion"], 4);
  rig.Site().Answer({Reply(401)});
  EXPECT_FALSE(u->Check());

  // The same design without update.json keeps the link and clears the failure and "unlinked".
  u->InstalledFromBundle(Bundle(5, std::nullopt));
  info = u->Status();
  EXPECT_EQ(info["enabled"], true);
  EXPECT_EQ(info["server"], rig.Site().Url());
  EXPECT_EQ(info["unlinked"], false);
  EXPECT_FALSE(info.contains("failedVersion"));
  EXPECT_EQ(rig.Fx().Api().Installed().Read().failedVersion, 0);
  EXPECT_EQ(info["lastInstalledVersion"], 5);

  // A design whose install ended the link (the record no longer names the portal) turns it off.
  ASSERT_TRUE(rig.Fx().Api().Installed().Update([](InstalledNote& n) {
    n.updateServer.clear();
    return true;
  }));
  u->InstalledFromBundle(Bundle(1, std::nullopt, "other"));
  info = u->Status();
  EXPECT_EQ(info["enabled"], false);
  EXPECT_FALSE(info.contains("server"));
  EXPECT_EQ(info["designId"], "other");
}

TEST(UpdateRoutes, RolesAuditsAndSwitches) {
  UpdaterRig rig(/*withUpdater=*/true);
  ApiFixture& f = rig.Fx();
  struct RoleCase {
    std::string role, method, path, body;
    int status;
  };
  const std::vector<RoleCase> roles = {
      {"viewer", "GET", "/api/ota", "", 200},
      {"viewer", "POST", "/api/ota", R"({"allowed":true})", 403},
      {"viewer", "GET", "/api/update", "", 200},
      {"viewer", "POST", "/api/update/check", "", 403},
      {"operator", "POST", "/api/update/check", "", 409},
      {"operator", "POST", "/api/update/install", "", 403},
      {"operator", "POST", "/api/update/settings", "{}", 403},
      {"admin", "POST", "/api/update/install", "", 409},
  };
  for (const auto& c : roles) {
    EXPECT_EQ(f.SendAs(c.role, c.method, c.path, c.body).status, c.status)
        << c.role << " " << c.method << " " << c.path;
  }
  EXPECT_EQ(f.SendAs("operator", "POST", "/api/update/check").Error(), kNoSiteLink);

  // The OTA switch changes only the record.
  EXPECT_EQ(f.SendAs("viewer", "GET", "/api/ota").Json(), (base::Json{{"allowed", true}}));
  auto off = f.SendAs("admin", "POST", "/api/ota", R"({"allowed":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.Json(), (base::Json{{"allowed", false}}));
  EXPECT_TRUE(f.Api().Installed().Read().otaOff);
  EXPECT_EQ(f.SendAs("viewer", "GET", "/api/ota").Json(), (base::Json{{"allowed", false}}));
  EXPECT_EQ(f.SendAs("admin", "POST", "/api/ota", "{").status, 400);

  // Settings with an empty object turn automatic acceptance off and record the choice.
  auto settings = f.SendAs("admin", "POST", "/api/update/settings", "{}");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.Json()["autoAccept"], false);
  const InstalledNote note = f.Api().Installed().Read();
  EXPECT_TRUE(note.autoAcceptSet);
  EXPECT_FALSE(note.autoAccept);
  EXPECT_EQ(f.SendAs("admin", "POST", "/api/update/settings", R"({"autoAccept":true})")
                .Json()["autoAccept"],
            true);
  EXPECT_EQ(f.SendAs("admin", "POST", "/api/update/settings", "[").status, 400);
  const std::vector<std::string> audit = f.Audit();
  const std::vector<std::string> want = {
      "u-admin:ota:updates of the edge software from the site: allowed=false",
      "u-admin:update-settings:autoAccept=false",
      "u-admin:update-settings:autoAccept=true",
  };
  EXPECT_EQ(audit, want);

  // A check through the route reports the OTA switch; its answer is the state document.
  ASSERT_TRUE(f.Secrets().Set(kSiteLinkCredential, kToken));
  f.Api().DesignUpdater().InstalledFromBundle(Bundle(2, rig.Site().Url()));
  rig.Site().Answer({Reply(200, R"({"design":{"version":3}})")});
  auto checked = f.SendAs("operator", "POST", "/api/update/check");
  EXPECT_EQ(checked.status, 200);
  EXPECT_EQ(checked.Json()["lastResult"], "design version 3 is available");
  EXPECT_EQ(rig.Site().Last().Header("X-Ota"), "off");
  EXPECT_EQ(f.SendAs("viewer", "GET", "/api/runtime").Json()["update"]["installedVersion"], 2);

  // A record that cannot be written: 500, nothing audited.
  fs::remove(f.Dir() / kInstalledNoteFile);
  fs::create_directories(f.Dir() / kInstalledNoteFile / "x");
  auto failed = f.SendAs("admin", "POST", "/api/update/settings", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.Error().starts_with("cannot record the choice: ")) << failed.Error();
  EXPECT_EQ(f.SendAs("admin", "POST", "/api/ota", "{}").status, 500);
  EXPECT_EQ(f.Audit().size(), want.size());
}

// A failed runtime build is held back until an operator asks for a check; a viewer's ask does
// not lift the hold, and the operator's word is audited under the operator's name.
TEST(UpdateRoutes, AnOperatorsCheckLetsAFailedBuildBeFetchedAgain) {
  service::FakeManager services;  // not an installed service: every offer taken fails
  UpdaterRig rig(true, [&](fixture::FixtureOptions& o) { o.services = &services; });
  ApiFixture& f = rig.Fx();
  ASSERT_TRUE(f.Secrets().Set(kSiteLinkCredential, kToken));
  Updater& u = f.Api().DesignUpdater();
  u.InstalledFromBundle(Bundle(2, rig.Site().Url()));
  bundle::Update up{"2.0.0", bundle::BuildPlatform(), std::string(64, 'a'), 10,
                    "https://127.0.0.1/build"};
  const base::Json offered = Reply(
      200,
      base::WriteJson(base::Json{
          {"runtime",
           {{"update", bundle::ToJson(bundle::UpdateFile{up, tarveloquin::testing::SignWithTestKey(
                                                                 bundle::SignedText(up))})}}}}));
  auto count = [&](std::string_view start) {
    const auto logged = f.Logged();
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.starts_with(start); });
  };
  const std::string taken = "info: the site sent edge software 2.0.0";
  const std::string failed = "error: the update of the edge software to 2.0.0 failed: ";

  // Nothing held back: an operator's check audits nothing.
  rig.Site().Answer({Reply(304)});
  ASSERT_EQ(f.SendAs("operator", "POST", "/api/update/check").status, 200);
  EXPECT_TRUE(f.Audit().empty());

  // The loop's check takes the offer, which fails; the loop's next check leaves it alone, and so
  // does the one after a viewer's refused ask.
  rig.Site().Answer({offered});
  ASSERT_TRUE(u.Check());
  ASSERT_TRUE(WaitUntil([&] { return count(failed) == 1; }));
  rig.Site().Answer({offered});
  ASSERT_TRUE(u.Check());
  EXPECT_EQ(f.SendAs("viewer", "POST", "/api/update/check").status, 403);
  rig.Site().Answer({offered});
  ASSERT_TRUE(u.Check());
  EXPECT_EQ(count(taken), 1);
  EXPECT_EQ(u.Status()["software"]["state"], "failed");

  // An operator's check: audited, and the offer in its answer is taken again.
  rig.Site().Answer({offered});
  ASSERT_EQ(f.SendAs("operator", "POST", "/api/update/check").status, 200);
  EXPECT_EQ(f.Audit(), (std::vector<std::string>{
                           "u-operator:software-retry:edge software 2.0.0 may be fetched again "
                           "when the site offers it"}));
  EXPECT_EQ(count("info: edge software 2.0.0 is fetched again when the site offers it: "
                  "u-operator asked for a check"),
            1);
  ASSERT_TRUE(WaitUntil([&] { return count(failed) == 2; }));
  EXPECT_EQ(count(taken), 2);
}

// ---- Installs from the site ----

// An update.json linking to the test portal.
std::string LinkTo(const std::string& server) {
  return base::WriteJson(base::Json{{"format", "tarveloquin-update"},
                                    {"version", 1},
                                    {"server", server},
                                    {"projectId", "press-line"},
                                    {"token", std::string(kToken)},
                                    {"checkEverySec", 60}});
}

base::Json BundleReply(const std::string& zip) {
  base::Json a = Reply(200);
  a["body64"] = crypto::Base64Encode(zip);
  return a;
}

// A design the engine cannot start: its device's protocol is served by a driver that fails.
fixture::BundleSpec Unstartable(std::int64_t version,
                                std::vector<std::pair<std::string, std::string>> members) {
  fixture::BundleSpec b{
      .project = fixture::DesignProject("press-line", "Press line v" + std::to_string(version)),
      .slug = "line",
      .flowVersion = version,
      .members = std::move(members)};
  b.project.devices[0].protocol = "api-broken";
  return b;
}

std::unique_ptr<sources::TestEntry> BrokenProtocol() {
  return std::make_unique<sources::TestEntry>(
      [](const project::Project&, const std::vector<project::Device>&,
         const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
        return base::Fail("the press does not answer");
      },
      sources::Addressing::kText, std::vector<std::string>{"api-broken"}, /*eventDriven=*/true);
}

void WithEngine(fixture::FixtureOptions& o) { o.engine = true; }
void WithEngineAsFiles(fixture::FixtureOptions& o) {
  o.engine = true;
  o.api.activation = true;
}

bool Has(const std::vector<std::string>& lines, std::string_view start, std::string_view end = "") {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(start) && l.ends_with(end) && l.size() >= start.size() + end.size();
  });
}

TEST(SiteInstall, AutomaticInstallsAndADesignThatDoesNotStartAsFiles) {
  auto broken = BrokenProtocol();
  UpdaterRig rig(false, WithEngineAsFiles);
  rig.Link([](InstalledNote& n) {
    n.designId = "press-line";
    n.projectId = "press-line";
  });
  const std::string url = rig.Site().Url();
  fixture::BundleSpec good{.slug = "line",
                           .flowVersion = 4,
                           .members = {{"update.json", LinkTo(url)}, {"a.csv", "a-of-4"}}};
  fixture::BundleSpec bad = Unstartable(5, {{"update.json", LinkTo(url)}, {"a.csv", "a-of-5"}});
  const base::Json five = Reply(200, R"({"design":{"version":5}})");
  rig.Site().Answer({Reply(200, R"({"design":{"version":4}})"),
                     BundleReply(fixture::PackBundle(good)), five,
                     BundleReply(fixture::PackBundle(bad)), five});
  auto u = rig.Make(rig.Settings(/*loop=*/true));
  base::FakeClock& clock = rig.LoopClock();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  // Version 4 installs and wakes the loop; 5 is offered, fails and wakes it again; the check
  // after that reports the failure and leaves the offer alone.
  ASSERT_TRUE(
      WaitUntil([&] { return rig.Site().Requests().size() == 5; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1 && u->Checks() == 3; }));
  const auto requests = rig.Site().Requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r.path);
  const std::string state = "/api/device/design/";
  const std::string bundle = "/api/device/design/bundle/";
  EXPECT_EQ(paths, (std::vector<std::string>{state, bundle, state, bundle, state}));
  EXPECT_EQ(requests[2].Header("X-Installed-Version"), "4");
  EXPECT_FALSE(requests[2].Header("X-Update-Failed-Version"));
  EXPECT_EQ(requests[4].Header("X-Installed-Version"), "4");
  EXPECT_EQ(requests[4].Header("X-Update-Failed-Version"), "5");

  const base::Json info = u->Status();
  // The check after the failure was a good one: the failure stays in the failure record.
  const std::string text = info.value("failedError", "");
  EXPECT_FALSE(info.contains("lastError")) << info;
  EXPECT_TRUE(text.starts_with("version 5 did not start and the previous design was put back: "))
      << info;
  EXPECT_EQ(requests[4].Header("X-Update-Error"), PercentEncodeSegment(text.substr(0, 300)));
  EXPECT_EQ(info["installedVersion"], 4);
  EXPECT_EQ(info["failedVersion"], 5);
  EXPECT_EQ(info["failedError"], text);
  EXPECT_EQ(info["available"]["version"], 5);
  EXPECT_EQ(info["state"], "idle");
  const InstalledNote note = rig.Fx().Api().Installed().Read();
  EXPECT_EQ(note.flowVersion, 4);
  EXPECT_EQ(note.failedVersion, 5);
  EXPECT_EQ(note.failedError, text);

  // Version 4 runs again from its own files.
  EXPECT_EQ(rig.Fx().Engine().Status().state, engine::kStateRunning);
  EXPECT_EQ(rig.Fx().Engine().Status().projectName, "Press line");
  auto design = ReadProjectFile(rig.Fx().Api().Config());
  ASSERT_TRUE(design);
  EXPECT_EQ(design->name, "Press line");
  EXPECT_EQ(base::ReadFile(fs::path(rig.Fx().Api().Config()).parent_path() / "a.csv").value_or(""),
            "a-of-4");
  const auto logged = rig.Fx().Logged();
  EXPECT_TRUE(Has(
      logged, "info: design update installed: Press line version 4 (design update from the site)"));
  EXPECT_TRUE(Has(logged, "warning: design update to version 5 did not start (",
                  "); the previous design is running again"));
  EXPECT_TRUE(Has(logged, "error: design update: version 5 did not start"));
}

TEST(SiteInstall, ADeploymentThatDoesNotStartGivesWayToTheOneBefore) {
  auto broken = BrokenProtocol();
  const std::string put = "version 5 did not start and the previous design was put back: ";
  const std::string notPut =
      "version 5 did not start and the previous design could not be put back: ";
  // Nothing ran before, in the deployment store or as files: nothing is put back or started.
  // As files, the design that did not start is no previous design for an install asked for
  // again by hand either (the store keeps a deployment that did not start active).
  struct Mode {
    void (*options)(fixture::FixtureOptions&);
    int attempts;
  };
  for (const Mode& mode : {Mode{WithEngine, 1}, Mode{WithEngineAsFiles, 2}}) {
    UpdaterRig rig(false, mode.options);
    rig.Link();
    auto u = rig.Make(rig.Settings());
    rig.Site().Answer({Reply(200, R"({"design":{"version":5}})"),
                       BundleReply(fixture::PackBundle(Unstartable(5, {}))),
                       BundleReply(fixture::PackBundle(Unstartable(5, {})))});
    ASSERT_TRUE(u->Check());
    for (int attempt = 0; attempt < mode.attempts; ++attempt) {
      auto st = u->Install("design update by ann");
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(notPut)) << st.error().Message();
      EXPECT_EQ(u->Status()["failedVersion"], 5);
      EXPECT_EQ(rig.Fx().Api().Config(), "");
      EXPECT_FALSE(Has(rig.Fx().Logged(), "warning: design update to version 5"));
      EXPECT_FALSE(Has(rig.Fx().Logged(), "error: design update to version 5"));
      EXPECT_NE(rig.Fx().Engine().Status().state, engine::kStateRunning);
    }
  }
  UpdaterRig rig(false, WithEngine);
  rig.Link([](InstalledNote& n) {
    n.designId = "press-line";
    n.projectId = "press-line";
  });
  auto u = rig.Make(rig.Settings());
  rig.Site().Answer({Reply(200, R"({"design":{"version":4}})"),
                     BundleReply(fixture::PackBundle({.flowVersion = 4})),
                     Reply(200, R"({"design":{"version":5}})"),
                     BundleReply(fixture::PackBundle(Unstartable(5, {})))});
  ASSERT_TRUE(u->Check());
  ASSERT_TRUE(u->Install("design update by ann"));
  EXPECT_EQ(rig.Fx().Api().ActiveVersion().value_or(-1), 1);
  ASSERT_TRUE(u->Check());
  auto st = u->Install("design update by ann");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(put)) << st.error().Message();
  EXPECT_EQ(rig.Fx().Api().ActiveVersion().value_or(-1), 1);
  const engine::Status running = rig.Fx().Engine().Status();
  EXPECT_EQ(running.state, engine::kStateRunning);
  EXPECT_EQ(running.version, 1);
  EXPECT_EQ(running.projectName, "Press line");
  const InstalledNote note = rig.Fx().Api().Installed().Read();
  EXPECT_EQ(note.flowVersion, 4);
  EXPECT_EQ(note.failedVersion, 5);
  const base::Json info = u->Status();
  EXPECT_EQ(info["installedVersion"], 4);
  EXPECT_EQ(info["failedVersion"], 5);
  EXPECT_EQ(info["lastError"], st.error().Message());
  const auto audit = rig.Fx().Audit();
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "design update by ann:bundle-install:Press line flow version 4"),
            audit.end());
  EXPECT_TRUE(Has(rig.Fx().Logged(), "warning: design update to version 5 did not start (",
                  "); the previous design is running again"));
}

TEST(SiteInstall, RefusedBundlesAndAnEndedLink) {
  UpdaterRig rig;
  rig.Link();
  auto u = rig.Make(rig.Settings());
  const std::string refused = "the downloaded bundle was refused: ";
  auto offer = [](int v) { return Reply(200, fmt::format(R"({{"design":{{"version":{}}}}})", v)); };
  base::Json huge = Reply(200, "z");
  huge["repeat"] = kPortalBundleLimit + 1;
  struct Case {
    std::string name;
    std::vector<base::Json> answers;  // a check's, when there is an offer, then the download's
    std::string error;                // a prefix when it ends in ": "
    std::int64_t failed;              // the recorded version afterwards
    bool unlinked = false;
  };
  const std::vector<Case> cases = {
      {"no offer, not a bundle",
       {Reply(200, "not a zip")},
       refused + "this is not an activation bundle: ",
       0},
      {"offered, not a bundle",
       {offer(6), Reply(200, "not a zip")},
       refused + "this is not an activation bundle: ",
       6},
      {"offered, too large",
       {offer(7), huge},
       refused + "the file is larger than an activation bundle can be",
       7},
      {"ended on the download", {offer(8), Reply(401)}, "the site answered 401", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Site().Answer(c.answers);
    if (c.answers.size() == 2) {
      ASSERT_TRUE(u->Check());
    }
    auto st = u->Install("design update by ann");
    ASSERT_FALSE(st);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    const base::Json info = u->Status();
    EXPECT_EQ(info["state"], "idle");
    EXPECT_EQ(info["lastError"], st.error().Message());
    EXPECT_EQ(info.value("failedVersion", 0), c.failed);
    EXPECT_EQ(info["unlinked"], c.unlinked);
    EXPECT_EQ(rig.Fx().Api().Installed().Read().failedVersion, c.failed);
    if (c.failed != 0 && !c.unlinked) {
      EXPECT_EQ(info["failedError"], st.error().Message());
      EXPECT_EQ(rig.Fx().Api().Installed().Read().failedError, st.error().Message());
    }
  }
  EXPECT_FALSE(u->Status().contains("available"));

  // Without a link nothing is asked and the state stays.
  UpdaterRig bare;
  auto idle = bare.Make(bare.Settings());
  auto st = idle->Install("design update by ann");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoSiteLink);
  EXPECT_FALSE(idle->Status().contains("lastError"));
  EXPECT_TRUE(bare.Site().Requests().empty());
}

// ---- Runtime software offers ----

std::string Sha256Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : crypto::Sha256(bytes)) out += fmt::format("{:02x}", c);
  return out;
}

TEST(SoftwareOffers, TakenOnlyWhenTheyCanBeAndHandedOverOnce) {
  service::FakeManager services;
  UpdaterRig rig(false, [&](fixture::FixtureOptions& o) { o.services = &services; });
  rig.Link();
  tarveloquin::testing::DownloadHost host;
  const std::string build = "#!/bin/sh\necho the new build\n" + std::string(50000, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(host.Www() / "build", build));
  // One file of authorities for the portal and the download host.
  TempDir programDir;
  const fs::path ca = programDir / "ca.pem";
  ASSERT_TRUE(base::WriteFileAtomic(ca, base::ReadFile(rig.Site().CaFile()).value_or("") +
                                            base::ReadFile(host.CaFile()).value_or("")));
  const fs::path program = programDir / "bin" / "tarveloquin-gateway";
  ASSERT_TRUE(base::MakeDirs(program.parent_path(), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(program, "#!/bin/sh\n"));

  struct Launched {
    fs::path exe, file, dataDir;
    std::string from, version;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Launched> launched;
  bool release = false;
  std::string launchError;  // what the launcher fails with; empty: it starts
  auto settings = [&] {
    auto o = rig.Settings();
    o.caFile = ca.string();
    o.programPath = program.string();
    o.buildKey = bundle::MustKey(tarveloquin::testing::kTestPublicKey);
    o.launch = [&](const fs::path& exe, const fs::path& file, const fs::path& dataDir,
                   std::string_view from, const bundle::UpdateFile& offer) {
      std::unique_lock lock(mu);
      launched = Launched{exe, file, dataDir, std::string(from), offer.update.version};
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return launchError.empty() ? base::Status() : base::Fail(launchError);
    };
    return o;
  };
  auto offer = [&](const std::string& version) {
    bundle::Update up{version, bundle::BuildPlatform(), Sha256Hex(build),
                      static_cast<std::int64_t>(build.size()), host.Url("127.0.0.1", "build")};
    return bundle::UpdateFile{up, tarveloquin::testing::SignWithTestKey(bundle::SignedText(up))};
  };
  auto software = [](SiteUpdater& u) {
    const base::Json info = u.Status();
    return info.contains("software") ? info["software"] : base::Json();
  };
  auto count = [&](std::string_view start) {
    const auto logged = rig.Fx().Logged();
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.starts_with(start); });
  };
  auto u = rig.Make(settings());

  // The running version is no offer.
  u->SoftwareOffered(offer("1.2.3"));
  EXPECT_TRUE(software(*u).is_null());
  // OTA off: shown, not fetched.
  ASSERT_TRUE(rig.Fx().Api().Installed().Update([](InstalledNote& n) {
    n.otaOff = true;
    return true;
  }));
  u->SoftwareOffered(offer("2.0.0"));
  EXPECT_EQ(software(*u), (base::Json{{"version", "2.0.0"},
                                      {"state", "off"},
                                      {"error",
                                       "updates of the edge software from the site are "
                                       "turned off at this gateway"}}));
  ASSERT_TRUE(rig.Fx().Api().Installed().Update([](InstalledNote& n) {
    n.otaOff = false;
    return true;
  }));

  // Not an installed service: failed, written down and reported; the portal's answer carries it.
  const std::string byHand =
      "this gateway does not run as an installed service, so it cannot replace its own program; "
      "install edge software 2.0.0 by hand";
  rig.Site().Answer({Reply(200, base::WriteJson(base::Json{
                                    {"runtime", {{"update", bundle::ToJson(offer("2.0.0"))}}}})),
                     Reply(304)});
  ASSERT_TRUE(u->Check());
  // The log line comes last, after the result file.
  ASSERT_TRUE(WaitUntil([&] {
    return count("error: the update of the edge software to 2.0.0 failed: " + byHand) == 1;
  }));
  EXPECT_EQ(software(*u)["state"], "failed");
  EXPECT_EQ(software(*u)["error"], byHand);
  auto result = selfupdate::ReadResult(rig.Fx().Dir());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->from, "1.2.3");
  EXPECT_EQ(result->to, "2.0.0");
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->error, byHand);
  ASSERT_TRUE(u->Check());
  EXPECT_EQ(rig.Site().Last().Header("X-Software-Update-Failed"), "2.0.0");
  EXPECT_EQ(rig.Site().Last().Header("X-Software-Update-Error"), PercentEncodeSegment(byHand));
  EXPECT_TRUE(host.Requests().empty());

  // After a restart it is still failed, and the same version is not fetched again.
  u.reset();
  u = rig.Make(settings());
  EXPECT_EQ(software(*u),
            (base::Json{{"version", "2.0.0"}, {"state", "failed"}, {"error", byHand}}));
  EXPECT_EQ(count("warning: the update of the edge software to 2.0.0 failed: " + byHand), 1);
  services.Set({.installed = true, .running = true});
  u->SoftwareOffered(offer("2.0.0"));
  EXPECT_EQ(software(*u)["state"], "failed");
  EXPECT_EQ(count("info: the site sent edge software 2.0.0"), 1);

  // A signed build is fetched beside the program and handed over; an offer meanwhile is dropped.
  u->SoftwareOffered(offer("2.1.0"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return launched.has_value(); }));
  }
  EXPECT_EQ(software(*u), (base::Json{{"version", "2.1.0"}, {"state", "downloading"}}));
  u->SoftwareOffered(offer("2.2.0"));
  EXPECT_EQ(software(*u)["version"], "2.1.0");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return software(*u).value("state", "") == "installing"; }));
  EXPECT_EQ(software(*u), (base::Json{{"version", "2.1.0"}, {"state", "installing"}}));
  EXPECT_EQ(launched->exe, program);
  EXPECT_EQ(launched->file, program.parent_path() / "edge-update-2.1.0.new");
  EXPECT_EQ(base::ReadFile(launched->file).value_or(""), build);
  EXPECT_EQ(launched->dataDir, rig.Fx().Dir());
  EXPECT_EQ(launched->from, "1.2.3");
  EXPECT_EQ(launched->version, "2.1.0");
  EXPECT_EQ(count("warning: edge software 2.1.0 is fetched and checked; the service restarts on "
                  "it now, and goes back to 1.2.3 if it does not start"),
            1);
  EXPECT_EQ(count("info: the site sent edge software 2.2.0"), 0);
  // Handed over once: the same offer again is no offer.
  u->SoftwareOffered(offer("2.1.0"));
  EXPECT_EQ(count("info: the site sent edge software 2.1.0"), 1);

  // A build whose signature does not hold is not fetched, nor is one older than the running
  // build; one the launcher cannot start is removed again. Each is a failure of its version.
  struct Failing {
    std::string version;
    bool tamper;
    std::string error;
    bool launches;
  };
  const std::vector<Failing> failing = {
      {"2.4.0", true, "the update's signature is not the maker's", false},
      {"1.0.0", false,
       "edge software 1.0.0 is not newer than version 1.2.3, which runs here; only a newer build "
       "replaces it",
       false},
      {"2.5.0", false, "the applier did not start", true},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.version);
    bundle::UpdateFile o = offer(f.version);
    if (f.tamper) o.update.size += 1;
    const std::string requests = host.Requests();
    {
      std::lock_guard lock(mu);
      launched.reset();
      launchError = f.launches ? f.error : "";
    }
    u->SoftwareOffered(o);
    ASSERT_TRUE(WaitUntil([&] {
      return count("error: the update of the edge software to " + f.version + " failed: ") == 1;
    }));
    EXPECT_EQ(software(*u)["state"], "failed");
    EXPECT_NE(software(*u)["error"].get<std::string>().find(f.error), std::string::npos);
    EXPECT_EQ(selfupdate::ReadResult(rig.Fx().Dir())->to, f.version);
    EXPECT_EQ(host.Requests() == requests, !f.launches);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(launched.has_value(), f.launches);
    }
    EXPECT_FALSE(fs::exists(program.parent_path() / ("edge-update-" + f.version + ".new")));
  }

  // A failed version stays held back when the site offers it again, until an operator asks for a
  // check: the site's offer in that check's answer is taken once more, and a new failure holds
  // it back again.
  const std::string sent = "info: the site sent edge software 2.5.0";
  const std::string failedAgain = "error: the update of the edge software to 2.5.0 failed: ";
  u->SoftwareOffered(offer("2.5.0"));
  EXPECT_EQ(count(sent), 1);
  u->RetryFailedSoftware("u-op");
  EXPECT_EQ(count("info: edge software 2.5.0 is fetched again when the site offers it: u-op asked "
                  "for a check"),
            1);
  rig.Site().Answer({Reply(200, base::WriteJson(base::Json{
                                    {"runtime", {{"update", bundle::ToJson(offer("2.5.0"))}}}}))});
  ASSERT_TRUE(u->Check());
  ASSERT_TRUE(WaitUntil([&] { return count(failedAgain) == 2; }));
  EXPECT_EQ(count(sent), 2);
  u->SoftwareOffered(offer("2.5.0"));
  EXPECT_EQ(count(sent), 2);
  u->RetryFailedSoftware("u-op");  // each word lifts the failure that stands then
  EXPECT_EQ(count("info: edge software 2.5.0 is fetched again"), 2);

  // A fetch cut short by the end of the updater records nothing against its version.
  base::Json slow = Reply(200, build);
  slow["delay"] = 30.0;
  rig.Site().Answer({slow});
  auto slowOffer = [&] {
    bundle::Update up{"2.3.0", bundle::BuildPlatform(), Sha256Hex(build),
                      static_cast<std::int64_t>(build.size()), rig.Site().Url() + "/build"};
    return bundle::UpdateFile{up, tarveloquin::testing::SignWithTestKey(bundle::SignedText(up))};
  }();
  u->SoftwareOffered(slowOffer);
  ASSERT_TRUE(WaitUntil([&] { return rig.Site().Last().path == "/build"; }));
  const auto stopAt = std::chrono::steady_clock::now();
  u.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
  EXPECT_EQ(selfupdate::ReadResult(rig.Fx().Dir())->to, "2.5.0");
  EXPECT_EQ(count("error: the update of the edge software to 2.3.0"), 0);

  // A failed result of the version that runs now (the new build came up) is no failure.
  selfupdate::NoteFailure(rig.Fx().Dir(), "1.0.0", "1.2.3", base::Error("stopped late"));
  u.reset();
  u = rig.Make(settings());
  EXPECT_TRUE(software(*u).is_null());
}

}  // namespace
}  // namespace tarveloquin::api
