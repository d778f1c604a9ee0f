// Siemens S5 and S7 CPs over Fetch/Write on ISO-on-TCP: the source descriptor and the polled
// driver, registered at program start (the description is in description.cpp).
#include <utility>

#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/fetchwrite/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

adapter::Descriptor FetchWriteDescriptor() {
  const std::string rate = "Rate limiting";
  return {
      .name = std::string(kProtocol),
      .title = "Siemens Fetch/Write",
      .version = "1.0.0",
      .description =
          "Polls Siemens S5 and S7 CP cards over Fetch/Write on ISO-on-TCP. Addresses name the "
          "area and offset: DB1.DBW0, M0, E0, A0, Z0. Writes tags marked writable. Parts of the "
          "protocol are reconstructed and unverified against a CP card.",
      .capabilities = {.connect = true, .read = true, .write = true},
      .configSchema = {
          {.key = "host", .label = "Host / IP", .type = "string", .required = true},
          adapter::NumberField("port", "Port", 102),
          adapter::NumberField("limits.timeoutMs", "Timeout (ms)", 5000, rate),
          adapter::NumberField("limits.reconnectIntervalMs", "Reconnect interval (ms)", 2000, rate),
      }};
}

const bool kFetchWriteRegistered =
    base::MustRegister(sources::RegisterPolled(PolledFetchWrite())) &&
    base::MustRegister(adapter::RegisterSource(FetchWriteDescriptor()));

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
