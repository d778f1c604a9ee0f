#include "protocols/websocket/destination.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

#include "adapter/net.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "diag/log_fn.hpp"
#include "protocols/websocket/wire.hpp"

namespace tarveloquin::protocols::websocket {

namespace {

// The first value of query parameter `name` of a request target; empty when there is none.
std::string QueryValue(std::string_view target, std::string_view name) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    auto key = base::PercentDecodeQuery(pair.substr(0, eq));
    if (key && *key == name) {
      auto value =
          base::PercentDecodeQuery(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (value) return *value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view PathOf(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// The request asks for a WebSocket: its Connection header lists "upgrade" and its Upgrade header
// lists "websocket", in any case.
bool ListsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (base::AsciiLower(base::TrimSpace(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool IsUpgrade(const platform::HttpServerRequest& r) {
  return ListsToken(platform::HeaderValue(r.headers, "Connection").value_or(""), "upgrade") &&
         ListsToken(platform::HeaderValue(r.headers, "Upgrade").value_or(""), "websocket");
}

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

platform::HttpServerResponse Plain(int status, std::string text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::move(text) + "\n"};
}

}  // namespace

bool OriginAllowed(std::string_view allowed, std::string_view origin) {
  if (base::TrimSpace(allowed).empty()) return true;
  const std::string_view want = TrimSlashes(origin);
  while (true) {
    const auto comma = allowed.find(',');
    const std::string_view entry = TrimSlashes(base::TrimSpace(allowed.substr(0, comma)));
    if (base::EqualFold(entry, want)) return true;
    if (comma == std::string_view::npos) return false;
    allowed.remove_prefix(comma + 1);
  }
}

bool SameToken(std::string_view candidate, std::string_view stored) {
  unsigned char diff = candidate.size() == stored.size() ? 0 : 1;
  const std::size_t n = std::max(candidate.size(), stored.size());
  for (std::size_t i = 0; i < n; i++) {
    const auto a = static_cast<unsigned char>(i < candidate.size() ? candidate[i] : 0);
    const auto b = static_cast<unsigned char>(i < stored.size() ? stored[i] : 0);
    diff |= static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

// One connected WebSocket client.
struct Destination::Client {
  Client(platform::WebSocket& c, base::Instant now) : conn(c), lastHeard(now) {}

  platform::WebSocket& conn;  // valid while the client's session runs
  bool registered = false;    // guarded by the destination's mu_

  // Its queue: filled by Offer under the destination's lock, emptied by the writer.
  std::mutex queueMu;
  std::deque<std::shared_ptr<const std::string>> queue;  // guarded by queueMu
  bool closed = false;                                   // guarded by queueMu
  base::Signal wake;                                     // a message came or the queue closed

  std::mutex mu;
  std::optional<std::set<std::string>> filter;  // guarded by mu; none: every tag

  std::atomic<base::Instant> lastHeard;  // the last message or pong, on the destination's clock

  bool Wants(const adapter::TagInfo& info) {
    std::lock_guard lock(mu);
    return websocket::Wants(filter, info);
  }
  void CloseQueue() {
    {
      std::lock_guard lock(queueMu);
      closed = true;
    }
    wake.Notify();
  }
};

base::Result<std::unique_ptr<adapter::Destination>> NewDestination(Config config,
                                                                   const adapter::Deps& deps) {
  return std::make_unique<Destination>(std::move(config), deps);
}

Destination::Destination(Config config, adapter::Deps deps)
    : cfg_(std::move(config)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::SystemClock()) {
  status_ = {.state = std::string(adapter::kStateDisconnected), .since = clock_.Now()};
}

Destination::~Destination() { Close(); }

void Destination::Configure(const std::vector<adapter::TagInfo>& tags) {
  std::lock_guard lock(mu_);
  tags_.clear();
  order_.clear();
  for (const adapter::TagInfo& t : tags) {
    if (tags_.insert_or_assign(t.id, TagState{t, std::nullopt}).second) order_.push_back(t.id);
  }
  std::stable_sort(order_.begin(), order_.end(), [&](const std::string& a, const std::string& b) {
    const adapter::TagInfo& x = tags_.at(a).info;
    const adapter::TagInfo& y = tags_.at(b).info;
    if (x.device != y.device) return x.device < y.device;
    return x.name < y.name;
  });
}

void Destination::Update(const adapter::TagUpdate& update) {
  std::shared_ptr<const std::string> message;
  std::shared_ptr<const ClientList> clients;
  adapter::TagInfo info;
  {
    std::lock_guard lock(mu_);
    auto it = tags_.find(update.tagId);
    if (it == tags_.end()) return;
    it->second.last = update;
    if (clients_->empty()) return;
    message = std::make_shared<const std::string>(EncodeUpdate(it->second.info, update));
    clients = clients_;
    info = it->second.info;
  }
  // Subscriptions are asked without the destination's lock; the queues are then filled under
  // one taking of it.
  std::vector<Client*> wanting;
  wanting.reserve(clients->size());
  for (const auto& client : *clients) {
    if (client->Wants(info)) wanting.push_back(client.get());
  }
  if (!wanting.empty()) {
    std::lock_guard lock(mu_);
    for (Client* client : wanting) OfferLocked(*client, message);
  }
  Traffic("update", info.device + "/" + info.name, static_cast<std::int64_t>(message->size()),
          fmt::format("{} client(s)", clients->size()));
}

base::Status Destination::Send(const base::Context& /*ctx*/, const adapter::Message& /*message*/) {
  return {};
}

void Destination::Start(const base::Context& ctx) {
  if (server_) return;
  cancel_.emplace(ctx);
  server_.emplace(
      "websocket server " + deps_.name, [this](const base::Context& c) { Serve(c); }, deps_.logf,
      cancel_->Get());
}

void Destination::Close() {
  if (cancel_) cancel_->Cancel();
  if (server_) server_->Stop();
}

adapter::Status Destination::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

int Destination::Clients() {
  std::lock_guard lock(mu_);
  return static_cast<int>(clients_->size());
}

std::string Destination::LocalAddress() {
  std::lock_guard lock(mu_);
  return local_;
}

adapter::TestResult Destination::Test(const base::Context& ctx) {
  const base::Instant start = clock_.Steady();
  if (cfg_.auth == "token" && (!deps_.secret || deps_.secret("token").empty())) {
    return {.ok = false,
            .message = "token authentication is selected but no access token is stored"};
  }
  base::Status listen;
  if (auto l = platform::HttpListener::Listen(ctx, cfg_.listen); !l) {
    listen = base::Fail(l.error());
  } else if (!cfg_.tlsCertFile.empty()) {
    // Loading the pair is the server's start; the probe serves nothing and closes at once.
    platform::HttpServerOptions options;
    options.tlsCertFile = cfg_.tlsCertFile;
    options.tlsKeyFile = cfg_.tlsKeyFile;
    platform::HttpServer probe(options, [](const platform::HttpServerRequest&) {
      return platform::HttpServerResponse{.status = 503};
    });
    if (auto st = probe.Start(std::move(*l)); !st) {
      listen =
          base::Fail(base::Error::Wrap("TLS certificate: " + st.error().Message(), st.error()));
    }
    probe.Shutdown(base::Duration::zero());
  }
  adapter::TestResult result = adapter::ListenResult("tcp " + cfg_.listen, listen);
  result.durationMs =
      std::chrono::duration<double, std::milli>(
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.Steady() - start))
          .count();
  return result;
}

void Destination::Serve(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto st = ServeOnce(ctx);
    if (!st && !ctx.Done()) SetStatus(adapter::kStateError, st.error().Message());
    clock_.Sleep(ctx, kRetryWait);
  }
  SetStatus(adapter::kStateDisconnected, "");
}

base::Status Destination::ServeOnce(const base::Context& ctx) {
  auto listener = platform::HttpListener::Listen(ctx, cfg_.listen);
  if (!listener) return base::Fail(listener.error());
  const std::string address = listener->Address();
  platform::HttpServerOptions options;
  options.headerTimeout = std::chrono::seconds(10);
  options.tlsCertFile = cfg_.tlsCertFile;
  options.tlsKeyFile = cfg_.tlsKeyFile;
  options.log = deps_.logf;
  platform::HttpServer server(options, [this](const platform::HttpServerRequest& r) {
    const std::string_view path = PathOf(r.target);
    const bool mine =
        path == cfg_.path || (cfg_.path.ends_with('/') && path.starts_with(cfg_.path));
    if (!mine) return Plain(404, "404 page not found");
    return Handle(r);
  });
  if (auto st = server.Start(std::move(*listener)); !st) {
    if (!cfg_.tlsCertFile.empty()) {
      return base::Fail(base::Error::Wrap("TLS certificate: " + st.error().Message(), st.error()));
    }
    return base::Fail(st.error());
  }
  {
    std::lock_guard lock(mu_);
    local_ = address;
  }
  SetStatus(adapter::kStateConnected, "");

  // Serves until the destination stops.
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx.Token(), [] { return false; });
  }
  {
    std::lock_guard lock(mu_);
    local_.clear();
    for (const auto& client : *clients_) client->conn.Close();
  }
  server.Shutdown(std::chrono::seconds(1));
  return {};
}

bool Destination::Authorized(const platform::HttpServerRequest& r) {
  if (cfg_.auth != "token") return true;
  const std::string stored = deps_.secret ? deps_.secret("token") : std::string();
  if (stored.empty()) return false;
  std::string candidate = platform::HeaderValue(r.headers, "Authorization").value_or("");
  if (candidate.starts_with("Bearer ")) candidate.erase(0, 7);
  if (candidate.empty()) candidate = QueryValue(r.target, "token");
  return SameToken(candidate, stored);
}

platform::HttpServerResponse Destination::Handle(const platform::HttpServerRequest& r) {
  if (!Authorized(r)) return Plain(401, "unauthorized");
  if (!IsUpgrade(r)) {
    return {.status = 200,
            .headers = {{"Content-Type", "application/json"}},
            .body = Snapshot(nullptr)};
  }
  {
    std::lock_guard lock(mu_);
    if (std::cmp_greater_equal(clients_->size(), cfg_.maxClients)) {
      return Plain(503, "too many clients");
    }
  }
  platform::WebSocketOptions options;
  options.handshakeTimeout = std::chrono::seconds(10);
  options.readLimit = kReadLimit;
  options.writeTimeout = kWriteTimeout;
  options.checkOrigin = [allowed = cfg_.allowedOrigins](std::string_view origin) {
    return OriginAllowed(allowed, origin);
  };
  return platform::UpgradeWebSocket(r, std::move(options),
                                    [this](platform::WebSocket& ws) { ServeClient(ws); });
}

void Destination::ServeClient(platform::WebSocket& ws) {
  auto client = std::make_shared<Client>(ws, clock_.Steady());
  ws.OnPong([this, c = client.get()] { c->lastHeard.store(clock_.Steady()); });
  {
    std::lock_guard lock(mu_);
    auto list = std::make_shared<ClientList>(*clients_);
    list->push_back(client);
    clients_ = std::move(list);
    client->registered = true;
  }
  Traffic("connect", ws.PeerAddress(), 0, "");
  Offer(*client, std::make_shared<const std::string>(Snapshot(client.get())));
  {
    base::Task writer(
        "websocket writer", [this, &client](const base::Context& ctx) { Writer(ctx, *client); },
        deps_.logf);
    for (;;) {
      auto message = ws.Read();
      if (!message) break;
      client->lastHeard.store(clock_.Steady());
      HandleMessage(client, message->data);
    }
    Drop(*client);
  }  // the writer has ended
  Traffic("disconnect", ws.PeerAddress(), 0, "");
}

void Destination::HandleMessage(const std::shared_ptr<Client>& client, std::string_view message) {
  auto action = ParseAction(message);
  if (!action) return;
  if (action->action == "subscribe") {
    std::lock_guard lock(client->mu);
    if (action->tags.empty()) {
      client->filter.reset();
    } else {
      client->filter.emplace(action->tags.begin(), action->tags.end());
    }
  } else if (action->action != "snapshot") {
    return;
  }
  Offer(*client, std::make_shared<const std::string>(Snapshot(client.get())));
}

void Destination::Writer(const base::Context& ctx, Client& client) {
  base::Instant nextPing = clock_.Steady() + kPingInterval;
  for (;;) {
    std::shared_ptr<const std::string> message;
    {
      std::lock_guard lock(client.queueMu);
      if (client.closed) return;
      if (!client.queue.empty()) {
        message = std::move(client.queue.front());
        client.queue.pop_front();
      }
    }
    if (message) {
      if (!client.conn.WriteText(*message)) {
        client.conn.Close();
        return;
      }
      continue;
    }
    const base::Instant now = clock_.Steady();
    const base::Instant idleAt = client.lastHeard.load() + kIdleLimit;
    if (now >= idleAt) {
      client.conn.Close();
      return;
    }
    if (now >= nextPing) {
      if (!client.conn.Ping()) {
        client.conn.Close();
        return;
      }
      nextPing = now + kPingInterval;
      continue;
    }
    if (clock_.Sleep(ctx, std::min(nextPing, idleAt) - now, &client.wake) == base::Wake::kStopped) {
      return;
    }
  }
}

std::string Destination::Snapshot(Client* client) {
  std::vector<adapter::TagInfo> infos;
  std::vector<std::optional<adapter::TagUpdate>> lasts;
  {
    std::lock_guard lock(mu_);
    infos.reserve(order_.size());
    lasts.reserve(order_.size());
    for (const std::string& id : order_) {
      const TagState& state = tags_.at(id);
      if (client != nullptr && !client->Wants(state.info)) continue;
      infos.push_back(state.info);
      lasts.push_back(state.last);
    }
  }
  std::vector<WireEntry> entries;
  entries.reserve(infos.size());
  for (std::size_t i = 0; i < infos.size(); i++) {
    entries.push_back({&infos[i], lasts[i] ? &*lasts[i] : nullptr});
  }
  return EncodeSnapshot(entries, clock_.Now());
}

void Destination::OfferLocked(Client& client, const std::shared_ptr<const std::string>& message) {
  if (!client.registered) return;
  {
    std::lock_guard lock(client.queueMu);
    if (client.queue.size() < kQueueLength) {
      client.queue.push_back(message);
      // The writer empties the queue before it sleeps: only the first message needs to wake it.
      if (client.queue.size() == 1) client.wake.Notify();
      return;
    }
  }
  // A client that cannot keep up loses its connection rather than slow the others.
  UnregisterLocked(client);
  client.conn.Close();
}

void Destination::UnregisterLocked(Client& client) {
  if (!client.registered) return;
  auto list = std::make_shared<ClientList>();
  list->reserve(clients_->size());
  for (const auto& c : *clients_) {
    if (c.get() != &client) list->push_back(c);
  }
  clients_ = std::move(list);
  client.registered = false;
  client.CloseQueue();
}

void Destination::Offer(Client& client, std::shared_ptr<const std::string> message) {
  std::lock_guard lock(mu_);
  OfferLocked(client, message);
}

void Destination::Drop(Client& client) {
  {
    std::lock_guard lock(mu_);
    UnregisterLocked(client);
  }
  client.conn.Close();
}

void Destination::Traffic(std::string_view action, std::string target, std::int64_t bytes,
                          std::string note) {
  if (!deps_.traffic) return;
  deps_.traffic({.time = clock_.Now(),
                 .protocol = "websocket",
                 .destination = deps_.name,
                 .action = std::string(action),
                 .target = std::move(target),
                 .bytes = bytes,
                 .status = "ok",
                 .note = std::move(note)});
}

void Destination::SetStatus(std::string_view state, std::string error) {
  {
    std::lock_guard lock(mu_);
    if (status_.state == state && status_.lastError == error) return;
    status_ = {.state = std::string(state), .lastError = error, .since = clock_.Now()};
  }
  if (!error.empty()) {
    diag::Logf(deps_.logf, "warning", "destination {}: {}", deps_.name, error);
  } else if (state == adapter::kStateConnected) {
    diag::Logf(deps_.logf, "info", "destination {}: WebSocket server listening on {}{}", deps_.name,
               cfg_.listen, cfg_.path);
  }
}

}  // namespace tarveloquin::protocols::websocket
