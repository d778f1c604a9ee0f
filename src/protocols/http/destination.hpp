// The "http" destination: every routed message (or batch of them) becomes one POST, PUT or PATCH
// to the configured endpoint, retried after growing waits; 4xx answers other than 408 and 429
// are final. It keeps no connection of its own beyond the HTTP client's reusable ones and runs no
// task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "platform/http_client.hpp"
#include "protocols/http/config.hpp"
#include "routing/batcher.hpp"

namespace tarveloquin::protocols::http {

inline constexpr std::string_view kUserAgent = "Tarveloquin-Gateway";
// The wait after attempt n is n times this.
inline constexpr base::Duration kRetryStep = base::milliseconds(300);

// The body of a connection test, also sent by the MQTT destination:
// {"source":"tarveloquin-gateway","test":true,"timestamp":"<RFC 3339 UTC>"}.
std::string TestMessage(base::Time now);

// The URL a message goes to: the configured URL as it is for a message without a topic, one
// whose meta "defaultTopic" is "true", and a batch; otherwise the URL without its trailing "/",
// a "/" and the topic without its leading "/", each segment of the topic percent-encoded.
std::string Endpoint(const Config& config, const adapter::Message& message);

// The canonical form of a header name: the first letter and every letter after a hyphen in upper
// case, the others in lower case ("content-type" -> "Content-Type").
std::string CanonicalHeader(std::string_view name);

base::Result<std::unique_ptr<adapter::Destination>> NewDestination(Config config,
                                                                   const adapter::Deps& deps);

class Destination final : public adapter::Destination, public routing::Batcher {
 public:
  Destination(Config config, adapter::Deps deps);

  void Close() override;
  base::Status Send(const base::Context& ctx, const adapter::Message& message) override;
  // Does nothing but say, once, that certificates go unchecked.
  void Start(const base::Context& ctx) override;
  adapter::Status Status() override;
  adapter::TestResult Test(const base::Context& ctx) override;
  routing::BatchSettings BatchSize() override;

 private:
  struct Answer {
    int status = 0;  // 0 when there was no answer
    base::Status result;
  };
  Answer Do(const base::Context& ctx, const std::string& url, std::string_view body);
  void SetStatus(std::string_view state, std::string lastError);
  adapter::TrafficEvent Event(base::Time start, base::Instant began, const std::string& url,
                              std::size_t bytes, const Answer& answer) const;

  // Set at construction.
  const Config cfg_;
  const adapter::Deps deps_;
  base::Clock& clock_;
  platform::HttpClient client_;

  std::mutex mu_;
  adapter::Status status_;  // guarded by mu_
};

}  // namespace tarveloquin::protocols::http
