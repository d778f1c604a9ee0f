// A mosquitto broker for the tests of every MQTT user: plain TCP, TLS (a CA made by openssl, one
// listener that also requires a client certificate) and WebSocket listeners on free ports of
// 127.0.0.1 (the MQTT ones on ::1 too, where the machine has it, unless asked not to), with its
// files in the test's own folder, optionally with user names and passwords (mosquitto_passwd); and
// mosquitto_sub / mosquitto_pub as independent clients.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peer.hpp"

namespace tarveloquin::testing::mqttbroker {

// False when mosquitto or its clients are not installed (tests then skip).
bool BrokerAvailable();

// PEM texts made by openssl for one test.
struct Pki {
  std::string ca;
  std::string clientCert;
  std::string clientKey;
  std::string otherKey;  // a key that matches no certificate
};

// A user name and password for the broker and its clients.
struct Login {
  std::string user;
  std::string password;
};

struct BrokerOptions {
  // Sessions and the messages queued for them are saved in the folder when the broker stops (Stop
  // ends it with SIGTERM) and restored when it starts again.
  bool persistent = false;
  // With users, every listener refuses clients without one of them (mosquitto_passwd's file).
  std::vector<Login> users;
  // For floods of messages (measurements, limits): only errors and warnings logged, not a line
  // per message, and no limit on the messages queued for a slow subscriber.
  bool quiet = false;
  // The MQTT listeners on 127.0.0.1 only, as a broker that does not listen on IPv6.
  bool ipv4Only = false;
  // The names the server's certificate carries (its subjectAltName).
  std::string certificateNames = "IP:127.0.0.1,DNS:localhost";
};

class Broker {
 public:
  explicit Broker(const std::filesystem::path& dir, bool persistent = false);
  Broker(const std::filesystem::path& dir, BrokerOptions options);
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
  BrokerOptions options_;
  Pki pki_;
  int port_ = 0, tlsPort_ = 0, mtlsPort_ = 0, wsPort_ = 0, wssPort_ = 0;
  std::unique_ptr<PeerProcess> proc_;
};

// mosquitto_sub on one filter, printing "<topic>|<qos>|<retain>|<payload>" per message. With a
// `clientId` its session outlives the connection (clean session off): it reconnects by itself and
// receives what the broker queued meanwhile.
class Subscriber {
 public:
  Subscriber(int port, const std::string& filter, const std::string& clientId = "",
             const std::optional<Login>& login = std::nullopt);
  // False when the subscription was not acknowledged.
  bool Ready() const { return ready_; }
  // The next message line, or nothing in time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  PeerProcess proc_;
  bool ready_ = false;
};

// mosquitto_pub of one message (QoS 1); `payload` nothing sends an empty message.
bool Publish(int port, const std::string& topic, const std::optional<std::string>& payload,
             bool retain = false, const std::optional<Login>& login = std::nullopt);
// mosquitto_pub of one message per line, in order.
bool PublishLines(int port, const std::string& topic, const std::vector<std::string>& lines);

}  // namespace tarveloquin::testing::mqttbroker
