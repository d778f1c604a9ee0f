#include "cmd/console/state.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

Options StateOptions(const fs::path& dataDir, std::string listen = std::string(kDefaultListen)) {
  Options o;
  o.dataDir = dataDir.string();
  o.installDir = (dataDir / "install").string();
  o.listen = std::move(listen);
  return o;
}

TEST(ConsoleStateTest, GoldenBytesInPlaceWithItsModes) {
  struct Case {
    const char* name;
    ConsoleState st;
    std::string bytes;
  };
  const Case cases[] = {
      {"four members, escapes",
       {.config = "C:\\data\\designs\\a<b>&c\\project.json",
        .designDir = "/d/\"q\"",
        .listen = "127.0.0.1:8787"},
       "{\n"
       "  \"config\": \"C:\\\\data\\\\designs\\\\a\\u003cb\\u003e\\u0026c\\\\project.json\",\n"
       "  \"designDir\": \"/d/\\\"q\\\"\",\n"
       "  \"listen\": \"127.0.0.1:8787\",\n"
       "  \"remote\": false\n"
       "}"},
      {"seven members",
       {.config = "/var/lib/x/designs/line/project.json",
        .designDir = "/var/lib/x/designs/line",
        .listen = "0.0.0.0:8443",
        .remote = true,
        .tlsCert = "/var/lib/x/tls/console-cert.pem",
        .tlsKey = "/var/lib/x/tls/console-key.pem",
        .user = "ops"},
       "{\n"
       "  \"config\": \"/var/lib/x/designs/line/project.json\",\n"
       "  \"designDir\": \"/var/lib/x/designs/line\",\n"
       "  \"listen\": \"0.0.0.0:8443\",\n"
       "  \"remote\": true,\n"
       "  \"tlsCert\": \"/var/lib/x/tls/console-cert.pem\",\n"
       "  \"tlsKey\": \"/var/lib/x/tls/console-key.pem\",\n"
       "  \"user\": \"ops\"\n"
       "}"},
  };
  testing::TempDir dir;
  const Options o = StateOptions(dir / "nested/data");
  ino_t firstInode = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveState(o, c.st);
    const fs::path file = fs::path(o.dataDir) / "console.json";
    auto bytes = base::ReadFile(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
    EXPECT_EQ(LoadState(o), c.st);
    struct stat fileStat {
    }, dirStat{};
    ASSERT_EQ(::stat(file.c_str(), &fileStat), 0);
    ASSERT_EQ(::stat(o.dataDir.c_str(), &dirStat), 0);
    EXPECT_EQ(fileStat.st_mode & 0777, 0640u);
    EXPECT_EQ(dirStat.st_mode & 0777, 0750u);
    // Written in place: the second save keeps the file.
    if (firstInode == 0) firstInode = fileStat.st_ino;
    EXPECT_EQ(fileStat.st_ino, firstInode);
    // A data directory others could write, made before: it is closed to them.
    ASSERT_EQ(::chmod(o.dataDir.c_str(), 0777), 0);
  }
  ASSERT_TRUE(MakeDataDir(o.dataDir));
  struct stat dirStat {};
  ASSERT_EQ(::stat(o.dataDir.c_str(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 0777, 0750u);
}

TEST(ConsoleStateTest, LoadFallsBackMemberByMember) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    ConsoleState want;
  };
  const Case cases[] = {
      {"no file", nullptr, {.listen = "127.0.0.1:9000"}},
      {"empty listen",
       R"({"listen": "", "config": "/p.json"})",
       {.config = "/p.json", .listen = "127.0.0.1:9000"}},
      {"remote of the wrong type",
       R"({"config": "/p.json", "designDir": "/d", "listen": "0.0.0.0:1", "remote": "yes",
           "user": 7, "extra": [1]})",
       {.config = "/p.json", .designDir = "/d", .listen = "0.0.0.0:1"}},
      {"not JSON", "{config", {.listen = "127.0.0.1:9000"}},
      {"not an object", "[1, 2]", {.listen = "127.0.0.1:9000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Options o = StateOptions(dir.Path(), "127.0.0.1:9000");
    if (c.file != nullptr) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / "console.json", c.file));
    }
    const ConsoleState st = LoadState(o);
    EXPECT_EQ(st, c.want);
  }
  testing::TempDir dir;
  EXPECT_EQ(ApiClient(StateOptions(dir.Path(), "127.0.0.1:9000"),
                      LoadState(StateOptions(dir.Path(), "127.0.0.1:9000")))
                .WebUrl(),
            "http://127.0.0.1:9000/");
}

