#include "cmd/console/state.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/console/guards.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/terminal.hpp"
#include "platform/host.hpp"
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

// Restores the terminal's settings when it goes; nothing when standard input is no terminal or
// echo stays on.
class QuietInput {
 public:
  explicit QuietInput(bool quiet) {
    if (!quiet || ::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios off = saved_;
    off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &off) == 0;
  }
  ~QuietInput() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    // The line break typed at the end was not echoed either.
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  QuietInput(const QuietInput&) = delete;
  QuietInput& operator=(const QuietInput&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

constexpr int kAnswerPollMs = 100;

// One answer from standard input, the label shown first (a secret's on standard error, without
// echo), at most kMaxAnswer bytes. A program that takes Ctrl-C itself has the signal blocked, so a
// plain read would go on waiting for Enter: with a context that can stop, the input is watched
// together with it and the answer is given up once it stops.
base::Result<std::string> Answer(const base::Context& ctx, std::string_view label, bool secret) {
  const auto interrupted = [] { return base::Fail("interrupted before signing in"); };
  const auto tooLong = [] { return base::Fail(TooLongAnswer()); };
  if (!ctx.Token().stop_possible()) {
    if (!secret) return Prompt(label);
    bool longer = false;
    std::string line = platform::ReadSecret(label, nullptr, kMaxAnswer, &longer);
    if (longer) return tooLong();
    return line;
  }
  std::FILE* shown = secret ? stderr : stdout;
  std::fwrite(label.data(), 1, label.size(), shown);
  std::fflush(shown);
  std::string line;
  {
    QuietInput quiet(secret);
    for (;;) {
      if (ctx.Done()) return interrupted();
      pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&in, 1, kAnswerPollMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      // A byte at a time, so nothing after the line is taken from the input.
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
      if (line.size() > kMaxAnswer) return tooLong();
    }
  }
  if (ctx.Done()) return interrupted();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return secret ? line : std::string(base::TrimSpace(line));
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

base::Status MakeDataDir(const std::string& dataDir) {
  std::error_code ec;
  const bool existed = fs::exists(dataDir, ec);
  if (auto st = base::MakeDirs(dataDir, base::kModeDir); !st) return st;
  // Only this gateway's own data directory has its mode set when it was there already: others
  // must not write the files the console and the runtime trust in it (where the runtime serves,
  // the design). A folder of anybody else's keeps its rights (CheckDataDir refuses those an
  // install must not take, and a folder shared by every user is never the gateway's).
  if (existed && (!IsGatewayDataDir(dataDir) || !CheckDataDir(dataDir))) return {};
  if (::chmod(dataDir.c_str(), base::kModeDir) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("chmod {}", dataDir), errno));
  }
  return {};
}

void SaveState(const Options& o, const ConsoleState& st) {
  if (!MakeDataDir(o.dataDir)) return;
  (void)base::WriteFileInPlace(StatePath(o), EncodeState(st), base::kModeFile);
}

std::string ReachableAddress(std::string_view listen) {
  auto parts = platform::SplitHostPort(listen);
  if (!parts || !parts->first.empty()) return std::string(listen);
  return "127.0.0.1:" + parts->second;
}

std::string DialAddress(std::string_view listen, std::string_view served) {
  const auto asked = platform::SplitHostPort(listen);
  const auto named = platform::SplitHostPort(served);
  const auto port = named ? platform::ParsePort(named->second) : std::nullopt;
  if (!port) return ReachableAddress(listen);
  const std::string& host = named->first;
  const bool everywhere = host.empty() || host == "0.0.0.0" || host == "::";
  if (asked && asked->second == named->second) {
    const bool loopbackName = asked->first.empty() || base::AsciiLower(asked->first) == "localhost";
    if (asked->first == host || everywhere || (loopbackName && platform::IsLoopbackAddress(host))) {
      return ReachableAddress(listen);
    }
  }
  if (!everywhere) return std::string(served);
  return platform::JoinHostPort(host == "::" ? "::1" : "127.0.0.1", *port);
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
  // The runtime says where it serves; the recorded address is only where it was asked to.
  // Only a process of the installed runtime program is this installation's runtime.
  c.serving = service::LiveServing(o.dataDir, RuntimeProgram(o));
  const std::string where = c.serving ? DialAddress(st.listen, c.serving->address) : st.listen;
  if (!st.remote) {
    c.base = "http://" + ReachableAddress(where);
  } else {
    std::string port = PortOf(where);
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
  // The answers are read once: a password piped in (--password -) is gone after the first.
  std::lock_guard lock(signedIn->mu);
  if (!signedIn->outcome) signedIn->outcome = SignInOnce(ctx);
  return *signedIn->outcome;
}

base::Status Client::SignInOnce(const base::Context& ctx) const {
  std::string user = !o.user.empty() ? o.user : st.user;
  if (user.empty()) {
    auto typed = Answer(ctx, "  Account: ", false);
    if (!typed) return base::Fail(typed.error());
    user = std::move(*typed);
  }
  std::string password = o.password;
  if (password == "-" || password.empty()) {
    auto typed = Answer(
        ctx, password == "-" ? std::string() : fmt::format("  Password for {}: ", user), true);
    if (!typed) return base::Fail(typed.error());
    password = std::move(*typed);
  }
  base::Status in = Login(ctx, user, password);
  if (in) {
    signedIn->user = std::move(user);
    signedIn->password = std::move(password);
  }
  return in;
}

base::Status Client::SignInAgain(const base::Context& ctx) const {
  if (!st.remote) return {};
  std::lock_guard lock(signedIn->mu);
  if (!signedIn->outcome || !*signedIn->outcome) {
    return base::Fail("not signed in before");
  }
  return Login(ctx, signedIn->user, signedIn->password);
}

base::Status Client::Login(const base::Context& ctx, const std::string& user,
                           const std::string& password) const {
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

Client Client::Again() const {
  Client c = ApiClient(o, st);
  c.http = http;
  c.signedIn = signedIn;
  return c;
}

std::string Client::WebUrl() const {
  // Where this installation's runtime serves, as dialled: the recorded address may be another
  // program's when the runtime serves elsewhere.
  if (!st.remote) return base + "/";
  std::string host = FirstLanAddress();
  if (host.empty()) host = platform::HostName();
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

}  // namespace tarveloquin::cmd::console
