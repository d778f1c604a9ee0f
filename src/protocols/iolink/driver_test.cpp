#include "protocols/iolink/driver.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/emitted.hpp"
#include "support/http_peer.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

using testing::HttpPeer;
using testing::PeerReply;

project::Device Device(int port) {
  project::Device d;
  d.id = "dev";
  d.host = "127.0.0.1";
  d.port = port;
  d.deviceAlias = "s1";
  return d;
}

Ref Addr(std::string_view address, std::string_view type = "uint16") {
  auto r = ParseRef(address, type);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return *r;
}

sources::WriteRequest WriteOf(base::Json value) {
  sources::WriteRequest w;
  w.value = std::move(value);
  return w;
}

const char* const kImage = R"({"getData":{"iolink":{"valid":true,"value":[18,52]}},)"
                           R"("setData":{"iolink":{"valid":true,"value":[0,255,0]}}})";

TEST(IolinkDriver, SettingsAndLink) {
  project::Device d = Device(0);
  EXPECT_EQ(LinkOf(d), "http://127.0.0.1:80 s1");
  d.deviceAlias.clear();
  d.master = 2;
  EXPECT_EQ(LinkOf(d), "http://127.0.0.1:80 master 2 port 1");
  const DeviceSettings s = SettingsOf(d);
  EXPECT_EQ(s.client.url, "http://127.0.0.1");
  EXPECT_EQ(s.client.deviceAlias, "master2port1");
  EXPECT_EQ(s.client.timeout, base::Duration(std::chrono::seconds(5)));
}

// Reads through a connection: a field of either image or a parameter; a refusal and invalid
// process data leave the connection usable, a transport failure does not.
TEST(IolinkDriver, ReadsAndNotesErrors) {
  HttpPeer peer;
  DeviceConn conn(SettingsOf(Device(peer.Port())));
  const base::Context ctx = base::Context::Background();
  peer.Script({{.body = R"({"statusInfo":"OPERATE"})"},
               {.body = kImage},
               {.body = kImage},
               {.body = R"({"value":[1,44]})"},
               {.status = 404, .body = R"({"code":404,"message":"no device"})"},
               {.body = R"({"getData":{"iolink":{"valid":false,"value":[]}}})"}});
  ASSERT_TRUE(conn.Connect(ctx).has_value());
  EXPECT_TRUE(conn.Connected());

  auto in = ReadValue(ctx, conn, Addr("bitOffset 2 bitLength 14"));
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  EXPECT_EQ(*in->value, tags::AnyValue(std::int64_t{1165}));
  auto out = ReadValue(ctx, conn, Addr("setData byte 1"));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out->value, tags::AnyValue(std::int64_t{0xFF00}));
  auto param = ReadValue(ctx, conn, Addr("index 64 sub 2 scale 0.1 offset -40"));
  ASSERT_TRUE(param.has_value()) << param.error().Message();
  EXPECT_EQ(*param->value, tags::AnyValue(-10.0));  // 300 × 0.1 − 40

  auto refused = ReadValue(ctx, conn, Addr("byte 0"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "iolink: the master answered 404: no device");
  EXPECT_TRUE(conn.Connected());
  auto invalid = ReadValue(ctx, conn, Addr("byte 0"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(),
            "iolink: the master reports the input process data invalid (is the device connected "
            "to the port?)");
  EXPECT_TRUE(conn.Connected());

  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 6U);
  EXPECT_EQ(got[0].target, "/iolink/v1/masters/1/ports/1/status");
  EXPECT_EQ(got[3].target, "/iolink/v1/devices/s1/parameters/64/value?subindex=2");

  DeviceConn gone(SettingsOf(Device(peer.Port() == 1 ? 2 : 1)));
  auto lost = ReadValue(ctx, gone, Addr("byte 0"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(base::Is(lost.error(), kTransport));
  EXPECT_FALSE(gone.Connected());
}

// A write to the input image is refused with nothing sent; a write to the output image sends the
// whole image with that field changed; a value that does not fit is refused before sending.
TEST(IolinkDriver, Writes) {
  HttpPeer peer;
  DeviceConn conn(SettingsOf(Device(peer.Port())));
  const base::Context ctx = base::Context::Background();

  auto input = WriteValue(ctx, conn, Addr("byte 0"), WriteOf(5));
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(base::Is(input.error(), sources::kReadOnly));
  EXPECT_EQ(input.error().Message(),
            "read-only: the input process data is the device's own; address the output data "
            "(setData)");
  EXPECT_TRUE(peer.Requests().empty());

  peer.Script({{.body = kImage}, {.body = ""}, {.body = kImage}, {.body = ""}});
  ASSERT_TRUE(WriteValue(ctx, conn, Addr("out bit 0 bits 4"), WriteOf(9)).has_value());
  auto big = WriteValue(ctx, conn, Addr("out byte 0", "int16"), WriteOf(40000));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "iolink: 40000 does not fit a int16 field");
  ASSERT_TRUE(WriteValue(ctx, conn, Addr("index 16"), WriteOf(258)).has_value());

  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[1].target, "/iolink/v1/devices/s1/processdata/setdata/value");
  EXPECT_EQ(got[1].body, R"({"iolink":{"valid":true,"value":[0,255,9]}})");
  EXPECT_EQ(got[3].target, "/iolink/v1/devices/s1/parameters/16/value");
  EXPECT_EQ(got[3].body, R"({"value":[1,2]})");
}