TEST(ConsoleStateTest, ClientAddresses) {
  testing::TempDir dir;
  const Options o = StateOptions(dir.Path());
  std::string host = FirstLanAddress();
  if (host.empty()) host = platform::HostName();
  struct Case {
    ConsoleState st;
    std::string base;
    std::string web;
  };
  const Case cases[] = {
      {{.listen = "127.0.0.1:8787"}, "http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
      {{.listen = "0.0.0.0:9001"}, "http://0.0.0.0:9001", "http://0.0.0.0:9001/"},
      // No host: every interface, reached on loopback.
      {{.listen = ":18788"}, "http://127.0.0.1:18788", "http://127.0.0.1:18788/"},
      {{.listen = "[::1]:9002"}, "http://[::1]:9002", "http://[::1]:9002/"},
      {{.listen = "0.0.0.0:8443", .remote = true},
       "https://127.0.0.1:8443",
       "https://" + host + ":8443/"},
      {{.listen = "0.0.0.0", .remote = true}, "https://127.0.0.1:8787", "https://" + host + ":/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.st.listen);
    Client client = ApiClient(o, c.st);
    EXPECT_EQ(client.base, c.base);
    EXPECT_EQ(client.WebUrl(), c.web);
  }
}

// An install with --listen :PORT is reached: the client dials loopback, not "http://:PORT".
TEST(ConsoleStateTest, AListenAddressWithoutAHostIsReachedOnLoopback) {
  testing::TempDir dir;
  testing::HttpPeer peer;
  peer.Script({{.status = 200, .body = "{}"}});
  const std::string port = std::to_string(peer.Port());
  const Client client = ApiClient(StateOptions(dir.Path()), {.listen = ":" + port});
  auto answer = client.Do(base::Context::Background(), {.method = "GET", .url = "/api/status"});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(ReachableAddress(":" + port), "127.0.0.1:" + port);
  for (const char* kept : {"127.0.0.1:1", "0.0.0.0:1", "[::1]:1", "host:1", "nohost", ""}) {
    EXPECT_EQ(ReachableAddress(kept), kept);
  }
}

TEST(ConsoleStateTest, LanAddresses) {
  struct Case {
    std::vector<std::string> list;
    std::string first;
  };
  const Case cases[] = {
      {{"2001:db8::1", "::ffff:10.1.2.3", "192.168.1.2"}, "10.1.2.3"},
      {{"2001:db8::1", "192.168.1.2"}, "192.168.1.2"},
      {{"2001:db8::1"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLanAddressOf(c.list), c.first);
  for (const std::string& a : LocalAddresses()) {
    EXPECT_FALSE(a.starts_with("127.") || a == "::1" || a.starts_with("fe80:") ||
                 a.starts_with("169.254."))
        << a;
  }
}

TEST(ConsoleStateTest, SignInSendsTheAccountAndKeepsTheSession) {
  testing::TempDir dir;
  Options o = StateOptions(dir.Path());
  o.user = "ops";
  o.password = "pa\"ss<1>";
  // Without remote mode nothing is sent.
  Client local = ApiClient(o, {.listen = "127.0.0.1:1"});
  EXPECT_TRUE(local.SignIn(base::Context::Background()));

  testing::HttpPeer peer;
  peer.Script({{.status = 401},
               {.status = 200, .headers = {{"Set-Cookie", "qel_session=abc; Path=/; HttpOnly"}}},
               {.status = 200, .body = "{}"}});
  ASSERT_TRUE(base::WriteFileAtomic(dir / "cert.pem", "not used over plain HTTP"));
  Client remote = ApiClient(
      o, {.listen = "0.0.0.0:8443", .remote = true, .tlsCert = (dir / "cert.pem").string()});
  // The same client over plain HTTP to the test peer: the request and the jar are what counts.
  remote.base = peer.Url("");
  if (remote.base.ends_with("/")) remote.base.pop_back();
  auto refused = remote.SignIn(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sign in refused (401 Unauthorized)");
  // Once per client and its copies: the same outcome again, without asking or sending (a
  // password piped in is read once).
  Client sameOne = remote;
  auto again = sameOne.SignIn(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "sign in refused (401 Unauthorized)");
  EXPECT_EQ(peer.Requests().size(), 1u);
  Client fresh = ApiClient(o, remote.st);
  fresh.base = remote.base;
  ASSERT_TRUE(fresh.SignIn(base::Context::Background()));
  Client copy = fresh;
  auto later = copy.Do(base::Context::Background(), {.method = "GET", .url = "/api/status"});
  ASSERT_TRUE(later) << later.error().Message();

  // --password=- takes one line of standard input.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "from-stdin\nrest", 15), 15);
  ::close(pipeFds[1]);
  const int savedIn = ::dup(0);
  ::dup2(pipeFds[0], 0);
  ::close(pipeFds[0]);
  Client piped = ApiClient(o, remote.st);
  piped.base = remote.base;
  piped.o.password = "-";
  auto pipedSignIn = piped.SignIn(base::Context::Background());
  ::dup2(savedIn, 0);
  ::close(savedIn);
  ASSERT_TRUE(pipedSignIn) << pipedSignIn.error().Message();

  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].body, R"({"password":"from-stdin","user":"ops"})");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/login");
  EXPECT_EQ(requests[0].header["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, R"({"password":"pa\"ss\u003c1\u003e","user":"ops"})");
  EXPECT_EQ(requests[0].header.count("cookie"), 0u);
  EXPECT_EQ(requests[2].header["cookie"], "qel_session=abc");
}

// Makes a self-signed P-256 certificate for 127.0.0.1 in the form the console's remote mode
// uses (not a CA, server use only).
void MakeCertificate(const fs::path& dir, const std::string& name) {
  auto r = testing::RunProcess({"openssl",
                                "req",
                                "-x509",
                                "-newkey",
                                "ec",
                                "-pkeyopt",
                                "ec_paramgen_curve:P-256",
                                "-nodes",
                                "-days",
                                "2",
                                "-subj",
                                "/CN=" + name,
                                "-keyout",
                                (dir / (name + "-key.pem")).string(),
                                "-out",
                                (dir / (name + "-cert.pem")).string(),
                                "-addext",
                                "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                "-addext",
                                "basicConstraints=critical,CA:FALSE",
                                "-addext",
                                "keyUsage=critical,digitalSignature",
                                "-addext",
                                "extendedKeyUsage=serverAuth"});
  ASSERT_EQ(r.status, 0) << r.err;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ConsoleStateTest, RemoteClientTrustsOnlyTheConsoleCertificate) {
  if (testing::RunProcess({"openssl", "version"}).status != 0) GTEST_SKIP() << "no openssl";
  testing::TempDir dir;
  MakeCertificate(dir.Path(), "console");
  MakeCertificate(dir.Path(), "other");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "hello.txt", "hello"));
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  platform::StartOptions start;
  start.folder = dir.Path().string();
  start.outputFile = (dir / "server.log").string();
  auto server = platform::StartProcess(
      {"openssl", "s_server", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       (dir / "console-cert.pem").string(), "-key", (dir / "console-key.pem").string(), "-quiet"},
      start);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE(testing::WaitUntil([&] { return Accepts(port); }));

  const Options o = StateOptions(dir.Path());
  const std::string listen = "0.0.0.0:" + std::to_string(port);
  Client pinned = ApiClient(
      o, {.listen = listen, .remote = true, .tlsCert = (dir / "console-cert.pem").string()});
  auto got = pinned.Do(base::Context::Background(), {.method = "GET", .url = "/hello.txt"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");

  Client other = ApiClient(
      o, {.listen = listen, .remote = true, .tlsCert = (dir / "other-cert.pem").string()});
  auto refused = other.Do(base::Context::Background(), {.method = "GET", .url = "/hello.txt"});
  EXPECT_FALSE(refused);

  Client missing =
      ApiClient(o, {.listen = listen, .remote = true, .tlsCert = (dir / "gone.pem").string()});
  auto none = missing.Do(base::Context::Background(), {.method = "GET", .url = "/hello.txt"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("cannot read the console's certificate: "))
      << none.error().Message();
}

}  // namespace
}  // namespace tarveloquin::cmd::console
