#include "support/mqtt_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/testsupport.hpp"

namespace tarveloquin::testing::mqttbroker {
namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether this machine has the IPv6 loopback address, which a name such as localhost may give
// ahead of 127.0.0.1 (Debian's /etc/hosts does).
bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv).status == 0;
}

// A CA, a server certificate for `names`, a client certificate, and a stray key.
Pki MakePki(const std::filesystem::path& d, const std::string& names) {
  auto p = [&](const char* name) { return (d / name).string(); };
  std::ofstream(d / "ext.cnf") << "subjectAltName=" << names << "\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> a = {"req"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), args.begin(), args.end());
    return Openssl(a);
  };
  bool ok = req({"-x509", "-days", "2", "-subj", "/CN=test-ca", "-keyout", p("ca.key"), "-out",
                 p("ca.pem")}) &&
            req({"-subj", "/CN=localhost", "-keyout", p("server.key"), "-out", p("server.csr")}) &&
            Openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
                     p("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"), "-out",
                     p("server.pem")}) &&
            req({"-subj", "/CN=gateway", "-keyout", p("client.key"), "-out", p("client.csr")}) &&
            Openssl({"x509", "-req", "-in", p("client.csr"), "-CA", p("ca.pem"), "-CAkey",
                     p("ca.key"), "-CAcreateserial", "-days", "2", "-out", p("client.pem")}) &&
            Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-out", p("other.key")});
  if (!ok) return {};
  return {.ca = Slurp(d / "ca.pem"),
          .clientCert = Slurp(d / "client.pem"),
          .clientKey = Slurp(d / "client.key"),
          .otherKey = Slurp(d / "other.key")};
}

}  // namespace

bool BrokerAvailable() {
  return std::filesystem::exists("/usr/sbin/mosquitto") &&
         std::filesystem::exists("/usr/bin/mosquitto_sub") &&
         std::filesystem::exists("/usr/bin/mosquitto_pub");
}

Broker::Broker(const std::filesystem::path& dir, bool persistent)
    : Broker(dir, BrokerOptions{.persistent = persistent}) {}

Broker::Broker(const std::filesystem::path& dir, BrokerOptions options)
    : dir_(dir / "broker"), options_(std::move(options)) {
  std::filesystem::create_directories(dir_);
  pki_ = MakePki(dir_, options_.certificateNames);
  for (std::size_t i = 0; i < options_.users.size(); ++i) {
    std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
    if (i == 0) argv.push_back("-c");
    argv.insert(argv.end(), {(dir_ / "passwords").string(), options_.users[i].user,
                             options_.users[i].password});
    RunProcess(argv);
  }
}

Broker::~Broker() { Stop(); }

bool Broker::Start() {
  for (int tries = 0; tries < 3; ++tries) {
    if (port_ == 0 || tries > 0) {
      port_ = FreePort();
      tlsPort_ = FreePort();
      mtlsPort_ = FreePort();
      wsPort_ = FreePort();
      wssPort_ = FreePort();
    }
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    // The MQTT listeners on each loopback address, so that a client given a name reaches them
    // whichever address the name gives first; the WebSocket ones on 127.0.0.1.
    static const bool kHasIpv6 = HasIpv6Loopback();
    std::string listeners;
    auto listener = [&](int port, const std::string& settings, bool both = true) {
      for (const char* host : {"127.0.0.1", "::1"}) {
        if (host[0] == ':' && !(kHasIpv6 && both && !options_.ipv4Only)) continue;
        listeners += "listener " + std::to_string(port) + " " + host + "\n" + settings;
      }
    };
    const std::string tls = "cafile " + p("ca.pem") + "\ncertfile " + p("server.pem") +
                            "\nkeyfile " + p("server.key") + "\n";
    listener(port_, "");
    listener(tlsPort_, tls);
    listener(mtlsPort_, tls + "require_certificate true\n");
    listener(wsPort_, "protocol websockets\n", false);
    listener(wssPort_, "protocol websockets\n" + tls, false);
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "user root\nper_listener_settings false\n"
         << (options_.users.empty()
                 ? std::string("allow_anonymous true\n")
                 : "allow_anonymous false\npassword_file " + p("passwords") + "\n")
         << (options_.persistent ? "persistence true\npersistence_location " + dir_.string() +
                                       "/\nautosave_interval 0\nmax_queued_messages 0\n"
                                 : std::string("persistence false\n"))
         << (options_.quiet ? "max_queued_messages 0\nlog_dest stderr\nlog_type error\n"
                              "log_type warning\n"
                            : "log_dest stderr\nlog_type all\n")
         << listeners;
    conf.close();
    proc_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", p("mosquitto.conf")}, false);
    if (proc_->Started() && WaitUntil([&] {
          return Accepts(port_) && Accepts(tlsPort_) && Accepts(mtlsPort_) && Accepts(wsPort_) &&
                 Accepts(wssPort_);
        })) {
      return true;
    }
    Stop();
  }
  return false;
}

void Broker::Stop() {
  if (proc_) proc_->Stop();
}

std::string Broker::Log() const { return proc_ ? proc_->Stderr() : std::string(); }

namespace {
void AddLogin(std::vector<std::string>& argv, const std::optional<Login>& login) {
  if (login) argv.insert(argv.end(), {"-u", login->user, "-P", login->password});
}

std::vector<std::string> SubscriberArgs(int port, const std::string& filter,
                                        const std::string& clientId,
                                        const std::optional<Login>& login) {
  // Line-buffered: the client's debug lines (the subscription's acknowledgement) would otherwise
  // wait in its output buffer.
  std::vector<std::string> argv = {"stdbuf",
                                   "-oL",
                                   "mosquitto_sub",
                                   "-d",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-q",
                                   "2",
                                   "-t",
                                   filter,
                                   "-F",
                                   "MSG|%t|%q|%r|%p"};
  if (!clientId.empty()) argv.insert(argv.end(), {"-c", "-i", clientId});
  AddLogin(argv, login);
  return argv;
}
}  // namespace

Subscriber::Subscriber(int port, const std::string& filter, const std::string& clientId,
                       const std::optional<Login>& login)
    : proc_(SubscriberArgs(port, filter, clientId, login), false) {
  for (;;) {
    auto line = proc_.ReadLine(std::chrono::seconds(10));
    if (!line) return;
    if (line->find("SUBACK") != std::string::npos || line->starts_with("Subscribed (mid")) {
      ready_ = true;
      return;
    }
  }
}

std::optional<std::string> Subscriber::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = proc_.ReadLine(left);
    if (!line) return std::nullopt;
    if (line->starts_with("MSG|")) return line->substr(4);
  }
}

bool Publish(int port, const std::string& topic, const std::optional<std::string>& payload,
             bool retain, const std::optional<Login>& login) {
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", topic};
  if (payload) {
    argv.insert(argv.end(), {"-m", *payload});
  } else {
    argv.push_back("-n");
  }
  if (retain) argv.push_back("-r");
  AddLogin(argv, login);
  return RunProcess(argv).status == 0;
}

bool PublishLines(int port, const std::string& topic, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  return RunProcess({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1",
                     "-t", topic, "-l"},
                    ProcessOptions{.input = input})
             .status == 0;
}

}  // namespace tarveloquin::testing::mqttbroker
