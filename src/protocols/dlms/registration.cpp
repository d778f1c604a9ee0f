// DLMS/COSEM meters over the TCP wrapper: the source descriptor and the polled driver, registered
// at program start (the description is in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/dlms/driver.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

adapter::Descriptor DlmsDescriptor() {
  return {
      .name = std::string(kProtocol),
      .title = "DLMS/COSEM (IEC 62056)",
      .version = "1.0.0",
      .description =
          "Polls DLMS/COSEM meters over TCP. Addresses are OBIS codes as the meter's manual "
          "writes them: 1.0.1.8.0.255. Values arrive scaled by the meter's own scaler and unit. "
          "Read-only. No serial (HDLC) transport.",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 4059),
          adapter::NumberField("dlmsClient", "Client address", 16),
          adapter::NumberField("dlmsServer", "Server address", 1),
          {.key = std::string(kPasswordField),
           .label = "Password",
           .type = "secret",
           .help = "Low-level security password; kept in the credential store. Leave empty for "
                   "the public client (16)."},
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 10000, "Rate limiting"),
      }};
}

const bool kRegistered = base::MustRegister(sources::RegisterWith(DlmsKind())) &&
                         base::MustRegister(adapter::RegisterSource(DlmsDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::dlms
