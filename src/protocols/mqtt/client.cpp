#include "protocols/mqtt/client.hpp"

#include <fcntl.h>
#include <mqtt/async_client.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/tcp.hpp"
#include "protocols/mqtt/mosquitto_link.hpp"
#include "protocols/mqtt/pem.hpp"
#include "protocols/mqtt/url.hpp"
#include "sources/held.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Number of certificates that can be read from PEM text.
int CountCertificates(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  int n = 0;
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++n;
  }
  ERR_clear_error();  // the read past the last certificate queues an error
  return n;
}

std::string RandomHex() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::string out;
  for (int i = 0; i < 12; ++i) out += fmt::format("{:02x}", byte(rd));
  return out;
}

// Writes a new file readable by its owner only; an existing file of the name is an error.
base::Status WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kModeSecret);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + path.string(), errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return base::Fail(base::ErrnoError("write " + path.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// How many publications the library holds before its sending thread has taken them.
constexpr int kPublicationsWaiting = 10000;

int Seconds(base::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(s, 1, 3600));
}

// The longest look at whether the broker still takes connections after it closed one.
constexpr base::Duration kBrokerLook = 1s;

// The host and TCP port of a broker address, for a look at whether it takes connections.
std::optional<std::pair<std::string, std::uint16_t>> HostAndPort(std::string_view uri) {
  auto parts = SplitUrl(uri);
  if (!parts) return std::nullopt;
  std::string host = parts->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  if (parts->port.empty()) {
    const std::string& s = parts->scheme;
    if (s == "tcp" || s == "mqtt") port = 1883;
    if (s == "ssl" || s == "mqtts" || s == "tls") port = 8883;
    if (s == "ws") port = 80;
    if (s == "wss") port = 443;
  } else {
    for (char c : parts->port) {
      if (c < '0' || c > '9' || port > 65535) return std::nullopt;
      port = port * 10 + (c - '0');
    }
  }
  if (host.empty() || port <= 0 || port > 65535) return std::nullopt;
  return std::pair{std::move(host), static_cast<std::uint16_t>(port)};
}

std::string ExceptionText(const ::mqtt::exception& e) {
  std::string text = e.what();
  return text.empty() ? "MQTT error " + std::to_string(e.get_return_code()) : text;
}

}  // namespace

base::Status CheckTls(const TlsSettings& tls) {
  if (!tls.caPem.empty() && CountCertificates(tls.caPem) == 0) {
    return base::Fail("CA certificate is not valid PEM");
  }
  if (tls.certPem.empty()) return {};
  if (tls.keyPem.empty()) return base::Fail("a client certificate needs its private key");
  BioPtr certBio = MemoryBio(tls.certPem);
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return base::Fail(
        base::Error::Wrap("client certificate and private key do not match: " +
                              OpenSslError("no certificate in the client certificate text"),
                          base::Error(OpenSslError("no certificate"))));
  }
  BioPtr keyBio = MemoryBio(tls.keyPem);
  PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    base::Error cause(OpenSslError("no private key in the key text"));
    return base::Fail(base::Wrapf(cause, "client certificate and private key do not match"));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    base::Error cause(OpenSslError("the key does not belong to the certificate"));
    return base::Fail(base::Wrapf(cause, "client certificate and private key do not match"));
  }
  ERR_clear_error();
  return {};
}

base::Result<std::unique_ptr<Client>> Client::Make(ClientOptions options, ClientCallbacks callbacks,
                                                   diag::LogFn logf, base::Clock& clock) {
  std::unique_ptr<Client> c(
      new Client(std::move(options), std::move(callbacks), std::move(logf), clock));
  if (auto st = c->mosquitto_ ? c->NewLink() : c->NewLibraryClient(); !st) {
    return base::Fail(st.error());
  }
  return c;
}

Client::Client(ClientOptions options, ClientCallbacks callbacks, diag::LogFn logf,
               base::Clock& clock)
    : options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      logf_(std::move(logf)),
      clock_(clock),
      mosquitto_(MosquittoServes(options_.serverUri)) {}

