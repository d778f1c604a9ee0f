#include "protocols/uastack/addressspace.hpp"

#include <mutex>

#include "protocols/uastack/status.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

NodeId N0(std::uint32_t id) { return NodeId::Numeric(0, id); }

Node Object(std::uint32_t id, const char* name) {
  Node n;
  n.nodeId = N0(id);
  n.nodeClass = NodeClass::kObject;
  n.browseName = {0, name};
  n.displayName = LocalizedText::Of(name);
  return n;
}

Node Type(std::uint32_t id, const char* name, NodeClass cls, bool abstract) {
  Node n = Object(id, name);
  n.nodeClass = cls;
  n.isAbstract = abstract;
  return n;
}

Node Variable(std::uint32_t id, const char* name, std::uint32_t dataType, std::int32_t rank) {
  Node n = Object(id, name);
  n.nodeClass = NodeClass::kVariable;
  n.dataType = N0(dataType);
  n.valueRank = rank;
  return n;
}

// The value of the ServerStatus variable; the state is always 0, running.
struct ServerStatusValue {
  std::int64_t startTime = 0;
  std::int64_t currentTime = 0;
  std::int32_t state = 0;
  BuildInfo buildInfo;
  std::uint32_t secondsTillShutdown = 0;
  LocalizedText shutdownReason;
  static constexpr auto Fields() {
    return std::tuple{&ServerStatusValue::startTime,
                      &ServerStatusValue::currentTime,
                      &ServerStatusValue::state,
                      &ServerStatusValue::buildInfo,
                      &ServerStatusValue::secondsTillShutdown,
                      &ServerStatusValue::shutdownReason};
  }
};

DataValue Status(std::uint32_t code) {
  DataValue v;
  v.status = code;
  return v;
}

DataValue Of(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

}  // namespace

AddressSpace::AddressSpace(std::string serverUri, std::function<std::int64_t()> now)
    : now_(std::move(now)) {
  namespaces_ = {"http://opcfoundation.org/UA/"};
  startTime_ = now_ ? now_() : 0;
  AddStandardNodes(serverUri);
}

