// The reference protocol picked up by the rest of the program with no file outside this folder
// naming it: design validation runs its device rules, link key and address check, the io-tag file
// carries its devices, and `run` starts a project with such a device against a peer in this test,
// its values reaching the tag table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/gateway/serve.hpp"
#include "cmd/gateway/validate_cmd.hpp"
#include "iotag/iotag.hpp"
#include "platform/tcp.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"
#include "tags/value.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::lineproto {
namespace {

using base::Json;

// A design of one line-tcp device "Press" (with `device` merged over it) and its two tags.
std::string LineDesign(const Json& device, const std::string& speedPath = "speed") {
  Json d = {{"id", "d1"},          {"name", "Press"}, {"enabled", true}, {"protocol", "line-tcp"},
            {"host", "127.0.0.1"}, {"port", 7070}};
  d.update(device);
  Json design = {{"format", "tarveloquin-gateway-project"},
                 {"version", 1},
                 {"name", "Plant"},
                 {"devices", Json::array({d})}};
  design["tags"] = Json::array({{{"tagId", "t1"},
                                 {"name", "Speed"},
                                 {"enabled", true},
                                 {"dataType", "float64"},
                                 {"source", {{"deviceId", "d1"}, {"path", speedPath}}}},
                                {{"tagId", "t2"},
                                 {"name", "State"},
                                 {"enabled", true},
                                 {"dataType", "string"},
                                 {"source", {{"deviceId", "d1"}, {"path", "state"}}}}});
  return base::WriteJson(design);
}

// The design as `run` and `validate` read it from a file.
project::Project LoadLineDesign(const testing::TempDir& dir, const std::string& text) {
  auto path = dir.Path() / "design.json";
  EXPECT_TRUE(base::WriteFileAtomic(path, text));
  auto loaded = cmd::gateway::LoadProjectFile(path.string());
  EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
  return loaded.value_or(project::Project{});
}

// The device findings and the tag errors, one "level scope id field: message" line each.
std::vector<std::string> ItemFindings(const validation::Report& report) {
  std::vector<std::string> out;
  for (const adapter::Issue& i : report.issues) {
    if (i.scope == "device" || (i.scope == "tag" && i.level == "error")) {
      out.push_back(fmt::format("{} {} {} {}: {}", i.level, i.scope, i.id, i.field, i.message));
    }
  }
  return out;
}

TEST(LineProtocolValidation, DeviceRulesLinksAndAddresses) {
  struct Case {
    std::string name;
    std::string design;
    std::vector<std::string> findings;
  };
  const Json second = {{"id", "d2"},          {"name", "Press 2"},
                       {"enabled", true},     {"protocol", "line-tcp"},
                       {"host", "127.0.0.1"}, {"port", 7070}};
  Json twoOnOneLink = Json::parse(LineDesign(Json::object()));
  twoOnOneLink["devices"].push_back(second);
  const std::vector<Case> cases = {
      {"valid", LineDesign(Json::object()), {}},
      // Port 0 takes the protocol's default, so only a port out of range is wrong.
      {"default port", LineDesign({{"port", 0}}), {}},
      {"no host", LineDesign({{"host", " "}}), {"error device d1 host: host is required"}},
      {"port out of range",
       LineDesign({{"port", 70000}}),
       {"error device d1 port: port must be 1-65535"}},
      {"address of two words",
       LineDesign(Json::object(), "speed\nREAD state"),
       {"error tag t1 source.path: \"speed\\nREAD state\" is not one word of visible characters"}},
      {"two devices on one endpoint and unit",
       base::WriteJson(twoOnOneLink),
       {"warning device d2 unitId: same link and Unit ID as device \"Press\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    validation::Report report = validation::Validate(LoadLineDesign(dir, c.design));
    EXPECT_EQ(ItemFindings(report), c.findings);
  }
}

TEST(LineProtocolIoTag, DevicesKeepTheirProtocolBothWays) {
  testing::TempDir dir;
  project::Project source = LoadLineDesign(dir, LineDesign({{"host", "plc-7"}, {"port", 7071}}));
  iotag::IoTagFile file = iotag::ExportIoTag(source);
  ASSERT_EQ(file.devices.size(), 1u);
  EXPECT_EQ(file.devices[0].protocol, "line-tcp");
  EXPECT_EQ(file.devices[0].connection["host"], "plc-7");
  EXPECT_EQ(file.devices[0].connection["port"], 7071);

  project::Project target;
  auto imported = iotag::ImportIoTag(target, base::WriteJson(iotag::ToJson(file)), "");
  ASSERT_TRUE(imported.has_value()) << imported.error().Message();
  ASSERT_EQ(target.devices.size(), 1u);
  EXPECT_EQ(target.devices[0].protocol, "line-tcp");
  EXPECT_EQ(target.devices[0].host, "plc-7");
  EXPECT_EQ(target.devices[0].port, 7071);
}

// What a peer sends back for one request line; none closes the connection instead.
using LineReply = std::function<std::optional<std::string>(const std::string& request)>;

// A line-tcp device on loopback: answers each "READ <name>" from its table, "ERR" otherwise, or
// each request as `reply` says.
class LinePeer {
 public:
  explicit LinePeer(std::map<std::string, std::string> values)
      : LinePeer([values = std::move(values)](const std::string& request) {
          auto value = request.starts_with("READ ") ? values.find(request.substr(5)) : values.end();
          return std::optional<std::string>(value != values.end() ? value->second + "\n"
                                                                  : "ERR unknown\n");
        }) {}
  explicit LinePeer(LineReply reply) : reply_(std::move(reply)) {
    auto listening = platform::TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listening.has_value()) << listening.error().Message();
    listener_ = std::move(*listening);
    acceptor_ = std::jthread([this] { Accept(); });
  }
  ~LinePeer() {
    stop_.Cancel();
    acceptor_ = {};
    std::lock_guard lock(mu_);
    sessions_.clear();
  }

  int Port() const {
    const std::string& a = listener_.LocalAddress();
    return std::atoi(a.substr(a.rfind(':') + 1).c_str());
  }

 private:
  void Accept() {
    while (!stop_.Get().Done()) {
      auto conn = listener_.Accept(stop_.Get());
      if (!conn) return;
      auto session = std::make_shared<platform::TcpConn>(std::move(*conn));
      std::lock_guard lock(mu_);
      sessions_.emplace_back([this, session] { Answer(*session); });
    }
  }

  void Answer(platform::TcpConn& conn) {
    std::string pending;
    for (;;) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::array<std::uint8_t, 256> buf{};
      auto got = conn.Read(stop_.Get(), buf, deadline);
      if (!got) return;
      pending.append(reinterpret_cast<const char*>(buf.data()), *got);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string request = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::optional<std::string> reply = reply_(request);
        if (!reply) {
          conn.Close();
          return;
        }
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size());
        if (!conn.Write(stop_.Get(), bytes, deadline)) return;
      }
    }
  }

  const LineReply reply_;
  base::CancelSource stop_;
  platform::TcpListener listener_;
  std::mutex mu_;
  std::vector<std::jthread> sessions_;  // guarded by mu_
  std::jthread acceptor_;
};

