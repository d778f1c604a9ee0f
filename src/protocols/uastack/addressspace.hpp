// The server's address space: nodes, their attributes and references, and the namespace table.
//
// Thread-safe: the server's connection tasks read it while its owner adds nodes and sets values.
// A variable's value comes from a read callback when it has one; the callback is called on a
// connection task with no lock held, and may be called concurrently for different clients.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocols/uastack/messages.hpp"

namespace tarveloquin::protocols::uastack {

// Well-known node ids of namespace 0.
namespace ns0 {
inline constexpr std::uint32_t kReferences = 31;
inline constexpr std::uint32_t kNonHierarchicalReferences = 32;
inline constexpr std::uint32_t kHierarchicalReferences = 33;
inline constexpr std::uint32_t kHasChild = 34;
inline constexpr std::uint32_t kOrganizes = 35;
inline constexpr std::uint32_t kHasEventSource = 36;
inline constexpr std::uint32_t kHasModellingRule = 37;
inline constexpr std::uint32_t kHasEncoding = 38;
inline constexpr std::uint32_t kHasTypeDefinition = 40;
inline constexpr std::uint32_t kAggregates = 44;
inline constexpr std::uint32_t kHasSubtype = 45;
inline constexpr std::uint32_t kHasProperty = 46;
inline constexpr std::uint32_t kHasComponent = 47;
inline constexpr std::uint32_t kHasNotifier = 48;
inline constexpr std::uint32_t kBaseObjectType = 58;
inline constexpr std::uint32_t kFolderType = 61;
inline constexpr std::uint32_t kBaseDataVariableType = 63;
inline constexpr std::uint32_t kPropertyType = 68;
inline constexpr std::uint32_t kRootFolder = 84;
inline constexpr std::uint32_t kObjectsFolder = 85;
inline constexpr std::uint32_t kTypesFolder = 86;
inline constexpr std::uint32_t kViewsFolder = 87;
inline constexpr std::uint32_t kServer = 2253;
inline constexpr std::uint32_t kServerArray = 2254;
inline constexpr std::uint32_t kNamespaceArray = 2255;
inline constexpr std::uint32_t kServerStatus = 2256;
inline constexpr std::uint32_t kServerStatusStartTime = 2257;
inline constexpr std::uint32_t kServerStatusCurrentTime = 2258;
inline constexpr std::uint32_t kServerStatusState = 2259;
inline constexpr std::uint32_t kBuildInfo = 2260;
inline constexpr std::uint32_t kBuildInfoProductName = 2261;
inline constexpr std::uint32_t kBuildInfoProductUri = 2262;
inline constexpr std::uint32_t kBuildInfoManufacturerName = 2263;
inline constexpr std::uint32_t kBuildInfoSoftwareVersion = 2264;
inline constexpr std::uint32_t kBuildInfoBuildNumber = 2265;
inline constexpr std::uint32_t kBuildInfoBuildDate = 2266;
inline constexpr std::uint32_t kBuildInfoType = 3051;
inline constexpr std::uint32_t kBuildInfoDataType = 338;
inline constexpr std::uint32_t kServiceLevel = 2267;
inline constexpr std::uint32_t kServerType = 2004;
inline constexpr std::uint32_t kServerStatusType = 2138;
inline constexpr std::uint32_t kServerStatusDataType = 862;
inline constexpr std::uint32_t kServerState = 852;
inline constexpr std::uint32_t kBoolean = 1;
inline constexpr std::uint32_t kDouble = 11;
inline constexpr std::uint32_t kString = 12;
inline constexpr std::uint32_t kDateTime = 13;
inline constexpr std::uint32_t kByte = 3;
inline constexpr std::uint32_t kBaseDataType = 24;
}  // namespace ns0

namespace access {
inline constexpr std::uint8_t kCurrentRead = 1;
inline constexpr std::uint8_t kCurrentWrite = 2;
}  // namespace access

using ReadCallback = std::function<DataValue()>;

// What the server tells of itself in ServerStatus.BuildInfo.
struct BuildInfo {
  std::string productUri;
  std::string manufacturerName;
  std::string productName;
  std::string softwareVersion;
  std::string buildNumber;
  std::int64_t buildDate = 0;  // a DateTime
  static constexpr auto Fields() {
    return std::tuple{&BuildInfo::productUri,  &BuildInfo::manufacturerName,
                      &BuildInfo::productName, &BuildInfo::softwareVersion,
                      &BuildInfo::buildNumber, &BuildInfo::buildDate};
  }
};
// Told of each value SetValue stores: the node id in text form and the new value.
using ValueListener = std::function<void(const std::string& key, const DataValue& value)>;

struct Reference {
  NodeId referenceTypeId;
  bool isForward = true;
  NodeId target;
};

struct Node {
  NodeId nodeId;
  NodeClass nodeClass = NodeClass::kObject;
  QualifiedName browseName;
  LocalizedText displayName;
  LocalizedText description;  // absent text: the attribute reads as an empty LocalizedText
  std::vector<Reference> references;
  // Objects
  std::uint8_t eventNotifier = 0;
  // Types
  bool isAbstract = false;
  // Variables
  NodeId dataType;
  std::int32_t valueRank = -1;
  std::uint8_t accessLevel = access::kCurrentRead;
  std::uint8_t userAccessLevel = access::kCurrentRead;
  double minimumSamplingInterval = 0;
  DataValue value;
  ReadCallback read;  // when set, gives the value instead of `value`
};

class AddressSpace {
 public:
  // Starts with namespace 0's URI and the standard folders, the Server object with its
  // NamespaceArray, ServerArray, ServerStatus (and its children) and ServiceLevel.
  AddressSpace(std::string serverUri, std::function<std::int64_t()> now);

