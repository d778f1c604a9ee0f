#include "protocols/mqtt/mosquitto_link.hpp"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/resolver.hpp"
#include "protocols/mqtt/pem.hpp"
#include "protocols/mqtt/url.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Address {
  std::string host;
  int port = 0;
  bool tls = false;
};

// The default port and TLS of the schemes a link serves.
std::optional<Address> SchemeDefaults(std::string_view scheme) {
  if (scheme == "tcp" || scheme == "mqtt") return Address{.port = 1883};
  if (scheme == "ssl" || scheme == "mqtts") return Address{.port = 8883, .tls = true};
  return std::nullopt;
}

base::Result<Address> ParseAddress(std::string_view uri) {
  auto parts = SplitUrl(uri);
  if (!parts) return base::Failf("not a broker address: {}", RedactUrl(uri));
  auto defaults = SchemeDefaults(parts->scheme);
  if (!defaults) return base::Failf("unsupported broker address scheme \"{}\"", parts->scheme);
  Address a = *defaults;
  a.host = parts->host;
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  }
  if (a.host.empty()) return base::Failf("the broker address {} has no host", RedactUrl(uri));
  if (!parts->port.empty()) {
    int port = 0;
    for (char c : parts->port) {
      if (c < '0' || c > '9' || port > 65535) {
        port = -1;
        break;
      }
      port = port * 10 + (c - '0');
    }
    if (port <= 0 || port > 65535) {
      return base::Failf("the broker address {} has an invalid port", RedactUrl(uri));
    }
    a.port = port;
  }
  return a;
}

// An IPv4 or IPv6 address rather than a name.
bool IsNumericHost(const std::string& host) {
  std::array<unsigned char, 16> ip{};
  return inet_pton(AF_INET, host.c_str(), ip.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), ip.data()) == 1;
}

// An OpenSSL client context from PEM text: the CA (or the system's store), the client certificate
// with its chain and key, and the check of the broker's name with `verify` as the callback.
base::Result<SSL_CTX*> MakeTlsContext(const TlsSettings& tls, const std::string& host,
                                      SSL_verify_cb verify) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Fail(OpenSslError("cannot make a TLS context"));
  auto fail = [ctx](std::string what) -> base::Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    return base::Fail(std::move(what) + ": " + OpenSslError("unknown TLS error"));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (tls.caPem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail("cannot read the system's CAs");
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BioPtr bio = MemoryBio(tls.caPem);
    int added = 0;
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (!cert) break;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();  // the read past the last certificate queues an error
    if (added == 0) return fail("CA certificate is not valid PEM");
  }
  if (!tls.certPem.empty()) {
    BioPtr bio = MemoryBio(tls.certPem);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert || SSL_CTX_use_certificate(ctx, cert) != 1) {
      if (cert) X509_free(cert);
      return fail("cannot use the client certificate");
    }
    X509_free(cert);
    // The rest of the text is the certificate's chain.
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
        X509_free(extra);
        return fail("cannot use the client certificate's chain");
      }
    }
    ERR_clear_error();
    BioPtr keyBio = MemoryBio(tls.keyPem);
    EVP_PKEY* key =
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
    const bool used = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    if (key) EVP_PKEY_free(key);
    if (!used || SSL_CTX_check_private_key(ctx) != 1) {
      return fail("client certificate and private key do not match");
    }
  }
  if (tls.insecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const int set = IsNumericHost(host)
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1) return fail("cannot check the broker's name " + host);
  }
  return ctx;
}

// A library result as text; `err` is errno as the call left it.
std::string LibraryText(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) {
    return err != 0 ? std::string(std::strerror(err)) : std::string("connection failed");
  }
  if (rc == MOSQ_ERR_TLS) return "TLS error: " + OpenSslError("the TLS handshake failed");
  return mosquitto_strerror(rc);
}

base::Status LostStatus() {
  return base::Fail(base::Error("the broker connection was lost", &base::kLostConnection));
}

base::Status NotOpen() { return base::Fail("the broker connection is not open"); }

base::Status TimedOutConnecting() {
  return base::Fail(base::Error("timed out connecting", &base::kTimeout));
}

base::Status AckTimeout() {
  return base::Fail(
      base::Error("timed out waiting for the broker to acknowledge", &base::kTimeout));
}

}  // namespace

