#include "protocols/http/destination.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "diag/log_fn.hpp"
#include "platform/url.hpp"

namespace tarveloquin::protocols::http {

namespace {

constexpr std::size_t kMaxAnswerBody = std::size_t{1} << 20;

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// One path segment of a topic. A segment of dots only is encoded whole, so "." and ".." stay
// names instead of moving up the endpoint's path.
std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dotsOnly =
      !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    if (Unreserved(ch) && !dotsOnly) {
      out.push_back(ch);
      continue;
    }
    auto b = static_cast<unsigned char>(ch);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

double Millis(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<double>(us) / 1000.0;
}

// A count of milliseconds as a duration, negative ones as zero and the rest held to what a
// duration can hold (validation leaves some of them unbounded).
base::Duration FromMillis(std::int64_t ms) {
  constexpr std::int64_t kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max()).count();
  return base::milliseconds(std::clamp<std::int64_t>(ms, 0, kMaxMs));
}

base::Duration RetryWait(std::int64_t attempt) {
  constexpr std::int64_t kMaxSteps = std::numeric_limits<std::int64_t>::max() / 2 /
                                     std::chrono::duration_cast<base::Duration>(kRetryStep).count();
  return kRetryStep * std::min(attempt, kMaxSteps);
}

}  // namespace

std::string TestMessage(base::Time now) {
  base::Json j = base::Json::object();
  j["source"] = "tarveloquin-gateway";
  j["test"] = true;
  j["timestamp"] = base::FormatRfc3339Nano(now.Utc());
  return base::WriteJson(j);
}