// A peer that breaks the one-short-line-per-request rule fails the read, and the driver dials
// again; what arrived is never taken for the value.
TEST(LineProtocolPeerInput, BrokenRepliesFailTheRead) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // to "READ state"; none closes the connection
    std::string error;                 // a part of the tag's error
  };
  const std::vector<Case> cases = {
      {"line over the limit", std::string(300, 'x') + "\n", "reply longer than 256 bytes"},
      {"endless line", std::string(4096, 'x'), "reply longer than 256 bytes"},
      {"no newline", std::string("RUNNING"), "i/o timeout"},
      {"connection closed", std::nullopt, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinePeer peer([&c](const std::string& request) -> std::optional<std::string> {
      return request == "READ state" ? c.reply : std::optional<std::string>("21.5\n");
    });
    testing::TempDir dir;
    project::Project design = LoadLineDesign(dir, LineDesign({{"port", peer.Port()}}));
    auto built = sources::BuildAll(design, sources::Deps{});
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    ASSERT_EQ(built->size(), 1u);

    std::mutex mu;
    std::vector<tags::Value> states;  // guarded by mu
    base::CancelSource stop;
    sources::Driver& driver = *(*built)[0].driver;
    driver.Start(stop.Get(), [&](tags::Value v) {
      std::lock_guard lock(mu);
      if (v.tagId == "t2") states.push_back(std::move(v));
    });
    auto failed = [&] {
      std::lock_guard lock(mu);
      return std::any_of(states.begin(), states.end(),
                         [](const tags::Value& v) { return v.quality != tags::kGood; });
    };
    EXPECT_TRUE(testing::WaitUntil(failed, std::chrono::seconds(20)));
    stop.Cancel();
    driver.Close();

    std::lock_guard lock(mu);
    ASSERT_FALSE(states.empty());
    for (const tags::Value& v : states) {
      EXPECT_FALSE(v.quality == tags::kGood) << tags::ToJson(v).dump().substr(0, 80);
    }
    EXPECT_NE(states.front().error.find(c.error), std::string::npos) << states.front().error;
  }
}

