#include "cmd/console/state.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/terminal.hpp"
#include "platform/secret_prompt.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

fs::path StatePath(const Options& o) { return fs::path(o.dataDir) / kStateFileName; }

std::string ListenOption(const Options& o) {
  return o.listen.empty() ? std::string(kDefaultListen) : o.listen;
}

// A member of the right type replaces the field; any other is skipped.
void TakeText(const base::Json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
}

// The port of a listen address; empty when it cannot be split.
std::string PortOf(std::string_view listen) {
  auto parts = platform::SplitHostPort(listen);
  return parts ? parts->second : std::string();
}

}  // namespace

std::string EncodeState(const ConsoleState& st) {
  base::Json j = base::Json::object();
  j["config"] = st.config;
  j["designDir"] = st.designDir;
  j["listen"] = st.listen;
  j["remote"] = st.remote;
  if (!st.tlsCert.empty()) j["tlsCert"] = st.tlsCert;
  if (!st.tlsKey.empty()) j["tlsKey"] = st.tlsKey;
  if (!st.user.empty()) j["user"] = st.user;
  return base::WriteJson(j, {.indent = 2, .escapeHtml = true});
}

ConsoleState LoadState(const Options& o) {
  ConsoleState st;
  st.listen = ListenOption(o);
  if (auto text = base::ReadFile(StatePath(o))) {
    if (auto j = base::ParseJson(*text); j && j->is_object()) {
      TakeText(*j, "config", st.config);
      TakeText(*j, "designDir", st.designDir);
      TakeText(*j, "listen", st.listen);
      if (auto it = j->find("remote"); it != j->end() && it->is_boolean())
        st.remote = it->get<bool>();
      TakeText(*j, "tlsCert", st.tlsCert);
      TakeText(*j, "tlsKey", st.tlsKey);
      TakeText(*j, "user", st.user);
    }
  }
  if (st.listen.empty()) st.listen = ListenOption(o);
  return st;
}

void SaveState(const Options& o, const ConsoleState& st) {
  if (!base::MakeDirs(o.dataDir, base::kModeDir)) return;
  (void)base::WriteFileInPlace(StatePath(o), EncodeState(st), base::kModeFile);
}

std::string RuntimeProgram(const Options& o) {
  return (fs::path(o.installDir) / kRuntimeFileName).string();
}

bool Installed(const Options& o) {
  const std::string program = RuntimeProgram(o);
  std::error_code ec;
  if (!fs::exists(program, ec)) return false;
  if (fs::exists(StatePath(o), ec)) return true;
  EdgeResult status = Edge(program, o.dataDir, {"service", "status"});
  return !status.error && status.text.find("installed: true") != std::string::npos;
}

Client ApiClient(const Options& o, const ConsoleState& st) {
  Client c;
  c.o = o;
  c.st = st;
  platform::HttpClientOptions http;
  http.cookies = true;
  if (!st.remote) {
    c.base = "http://" + st.listen;
  } else {
    std::string port = PortOf(st.listen);
    c.base = "https://127.0.0.1:" + (port.empty() ? std::string(kDefaultPort) : port);
    // The console's own certificate is the one trust anchor; the host (127.0.0.1) is checked
    // against it.
    http.caFile = st.tlsCert;
    if (st.tlsCert.empty()) {
      c.pinError = "remote mode has no certificate recorded in console.json";
    } else if (auto pem = base::ReadFile(st.tlsCert); !pem) {
      c.pinError = "cannot read the console's certificate: " + pem.error().Message();
    }
  }
  c.http = std::make_shared<platform::HttpClient>(std::move(http));
  return c;
}

base::Result<platform::HttpResponse> Client::Do(const base::Context& ctx,
                                                platform::HttpRequest request) const {
  if (!pinError.empty()) return base::Fail(pinError);
  request.url = base + request.url;
  return http->Do(ctx, request);
}

base::Status Client::SignIn(const base::Context& ctx) const {
  if (!st.remote) return {};
  std::string user = !o.user.empty() ? o.user : st.user;
  if (user.empty()) user = Prompt("  Account: ");
  std::string password = o.password;
  if (password == "-") {
    password = platform::ReadSecret("");
  } else if (password.empty()) {
    password = platform::ReadSecret(fmt::format("  Password for {}: ", user));
  }
  base::Json body = base::Json::object();
  body["password"] = password;
  body["user"] = user;
  const std::string text = base::WriteJson(body);
  platform::HttpRequest request{.method = "POST",
                                .url = "/api/login",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = text};
  auto answer = Do(ctx, std::move(request));
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200) {
    return base::Failf("sign in refused ({} {})", answer->status,
                       platform::StatusText(answer->status));
  }
  return {};
}

std::string Client::WebUrl() const {
  if (!st.remote) return "http://" + st.listen + "/";
  std::string host = FirstLanAddress();
  if (host.empty()) host = HostName();
  return "https://" + host + ":" + PortOf(st.listen) + "/";
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const std::uint32_t host = ntohl(in->sin_addr.s_addr);
      if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
        continue;
      }
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string FirstLanAddressOf(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    in_addr v4{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return a;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
      return text;
    }
  }
  return {};
}

std::string FirstLanAddress() { return FirstLanAddressOf(LocalAddresses()); }

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tarveloquin::cmd::console
