// The client of an MTConnect agent: the URLs of its three requests (probe, current, sample), the
// HTTP exchange with its limits and the agent's error documents, and one step of following the
// agent's observation stream. A Client holds no state that changes after construction: the
// caller keeps the stream's position, so a failed request leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/mtconnect/documents.hpp"

namespace tarveloquin::platform {
class HttpClient;
}  // namespace tarveloquin::platform

namespace tarveloquin::protocols::mtconnect {

// The agent's port when a device names none.
inline constexpr std::int64_t kDefaultPort = 5000;
// The most of an answer that is read; the rest is never read nor buffered.
inline constexpr std::size_t kMaxBody = std::size_t{32} << 20;

// The agent to talk to.
struct Config {
  std::string url;              // base URL of the agent, without trailing slashes
  std::string host;             // builds the URL when it is empty
  std::int64_t port = 0;        // 0 means 5000
  std::string device;           // narrows the requests to one device; empty for all
  std::string path;             // an XPath filter sent as the "path" parameter; empty for none
  std::int64_t timeoutSec = 0;  // the whole request: connecting, sending, reading the answer

  // The URL built from host and port when empty ("http://host:port"), trailing slashes removed,
  // a time-out of 0 made 15 s. Port itself stays as it was.
  Config WithDefaults() const;
  // For a configuration after WithDefaults: an empty URL, or one that does not parse, is refused.
  base::Status Validate() const;
};

// Called for each observation of a document, in the order of StreamsDoc::Observations.
using ObservationHandler = std::function<void(const Observation&)>;

class Client {
 public:
  // `cfg` goes through WithDefaults first.
  explicit Client(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& Configuration() const { return cfg_; }

  // The URL of a request word ("probe", "current", "sample") with its query: the device's name
  // as an escaped path segment before the word when set; "path" added to the query when set; the
  // query sorted by name, names and values escaped.
  std::string Endpoint(std::string_view request, std::map<std::string, std::string> query) const;

  // One GET: the body of a 200 answer, at most kMaxBody of it. An error document is the agent's
  // error whatever the status; any other status than 200 is an error. `ctx` ends a request early
  // (the run stopping); the configured time-out bounds it otherwise.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& url) const;

  base::Result<DevicesDoc> Probe(const base::Context& ctx) const;
  // The agent's latest values; "at" is sent when `at` > 0.
  base::Result<StreamsDoc> Current(const base::Context& ctx, std::int64_t at) const;
  // The observations from `from` on, at most `count` of them; each parameter sent when above 0.
  base::Result<StreamsDoc> Sample(const base::Context& ctx, std::int64_t from,
                                  std::int64_t count) const;

  // One step of following the stream: a sample request from `from` when `from` > 0, else a
  // current request; each observation goes to `handler`. Gives the header's nextSequence, or
  // `from` when the document has none. On an error the caller keeps its position.
  base::Result<std::int64_t> Poll(const base::Context& ctx, std::int64_t from, std::int64_t count,
                                  const ObservationHandler& handler) const;

 private:
  const Config cfg_;
  const std::unique_ptr<platform::HttpClient> http_;
};

}  // namespace tarveloquin::protocols::mtconnect