Client::~Client() {
  Close();
  std::shared_ptr<::mqtt::async_client> last;
  std::shared_ptr<MosquittoLink> lastLink;
  std::lock_guard lock(clientMu_);
  last.swap(client_);
  lastLink.swap(link_);
  current_ = nullptr;
  ++linkNumber_;
}

std::shared_ptr<MosquittoLink> Client::Link() const {
  std::lock_guard lock(clientMu_);
  return link_;
}

base::Status Client::NewLink() {
  // Callbacks of a link that has been replaced are ignored.
  const std::uint64_t number = linkNumber_.load() + 1;
  MosquittoLink::Events events{
      .lost =
          [this, number](const std::string& cause) {
            if (linkNumber_.load() == number) HandleLost(cause);
          },
      .message =
          [this, number](const IncomingMessage& m) {
            if (!callbacks_.onMessage || linkNumber_.load() != number) return;
            CallbackGuard guard(*this);
            if (guard.Active()) callbacks_.onMessage(m);
          },
  };
  auto fresh = MosquittoLink::Make(options_, std::move(events));
  if (!fresh) return base::Fail(fresh.error());
  std::shared_ptr<MosquittoLink> old;
  {
    std::lock_guard lock(clientMu_);
    old = std::exchange(link_, std::move(*fresh));
    linkNumber_ = number;
  }
  return {};  // `old` goes once no run holds it any more
}

base::Status Client::AttemptLink(const base::Context& ctx, base::Duration timeout) {
  // A link serves one connection: every attempt after the first of a link gets a new one.
  std::shared_ptr<MosquittoLink> link = Link();
  if (!link || link->Used()) {
    if (auto st = NewLink(); !st) return st;
    link = Link();
  }
  return link->Connect(ctx, timeout);
}

std::shared_ptr<::mqtt::async_client> Client::Library() const {
  std::lock_guard lock(clientMu_);
  return client_;
}

base::Status Client::NewLibraryClient() {
  std::shared_ptr<::mqtt::async_client> fresh;
  try {
    fresh = std::make_shared<::mqtt::async_client>(
        options_.serverUri, options_.clientId,
        // Room for a whole run of publications waiting for the library's sending thread.
        ::mqtt::create_options(MQTTVERSION_3_1_1, kPublicationsWaiting),
        static_cast<::mqtt::iclient_persistence*>(nullptr));
  } catch (const ::mqtt::exception& e) {
    return base::Fail(ExceptionText(e));
  }
  // Callbacks of a library client that has been replaced are ignored.
  ::mqtt::async_client* raw = fresh.get();
  fresh->set_connection_lost_handler([this, raw](const std::string& cause) {
    if (current_.load() == raw) HandleLost(cause);
  });
  fresh->set_message_callback([this, raw](::mqtt::const_message_ptr m) {
    if (!m || !callbacks_.onMessage || current_.load() != raw) return;
    CallbackGuard guard(*this);
    if (!guard.Active()) return;
    callbacks_.onMessage({.topic = m->get_topic(),
                          .payload = m->get_payload_str(),
                          .qos = m->get_qos(),
                          .retained = m->is_retained()});
  });
  std::shared_ptr<::mqtt::async_client> old;
  {
    std::lock_guard lock(clientMu_);
    old = std::exchange(client_, std::move(fresh));
    current_ = raw;
  }
  lossesAtClient_ = losses_.load();
  return {};  // `old` goes once no run holds it any more
}

void Client::Start() {
  std::lock_guard lock(mu_);
  if (closed_ || task_) return;
  task_.emplace(
      "mqtt client", [this](const base::Context& ctx) { Run(ctx); }, logf_);
}

bool Client::Connected() const {
  if (mosquitto_) {
    auto link = Link();
    return link && link->Connected();
  }
  auto cli = Library();
  return cli && cli->is_connected();
}

base::Duration Client::TakeoverWindow() const {
  return options_.takeoverWindow > base::Duration::zero()
             ? options_.takeoverWindow
             : options_.maxReconnect + options_.connectTimeout;
}