// Two writes of different fields of the output image at once both land in the master's image.
TEST(IolinkDriver, ConcurrentOutputWritesBothLand) {
  testing::PeerProcess master(
      {testing::kPython, (testing::SourceDir() / "tests/support/iolink_master.py").string()});
  auto line = master.ReadLine();
  ASSERT_TRUE(line && line->starts_with("port ")) << master.Stderr();
  const int port = std::stoi(line->substr(5));
  const DeviceSettings settings = SettingsOf(Device(port));
  DeviceConn a(settings);
  DeviceConn b(settings);
  const base::Context ctx = base::Context::Background();
  base::Status first, second;
  std::thread t1([&] { first = WriteValue(ctx, a, Addr("out byte 0", "uint8"), WriteOf(7)); });
  std::thread t2([&] { second = WriteValue(ctx, b, Addr("out byte 1", "uint8"), WriteOf(9)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  auto image = ReadValue(ctx, a, Addr("out byte 0"));
  ASSERT_TRUE(image.has_value()) << image.error().Message();
  EXPECT_EQ(*image->value, tags::AnyValue(std::int64_t{0x0709}));
}

// The registered kind through the generic poller: the input field read from the master, and the
// clear-text warning logged at connect when a user name is set.
TEST(IolinkDriver, PollsThroughTheKind) {
  testing::PeerProcess master(
      {testing::kPython, (testing::SourceDir() / "tests/support/iolink_master.py").string()});
  auto line = master.ReadLine();
  ASSERT_TRUE(line && line->starts_with("port ")) << master.Stderr();
  project::Device d = testing::LocalDevice(kProtocol, std::stoi(line->substr(5)), 2000);
  d.username = "admin";
  project::Project project;
  project.devices = {d};
  project.tags = {testing::PolledTag("in", "bitOffset 2 bitLength 14", "uint16")};
  std::mutex mu;
  std::vector<std::string> logged;
  sources::Deps deps;
  deps.secret = [](std::string_view owner, std::string_view field) {
    return owner == "plc" && field == "password" ? std::string("pw") : std::string();
  };
  deps.logf = [&](std::string_view level, std::string_view message) {
    std::lock_guard lock(mu);
    logged.push_back(std::string(level) + " " + std::string(message));
  };
  auto driver = testing::NewDriver(IolinkKind(), project, {d}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  testing::Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto in = emitted.Last("in");
    return in && in->quality == tags::kGood && in->Number() == 1165;
  }));
  (*driver)->Close();
  std::lock_guard lock(mu);
  bool warned = false;
  for (const std::string& m : logged) {
    warned = warned ||
             m.starts_with("warning iolink: the master password travels unencrypted to http://");
    EXPECT_EQ(m.find("pw"), std::string::npos) << m;
  }
  EXPECT_TRUE(warned);
}

// The first value of `tagId` with `quality` that `emitted` holds.
std::optional<tags::Value> FirstWith(testing::Emitted& emitted, std::string_view tagId,
                                     std::string_view quality) {
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    if (v.tagId == tagId && v.quality == quality) return v;
  }
  return std::nullopt;
}

// The requests of the port status, which only a (re)connect sends.
std::size_t Connects(const HttpPeer& peer) {
  std::size_t n = 0;
  for (const auto& r : peer.Requests()) n += r.target.ends_with("/status") ? 1 : 0;
  return n;
}

