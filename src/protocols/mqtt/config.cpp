#include "protocols/mqtt/config.hpp"

#include <algorithm>
#include <charconv>

#include "adapter/destination_config.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"
#include "protocols/mqtt/client.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

constexpr std::string_view kUrlShape =
    "broker URL must look like mqtt://host:1883 or mqtts://host:8883";

struct SchemeRow {
  std::string_view written;
  std::string_view client;
  bool tls;
};
constexpr SchemeRow kSchemes[] = {
    {"mqtt", "tcp", false}, {"tcp", "tcp", false}, {"ws", "ws", false},  {"mqtts", "ssl", true},
    {"ssl", "ssl", true},   {"tls", "ssl", true},  {"wss", "wss", true},
};

using adapter::DestinationIssue;

std::string_view TrimTopicSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<Config> Parse(const base::Json& raw) {
  Config cfg;
  if (raw.is_null()) return cfg;
  if (!raw.is_object()) {
    return base::Failf("the configuration is a JSON {}, not an object", base::JsonTypeName(raw));
  }
  base::ObjectReader r(raw, "");
  r.Get("brokerUrl", cfg.brokerUrl);
  r.Get("clientId", cfg.clientId);
  r.Get("username", cfg.username);
  // The form offers the QoS as a text ("0", "1", "2"); a number is what documents usually hold.
  if (const base::Json* q = r.Find("qos"); q != nullptr && q->is_string()) {
    const std::string& text = q->get_ref<const std::string&>();
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      r.SetError(base::Errorf("field \"qos\" must be a whole number, not {}", base::Quote(text)));
    } else {
      cfg.qos = v;
    }
  } else {
    r.Get("qos", cfg.qos);
  }
  r.Get("retain", cfg.retain);
  r.Get("keepAliveSec", cfg.keepAliveSec);
  r.Get("tlsInsecureSkipVerify", cfg.tlsInsecureSkipVerify);
  r.Get("caCert", cfg.caCert);
  r.Get("clientCert", cfg.clientCert);
  r.Get("baseTopic", cfg.baseTopic);
  r.Get("commands", cfg.commands);
  r.Get("commandPrefix", cfg.commandPrefix);
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  if (TrimTopicSlashes(cfg.commandPrefix).empty()) cfg.commandPrefix = kDefaultCommandPrefix;
  return cfg;
}

base::Result<BrokerUrl> NormalizeUrl(std::string_view text) {
  auto parts = SplitUrl(base::TrimSpace(text));
  if (!parts || parts->host.empty()) return base::Fail(std::string(kUrlShape));
  const SchemeRow* row = nullptr;
  for (const SchemeRow& s : kSchemes) {
    if (s.written == parts->scheme) row = &s;
  }
  if (row == nullptr) {
    return base::Failf("unsupported scheme {}: use mqtt:// or mqtts://",
                       base::Quote(parts->scheme));
  }
  parts->scheme = row->client;
  if (parts->port.empty()) parts->port = row->tls ? "8883" : "1883";
  return BrokerUrl{.url = JoinUrl(*parts, true), .tls = row->tls};
}

std::vector<adapter::Issue> Validate(const base::Json& raw) {
  auto cfg = Parse(raw);
  if (!cfg) {
    return {DestinationIssue(adapter::kLevelError, "config",
                             "configuration is not valid JSON: " + cfg.error().Message())};
  }
  return Check(*cfg);
}

std::vector<adapter::Issue> Check(const Config& config) {
  const Config* cfg = &config;
  std::vector<adapter::Issue> out;
  if (auto url = NormalizeUrl(cfg->brokerUrl); !url) {
    out.push_back(DestinationIssue(adapter::kLevelError, "brokerUrl", url.error().Message()));
  }
  if (cfg->qos < 0 || cfg->qos > 2) {
    out.push_back(DestinationIssue(adapter::kLevelError, "qos", "QoS must be 0, 1 or 2"));
  }
  if (cfg->commandPrefix.find_first_of("#+") != std::string::npos) {
    out.push_back(DestinationIssue(adapter::kLevelError, "commandPrefix",
                                   "the command topic prefix cannot contain wildcards"));
  }
  if (!cfg->caCert.empty() && !CheckTls({.caPem = cfg->caCert})) {
    out.push_back(
        DestinationIssue(adapter::kLevelError, "caCert", "CA certificate is not valid PEM"));
  }
  if (cfg->tlsInsecureSkipVerify) {
    out.push_back(
        DestinationIssue(adapter::kLevelWarning, "tlsInsecureSkipVerify",
                         "certificate validation is switched off; do not use this in production"));
  }
  return out;
}

UserInfo TakeUserInfo(std::string_view url) {
  auto parts = SplitUrl(url);
  if (!parts || !parts->hasUserInfo) return {.url = std::string(url)};
  UserInfo out;
  auto colon = parts->userInfo.find(':');
  // User-info as written in a URL: "%40" stands for "@"; a "%" without two hex digits stays.
  out.user = base::PercentDecodePath(parts->userInfo.substr(0, colon));
  if (colon != std::string::npos)
    out.password = base::PercentDecodePath(parts->userInfo.substr(colon + 1));
  parts->hasUserInfo = false;
  out.url = JoinUrl(*parts, true);
  return out;
}

std::string LoopbackHint(std::string_view brokerUrl) {
  auto parts = SplitUrl(base::TrimSpace(brokerUrl));
  if (!parts) return "";
  std::string host = parts->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (platform::IsLoopbackHost(host)) {
    return ". The broker address is this gateway device itself; if the broker runs on another "
           "machine, set its IP address or host name in the MQTT out node";
  }
  return "";
}

std::string FullTopic(std::string_view baseTopic, std::string_view topic) {
  std::string_view b = TrimTopicSlashes(baseTopic);
  std::string_view t = TrimTopicSlashes(topic);
  if (b.empty()) return std::string(t);
  std::string out(b);
  out += "/";
  out += t;
  return out;
}

}  // namespace tarveloquin::protocols::mqtt