void Client::PauseAfterFailure(const base::Context& ctx, base::Duration pause) {
  (void)sources::PauseAfterFailure(clock_, ctx, pause, options_.reconnectInterval,
                                   [this] { return BrokerTakesConnections(); });
}

bool Client::BrokerTakesConnections() {
  return TakesConnections(
      closing_.Get(), options_.serverUri,
      options_.resolver != nullptr ? *options_.resolver : platform::SystemResolver());
}

bool TakesConnections(const base::Context& ctx, std::string_view serverUri) {
  return TakesConnections(ctx, serverUri, platform::SystemResolver());
}

bool TakesConnections(const base::Context& ctx, std::string_view serverUri,
                      const platform::Resolver& resolver) {
  auto target = HostAndPort(serverUri);
  if (!target) return false;
  auto conn = platform::TcpConn::Dial(ctx, target->first, target->second, kBrokerLook, resolver);
  return conn.has_value();
}

void Client::HandleLost(const std::string& cause) {
  const base::Duration lasted = clock_.Steady() - connectedAt_.load();
  Loss loss{.cause = cause.empty() ? std::string("connection lost") : cause};
  // Everything, the wake-up of the connection task included, happens inside the guard: once it
  // is released Close may return and the client be destroyed.
  CallbackGuard guard(*this);
  if (!guard.Active()) {
    lastLossHeld_ = false;
    losses_.fetch_add(1);
    return;
  }
  // The library reports no error of its own when the broker closed the connection. A broker that
  // closes a connection soon after accepting it and still takes new ones has, most likely, given
  // the session to another client with the same identifier (a broker that stops closes its
  // listener first). Without an identifier the broker makes one up: no other client has it.
  if (cause.empty() && lasted < TakeoverWindow() && !options_.clientId.empty() &&
      BrokerTakesConnections()) {
    loss.takenOver = true;
    loss.cause = fmt::format(
        "the broker closed the connection {} after accepting it and still takes new connections: "
        "most likely another client with the same client identifier {} took the session",
        base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(lasted)),
        base::Quote(options_.clientId));
  }
  loss.held =
      sources::LinkHeld(lasted, options_.reconnectInterval,
                        loss.takenOver ? sources::LinkSays::kNotHeld : sources::LinkSays::kNothing);
  // Read by the connection task once it sees the count change.
  lastLossHeld_ = loss.held;
  losses_.fetch_add(1);
  if (callbacks_.onLost) callbacks_.onLost(loss);
  lost_.Notify();
}

void Client::Run(const base::Context& ctx) {
  bool first = true;
  bool everConnected = false;
  base::Duration wait = options_.reconnectInterval;  // the next wait of the back-off after a loss
  // This task saw the connection open, and losses_ then: a later count means the library
  // reported its loss.
  bool up = false;
  std::uint64_t lossesWhenUp = 0;
  while (!ctx.Done()) {
    if (Connected() && !up) {
      // Made by ConnectNow (before Start, or by a connection test meanwhile).
      up = everConnected = true;
      first = false;
      lossesWhenUp = losses_.load();
    }
    if (!Connected()) {
      if (up) {
        up = false;
        // A connection that held starts the back-off over, with an attempt at once. One lost
        // sooner counts as a failed attempt: two clients with one identifier would otherwise
        // take the session from each other as fast as the broker answers.
        // A loss the library has not reported yet may still turn out a takeover: until its
        // window has passed it did not hold.
        const bool held = losses_.load() != lossesWhenUp
                              ? lastLossHeld_.load()
                              : clock_.Steady() - connectedAt_.load() >= TakeoverWindow();
        if (held) {
          wait = options_.reconnectInterval;
        } else {
          PauseAfterFailure(ctx, wait);
          if (ctx.Done()) break;
          wait = std::min(wait * 2, options_.maxReconnect);
        }
      }
      if (everConnected && callbacks_.onReconnecting) callbacks_.onReconnecting();
      base::Status st;
      const std::uint64_t lossesBefore = losses_.load();
      if (TakeAttempt(std::nullopt)) {
        st = Connected() ? base::Status{} : Attempt(ctx, options_.connectTimeout);
        ReleaseAttempt();
      }
      if (ctx.Done()) break;
      if (!st) {
        if (first && callbacks_.onConnectFailed) callbacks_.onConnectFailed(st.error().Message());
        first = false;
        base::Duration pause = options_.firstRetry;
        if (everConnected) {
          pause = wait;
          wait = std::min(wait * 2, options_.maxReconnect);
        }
        PauseAfterFailure(ctx, pause);
        continue;
      }
      first = false;
      everConnected = true;
      // Counted from before the attempt: a connection lost as soon as it was made is seen too.
      up = true;
      lossesWhenUp = lossesBefore;
      if (callbacks_.onConnected) callbacks_.onConnected();
    }
    // Connected: wait for the library to report a loss. The look at the connection every few
    // seconds covers a loss reported before this task went to sleep.
    clock_.Sleep(ctx, 5s, &lost_);
  }
}