void AddressSpace::AddStandardNodes(const std::string& serverUri) {
  std::unique_lock lock(mu_);
  // Reference types, so that browse filters with subtypes can follow the hierarchy.
  struct RefType {
    std::uint32_t id;
    const char* name;
    std::uint32_t parent;
    bool abstract;
  };
  const RefType refTypes[] = {
      {ns0::kReferences, "References", 0, true},
      {ns0::kHierarchicalReferences, "HierarchicalReferences", ns0::kReferences, true},
      {ns0::kNonHierarchicalReferences, "NonHierarchicalReferences", ns0::kReferences, true},
      {ns0::kHasChild, "HasChild", ns0::kHierarchicalReferences, true},
      {ns0::kOrganizes, "Organizes", ns0::kHierarchicalReferences, false},
      {ns0::kHasEventSource, "HasEventSource", ns0::kHierarchicalReferences, false},
      {ns0::kHasNotifier, "HasNotifier", ns0::kHasEventSource, false},
      {ns0::kAggregates, "Aggregates", ns0::kHasChild, true},
      {ns0::kHasSubtype, "HasSubtype", ns0::kHasChild, false},
      {ns0::kHasComponent, "HasComponent", ns0::kAggregates, false},
      {ns0::kHasProperty, "HasProperty", ns0::kAggregates, false},
      {ns0::kHasTypeDefinition, "HasTypeDefinition", ns0::kNonHierarchicalReferences, false},
      {ns0::kHasModellingRule, "HasModellingRule", ns0::kNonHierarchicalReferences, false},
      {ns0::kHasEncoding, "HasEncoding", ns0::kNonHierarchicalReferences, false},
  };
  Node root = Object(ns0::kRootFolder, "Root");
  nodes_[Key(root.nodeId)] = std::make_shared<Node>(root);
  NodeId folderType = N0(ns0::kFolderType);
  AddLocked(Object(ns0::kObjectsFolder, "Objects"), N0(ns0::kRootFolder), ns0::kOrganizes,
            folderType);
  AddLocked(Object(ns0::kTypesFolder, "Types"), N0(ns0::kRootFolder), ns0::kOrganizes, folderType);
  AddLocked(Object(ns0::kViewsFolder, "Views"), N0(ns0::kRootFolder), ns0::kOrganizes, folderType);
  for (const auto& r : refTypes) {
    Node n = Type(r.id, r.name, NodeClass::kReferenceType, r.abstract);
    if (r.parent == 0) {
      AddLocked(n, N0(ns0::kTypesFolder), ns0::kOrganizes, NodeId());
    } else {
      AddLocked(n, N0(r.parent), ns0::kHasSubtype, NodeId());
    }
  }
  AddLocked(Type(ns0::kBaseObjectType, "BaseObjectType", NodeClass::kObjectType, false),
            N0(ns0::kTypesFolder), ns0::kOrganizes, NodeId());
  AddLocked(Type(ns0::kFolderType, "FolderType", NodeClass::kObjectType, false),
            N0(ns0::kBaseObjectType), ns0::kHasSubtype, NodeId());
  AddLocked(Type(ns0::kServerType, "ServerType", NodeClass::kObjectType, false),
            N0(ns0::kBaseObjectType), ns0::kHasSubtype, NodeId());
  AddLocked(
      Type(ns0::kBaseDataVariableType, "BaseDataVariableType", NodeClass::kVariableType, false),
      N0(ns0::kTypesFolder), ns0::kOrganizes, NodeId());
  AddLocked(Type(ns0::kPropertyType, "PropertyType", NodeClass::kVariableType, false),
            N0(ns0::kTypesFolder), ns0::kOrganizes, NodeId());
  AddLocked(Type(ns0::kServerStatusType, "ServerStatusType", NodeClass::kVariableType, false),
            N0(ns0::kBaseDataVariableType), ns0::kHasSubtype, NodeId());
  AddLocked(Type(ns0::kBuildInfoType, "BuildInfoType", NodeClass::kVariableType, false),
            N0(ns0::kBaseDataVariableType), ns0::kHasSubtype, NodeId());

  Node server = Object(ns0::kServer, "Server");
  server.eventNotifier = 1;
  AddLocked(server, N0(ns0::kObjectsFolder), ns0::kOrganizes, N0(ns0::kServerType));

  NodeId property = N0(ns0::kPropertyType);
  NodeId dataVar = N0(ns0::kBaseDataVariableType);
  Node nsArray = Variable(ns0::kNamespaceArray, "NamespaceArray", ns0::kString, 1);
  nsArray.read = [this] {
    Variant v;
    v.type = BuiltinType::kString;
    v.isArray = true;
    for (auto& uri : Namespaces()) v.values.emplace_back(uri);
    return Of(std::move(v));
  };
  AddLocked(nsArray, N0(ns0::kServer), ns0::kHasProperty, property);
  Node serverArray = Variable(ns0::kServerArray, "ServerArray", ns0::kString, 1);
  serverArray.value = Of([&] {
    Variant v;
    v.type = BuiltinType::kString;
    v.isArray = true;
    v.values.emplace_back(serverUri);
    return v;
  }());
  AddLocked(serverArray, N0(ns0::kServer), ns0::kHasProperty, property);
  Node level = Variable(ns0::kServiceLevel, "ServiceLevel", ns0::kByte, -1);
  level.value = Of(Variant::Of(BuiltinType::kByte, std::uint8_t{255}));
  AddLocked(level, N0(ns0::kServer), ns0::kHasProperty, property);

  auto now = now_;
  std::int64_t start = startTime_;
  Node status = Variable(ns0::kServerStatus, "ServerStatus", ns0::kServerStatusDataType, -1);
  status.read = [this, now, start] {
    ServerStatusValue value;
    value.startTime = start;
    value.currentTime = now ? now() : 0;
    value.buildInfo = CurrentBuildInfo();
    Writer w;
    w.Record(value);
    ExtensionObject eo{N0(typeid_::kServerStatusDataType), ExtensionObject::Encoding::kBinary,
                       w.Take()};
    return Of(Variant::Of(BuiltinType::kExtensionObject, eo));
  };
  AddLocked(status, N0(ns0::kServer), ns0::kHasComponent, N0(ns0::kServerStatusType));
  Node build = Variable(ns0::kBuildInfo, "BuildInfo", ns0::kBuildInfoDataType, -1);
  build.read = [this] {
    Writer w;
    w.Record(CurrentBuildInfo());
    ExtensionObject eo{N0(typeid_::kBuildInfo), ExtensionObject::Encoding::kBinary, w.Take()};
    return Of(Variant::Of(BuiltinType::kExtensionObject, eo));
  };
  AddLocked(build, N0(ns0::kServerStatus), ns0::kHasComponent, N0(ns0::kBuildInfoType));
  struct Text {
    std::uint32_t id;
    const char* name;
    std::string BuildInfo::*field;
  };
  const Text texts[] = {
      {ns0::kBuildInfoProductUri, "ProductUri", &BuildInfo::productUri},
      {ns0::kBuildInfoManufacturerName, "ManufacturerName", &BuildInfo::manufacturerName},
      {ns0::kBuildInfoProductName, "ProductName", &BuildInfo::productName},
      {ns0::kBuildInfoSoftwareVersion, "SoftwareVersion", &BuildInfo::softwareVersion},
      {ns0::kBuildInfoBuildNumber, "BuildNumber", &BuildInfo::buildNumber},
  };
  for (const auto& t : texts) {
    Node n = Variable(t.id, t.name, ns0::kString, -1);
    n.read = [this, field = t.field] { return Of(Variant::String(CurrentBuildInfo().*field)); };
    AddLocked(n, N0(ns0::kBuildInfo), ns0::kHasComponent, dataVar);
  }
  Node buildDate = Variable(ns0::kBuildInfoBuildDate, "BuildDate", ns0::kDateTime, -1);
  buildDate.read = [this] { return Of(Variant::DateTime(CurrentBuildInfo().buildDate)); };
  AddLocked(buildDate, N0(ns0::kBuildInfo), ns0::kHasComponent, dataVar);
  Node startTime = Variable(ns0::kServerStatusStartTime, "StartTime", ns0::kDateTime, -1);
  startTime.value = Of(Variant::DateTime(start));
  AddLocked(startTime, N0(ns0::kServerStatus), ns0::kHasComponent, dataVar);
  Node current = Variable(ns0::kServerStatusCurrentTime, "CurrentTime", ns0::kDateTime, -1);
  current.read = [now] { return Of(Variant::DateTime(now ? now() : 0)); };
  AddLocked(current, N0(ns0::kServerStatus), ns0::kHasComponent, dataVar);
  Node state = Variable(ns0::kServerStatusState, "State", ns0::kServerState, -1);
  state.value = Of(Variant::Int32(0));
  AddLocked(state, N0(ns0::kServerStatus), ns0::kHasComponent, dataVar);
}