// The management address the run logged.
std::string ManagementUrl(const std::filesystem::path& dataDir) {
  auto log = base::ReadFile(dataDir / "logs/gateway.log");
  if (!log) return "";
  const std::string marker = "configuration UI: ";
  std::size_t at = log->find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  std::size_t end = log->find(' ', at);
  return end == std::string::npos ? "" : log->substr(at, end - at);
}

// The tag table as the management API shows it: tag id to value, for tags with a value.
std::map<std::string, Json> LiveValues(const std::string& url) {
  auto answer = testing::RunProcess({"curl", "-sS", "--max-time", "5", url + "/api/live"});
  std::map<std::string, Json> out;
  Json live = Json::parse(answer.out, nullptr, false);
  if (!live.is_array()) return out;
  for (const Json& v : live) {
    if (v.contains("value") && !v["value"].is_null()) out[v["tagId"]] = v["value"];
  }
  return out;
}

class LineProtocolRun : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TARVELOQUIN_TIME_SYNC", "off", 1); }

  cmd::gateway::ServeOptions Options(const std::string& design) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Path() / "design.json", design));
    return {.dataDir = (dir_.Path() / "data").string(),
            .listen = "127.0.0.1:0",
            .config = (dir_.Path() / "design.json").string(),
            .noUi = true,
            .interactive = false};
  }

  testing::TempDir dir_;
};

TEST_F(LineProtocolRun, ValuesReachTheTagTable) {
  LinePeer peer({{"speed", "21.5"}, {"state", "RUNNING"}});
  cmd::gateway::ServeOptions options = Options(LineDesign({{"port", peer.Port()}}));
  base::CancelSource stop;
  int status = -1;
  std::jthread run([&] { status = cmd::gateway::Serve(options, stop.Get()); });

  std::string url;
  ASSERT_TRUE(testing::WaitUntil([&] { return !(url = ManagementUrl(options.dataDir)).empty(); },
                                 std::chrono::seconds(30)));
  std::map<std::string, Json> values;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        values = LiveValues(url);
        return values.size() == 2;
      },
      std::chrono::seconds(30)))
      << base::ReadFile(std::filesystem::path(options.dataDir) / "logs/gateway.log").value_or("");
  EXPECT_EQ(values["t1"], 21.5);
  EXPECT_EQ(values["t2"], "RUNNING");

  stop.Cancel();
  run.join();
  EXPECT_EQ(status, 0);
}

// A device the driver could not dial is refused by validation, before anything starts.
TEST_F(LineProtocolRun, DeviceWithoutHostStopsTheStart) {
  cmd::gateway::ServeOptions options = Options(LineDesign({{"host", ""}}));
  EXPECT_EQ(cmd::gateway::Serve(options, base::Context()), 1);
  auto log = base::ReadFile(std::filesystem::path(options.dataDir) / "logs/gateway.log");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("validation: device Press: host is required"), std::string::npos) << *log;
}

}  // namespace
}  // namespace tarveloquin::lineproto