base::Status Client::ConnectNow(base::Duration timeout, const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard closed(mu_);
    if (closed_) return base::Fail("the broker connection is closed");
  }
  if (!TakeAttempt(start + timeout)) {
    return base::Fail(base::Error("timed out connecting", &base::kTimeout));
  }
  base::Status st;
  auto left = timeout - (std::chrono::steady_clock::now() - start);
  if (Connected()) {
    ReleaseAttempt();
    return {};
  }
  if (left <= base::Duration::zero()) {
    st = base::Fail(base::Error("timed out connecting", &base::kTimeout));
  } else {
    st = Attempt(ctx, std::chrono::duration_cast<base::Duration>(left), true);
  }
  ReleaseAttempt();
  if (st && callbacks_.onConnected) callbacks_.onConnected();
  return st;
}

bool Client::TakeAttempt(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto idle = [this] { return !attempting_; };
  if (deadline) {
    if (!attemptDone_.wait_until(lock, *deadline, idle)) return false;
  } else {
    attemptDone_.wait(lock, idle);
  }
  attempting_ = true;
  return true;
}

void Client::ReleaseAttempt() {
  {
    std::lock_guard lock(mu_);
    attempting_ = false;
  }
  attemptDone_.notify_all();
}

base::Result<std::filesystem::path> Client::WriteTlsFiles() {
  if (options_.tlsDir.empty()) {
    return base::Fail("the TLS certificates and key need a folder to be written to");
  }
  if (auto st = base::MakeDirs(options_.tlsDir, base::kModeSecretDir); !st) {
    return base::Fail(st.error());
  }
  std::error_code ec;
  std::filesystem::permissions(options_.tlsDir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) {
    return base::Fail(
        base::Errorf("set the mode of {}: {}", options_.tlsDir.string(), ec.message()));
  }
  return options_.tlsDir / RandomHex();
}

base::Status Client::Attempt(const base::Context& ctx, base::Duration timeout, bool exact) {
  // A loss reported before this returns is counted from the attempt's start.
  connectedAt_ = clock_.Steady();
  base::Status st = mosquitto_ ? AttemptLink(ctx, timeout) : AttemptLibrary(ctx, timeout, exact);
  if (st) connectedAt_ = clock_.Steady();
  return st;
}