bool MosquittoServes(std::string_view serverUri) {
  auto parts = SplitUrl(serverUri);
  return parts && SchemeDefaults(parts->scheme).has_value();
}

base::Result<std::shared_ptr<MosquittoLink>> MosquittoLink::Make(const ClientOptions& options,
                                                                 Events events) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  auto address = ParseAddress(options.serverUri);
  if (!address) return base::Fail(address.error());
  const int keepAlive = static_cast<int>(std::clamp<std::int64_t>(
      std::chrono::ceil<std::chrono::seconds>(options.keepAlive).count(), 5, 65535));
  std::shared_ptr<MosquittoLink> link(new MosquittoLink(
      std::move(events), address->host, address->port, keepAlive,
      options.resolver != nullptr ? *options.resolver : platform::SystemResolver()));
  link->mosq_ = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(),
                              options.cleanSession, link.get());
  if (!link->mosq_) {
    return base::Fail(errno == EINVAL ? "a client without an identifier needs a clean session"
                                      : "cannot make an MQTT client");
  }
  link->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (link->wake_ < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  struct mosquitto* m = link->mosq_;
  // The link's own thread does all reading and writing: a publication from another thread is
  // queued, and the thread woken.
  mosquitto_threaded_set(m, true);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (!options.coalesce) mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // The window of QoS 1 and 2 publications on their way is the client's (the library's own is 20).
  mosquitto_max_inflight_messages_set(m, 0);
  if (!options.username.empty()) {
    int rc = mosquitto_username_pw_set(
        m, options.username.c_str(), options.password.empty() ? nullptr : options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return base::Fail(LibraryText(rc, errno));
  }
  if (options.will) {
    const Will& w = *options.will;
    int rc = mosquitto_will_set(m, w.topic.c_str(), static_cast<int>(w.payload.size()),
                                w.payload.data(), w.qos, w.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      return base::Failf("invalid will on topic \"{}\": {}", w.topic, LibraryText(rc, errno));
    }
  }
  if (address->tls) {
    auto ctx = MakeTlsContext(options.tls.value_or(TlsSettings{}), address->host,
                              &MosquittoLink::OnVerify);
    if (!ctx) return base::Fail(ctx.error());
    link->ssl_ = *ctx;
    SSL_CTX_set_app_data(link->ssl_, link.get());
    SSL_CTX_set_info_callback(link->ssl_, &MosquittoLink::OnTlsInfo);
    // The context is used as it is: the library adds no defaults of its own.
    mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, link->ssl_);
  }
  mosquitto_connect_callback_set(m, &MosquittoLink::OnConnect);
  mosquitto_disconnect_callback_set(m, &MosquittoLink::OnDisconnect);
  mosquitto_publish_callback_set(m, &MosquittoLink::OnPublish);
  mosquitto_subscribe_callback_set(m, &MosquittoLink::OnSubscribe);
  mosquitto_message_callback_set(m, &MosquittoLink::OnMessage);
  mosquitto_log_callback_set(m, &MosquittoLink::OnLog);
  return link;
}

MosquittoLink::MosquittoLink(Events events, std::string host, int port, int keepAlive,
                             const platform::Resolver& resolver)
    : events_(std::move(events)),
      host_(std::move(host)),
      resolver_(resolver),
      port_(port),
      keepAlive_(keepAlive) {}

MosquittoLink::~MosquittoLink() {
  // Ends within one pass of the thread, whatever the connection does.
  stopping_ = true;
  Wake();
  if (thread_.joinable()) {
    // Never from the thread itself (no callback lets go of the last holder of its link).
    if (thread_.get_id() == std::this_thread::get_id()) {
      std::terminate();
    }
    thread_.join();
  }
  if (mosq_) mosquitto_destroy(mosq_);
  if (ssl_) SSL_CTX_free(ssl_);
  if (wake_ >= 0) ::close(wake_);
}

void MosquittoLink::Wake() {
  const std::uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
    // Full (it never is in practice): the thread is woken already.
  }
}

