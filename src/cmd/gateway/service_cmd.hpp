// The `service` command and the installed service as the self-update applier controls it.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "selfupdate/update.hpp"
#include "service/service.hpp"

namespace tarveloquin::cmd::gateway {

// The service manager of this machine (systemd).
service::ServiceManager& SystemService();

// `service ACTION [flags]` on `manager`: prints "ok" or the status lines and returns the exit
// status.
int ServiceCommand(const std::vector<std::string>& args, service::ServiceManager& manager);

// The installed service, for the self-update applier: Running is the running flag of a query;
// Start and Stop act on the installed service without waiting for it to get there.
class OsService final : public selfupdate::Service {
 public:
  explicit OsService(service::ServiceManager& manager) : manager_(manager) {}
  bool Running() override;
  base::Status Start() override;
  base::Status Stop() override;

 private:
  service::ServiceManager& manager_;
};

}  // namespace tarveloquin::cmd::gateway