base::Status Client::AttemptLibrary(const base::Context& ctx, base::Duration timeout, bool exact) {
  if (unfinished_) {
    // The library takes one connection attempt at a time: let an earlier one end first, within
    // this attempt's own time when it is exact. One overdue beyond the library's time-out is
    // left behind.
    const auto callerLimit = std::chrono::steady_clock::now() + timeout;
    const auto until = exact ? std::min(unfinishedLimit_, callerLimit) : unfinishedLimit_;
    while (!unfinished_->is_complete() && !ctx.Done() && std::chrono::steady_clock::now() < until) {
      try {
        unfinished_->wait_for(std::chrono::milliseconds(100));
      } catch (const ::mqtt::exception&) {
        break;  // it ended with an error
      }
    }
    const bool overdue = std::chrono::steady_clock::now() >= unfinishedLimit_;
    if (!unfinished_->is_complete() && (ctx.Done() || !overdue)) {
      return base::Fail(base::Error("timed out connecting", &base::kTimeout));
    }
    unfinished_.reset();
    if (Connected()) return {};
    timeout =
        std::chrono::duration_cast<base::Duration>(callerLimit - std::chrono::steady_clock::now());
    if (timeout <= base::Duration::zero()) {
      return base::Fail(base::Error("timed out connecting", &base::kTimeout));
    }
  }
  if (losses_.load() != lossesAtClient_) {
    // The library keeps the publications it had not yet written when a connection was lost, and
    // writes them on the next connection, ahead of the earlier ones lost with the old one that
    // the caller sends again. A new library client starts without them.
    if (auto st = NewLibraryClient(); !st) return st;
  }
  const std::shared_ptr<::mqtt::async_client> cli = Library();
  ::mqtt::connect_options co;
  co.set_mqtt_version(MQTTVERSION_3_1_1);
  co.set_clean_session(options_.cleanSession);
  // MQTT carries the keep-alive in two bytes.
  co.set_keep_alive_interval(static_cast<int>(std::clamp<std::int64_t>(
      std::chrono::ceil<std::chrono::seconds>(options_.keepAlive).count(), 1, 65535)));
  co.set_connect_timeout(Seconds(timeout));
  co.set_automatic_reconnect(false);
  if (!options_.username.empty()) co.set_user_name(options_.username);
  if (!options_.password.empty()) co.set_password(options_.password);
  if (options_.will) {
    co.set_will(::mqtt::will_options(options_.will->topic, options_.will->payload,
                                     options_.will->qos, options_.will->retain));
  }

  std::vector<std::filesystem::path> written;
  auto removeWritten = [&written] {
    for (const auto& p : written) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  };
  if (options_.tls) {
    const TlsSettings& tls = *options_.tls;
    ::mqtt::ssl_options so;
    so.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
    so.set_enable_server_cert_auth(!tls.insecureSkipVerify);
    so.set_verify(!tls.insecureSkipVerify);
    if (!tls.caPem.empty() || !tls.certPem.empty()) {
      auto base = WriteTlsFiles();
      if (!base) return base::Fail(base.error());
      auto put = [&](std::string_view suffix, const std::string& pem) -> base::Result<std::string> {
        std::filesystem::path p = base->string() + std::string(suffix);
        if (auto st = WritePrivateFile(p, pem); !st) return base::Fail(st.error());
        written.push_back(p);
        return p.string();
      };
      if (!tls.caPem.empty()) {
        auto p = put("-ca.pem", tls.caPem);
        if (!p) {
          removeWritten();
          return base::Fail(p.error());
        }
        so.set_trust_store(*p);
      }
      if (!tls.certPem.empty()) {
        auto cert = put("-cert.pem", tls.certPem);
        auto key = cert ? put("-key.pem", tls.keyPem) : cert;
        if (!cert || !key) {
          removeWritten();
          return base::Fail(cert ? key.error() : cert.error());
        }
        so.set_key_store(*cert);
        so.set_private_key(*key);
      }
    }
    co.set_ssl(std::move(so));
  }

  // The library ends the attempt itself after the connect time-out; the extra margin only
  // guards against it not doing so.
  const auto start = std::chrono::steady_clock::now();
  const auto libraryLimit = start + std::chrono::seconds(Seconds(timeout)) + 2s;
  const auto limit = exact ? start + timeout : libraryLimit;
  base::Status result;
  try {
    ::mqtt::token_ptr tok = cli->connect(co);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (ctx.Done() || now >= limit) {
        result = base::Fail(base::Error("timed out connecting", &base::kTimeout));
        unfinished_ = tok;
        unfinishedLimit_ = libraryLimit;
        break;
      }
      auto step = std::min<std::chrono::steady_clock::duration>(limit - now, 100ms);
      if (tok->wait_for(std::chrono::ceil<std::chrono::milliseconds>(step))) break;
    }
  } catch (const ::mqtt::exception& e) {
    result = base::Fail(ExceptionText(e));
  }
  removeWritten();
  // The library ends an attempt at its own connect time-out and says so in its text; on a busy
  // machine it can say so a little before this attempt's own time is up.
  const bool libraryTimedOut =
      !result && result.error().Message().find("connect timeout") != std::string::npos;
  if (!result && (libraryTimedOut || std::chrono::steady_clock::now() - start >= timeout)) {
    return base::Fail(base::Error::Wrap("timed out connecting", result.error(), &base::kTimeout));
  }
  return result;
}