// Through the registered kind on the generic poller: a read that gets no answer drops the link
// (the tag DISCONNECTED, then a new connect), while a refusal or invalid process data is the tag's
// error on a link that stays up. Every case then reads again.
TEST(IolinkDriver, PollerDropsTheLinkOnTransportFailuresOnly) {
  struct Case {
    const char* name;
    PeerReply reply;  // to the first process data read
    std::string_view quality;
    std::string error;  // how the tag's error text begins
    std::size_t connects;
  };
  const Case cases[] = {
      {"no answer in time",
       {.body = kImage, .hold = true},
       tags::kDisconnected,
       "iolink: connecting to the master: ",
       2},
      {"a refusal",
       {.status = 404, .body = R"({"code":404,"message":"no device"})"},
       tags::kBad,
       "iolink: the master answered 404: no device",
       1},
      {"invalid process data",
       {.body = R"({"getData":{"iolink":{"valid":false,"value":[]}}})"},
       tags::kBad,
       "iolink: the master reports the input process data invalid",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.SetFallback({.body = kImage});  // a port status and a process data answer alike
    peer.Script({{.body = R"({"statusInfo":"OPERATE"})"}, c.reply});
    project::Project project;
    project.devices = {testing::LocalDevice(kProtocol, peer.Port(), 300)};
    project.tags = {testing::PolledTag("in", "byte 0", "uint16")};
    auto driver = testing::NewDriver(IolinkKind(), project, project.devices);
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    testing::Emitted emitted;
    (*driver)->Start(base::Context(), emitted.Fn());
    ASSERT_TRUE(
        testing::WaitUntil([&] { return FirstWith(emitted, "in", c.quality).has_value(); }));
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto in = emitted.Last("in");
      return in && in->quality == tags::kGood && in->Number() == 0x1234;
    }));
    (*driver)->Close();
    EXPECT_TRUE(FirstWith(emitted, "in", c.quality)->error.starts_with(c.error))
        << FirstWith(emitted, "in", c.quality)->error;
    EXPECT_EQ(Connects(peer), c.connects);
  }
}

// Through the registered kind: no user name sends no authentication; a user name sends the stored
// password, or an empty one when none is stored.
TEST(IolinkDriver, SignsInWithTheStoredPassword) {
  struct Case {
    const char* name;
    std::string username;
    std::string stored;
    std::string authorization;  // empty: none sent
  };
  const Case cases[] = {
      {"no user name", "", "pw", ""},
      {"stored password", "admin", "pw", "Basic YWRtaW46cHc="},
      {"no stored password", "admin", "", "Basic YWRtaW46"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    peer.SetFallback({.body = kImage});
    project::Project project;
    project.devices = {testing::LocalDevice(kProtocol, peer.Port(), 2000)};
    project.devices[0].username = c.username;
    project.tags = {testing::PolledTag("in", "byte 0", "uint16")};
    sources::Deps deps;
    deps.secret = [&c](std::string_view owner, std::string_view field) {
      return owner == "plc" && field == "password" ? c.stored : std::string();
    };
    auto driver = testing::NewDriver(IolinkKind(), project, project.devices, deps);
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    testing::Emitted emitted;
    (*driver)->Start(base::Context(), emitted.Fn());
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto in = emitted.Last("in");
      return in && in->quality == tags::kGood;
    }));
    (*driver)->Close();
    const auto got = peer.Requests();
    ASSERT_GE(got.size(), 2U);  // the port status, then the process data
    for (const auto& r : got) {
      auto it = r.header.find("authorization");
      EXPECT_EQ(it == r.header.end() ? std::string() : it->second, c.authorization) << r.target;
    }
  }
}

// A write lives no longer than its caller's context: one whose context has ended sends nothing,
// and one whose context ends while the master is slow stops there, sends no image and leaves the
// link up (the master did not fail; the caller gave up).
TEST(IolinkDriver, WritesEndWithTheCallersContext) {
  HttpPeer peer;
  project::Device d = Device(peer.Port());
  d.limits.timeoutMs = 3000;
  DeviceConn conn(SettingsOf(d));
  peer.Script({{.body = R"({"statusInfo":"OPERATE"})"}, {.body = kImage, .hold = true}});
  ASSERT_TRUE(conn.Connect(base::Context()).has_value());

  base::CancelSource ended;
  ended.Cancel();
  for (const char* address : {"out byte 0", "index 16"}) {
    auto st = WriteValue(ended.Get(), conn, Addr(address), WriteOf(5));
    ASSERT_FALSE(st.has_value()) << address;
    EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Message();
  }
  EXPECT_EQ(peer.Requests().size(), 1U);

  base::CancelSource caller;
  std::thread giveUp([&] {
    peer.WaitRequests(2);  // the image read has reached the master, which holds its answer
    caller.Cancel();
  });
  auto st = WriteValue(caller.Get(), conn, Addr("out byte 0"), WriteOf(5));
  giveUp.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Message();
  EXPECT_FALSE(base::Is(st.error(), kTransport));
  EXPECT_TRUE(conn.Connected());
  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1].method, "GET");
}

}  // namespace
}  // namespace tarveloquin::protocols::iolink