int MosquittoLink::Step(int timeoutMs, bool connecting) {
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return MOSQ_ERR_NO_CONN;
  // poll, not the library's own select: a gateway with a thousand devices has descriptors beyond
  // what select can watch.
  std::array<pollfd, 2> fds{
      {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = wake_, .events = POLLIN, .revents = 0}}};
  // While connecting, writable only says the TCP connection is up: the library keeps wanting to
  // write through the whole TLS handshake, which then waits on the broker's answers.
  if (connecting ? !tcpUp_ : mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
  if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  if ((fds[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    if (::read(wake_, &count, sizeof count) < 0) {
      // Nothing to take: another pass took it.
    }
  }
  const short ready = fds[0].revents;
  if (connecting && (ready & (POLLERR | POLLHUP)) != 0) {
    // A connection refused or reset while the TLS handshake starts is taken by the library for
    // one still on its way: the socket says what happened.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) {
      errno = error;
      return MOSQ_ERR_ERRNO;
    }
  }
  if (connecting && !tcpUp_ && (ready & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
      // Not connected: the socket's own error says why (refused, unreachable, timed out). None
      // left on it: the library read it as the TLS handshake began (a refusal, as a rule, on
      // loopback).
      int e = 0;
      socklen_t len = sizeof e;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0 || e == 0) e = swallowed_;
      errno = e == 0 || e == EINPROGRESS || e == EAGAIN || e == EWOULDBLOCK ? ECONNREFUSED : e;
      return MOSQ_ERR_ERRNO;
    }
    tcpUp_ = true;
  }
  // While connecting, a socket that becomes writable moves the TLS handshake on too.
  if ((ready & (POLLIN | POLLERR | POLLHUP)) != 0 || (connecting && (ready & POLLOUT) != 0)) {
    int rc = mosquitto_loop_read(mosq_, 1);
    // A TLS record can hold several packets: what OpenSSL holds already, poll cannot see.
    auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
    for (int i = 0; rc == MOSQ_ERR_SUCCESS && ssl != nullptr && SSL_pending(ssl) > 0 && i < 10000;
         ++i) {
      rc = mosquitto_loop_read(mosq_, 1);
      ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
    }
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    if (mosquitto_socket(mosq_) < 0) return MOSQ_ERR_NO_CONN;
  }
  if (mosquitto_want_write(mosq_)) {
    int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
  }
  return mosquitto_loop_misc(mosq_);
}

void MosquittoLink::Loop() {
  while (!stopping_.load()) {
    const int rc = Step(100, false);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
    }
    // The library reports the errors of its own reads and writes; a failure of the wait it does
    // not see.
    if (!ended) OnDisconnect(mosq_, this, rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_CONN_LOST : rc);
    return;
  }
}

base::Status MosquittoLink::Connect(const base::Context& ctx, base::Duration timeout) {
  used_ = true;
  const auto deadline = SteadyClock::now() + timeout;
  // The library dials only the first address of a name: each is handed to it as a number.
  std::vector<std::string> addresses;
  {
    auto found = resolver_.Resolve(ctx.WithDeadline(deadline), host_, std::to_string(port_),
                                   {.socktype = SOCK_STREAM, .protocol = IPPROTO_TCP});
    if (!found) {
      if (ctx.Done() || SteadyClock::now() >= deadline) return TimedOutConnecting();
      return base::Fail(found.error());
    }
    for (const platform::Endpoint& e : *found) {
      std::array<char, NI_MAXHOST> text{};
      if (::getnameinfo(e.Addr(), e.len, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) ==
          0) {
        addresses.emplace_back(text.data());
      }
    }
    if (addresses.empty()) return base::Failf("lookup {}: no address", host_);
  }
  base::Status first;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto now = SteadyClock::now();
    const auto shareEnd = now + std::max<SteadyClock::duration>(deadline - now, {}) /
                                    static_cast<std::int64_t>(addresses.size() - i);
    bool nextAddress = false;
    base::Status st = Attempt(ctx, addresses[i], shareEnd, deadline, nextAddress);
    if (st || !nextAddress) return st;
    if (i == 0) first = std::move(st);
    if (ctx.Done() || SteadyClock::now() >= deadline) break;
  }
  return first;
}

