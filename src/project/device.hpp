// Devices: one connection to a field device, or one logic node. Every protocol shares one flat set
// of connection settings and uses the keys it needs; logic nodes carry a nested record instead.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "project/logic.hpp"

namespace tarveloquin::project {

// Request limits of one device; all eight keys are always written.
struct DeviceLimits {
  std::int64_t timeoutMs = 0;
  std::int64_t retries = 0;
  std::int64_t minRequestIntervalMs = 0;
  std::int64_t maxRequestsPerSecond = 0;
  std::int64_t reconnectIntervalMs = 0;
  std::int64_t maxBackoffMs = 0;
  std::int64_t maxBlockSize = 0;
  std::int64_t maxGap = 0;

  bool operator==(const DeviceLimits&) const = default;
};

// The default device limits: what a device made by the io-tag import takes whole, and where
// normalisation takes missing values from.
inline constexpr DeviceLimits kDefaultDeviceLimits{
    .timeoutMs = 1000,
    .retries = 1,
    .minRequestIntervalMs = 20,
    .maxRequestsPerSecond = 20,
    .reconnectIntervalMs = 2000,
    .maxBackoffMs = 60000,
    .maxBlockSize = 100,
    .maxGap = 0,
};

// What a setting that only some protocols take holds, and a value of one.
enum class OwnSettingKind { kInteger, kFlag };
using OwnSetting = std::variant<std::int64_t, bool>;

struct Device {
  // Kept as written. Logic nodes name their state files by it: whoever turns it into a path
  // checks it with base::SafePathComponent first.
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::string protocol;

  // Connection settings, each written if set (unitId always).
  // Network link.
  std::string host;
  std::int64_t port = 0;
  std::string transport;  // "tcp" makes "omron-fins" use TCP
  // Serial line.
  std::string serialPort;
  std::int64_t baud = 0;
  std::int64_t dataBits = 0;
  std::int64_t stopBits = 0;
  std::string parity;  // "none", "even", "odd"
  // Addressing on the link.
  std::int64_t unitId = 0;  // always written
  std::int64_t rack = 0;
  std::int64_t slot = 0;
  std::string targetNetId;
  std::int64_t targetPort = 0;
  std::string sourceNetId;
  std::int64_t commonAddress = 0;
  std::int64_t originator = 0;
  std::string callingTsap;
  std::string calledTsap;
  std::int64_t pollingAddress = 0;
  std::string address;  // HART unique address in hex
  std::int64_t master = 0;
  std::int64_t portNumber = 0;
  std::string deviceAlias;
  std::string interface;  // CAN or Ethernet interface name
  std::string station;
  std::string mac;
  // SNMP.
  std::string version;  // "1", "2c", "3"
  std::string community;
  std::int64_t trapPort = 0;
  std::string trapCommunity;
  // SNMP version 3: the user is `username`; its pass phrases live in the credential store.
  std::string securityLevel;  // "noAuthNoPriv", "authNoPriv", "authPriv"
  std::string authProtocol;   // "MD5", "SHA"
  std::string privProtocol;   // "DES", "AES"
  std::string contextName;
  // OPC UA client.
  std::string path;
  std::string securityMode;
  std::string securityPolicy;
  std::string username;          // also the broker and IO-Link master sign-in
  bool trustOnFirstUse = false;  // trusts the first server certificate seen
  // MQTT-based sources.
  bool tls = false;
  bool tlsInsecureSkipVerify = false;
  std::string clientId;
  std::string topic;
  std::int64_t qos = 0;
  std::vector<std::string> writeDevices;
  std::string hostId;
  std::string group;

  // The settings that only one protocol takes ("rocGroup", "witsPassive"), by key. A document's
  // device keeps every key that a protocol's description declares
  // (ProtocolDescription::deviceSettings), whichever protocol the device names, as it keeps the
  // shared settings; each is written if set, in key order, before "limits". The protocol's folder
  // reads its own (OwnInteger, OwnFlag).
  std::map<std::string, OwnSetting, std::less<>> own;

  DeviceLimits limits;  // always written

  // Pass phrases the device was sent with ("authPassword", "privPassword", "password"), by key:
  // read from a document so that saving moves them into the credential store, and never written.
  std::map<std::string, std::string> secrets;

  // Logic-node settings, written if set.
  std::optional<PIDLoop> pid;
  std::optional<project::Sequence> sequence;
  std::optional<project::Script> script;

  bool operator==(const Device&) const = default;
};

// A protocol's own setting of the device: the number or flag under `key`, 0 or false when the
// device has none (or holds the other kind).
std::int64_t OwnInteger(const Device& d, std::string_view key);
bool OwnFlag(const Device& d, std::string_view key);
// Sets a protocol's own setting; 0 and false unset it, as a document that leaves it out does.
void SetOwn(Device& d, std::string_view key, OwnSetting value);

base::Json ToJson(const DeviceLimits& v);
base::Json ToJson(const Device& v);
base::Status FromJson(const base::Json& j, std::string path, DeviceLimits& out);
base::Status FromJson(const base::Json& j, std::string path, Device& out);

}  // namespace tarveloquin::project