base::Status Client::Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                             base::Duration timeout) {
  if (mosquitto_) return Link()->Publish(topic, payload, qos, retain, timeout);
  const std::shared_ptr<::mqtt::async_client> cli = Library();
  if (!cli->is_connected()) return base::Fail("the broker connection is not open");
  try {
    ::mqtt::delivery_token_ptr tok =
        cli->publish(std::string(topic), payload.data(), payload.size(), qos, retain);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timeout))) {
      return base::Fail(
          base::Error("timed out waiting for the broker to acknowledge", &base::kTimeout));
    }
  } catch (const ::mqtt::exception& e) {
    return base::Fail(ExceptionText(e));
  }
  return {};
}

RunOutcome Client::PublishRun(const base::Context& ctx, std::span<const Publication> run, int qos,
                              bool retain, base::Duration timeout) {
  if (mosquitto_) {
    // Held to the end: a link replaced meanwhile stays until the run is done.
    const std::shared_ptr<MosquittoLink> link = Link();
    return link->PublishRun(ctx, run, qos, retain, timeout,
                            static_cast<std::size_t>(std::max(options_.maxInflight, 0)));
  }
  RunOutcome out;
  if (run.empty()) return out;
  // Publications of an earlier connection never complete once it is lost: a change of this
  // count ends the wait for them.
  const std::uint64_t connection = losses_.load();
  // Held to the end: a library client replaced meanwhile stays until its publications are done.
  const std::shared_ptr<::mqtt::async_client> cli = Library();
  if (!cli->is_connected()) {
    out.status = base::Fail("the broker connection is not open");
    return out;
  }
  std::vector<::mqtt::delivery_token_ptr> tokens;
  tokens.reserve(run.size());
  base::Status notStarted;  // why the publications after the started ones did not start
  bool publishing = true;
  constexpr auto kSlice = std::chrono::milliseconds(20);
  auto lastProgress = std::chrono::steady_clock::now();
  const std::size_t window = qos > 0 && options_.maxInflight > 0
                                 ? static_cast<std::size_t>(options_.maxInflight)
                                 : run.size();
  // Counts the publications that completed, in order, without waiting; false on one that failed
  // (its error in out.status).
  auto advance = [&] {
    while (out.completed < tokens.size()) {
      const ::mqtt::delivery_token_ptr& tok = tokens[out.completed];
      try {
        if (!tok->wait_for(std::chrono::milliseconds(0))) return true;
      } catch (const ::mqtt::exception& e) {
        out.status = base::Fail(ExceptionText(e));
        return false;
      }
      ++out.completed;
      lastProgress = std::chrono::steady_clock::now();
    }
    return true;
  };
  while (out.completed < run.size()) {
    // As many on their way as the window allows and the library takes.
    while (publishing && tokens.size() < run.size() && tokens.size() - out.completed < window) {
      if (ctx.Done()) {
        notStarted = base::Fail("the delivery is stopping");
        publishing = false;
        break;
      }
      if (losses_.load() != connection) {
        // Those on their way on the lost connection never complete; one handed to the next
        // connection could reach the broker ahead of them.
        notStarted =
            base::Fail(base::Error("the broker connection was lost", &base::kLostConnection));
        publishing = false;
        break;
      }
      const Publication& p = run[tokens.size()];
      try {
        tokens.push_back(
            cli->publish(std::string(p.topic), p.payload.data(), p.payload.size(), qos, retain));
      } catch (const ::mqtt::exception& e) {
        if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES &&
            out.completed < tokens.size()) {
          break;  // full for now: room comes as the earlier ones complete
        }
        notStarted = base::Fail(ExceptionText(e));
        publishing = false;
      }
    }
    if (out.completed == tokens.size()) break;  // nothing more on its way
    // Waits for the publication halfway along those on their way rather than for the oldest, so
    // this task wakes once for many completions and then hands the library many at once. Once the
    // whole run is on its way there is nothing more to hand over: it waits for the last one, one
    // wake-up for the rest of the run.
    const std::size_t before = out.completed;
    const bool allHanded = !publishing || tokens.size() == run.size();
    const std::size_t mid =
        allHanded ? tokens.size() - 1 : out.completed + (tokens.size() - out.completed - 1) / 2;
    const ::mqtt::delivery_token_ptr& tok =
        tokens[tokens[mid]->is_complete() ? out.completed : mid];
    for (;;) {
      try {
        if (tok->wait_for(kSlice)) break;
      } catch (const ::mqtt::exception&) {
        break;  // failed: advance reports it in order
      }
      if (!advance()) return out;
      if (out.completed > before) break;
      if (losses_.load() != connection || !cli->is_connected()) {
        // Completed just before the loss: still delivered.
        if (!advance()) return out;
        if (out.completed > before) break;
        out.status =
            base::Fail(base::Error("the broker connection was lost", &base::kLostConnection));
        return out;
      }
      if (std::chrono::steady_clock::now() - lastProgress >= timeout) {
        out.status = base::Fail(
            base::Error("timed out waiting for the broker to acknowledge", &base::kTimeout));
        return out;
      }
    }
    if (!advance()) return out;
  }
  if (out.completed < run.size()) out.status = std::move(notStarted);
  return out;
}

