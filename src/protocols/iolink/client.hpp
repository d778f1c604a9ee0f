// A client of one device on one port of an IO-Link master, through the master's JSON interface
// over HTTP (under "/iolink/v1"): identification, port status, process data and parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::platform {
class HttpClient;
}

namespace tarveloquin::protocols::iolink {

// A transport failure (no answer from the master: no connection, the time limit, a reply that is
// not HTTP, or an answer read for its body that broke off): the driver marks the device
// disconnected on these only, not on an answer that refuses nor on the end of the caller's context.
inline constexpr base::ErrorKind kTransport{"iolink: no answer from the master"};

// The largest answer read; the rest is ignored.
inline constexpr std::size_t kMaxBody = std::size_t{1} << 20;

struct Config {
  std::string url;       // http://host[:port], no trailing "/"; empty: built from host and port
  std::string host;      // empty: 127.0.0.1
  int port = 0;          // 0 and 80: the URL names no port
  std::string username;  // empty: no authentication
  std::string password;
  int master = 0;             // 0: 1
  int portNumber = 0;         // 0: 1
  std::string deviceAlias;    // empty: "master%dport%d"
  base::Duration timeout{0};  // one request, answer included; 0: 5 s

  Config WithDefaults() const;
};

struct Identification {
  std::int64_t vendorId = 0;
  std::int64_t deviceId = 0;
  std::string vendorName, productName, productId, productText, serialNumber, hardwareRevision,
      firmwareRevision, applicationSpecificTag, functionTag, locationTag;
};

struct PortStatus {
  std::string statusInfo;
  std::string iolinkRevision;
  std::string transmissionRate;
  double masterCycleTime = 0;
};

struct ProcessData {
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  bool inputValid = false;
  bool outputValid = false;
};

struct Port {
  std::int64_t portNumber = 0;
  std::string deviceAlias;
};

// A process data answer's two images (each integer cut to its low 8 bits) and valid flags; an
// empty answer gives empty images, neither valid.
base::Result<ProcessData> ParseProcessData(const std::string& body);

// Safe for use from several tasks at once: every operation is one independent request.
class Client {
 public:
  explicit Client(Config cfg);  // takes cfg.WithDefaults()
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& Cfg() const { return cfg_; }

  // Each request ends at the client's time limit or when `ctx` ends, whichever comes first; a
  // request whose context has already ended is not sent. A request that got no answer, or a read
  // whose answer broke off, fails with kTransport, unless it was the context that ended it (a
  // write's answer stands without its body).
  // (The document types are named in full here: inside the class the bare names are the
  // operations.)
  base::Result<iolink::Identification> Identification(const base::Context& ctx);
  base::Result<iolink::PortStatus> PortStatus(const base::Context& ctx);
  base::Result<iolink::ProcessData> ProcessData(const base::Context& ctx);
  base::Status WriteProcessData(const base::Context& ctx, const std::vector<std::uint8_t>& bytes);
  base::Result<std::vector<std::uint8_t>> Parameter(const base::Context& ctx, int index,
                                                    int subindex);
  base::Status WriteParameter(const base::Context& ctx, int index, int subindex,
                              const std::vector<std::uint8_t>& bytes);
  base::Result<std::vector<std::int64_t>> Masters(const base::Context& ctx);
  base::Result<std::vector<Port>> Ports(const base::Context& ctx);

  // Reads the identification; the device is held while the last such read succeeded. An alias
  // "." or ".." is refused.
  base::Status Connect(const base::Context& ctx);
  // False when not held; else reads the identification again (a failure lets go).
  bool Holding(const base::Context& ctx);
  void Close();

 private:
  // One request; `answer` receives the body of a successful answer (empty stays empty).
  base::Status Do(const base::Context& ctx, std::string_view method, const std::string& path,
                  const std::string* body, std::string* answer);
  std::string DevicePath() const;
  std::string ParameterPath(int index, int subindex) const;

  const Config cfg_;
  std::unique_ptr<platform::HttpClient> http_;
  std::mutex mu_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace tarveloquin::protocols::iolink