base::Status MosquittoLink::Attempt(const base::Context& ctx, const std::string& dialled,
                                    SteadyTime shareEnd, SteadyTime deadline, bool& nextAddress) {
  // Until the TCP connection is up, a failure is the address's own.
  nextAddress = true;
  tcpUp_ = false;
  {
    std::lock_guard lock(mu_);
    connack_ = -1;
    ended_ = false;
    endCause_.clear();
    certificateRefused_.clear();
    tlsError_.clear();
  }
  errno = 0;
  int rc = mosquitto_connect_async(mosq_, dialled.c_str(), port_, keepAlive_);
  // On loopback a refusal, or the whole TLS handshake, can come back from the call itself.
  if (rc != MOSQ_ERR_SUCCESS) {
    const int err = errno;
    nextAddress = rc == MOSQ_ERR_ERRNO;
    return base::Fail(CallError(rc, err));
  }
  // The library takes a TCP connection that failed as the TLS handshake began for one still on
  // its way; the reading of that failure empties the socket's error.
  swallowed_ = errno;
  // Until the broker answers, the library runs on this thread: a refused connection or a failed
  // handshake comes back from the call that met it.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (connack_ >= 0) break;
      if (ended_) return EndedStatus();
    }
    const auto now = SteadyClock::now();
    const auto until = tcpUp_ ? deadline : shareEnd;
    if (ctx.Done() || now >= until) return TimedOutConnecting();
    const auto step = std::min<SteadyClock::duration>(until - now, std::chrono::milliseconds(100));
    errno = 0;
    rc = Step(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()), true);
    // Once the TCP connection is up, this address is the broker's.
    nextAddress = !tcpUp_;
    // The library's keep-alive also runs out on a broker that has not answered yet: that is this
    // attempt's time-out (which can be the longer).
    if (rc == MOSQ_ERR_KEEPALIVE) return TimedOutConnecting();
    if (rc != MOSQ_ERR_SUCCESS) {
      const int err = errno;
      std::string cause;
      {
        std::lock_guard lock(mu_);
        if (connack_ >= 0) break;
        if (rc == MOSQ_ERR_NO_CONN) cause = endCause_;
      }
      return base::Fail(cause.empty() ? CallError(rc, err) : cause);
    }
  }
  nextAddress = false;
  {
    std::lock_guard lock(mu_);
    if (connack_ != 0) return base::Fail(mosquitto_connack_string(connack_));
  }
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    return base::Failf("cannot start the connection's thread: {}", e.what());
  }
  // Connected once the thread runs, unless the connection ended meanwhile.
  std::lock_guard lock(mu_);
  if (ended_) return EndedStatus();
  connected_ = true;
  return {};
}

base::Status MosquittoLink::EndedStatus() const {
  return base::Fail(endCause_.empty() ? "connection lost" : endCause_);
}

bool MosquittoLink::Connected() const {
  std::lock_guard lock(mu_);
  return connected_ && !ended_;
}

int MosquittoLink::OnVerify(int ok, x509_store_ctx_st* store) {
  if (ok == 1) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link =
      ssl ? static_cast<MosquittoLink*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (link) {
    std::lock_guard lock(link->mu_);
    if (link->certificateRefused_.empty()) {
      link->certificateRefused_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
  }
  return ok;
}

void MosquittoLink::OnTlsInfo(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* link = static_cast<MosquittoLink*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (link == nullptr) return;
  // The library names the address it dialled, a number where the address gave a name; the first
  // message is built after this.
  if (IsNumericHost(link->host_)) return;
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), link->host_.c_str());
}

std::string MosquittoLink::CallError(int rc, int err) {
  if (rc == MOSQ_ERR_TLS) {
    std::lock_guard lock(mu_);
    if (!certificateRefused_.empty()) {
      return "TLS error: the broker's certificate was refused: " + certificateRefused_;
    }
    if (!tlsError_.empty()) return "TLS error: " + tlsError_;
  }
  return LibraryText(rc, err);
}

void MosquittoLink::OnConnect(struct mosquitto*, void* self, int rc) {
  // Called by the pass Connect makes on its own thread.
  auto* link = static_cast<MosquittoLink*>(self);
  std::lock_guard lock(link->mu_);
  link->connack_ = rc;
}

