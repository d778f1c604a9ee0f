#include "project/device.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const DeviceLimits& v) {
  Json j = Json::object();
  Always(j, "timeoutMs", v.timeoutMs);
  Always(j, "retries", v.retries);
  Always(j, "minRequestIntervalMs", v.minRequestIntervalMs);
  Always(j, "maxRequestsPerSecond", v.maxRequestsPerSecond);
  Always(j, "reconnectIntervalMs", v.reconnectIntervalMs);
  Always(j, "maxBackoffMs", v.maxBackoffMs);
  Always(j, "maxBlockSize", v.maxBlockSize);
  Always(j, "maxGap", v.maxGap);
  return j;
}

Status FromJson(const Json& j, std::string path, DeviceLimits& out) {
  ObjectReader r(j, std::move(path));
  r.Get("timeoutMs", out.timeoutMs);
  r.Get("retries", out.retries);
  r.Get("minRequestIntervalMs", out.minRequestIntervalMs);
  r.Get("maxRequestsPerSecond", out.maxRequestsPerSecond);
  r.Get("reconnectIntervalMs", out.reconnectIntervalMs);
  r.Get("maxBackoffMs", out.maxBackoffMs);
  r.Get("maxBlockSize", out.maxBlockSize);
  r.Get("maxGap", out.maxGap);
  return r.Finish();
}

Json ToJson(const Device& v) {
  Json j = Json::object();
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "description", v.description);
  Always(j, "enabled", v.enabled);
  Always(j, "protocol", v.protocol);
  IfSet(j, "host", v.host);
  IfSet(j, "port", v.port);
  IfSet(j, "transport", v.transport);
  IfSet(j, "serialPort", v.serialPort);
  IfSet(j, "baud", v.baud);
  IfSet(j, "dataBits", v.dataBits);
  IfSet(j, "stopBits", v.stopBits);
  IfSet(j, "parity", v.parity);
  Always(j, "unitId", v.unitId);
  IfSet(j, "rack", v.rack);
  IfSet(j, "slot", v.slot);
  IfSet(j, "targetNetId", v.targetNetId);
  IfSet(j, "targetPort", v.targetPort);
  IfSet(j, "sourceNetId", v.sourceNetId);
  IfSet(j, "commonAddress", v.commonAddress);
  IfSet(j, "originator", v.originator);
  IfSet(j, "callingTsap", v.callingTsap);
  IfSet(j, "calledTsap", v.calledTsap);
  IfSet(j, "pollingAddress", v.pollingAddress);
  IfSet(j, "address", v.address);
  IfSet(j, "master", v.master);
  IfSet(j, "portNumber", v.portNumber);
  IfSet(j, "deviceAlias", v.deviceAlias);
  IfSet(j, "interface", v.interface);
  IfSet(j, "station", v.station);
  IfSet(j, "mac", v.mac);
  IfSet(j, "version", v.version);
  IfSet(j, "community", v.community);
  IfSet(j, "trapPort", v.trapPort);
  IfSet(j, "trapCommunity", v.trapCommunity);
  IfSet(j, "path", v.path);
  IfSet(j, "securityMode", v.securityMode);
  IfSet(j, "securityPolicy", v.securityPolicy);
  IfSet(j, "username", v.username);
  IfSet(j, "tls", v.tls);
  IfSet(j, "tlsInsecureSkipVerify", v.tlsInsecureSkipVerify);
  IfSet(j, "clientId", v.clientId);
  IfSet(j, "topic", v.topic);
  IfSet(j, "qos", v.qos);
  IfSet(j, "writeDevices", v.writeDevices);
  IfSet(j, "hostId", v.hostId);
  IfSet(j, "group", v.group);
  Always(j, "limits", v.limits);
  IfSet(j, "pid", v.pid);
  IfSet(j, "sequence", v.sequence);
  IfSet(j, "script", v.script);
  return j;
}

Status FromJson(const Json& j, std::string path, Device& out) {
  ObjectReader r(j, std::move(path));
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("description", out.description);
  r.Get("enabled", out.enabled);
  r.Get("protocol", out.protocol);
  r.Get("host", out.host);
  r.Get("port", out.port);
  r.Get("transport", out.transport);
  r.Get("serialPort", out.serialPort);
  r.Get("baud", out.baud);
  r.Get("dataBits", out.dataBits);
  r.Get("stopBits", out.stopBits);
  r.Get("parity", out.parity);
  r.Get("unitId", out.unitId);
  r.Get("rack", out.rack);
  r.Get("slot", out.slot);
  r.Get("targetNetId", out.targetNetId);
  r.Get("targetPort", out.targetPort);
  r.Get("sourceNetId", out.sourceNetId);
  r.Get("commonAddress", out.commonAddress);
  r.Get("originator", out.originator);
  r.Get("callingTsap", out.callingTsap);
  r.Get("calledTsap", out.calledTsap);
  r.Get("pollingAddress", out.pollingAddress);
  r.Get("address", out.address);
  r.Get("master", out.master);
  r.Get("portNumber", out.portNumber);
  r.Get("deviceAlias", out.deviceAlias);
  r.Get("interface", out.interface);
  r.Get("station", out.station);
  r.Get("mac", out.mac);
  r.Get("version", out.version);
  r.Get("community", out.community);
  r.Get("trapPort", out.trapPort);
  r.Get("trapCommunity", out.trapCommunity);
  r.Get("path", out.path);
  r.Get("securityMode", out.securityMode);
  r.Get("securityPolicy", out.securityPolicy);
  r.Get("username", out.username);
  r.Get("tls", out.tls);
  r.Get("tlsInsecureSkipVerify", out.tlsInsecureSkipVerify);
  r.Get("clientId", out.clientId);
  r.Get("topic", out.topic);
  r.Get("qos", out.qos);
  GetList(r, "writeDevices", out.writeDevices);
  r.Get("hostId", out.hostId);
  r.Get("group", out.group);
  GetRecord(r, "limits", out.limits);
  GetRecord(r, "pid", out.pid);
  GetRecord(r, "sequence", out.sequence);
  GetRecord(r, "script", out.script);
  return r.Finish();
}

}  // namespace tarveloquin::project