std::string Endpoint(const Config& config, const adapter::Message& message) {
  auto defaultTopic = message.meta.find("defaultTopic");
  if (message.topic.empty() ||
      (defaultTopic != message.meta.end() && defaultTopic->second == "true")) {
    return config.url;
  }
  std::string_view base = config.url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view topic = message.topic;
  while (!topic.empty() && topic.front() == '/') topic.remove_prefix(1);
  std::string out(base);
  out.push_back('/');
  for (std::size_t start = 0;;) {
    std::size_t slash = topic.find('/', start);
    out += EscapeSegment(topic.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::Result<std::unique_ptr<adapter::Destination>> NewDestination(Config config,
                                                                   const adapter::Deps& deps) {
  return std::make_unique<Destination>(std::move(config), deps);
}

namespace {

platform::HttpClientOptions ClientOptions(const Config& c) {
  return {.timeout = FromMillis(c.timeoutMs),
          .insecureSkipVerify = c.tlsInsecureSkipVerify,
          .maxBody = kMaxAnswerBody};
}

}  // namespace

Destination::Destination(Config config, adapter::Deps deps)
    : cfg_(std::move(config)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::SystemClock()),
      client_(ClientOptions(cfg_)) {
  status_ = {.state = std::string(adapter::kStateDisconnected), .since = clock_.Now()};
}

void Destination::Close() { client_.CloseIdle(); }

void Destination::Start(const base::Context& /*ctx*/) {
  if (cfg_.tlsInsecureSkipVerify) {
    diag::Logf(deps_.logf, "warning",
               "destination {}: certificate validation is switched off; do not use this in "
               "production",
               deps_.name);
  }
}

adapter::Status Destination::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

routing::BatchSettings Destination::BatchSize() {
  std::int64_t size = std::clamp<std::int64_t>(cfg_.batchSize, 1, std::numeric_limits<int>::max());
  return {.size = static_cast<int>(size), .wait = FromMillis(cfg_.batchWaitMs)};
}

void Destination::SetStatus(std::string_view state, std::string lastError) {
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  if (status_.state != state) status_.since = now;
  status_.state = std::string(state);
  status_.lastError = std::move(lastError);
}

Destination::Answer Destination::Do(const base::Context& ctx, const std::string& url,
                                    std::string_view body) {
  // Later entries replace earlier ones of the same canonical name.
  std::vector<std::pair<std::string, std::string>> headers;
  auto set = [&headers](std::string name, std::string value) {
    auto same = [&name](const auto& h) { return h.first == name; };
    headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
    headers.emplace_back(std::move(name), std::move(value));
  };
  set("Content-Type", cfg_.contentType);
  set("User-Agent", std::string(kUserAgent));
  for (const auto& [name, value] : cfg_.headers) {
    std::string_view trimmed = base::TrimSpace(name);
    if (trimmed.empty()) continue;
    set(CanonicalHeader(trimmed), value);
  }
  auto secret = [this](std::string_view field) {
    return deps_.secret ? deps_.secret(field) : std::string();
  };
  if (cfg_.auth == "bearer") {
    set("Authorization", "Bearer " + secret("token"));
  } else if (cfg_.auth == "api-key") {
    set(CanonicalHeader(cfg_.apiKeyHeader), secret("apiKey"));
  } else if (cfg_.auth == "basic") {
    set("Authorization", "Basic " + crypto::Base64Encode(cfg_.username + ":" + secret("password")));
  }

  auto answer = client_.Do(
      ctx, {.method = cfg_.method, .url = url, .headers = std::move(headers), .body = body});
  if (!answer) return {.status = 0, .result = base::Fail(std::move(answer.error()))};
  const int code = answer->status;
  if (code >= 200 && code <= 299) return {.status = code, .result = {}};
  return {.status = code,
          .result = base::Failf("endpoint answered HTTP {} {}", code, platform::StatusText(code))};
}

adapter::TrafficEvent Destination::Event(base::Time start, base::Instant began,
                                         const std::string& url, std::size_t bytes,
                                         const Answer& answer) const {
  return {.time = start,
          .protocol = "http",
          .destination = deps_.name,
          .action = cfg_.method,
          .target = platform::RedactUrl(url),
          .qos = 0,
          .bytes = static_cast<std::int64_t>(bytes),
          .httpStatus = answer.status,
          .durationMs = Millis(clock_.Steady() - began),
          .status = answer.result ? "ok" : "error",
          .note = answer.result ? std::string() : answer.result.error().Message()};
}

base::Status Destination::Send(const base::Context& ctx, const adapter::Message& message) {
  const std::string url = Endpoint(cfg_, message);
  const std::string& body = message.payload;  // sent as the producer wrote it
  // A negative count still makes one attempt: a send that made none would report success.
  const std::int64_t attempts =
      std::clamp<std::int64_t>(cfg_.retries, 0, std::numeric_limits<std::int64_t>::max() - 1) + 1;
  base::Error last;
  for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
    const base::Time start = clock_.Now();
    const base::Instant began = clock_.Steady();
    Answer answer = Do(ctx, url, body);
    if (deps_.traffic) deps_.traffic(Event(start, began, url, body.size(), answer));
    if (answer.result) {
      SetStatus(adapter::kStateConnected, "");
      return {};
    }
    last = answer.result.error();
    if (answer.status >= 400 && answer.status <= 499 && answer.status != 408 &&
        answer.status != 429) {
      break;
    }
    if (clock_.Sleep(ctx, RetryWait(attempt)) == base::Wake::kStopped) {
      return base::Fail(*ctx.Err());
    }
  }
  SetStatus(adapter::kStateError, last.Message());
  return base::Fail(std::move(last));
}

adapter::TestResult Destination::Test(const base::Context& ctx) {
  const base::Time start = clock_.Now();
  const base::Instant began = clock_.Steady();
  const std::string body = TestMessage(start);
  Answer answer = Do(ctx, cfg_.url, body);
  if (deps_.traffic) {
    adapter::TrafficEvent event = Event(start, began, cfg_.url, body.size(), answer);
    event.note = "test endpoint";
    deps_.traffic(event);
  }
  adapter::TestResult result{.durationMs = Millis(clock_.Steady() - began)};
  if (answer.result) {
    result.ok = true;
    result.message = fmt::format("Endpoint answered HTTP {}", answer.status);
  } else {
    result.message = answer.result.error().Message();
  }
  return result;
}

}  // namespace tarveloquin::protocols::http
