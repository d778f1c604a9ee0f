#include "project/signins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "base/text.hpp"
#include "project/catalogue.hpp"

namespace tarveloquin::project {
namespace {

// The sign-ins of one enabled device or destination, as its protocol describes them.
template <typename Record>
void Add(const std::string& protocol, const Record& r, std::vector<SignIn>& out) {
  auto described = FindProtocol(protocol);
  if (!described) return;
  std::vector<SignIn> wanted;
  if constexpr (std::is_same_v<Record, Device>) {
    if (described->deviceSignIns) wanted = described->deviceSignIns(r);
  } else {
    if (described->destinationSignIns) wanted = described->destinationSignIns(r);
  }
  out.insert(out.end(), std::make_move_iterator(wanted.begin()),
             std::make_move_iterator(wanted.end()));
}

}  // namespace

std::string SqlServer(std::string_view dialect, std::string_view host, std::int64_t port,
                      std::string_view database) {
  std::string_view shown = dialect;
  std::int64_t defaultPort = 0;
  if (dialect == "postgres") {
    shown = "PostgreSQL";
    defaultPort = 5432;
  } else if (dialect == "mysql") {
    shown = "MySQL";
    defaultPort = 3306;
  } else if (dialect == "sqlserver") {
    shown = "SQL Server";
    defaultPort = 1433;
  }
  return fmt::format("{} {}:{}/{}", shown, host.empty() ? "localhost" : host,
                     port == 0 ? defaultPort : port, database);
}

std::vector<SignIn> SignIns(const Project& p) {
  std::vector<SignIn> out;
  for (const Destination& d : p.destinations) {
    if (d.enabled) Add(d.type, d, out);
  }
  for (const Device& dev : p.devices) {
    if (dev.enabled) Add(dev.protocol, dev, out);
  }
  if (p.localApi && p.localApi->http.requireToken) {
    std::string listen(base::TrimSpace(p.localApi->http.listen));
    if (listen.empty()) listen = "127.0.0.1:8090";
    out.push_back(
        SignIn{"local-api", "token", "access token", "Local API", "http://" + listen, ""});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SignIn& a, const SignIn& b) { return a.name < b.name; });
  return out;
}

}  // namespace tarveloquin::project
