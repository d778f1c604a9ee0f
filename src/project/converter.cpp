#include "project/converter.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const UnitMapping& v) {
  Json j = Json::object();
  Always(j, "from", v.from);
  Always(j, "to", v.to);
  return j;
}

Status FromJson(const Json& j, std::string path, UnitMapping& out) {
  ObjectReader r(j, std::move(path));
  r.Get("from", out.from);
  r.Get("to", out.to);
  return r.Finish();
}

Json ToJson(const Converter& v) {
  Json j = Json::object();
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "enabled", v.enabled);
  Always(j, "transport", v.transport);
  Always(j, "bind", v.bind);
  Always(j, "listenPort", v.listenPort);
  Always(j, "maxClients", v.maxClients);
  Always(j, "framing", v.framing);
  Always(j, "serialPort", v.serialPort);
  Always(j, "baud", v.baud);
  Always(j, "dataBits", v.dataBits);
  Always(j, "stopBits", v.stopBits);
  Always(j, "parity", v.parity);
  Always(j, "unitMap", v.unitMap);
  Always(j, "allowWrites", v.allowWrites);
  Always(j, "timeoutMs", v.timeoutMs);
  Always(j, "retries", v.retries);
  Always(j, "minRequestIntervalMs", v.minRequestIntervalMs);
  return j;
}

Status FromJson(const Json& j, std::string path, Converter& out) {
  ObjectReader r(j, std::move(path));
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("enabled", out.enabled);
  r.Get("transport", out.transport);
  r.Get("bind", out.bind);
  r.Get("listenPort", out.listenPort);
  r.Get("maxClients", out.maxClients);
  r.Get("framing", out.framing);
  r.Get("serialPort", out.serialPort);
  r.Get("baud", out.baud);
  r.Get("dataBits", out.dataBits);
  r.Get("stopBits", out.stopBits);
  r.Get("parity", out.parity);
  GetList(r, "unitMap", out.unitMap);
  r.Get("allowWrites", out.allowWrites);
  r.Get("timeoutMs", out.timeoutMs);
  r.Get("retries", out.retries);
  r.Get("minRequestIntervalMs", out.minRequestIntervalMs);
  return r.Finish();
}

}  // namespace tarveloquin::project