  // Adds `uri` unless present; gives its index.
  std::uint16_t AddNamespace(const std::string& uri);
  std::vector<std::string> Namespaces() const;

  // Adds `node` under `parent` with a forward reference of `refType` (and the inverse on the
  // node) and a HasTypeDefinition to `typeDef` when that is not null. Fails when the node id is
  // taken or the parent does not exist.
  base::Status Add(Node node, const NodeId& parent, std::uint32_t refType, const NodeId& typeDef);
  base::Status AddFolder(const NodeId& id, const QualifiedName& name, const NodeId& parent);
  base::Status AddVariable(const NodeId& id, const QualifiedName& name, const NodeId& parent,
                           const NodeId& dataType, DataValue initial, std::uint8_t accessLevel,
                           ReadCallback read = nullptr);

  // Replaces a variable's stored value; false when there is no such node. The value listener
  // is then told, on the caller's task with no lock held.
  bool SetValue(const NodeId& id, DataValue value);
  // Tells the value listener of a new value of a variable read through a callback, whose value
  // is not stored here; false when there is no such node.
  bool ReportValue(const NodeId& id, const DataValue& value);
  // The build information served under Server.ServerStatus.
  void SetBuildInfo(BuildInfo info);
  BuildInfo CurrentBuildInfo() const;
  // Set once, before the space is shared between tasks (the server sets its subscriptions').
  void SetValueListener(ValueListener listener) { valueListener_ = std::move(listener); }

  // A copy of the node (references included); nothing when absent.
  std::optional<Node> Get(const NodeId& id) const;
  bool Contains(const NodeId& id) const;

  // Whether `type` is `base` or (with subtypes) one of its subtypes among the reference types.
  bool IsReferenceType(const NodeId& type, const NodeId& base, bool subtypes) const;

 private:
  static std::string Key(const NodeId& id) { return FormatNodeId(id); }
  void AddStandardNodes(const std::string& serverUri);
  void AddLocked(Node node, const NodeId& parent, std::uint32_t refType, const NodeId& typeDef);

  std::function<std::int64_t()> now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes_;  // guarded by mu_
  std::vector<std::string> namespaces_;                           // guarded by mu_
  std::int64_t startTime_ = 0;
  BuildInfo buildInfo_;          // guarded by mu_
  ValueListener valueListener_;  // set before the space is shared
};

// The value of attribute `attributeId` of `node`, or a status when the node has no such
// attribute. The Value attribute of a variable with a callback calls it.
DataValue ReadAttribute(const Node& node, std::uint32_t attributeId);

}  // namespace tarveloquin::protocols::uastack