void MosquittoLink::OnDisconnect(struct mosquitto*, void* self, int rc) {
  auto* link = static_cast<MosquittoLink*>(self);
  const int err = errno;
  // A plain loss of the connection is the client's "connection lost".
  std::string cause = rc != 0 && rc != MOSQ_ERR_CONN_LOST ? link->CallError(rc, err) : "";
  bool wasConnected = false;
  {
    std::lock_guard lock(link->mu_);
    wasConnected = link->connected_ && !link->ended_;
    link->connected_ = false;
    link->ended_ = true;
    if (link->endCause_.empty()) link->endCause_ = std::move(cause);
    cause = link->endCause_;
    link->changed_.notify_all();
  }
  if (rc == 0) return;  // asked for
  if (wasConnected && link->events_.lost) link->events_.lost(cause);
}

void MosquittoLink::OnLog(struct mosquitto*, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* link = static_cast<MosquittoLink*>(self);
  std::lock_guard lock(link->mu_);
  // The library logs OpenSSL's reasons and empties its queue before it returns.
  if (link->tlsError_.empty() && std::string_view(text).starts_with("OpenSSL Error")) {
    link->tlsError_ = text;
  }
}

void MosquittoLink::OnPublish(struct mosquitto*, void* self, int mid) {
  auto* link = static_cast<MosquittoLink*>(self);
  std::lock_guard lock(link->mu_);
  link->lastCompletion_ = SteadyClock::now();
  if (link->abandoned_.erase(mid) != 0) return;
  link->done_.insert(mid);
  if (std::find(link->waitingFor_.begin(), link->waitingFor_.end(), mid) !=
      link->waitingFor_.end()) {
    link->changed_.notify_all();
  }
}

void MosquittoLink::OnSubscribe(struct mosquitto* m, void* self, int mid, int count,
                                const int* granted) {
  auto* link = static_cast<MosquittoLink*>(self);
  {
    std::lock_guard lock(link->mu_);
    if (count > 0 && granted[0] >= 0x80) link->refused_.insert(mid);
  }
  OnPublish(m, self, mid);
}

void MosquittoLink::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* link = static_cast<MosquittoLink*>(self);
  if (!m || !link->events_.message) return;
  link->events_.message(
      {.topic = m->topic ? std::string(m->topic) : std::string(),
       .payload = std::string(static_cast<const char*>(m->payload),
                              static_cast<std::size_t>(std::max(m->payloadlen, 0))),
       .qos = m->qos,
       .retained = m->retain});
}

void MosquittoLink::Abandon(int mid) {
  std::lock_guard lock(mu_);
  if (done_.erase(mid) == 0) abandoned_.insert(mid);
}

void MosquittoLink::Claim(int mid) {
  // A reused identifier belongs to the new publication.
  std::lock_guard lock(mu_);
  abandoned_.erase(mid);
  refused_.erase(mid);
}

base::Status MosquittoLink::WaitFor(int mid, base::Duration timeout) {
  std::unique_lock lock(mu_);
  waitingFor_.push_back(mid);
  changed_.wait_for(lock, timeout, [&] { return done_.count(mid) != 0 || ended_; });
  waitingFor_.erase(std::find(waitingFor_.begin(), waitingFor_.end(), mid));
  if (done_.erase(mid) != 0) {
    if (refused_.erase(mid) != 0) return base::Fail("the broker refused the subscription");
    return {};
  }
  abandoned_.insert(mid);
  return ended_ ? LostStatus() : AckTimeout();
}

base::Status MosquittoLink::Publish(std::string_view topic, std::string_view payload, int qos,
                                    bool retain, base::Duration timeout) {
  if (!Connected()) return NotOpen();
  int mid = 0;
  const std::string t(topic);
  const int rc = mosquitto_publish(mosq_, &mid, t.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  return AwaitQueued(rc, mid, timeout);
}

base::Status MosquittoLink::AwaitQueued(int rc, int mid, base::Duration timeout) {
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc == MOSQ_ERR_NO_CONN) return NotOpen();
    return base::Fail(LibraryText(rc, errno));
  }
  Claim(mid);
  Wake();
  return WaitFor(mid, timeout);
}

void MosquittoLink::PublishNoWait(std::string_view topic, std::string_view payload, int qos,
                                  bool retain) {
  if (!Connected()) return;
  int mid = 0;
  const std::string t(topic);
  if (mosquitto_publish(mosq_, &mid, t.c_str(), static_cast<int>(payload.size()), payload.data(),
                        qos, retain) == MOSQ_ERR_SUCCESS) {
    Wake();
    Abandon(mid);
  }
}