void AddressSpace::SetBuildInfo(BuildInfo info) {
  std::unique_lock lock(mu_);
  buildInfo_ = std::move(info);
}

BuildInfo AddressSpace::CurrentBuildInfo() const {
  std::shared_lock lock(mu_);
  return buildInfo_;
}

std::uint16_t AddressSpace::AddNamespace(const std::string& uri) {
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < namespaces_.size(); ++i) {
    if (namespaces_[i] == uri) return static_cast<std::uint16_t>(i);
  }
  namespaces_.push_back(uri);
  return static_cast<std::uint16_t>(namespaces_.size() - 1);
}

std::vector<std::string> AddressSpace::Namespaces() const {
  std::shared_lock lock(mu_);
  return namespaces_;
}

void AddressSpace::AddLocked(Node node, const NodeId& parent, std::uint32_t refType,
                             const NodeId& typeDef) {
  auto p = nodes_.find(Key(parent));
  NodeId type = N0(refType);
  if (p != nodes_.end()) {
    p->second->references.push_back({type, true, node.nodeId});
    node.references.push_back({type, false, parent});
  }
  if (!typeDef.IsNull()) node.references.push_back({N0(ns0::kHasTypeDefinition), true, typeDef});
  std::string key = Key(node.nodeId);
  nodes_[key] = std::make_shared<Node>(std::move(node));
}

base::Status AddressSpace::Add(Node node, const NodeId& parent, std::uint32_t refType,
                               const NodeId& typeDef) {
  std::unique_lock lock(mu_);
  if (nodes_.contains(Key(node.nodeId))) {
    return base::Failf("node {} exists already", FormatNodeId(node.nodeId));
  }
  if (!nodes_.contains(Key(parent)))
    return base::Failf("parent node {} does not exist", FormatNodeId(parent));
  AddLocked(std::move(node), parent, refType, typeDef);
  return {};
}

base::Status AddressSpace::AddFolder(const NodeId& id, const QualifiedName& name,
                                     const NodeId& parent) {
  Node n;
  n.nodeId = id;
  n.nodeClass = NodeClass::kObject;
  n.browseName = name;
  n.displayName = LocalizedText::Of(name.name);
  return Add(std::move(n), parent, ns0::kOrganizes, N0(ns0::kFolderType));
}

base::Status AddressSpace::AddVariable(const NodeId& id, const QualifiedName& name,
                                       const NodeId& parent, const NodeId& dataType,
                                       DataValue initial, std::uint8_t accessLevel,
                                       ReadCallback read) {
  Node n;
  n.nodeId = id;
  n.nodeClass = NodeClass::kVariable;
  n.browseName = name;
  n.displayName = LocalizedText::Of(name.name);
  n.dataType = dataType;
  n.accessLevel = accessLevel;
  n.userAccessLevel = accessLevel;
  n.value = std::move(initial);
  n.read = std::move(read);
  auto parentNode = Get(parent);
  std::uint32_t ref = parentNode && parentNode->nodeClass == NodeClass::kVariable
                          ? ns0::kHasComponent
                          : ns0::kOrganizes;
  return Add(std::move(n), parent, ref, N0(ns0::kBaseDataVariableType));
}

