// A mosquitto broker for the tests: plain TCP, TLS (a CA made by openssl, one listener that also
// requires a client certificate) and WebSocket listeners on free ports of 127.0.0.1, with its
// files in the test's own folder; and mosquitto_sub / mosquitto_pub as independent clients.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "support/peer.hpp"

namespace tarveloquin::protocols::mqtt::testing {

// False when mosquitto or its clients are not installed (tests then skip).
bool BrokerAvailable();

// PEM texts made by openssl for one test.
struct Pki {
  std::string ca;
  std::string clientCert;
  std::string clientKey;
  std::string otherKey;  // a key that matches no certificate
};

class Broker {
 public:
  // `persistent`: sessions and the messages queued for them are saved in the folder when the
  // broker stops (Stop ends it with SIGTERM) and restored when it starts again.
  explicit Broker(const std::filesystem::path& dir, bool persistent = false);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts on the ports chosen the first time (new free ones then). False when it does not come up.
  bool Start();
  void Stop();

  const Pki& Certificates() const { return pki_; }
  int Port() const { return port_; }
  int TlsPort() const { return tlsPort_; }
  int MutualTlsPort() const { return mtlsPort_; }
  int WsPort() const { return wsPort_; }
  int WssPort() const { return wssPort_; }
  std::string Log() const;

 private:
  std::filesystem::path dir_;
  bool persistent_ = false;
  Pki pki_;
  int port_ = 0, tlsPort_ = 0, mtlsPort_ = 0, wsPort_ = 0, wssPort_ = 0;
  std::unique_ptr<tarveloquin::testing::PeerProcess> proc_;
};

// mosquitto_sub on one filter, printing "<topic>|<qos>|<retain>|<payload>" per message. With a
// `clientId` its session outlives the connection (clean session off): it reconnects by itself and
// receives what the broker queued meanwhile.
class Subscriber {
 public:
  Subscriber(int port, const std::string& filter, const std::string& clientId = "");
  // False when the subscription was not acknowledged.
  bool Ready() const { return ready_; }
  // The next message line, or nothing in time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  tarveloquin::testing::PeerProcess proc_;
  bool ready_ = false;
};

// mosquitto_pub of one message (QoS 1); `payload` nothing sends an empty message.
bool Publish(int port, const std::string& topic, const std::optional<std::string>& payload,
             bool retain = false);
// mosquitto_pub of one message per line, in order.
bool PublishLines(int port, const std::string& topic, const std::vector<std::string>& lines);

// What a destination logs and records, kept for the test to look at.
class Recorder {
 public:
  // Deps logging and recording here; `secrets` answer the credential look-ups.
  adapter::Deps Deps(std::string dataDir, std::map<std::string, std::string> secrets = {},
                     adapter::WriteFunc write = {});
  std::vector<std::string> Logs();
  std::vector<adapter::TrafficEvent> Traffic();
  // Number of log lines containing `text`.
  int Count(std::string_view text);

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<adapter::TrafficEvent> traffic_;
};

}  // namespace tarveloquin::protocols::mqtt::testing
