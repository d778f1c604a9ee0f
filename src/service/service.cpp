#include "service/service.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::service {

base::Json ToJson(const State& state) {
  base::Json j = base::Json::object();
  j["supported"] = state.supported;
  j["manager"] = state.manager;
  j["installed"] = state.installed;
  j["running"] = state.running;
  j["detail"] = state.detail;
  return j;
}

std::vector<std::string> InstalledArgs(const Settings& settings) {
  std::vector<std::string> args = {"run", "--service", "--data-dir", settings.dataDir};
  if (!settings.config.empty()) {
    args.insert(args.end(), {"--config", settings.config});
  }
  if (!settings.listen.empty()) {
    args.insert(args.end(), {"--listen", settings.listen});
  }
  if (settings.activation) args.emplace_back("--activation");
  if (settings.lan && !settings.remote) args.emplace_back("--lan");
  if (settings.remote) {
    args.insert(args.end(),
                {"--remote", "--tls-cert", settings.tlsCert, "--tls-key", settings.tlsKey});
  }
  return args;
}

std::vector<std::string> HelperArgs(std::string_view listen) {
  std::string port = "8787";
  if (auto parts = platform::SplitHostPort(base::TrimSpace(listen)); parts) {
    port = parts->second;
  }
  return {"screen-helper", "--api", "http://127.0.0.1:" + port};
}

void EnsureHelper() {}

}  // namespace tarveloquin::service
