// The OPC UA server's certificate, for the destination editor: the description of the gateway's
// own certificate (or of a pair named by file), and its regeneration.
#include <string>
#include <vector>

#include "api/server.hpp"
#include "base/json.hpp"
#include "protocols/opcuasrv/certificate.hpp"

namespace tarveloquin::api {

base::Result<Reply> Server::OpcuaCertificate(Request& r) {
  std::string certFile;
  std::string keyFile;
  // A body that cannot be read asks for the own certificate.
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("certFile", certFile);
                               rd.Get("keyFile", keyFile);
                             });
      !st) {
    certFile.clear();
    keyFile.clear();
  }
  // Naming files reads them from this machine's disk: that is for administrators.
  if ((!certFile.empty() || !keyFile.empty()) && !Allowed(IdentityOf(r).role, kRoleAdmin)) {
    return base::Fail(ApiError(403, "your role does not allow this action"));
  }
  protocols::opcuasrv::DescribedCertificate d =
      protocols::opcuasrv::Info(opt_.dataDir, certFile, keyFile);
  if (!d.status) {
    return base::Fail(
        ApiError(400, fmt::format("certificate {}: {}", d.info.file, d.status.error().Message())));
  }
  return Reply(protocols::opcuasrv::ToJson(d.info));
}

base::Result<Reply> Server::RegenerateOpcuaCertificate(Request& r) {
  std::vector<std::string> hosts;
  if (auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("hosts", hosts); }); !st) {
    hosts.clear();
  }
  if (auto st = protocols::opcuasrv::Generate(opt_.dataDir, hosts); !st) {
    return base::Fail(ApiError(500, st.error().Message()));
  }
  Audit(r, "opcua-certificate", "regenerated; OPC UA clients must trust the new certificate");
  diag::Logf(log_, "warning",
             "the OPC UA server certificate was regenerated; restart the runtime to use it");
  protocols::opcuasrv::DescribedCertificate d = protocols::opcuasrv::Info(opt_.dataDir, "", "");
  if (!d.status) return base::Fail(ApiError(500, d.status.error().Message()));
  return Reply(protocols::opcuasrv::ToJson(d.info));
}

}  // namespace tarveloquin::api
