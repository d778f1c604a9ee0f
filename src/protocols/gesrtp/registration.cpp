// GE Series 90-30/90-70, PACSystems and VersaMax controllers over SRTP: the source descriptor and
// the polled driver, registered at program start (the description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/gesrtp/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

adapter::Descriptor SrtpDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "GE SRTP",
      .version = "1.0.0",
      .description =
          "Polls GE Series 90-30/90-70, PACSystems and VersaMax over SRTP. Addresses are the "
          "ones written on the PLC: R1, AI1, AQ1, %R1, I1, Q1. Writes tags marked writable.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", kDefaultPort),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 3000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
          adapter::NumberField("limits.maxBackoffMs", "Maximum backoff (ms)", 60000, rate),
      }};
}

const bool kSrtpRegistered = base::MustRegister(sources::RegisterPolled(PolledSrtp())) &&
                             base::MustRegister(adapter::RegisterSource(SrtpDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp
