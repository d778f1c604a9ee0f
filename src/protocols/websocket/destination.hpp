// The "websocket" destination: a server of its own that sends every connected WebSocket client a
// snapshot of the served tags, then one update message per change; a plain HTTP request to the
// same path gets the snapshot as a document.
//
// Tasks: one serving task from Start to Close, making one serving attempt after another, 5 s
// apart on the destination's clock; the HTTP server core's tasks, one per connection, each of
// which becomes a client's reader; one writer task per client, which also sends the 30 s ping and
// keeps the 90 s idle limit on the destination's clock. Update runs on the routing's tasks and
// never waits: it encodes a change once and only queues it for each client (512 at most; a client
// whose queue is full is dropped). The destination's lock `mu_` is taken before a client's own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "platform/http_server.hpp"
#include "platform/websocket.hpp"
#include "protocols/websocket/config.hpp"

namespace tarveloquin::protocols::websocket {

inline constexpr base::Duration kRetryWait = std::chrono::seconds(5);
inline constexpr base::Duration kPingInterval = std::chrono::seconds(30);
inline constexpr base::Duration kIdleLimit = std::chrono::seconds(90);
inline constexpr base::Duration kWriteTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kQueueLength = 512;
inline constexpr std::size_t kReadLimit = 65536;

base::Result<std::unique_ptr<adapter::Destination>> NewDestination(Config config,
                                                                   const adapter::Deps& deps);

// Whether `origin` is one of the comma-separated `allowed` origins (blanks around entries and
// trailing "/" ignored, letters in any case); an empty list allows any origin.
bool OriginAllowed(std::string_view allowed, std::string_view origin);

// Compares every byte of both texts whatever the outcome, so the time taken does not tell where
// they differ.
bool SameToken(std::string_view candidate, std::string_view stored);

class Destination final : public adapter::TagServer {
 public:
  Destination(Config config, adapter::Deps deps);
  ~Destination() override;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Serves these tags from now on, sorted by device and tag name; earlier last values are dropped.
  void Configure(const std::vector<adapter::TagInfo>& tags) override;
  void Update(const adapter::TagUpdate& update) override;
  // Receives no routed messages: does nothing and succeeds.
  base::Status Send(const base::Context& ctx, const adapter::Message& message) override;
  void Start(const base::Context& ctx) override;
  // Closes every client's connection and the server, and waits for the tasks; harmless twice.
  void Close() override;
  adapter::Status Status() override;
  adapter::TestResult Test(const base::Context& ctx) override;

  // The clients connected now.
  int Clients();
  // The address the current attempt listens on ("127.0.0.1:40123"); empty when none does.
  std::string LocalAddress();
  // Serves one client from its handshake until it leaves: registers it, sends the snapshot,
  // runs its writer and reads its actions. The server's session of every accepted WebSocket.
  void ServeClient(platform::WebSocket& ws);

 private:
  struct Client;
  struct TagState {
    adapter::TagInfo info;
    std::optional<adapter::TagUpdate> last;
  };

  void Serve(const base::Context& ctx);
  base::Status ServeOnce(const base::Context& ctx);
  platform::HttpServerResponse Handle(const platform::HttpServerRequest& request);
  bool Authorized(const platform::HttpServerRequest& request);
  void Writer(const base::Context& ctx, Client& client);
  void HandleMessage(const std::shared_ptr<Client>& client, std::string_view message);
  // The snapshot message for `client`'s subscription, or of every tag.
  std::string Snapshot(Client* client);
  // Queues `message` for a registered client, or drops the client when its queue is full.
  // Called with mu_ held.
  void OfferLocked(Client& client, const std::shared_ptr<const std::string>& message);
  // Takes a registered client out of clients_ and closes its queue. Called with mu_ held.
  void UnregisterLocked(Client& client);
  void Offer(Client& client, std::shared_ptr<const std::string> message);
  void Drop(Client& client);
  void Traffic(std::string_view action, std::string target, std::int64_t bytes, std::string note);
  void SetStatus(std::string_view state, std::string error);

  // Set at construction.
  const Config cfg_;
  const adapter::Deps deps_;
  base::Clock& clock_;

  // Guarded by mu_.
  std::mutex mu_;
  std::map<std::string, TagState> tags_;
  std::vector<std::string> order_;
  // Replaced, never changed in place, so Update takes the list with one copy of a pointer.
  using ClientList = std::vector<std::shared_ptr<Client>>;
  std::shared_ptr<const ClientList> clients_ = std::make_shared<const ClientList>();
  adapter::Status status_;
  std::string local_;

  // Owned by Start and Close.
  std::optional<base::CancelSource> cancel_;
  std::optional<base::Task> server_;
};

}  // namespace tarveloquin::protocols::websocket