void Client::PublishNoWait(std::string_view topic, std::string_view payload, int qos, bool retain) {
  if (mosquitto_) {
    Link()->PublishNoWait(topic, payload, qos, retain);
    return;
  }
  const std::shared_ptr<::mqtt::async_client> cli = Library();
  if (!cli->is_connected()) return;
  try {
    cli->publish(std::string(topic), payload.data(), payload.size(), qos, retain);
  } catch (const ::mqtt::exception&) {
    // Lost with the connection, as a publish without waiting is.
  }
}

base::Status Client::Subscribe(std::string_view filter, int qos, base::Duration timeout) {
  if (mosquitto_) return Link()->Subscribe(filter, qos, timeout);
  const std::shared_ptr<::mqtt::async_client> cli = Library();
  if (!cli->is_connected()) return base::Fail("the broker connection is not open");
  try {
    ::mqtt::token_ptr tok = cli->subscribe(std::string(filter), qos);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timeout))) {
      return base::Fail(
          base::Error("timed out waiting for the broker to acknowledge", &base::kTimeout));
    }
  } catch (const ::mqtt::exception& e) {
    return base::Fail(ExceptionText(e));
  }
  return {};
}

void Client::Close(base::Duration grace) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Start makes no task once closed_ is set, so task_ no longer changes.
  closing_.Cancel();
  if (task_) task_->Stop();
  // Waits for an attempt ConnectNow may be making.
  if (TakeAttempt(std::nullopt)) ReleaseAttempt();
  if (mosquitto_) {
    if (auto link = Link()) link->Disconnect(grace);
  } else if (const std::shared_ptr<::mqtt::async_client> cli = Library()) {
    try {
      if (cli->is_connected())
        cli->disconnect(std::chrono::duration_cast<std::chrono::milliseconds>(grace))
            ->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(grace + 1s));
    } catch (const ::mqtt::exception&) {
      // Already gone.
    }
  }
  // No callback reaches the owner after Close: new ones see closed_, running ones are waited for.
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return inflight_ == 0; });
}

Client::CallbackGuard::CallbackGuard(Client& c) : c_(c) {
  std::lock_guard lock(c_.mu_);
  active_ = !c_.closed_;
  if (active_) ++c_.inflight_;
}

Client::CallbackGuard::~CallbackGuard() {
  if (!active_) return;
  std::lock_guard lock(c_.mu_);
  if (--c_.inflight_ == 0) c_.idle_.notify_all();
}

}  // namespace tarveloquin::protocols::mqtt