bool AddressSpace::SetValue(const NodeId& id, DataValue value) {
  std::string key = Key(id);
  {
    std::unique_lock lock(mu_);
    auto it = nodes_.find(key);
    if (it == nodes_.end()) return false;
    // Readers copy a node under the shared lock, so the value changes in place.
    it->second->value = valueListener_ ? value : std::move(value);
  }
  if (valueListener_) valueListener_(key, value);
  return true;
}

bool AddressSpace::ReportValue(const NodeId& id, const DataValue& value) {
  std::string key = Key(id);
  {
    std::shared_lock lock(mu_);
    if (!nodes_.contains(key)) return false;
  }
  if (valueListener_) valueListener_(key, value);
  return true;
}

std::optional<Node> AddressSpace::Get(const NodeId& id) const {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(Key(id));
  if (it == nodes_.end()) return std::nullopt;
  return *it->second;
}

bool AddressSpace::Contains(const NodeId& id) const {
  std::shared_lock lock(mu_);
  return nodes_.contains(Key(id));
}

bool AddressSpace::IsReferenceType(const NodeId& type, const NodeId& base, bool subtypes) const {
  if (type == base) return true;
  if (!subtypes) return false;
  std::shared_lock lock(mu_);
  NodeId at = type;
  for (int depth = 0; depth < 16; ++depth) {
    auto it = nodes_.find(Key(at));
    if (it == nodes_.end()) return false;
    const Reference* up = nullptr;
    for (const auto& r : it->second->references) {
      if (!r.isForward && r.referenceTypeId == N0(ns0::kHasSubtype)) up = &r;
    }
    if (up == nullptr) return false;
    if (up->target == base) return true;
    at = up->target;
  }
  return false;
}

DataValue ReadAttribute(const Node& node, std::uint32_t attributeId) {
  bool isVariable = node.nodeClass == NodeClass::kVariable;
  bool isType =
      node.nodeClass == NodeClass::kObjectType || node.nodeClass == NodeClass::kVariableType ||
      node.nodeClass == NodeClass::kReferenceType || node.nodeClass == NodeClass::kDataType;
  switch (attributeId) {
    case attr::kNodeId:
      return Of(Variant::Of(BuiltinType::kNodeId, node.nodeId));
    case attr::kNodeClass:
      return Of(Variant::Int32(static_cast<std::int32_t>(node.nodeClass)));
    case attr::kBrowseName:
      return Of(Variant::Of(BuiltinType::kQualifiedName, node.browseName));
    case attr::kDisplayName:
      return Of(Variant::Of(BuiltinType::kLocalizedText, node.displayName));
    case attr::kDescription:
      return Of(Variant::Of(BuiltinType::kLocalizedText, node.description));
    case attr::kWriteMask:
    case attr::kUserWriteMask:
      return Of(Variant::UInt32(0));
    case attr::kIsAbstract:
      if (!isType) break;
      return Of(Variant::Boolean(node.isAbstract));
    case attr::kSymmetric:
      if (node.nodeClass != NodeClass::kReferenceType) break;
      return Of(Variant::Boolean(false));
    case attr::kEventNotifier:
      if (node.nodeClass != NodeClass::kObject) break;
      return Of(Variant::Of(BuiltinType::kByte, node.eventNotifier));
    case attr::kValue: {
      if (!isVariable) break;
      if ((node.accessLevel & access::kCurrentRead) == 0) return Status(status::kBadNotReadable);
      return node.read ? node.read() : node.value;
    }
    case attr::kDataType:
      if (!isVariable) break;
      return Of(Variant::Of(BuiltinType::kNodeId, node.dataType));
    case attr::kValueRank:
      if (!isVariable) break;
      return Of(Variant::Int32(node.valueRank));
    case attr::kArrayDimensions: {
      if (!isVariable) break;
      Variant v;
      v.type = BuiltinType::kUInt32;
      v.isArray = true;
      return Of(v);
    }
    case attr::kAccessLevel:
      if (!isVariable) break;
      return Of(Variant::Of(BuiltinType::kByte, node.accessLevel));
    case attr::kUserAccessLevel:
      if (!isVariable) break;
      return Of(Variant::Of(BuiltinType::kByte, node.userAccessLevel));
    case attr::kMinimumSamplingInterval:
      if (!isVariable) break;
      return Of(Variant::Double(node.minimumSamplingInterval));
    case attr::kHistorizing:
      if (!isVariable) break;
      return Of(Variant::Boolean(false));
    default:
      break;
  }
  return Status(status::kBadAttributeIdInvalid);
}

}  // namespace tarveloquin::protocols::uastack