base::Status MosquittoLink::Subscribe(std::string_view filter, int qos, base::Duration timeout) {
  if (!Connected()) return NotOpen();
  int mid = 0;
  const std::string f(filter);
  const int rc = mosquitto_subscribe(mosq_, &mid, f.c_str(), qos);
  return AwaitQueued(rc, mid, timeout);
}

RunOutcome MosquittoLink::PublishRun(const base::Context& ctx, std::span<const Publication> run,
                                     int qos, bool retain, base::Duration timeout,
                                     std::size_t window) {
  RunOutcome out;
  if (run.empty()) return out;
  if (!Connected()) {
    out.status = NotOpen();
    return out;
  }
  if (qos == 0 || window == 0) window = run.size();
  std::vector<int> mids;
  mids.reserve(run.size());
  base::Status notStarted;  // why the publications after the handed ones were not handed
  bool publishing = true;
  std::string topic;
  auto lastProgress = SteadyClock::now();
  // Counts the publications that completed, in order.
  auto advance = [&] {
    std::lock_guard lock(mu_);
    while (out.completed < mids.size() && done_.erase(mids[out.completed]) != 0) {
      ++out.completed;
      lastProgress = SteadyClock::now();
    }
  };
  // Those handed and not counted are left to complete unseen.
  auto finish = [&] {
    std::lock_guard lock(mu_);
    for (std::size_t i = out.completed; i < mids.size(); ++i) {
      if (done_.erase(mids[i]) == 0) abandoned_.insert(mids[i]);
    }
  };
  while (out.completed < run.size()) {
    while (publishing && mids.size() < run.size() && mids.size() - out.completed < window) {
      if (ctx.Done()) {
        notStarted = base::Fail("the delivery is stopping");
        publishing = false;
        break;
      }
      if (!Connected()) {
        notStarted = LostStatus();
        publishing = false;
        break;
      }
      const Publication& p = run[mids.size()];
      topic.assign(p.topic);
      int mid = 0;
      int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(p.payload.size()),
                                 p.payload.data(), qos, retain);
      if (rc != MOSQ_ERR_SUCCESS) {
        notStarted = rc == MOSQ_ERR_NO_CONN ? LostStatus() : base::Fail(LibraryText(rc, errno));
        publishing = false;
        break;
      }
      Claim(mid);
      mids.push_back(mid);
    }
    Wake();  // once for all handed over in this pass
    advance();
    if (out.completed == mids.size()) {
      if (!publishing || mids.size() == run.size()) break;
      continue;
    }
    // Sleeps on the publication a quarter of the way along those on their way rather than on the
    // oldest, so this task wakes once for many completions and then hands over many at once, while
    // the rest keep the connection busy; once the whole run is on its way, on the last one.
    const std::size_t before = out.completed;
    const bool allHanded = !publishing || mids.size() == run.size();
    int target =
        mids[allHanded ? mids.size() - 1 : out.completed + (mids.size() - out.completed - 1) / 4];
    {
      std::unique_lock lock(mu_);
      // One already done while an earlier one is not: the earlier one is what holds the count.
      if (done_.count(target) != 0) target = mids[out.completed];
      waitingFor_.push_back(target);
      for (;;) {
        if (done_.count(target) != 0 || ended_) break;
        // The time runs from the latest completion, counted or not.
        const auto since = std::max(lastProgress, lastCompletion_);
        if (SteadyClock::now() - since >= timeout) break;
        changed_.wait_until(lock, since + timeout);
      }
      waitingFor_.erase(std::find(waitingFor_.begin(), waitingFor_.end(), target));
    }
    advance();
    if (out.completed > before) continue;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
    }
    out.status = ended ? LostStatus() : AckTimeout();
    finish();
    return out;
  }
  finish();
  if (out.completed < run.size()) out.status = std::move(notStarted);
  return out;
}

void MosquittoLink::Disconnect(base::Duration grace) {
  if (!Connected()) return;
  mosquitto_disconnect(mosq_);
  Wake();
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, grace, [&] { return ended_; });
}

}  // namespace tarveloquin::protocols::mqtt
