#include "protocols/uastack/messages.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

void SkipDiagnostics(Reader& r) {
  r.Array<DiagnosticInfo>([&] { return r.DiagnosticInfo(); });
}

void NoDiagnostics(Writer& w) { w.Int32(0); }

std::vector<std::uint32_t> StatusArray(Reader& r) {
  return r.Array<std::uint32_t>([&] { return r.UInt32(); }, 4);
}

// SignedSoftwareCertificate: two byte strings; we send none and read past any.
void SkipSoftwareCertificates(Reader& r) {
  r.Array<int>(
      [&] {
        r.ByteString();
        r.ByteString();
        return 0;
      },
      8);
}

}  // namespace

std::string_view SecurityModeName(MessageSecurityMode m) {
  switch (m) {
    case MessageSecurityMode::kNone:
      return "None";
    case MessageSecurityMode::kSign:
      return "Sign";
    case MessageSecurityMode::kSignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "Invalid";
  }
}

void RequestHeader::Encode(Writer& w) const {
  w.NodeId(authenticationToken);
  w.Int64(timestamp);
  w.UInt32(requestHandle);
  w.UInt32(returnDiagnostics);
  w.String(auditEntryId);
  w.UInt32(timeoutHint);
  w.ExtensionObject(additionalHeader);
}

RequestHeader RequestHeader::Decode(Reader& r) {
  RequestHeader h;
  h.authenticationToken = r.NodeId();
  h.timestamp = r.Int64();
  h.requestHandle = r.UInt32();
  h.returnDiagnostics = r.UInt32();
  h.auditEntryId = r.String();
  h.timeoutHint = r.UInt32();
  h.additionalHeader = r.ExtensionObject();
  return h;
}

void ResponseHeader::Encode(Writer& w) const {
  w.Int64(timestamp);
  w.UInt32(requestHandle);
  w.UInt32(serviceResult);
  w.DiagnosticInfo(serviceDiagnostics);
  w.StringArray(stringTable);
  w.ExtensionObject(additionalHeader);
}

ResponseHeader ResponseHeader::Decode(Reader& r) {
  ResponseHeader h;
  h.timestamp = r.Int64();
  h.requestHandle = r.UInt32();
  h.serviceResult = r.UInt32();
  h.serviceDiagnostics = r.DiagnosticInfo();
  h.stringTable = r.StringArray();
  h.additionalHeader = r.ExtensionObject();
  return h;
}

void ApplicationDescription::Encode(Writer& w) const {
  w.String(applicationUri);
  w.String(productUri);
  w.LocalizedText(applicationName);
  w.Int32(applicationType);
  w.String(gatewayServerUri);
  w.String(discoveryProfileUri);
  w.StringArray(discoveryUrls);
}

ApplicationDescription ApplicationDescription::Decode(Reader& r) {
  ApplicationDescription d;
  d.applicationUri = r.String();
  d.productUri = r.String();
  d.applicationName = r.LocalizedText();
  d.applicationType = r.Int32();
  d.gatewayServerUri = r.String();
  d.discoveryProfileUri = r.String();
  d.discoveryUrls = r.StringArray();
  return d;
}

void UserTokenPolicy::Encode(Writer& w) const {
  w.String(policyId);
  w.Int32(static_cast<std::int32_t>(tokenType));
  w.String(issuedTokenType);
  w.String(issuerEndpointUrl);
  w.String(securityPolicyUri);
}

UserTokenPolicy UserTokenPolicy::Decode(Reader& r) {
  UserTokenPolicy p;
  p.policyId = r.String();
  p.tokenType = static_cast<UserTokenType>(r.Int32());
  p.issuedTokenType = r.String();
  p.issuerEndpointUrl = r.String();
  p.securityPolicyUri = r.String();
  return p;
}

void EndpointDescription::Encode(Writer& w) const {
  w.String(endpointUrl);
  server.Encode(w);
  w.ByteString(serverCertificate);
  w.Int32(static_cast<std::int32_t>(securityMode));
  w.String(securityPolicyUri);
  w.Array(userIdentityTokens, [&](const UserTokenPolicy& p) { p.Encode(w); });
  w.String(transportProfileUri);
  w.Byte(securityLevel);
}

EndpointDescription EndpointDescription::Decode(Reader& r) {
  EndpointDescription e;
  e.endpointUrl = r.String();
  e.server = ApplicationDescription::Decode(r);
  e.serverCertificate = r.ByteString();
  e.securityMode = static_cast<MessageSecurityMode>(r.Int32());
  e.securityPolicyUri = r.String();
  e.userIdentityTokens = r.Array<UserTokenPolicy>([&] { return UserTokenPolicy::Decode(r); }, 20);
  e.transportProfileUri = r.String();
  e.securityLevel = r.Byte();
  return e;
}

void SignatureData::Encode(Writer& w) const {
  w.String(algorithm);
  w.ByteString(signature);
}

SignatureData SignatureData::Decode(Reader& r) {
  SignatureData s;
  s.algorithm = r.String();
  s.signature = r.ByteString();
  return s;
}

void OpenSecureChannelRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.UInt32(clientProtocolVersion);
  w.Int32(requestType);
  w.Int32(static_cast<std::int32_t>(securityMode));
  w.ByteString(clientNonce);
  w.UInt32(requestedLifetime);
}

OpenSecureChannelRequest OpenSecureChannelRequest::Decode(Reader& r) {
  OpenSecureChannelRequest q;
  q.header = RequestHeader::Decode(r);
  q.clientProtocolVersion = r.UInt32();
  q.requestType = r.Int32();
  q.securityMode = static_cast<MessageSecurityMode>(r.Int32());
  q.clientNonce = r.ByteString();
  q.requestedLifetime = r.UInt32();
  return q;
}

void OpenSecureChannelResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.UInt32(serverProtocolVersion);
  w.UInt32(securityToken.channelId);
  w.UInt32(securityToken.tokenId);
  w.Int64(securityToken.createdAt);
  w.UInt32(securityToken.revisedLifetime);
  w.ByteString(serverNonce);
}

OpenSecureChannelResponse OpenSecureChannelResponse::Decode(Reader& r) {
  OpenSecureChannelResponse p;
  p.header = ResponseHeader::Decode(r);
  p.serverProtocolVersion = r.UInt32();
  p.securityToken.channelId = r.UInt32();
  p.securityToken.tokenId = r.UInt32();
  p.securityToken.createdAt = r.Int64();
  p.securityToken.revisedLifetime = r.UInt32();
  p.serverNonce = r.ByteString();
  return p;
}

void GetEndpointsRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.String(endpointUrl);
  w.StringArray(localeIds);
  w.StringArray(profileUris);
}

GetEndpointsRequest GetEndpointsRequest::Decode(Reader& r) {
  GetEndpointsRequest q;
  q.header = RequestHeader::Decode(r);
  q.endpointUrl = r.String();
  q.localeIds = r.StringArray();
  q.profileUris = r.StringArray();
  return q;
}

void GetEndpointsResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(endpoints, [&](const EndpointDescription& e) { e.Encode(w); });
}

GetEndpointsResponse GetEndpointsResponse::Decode(Reader& r) {
  GetEndpointsResponse p;
  p.header = ResponseHeader::Decode(r);
  p.endpoints = r.Array<EndpointDescription>([&] { return EndpointDescription::Decode(r); }, 30);
  return p;
}

void FindServersRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.String(endpointUrl);
  w.StringArray(localeIds);
  w.StringArray(serverUris);
}

FindServersRequest FindServersRequest::Decode(Reader& r) {
  FindServersRequest q;
  q.header = RequestHeader::Decode(r);
  q.endpointUrl = r.String();
  q.localeIds = r.StringArray();
  q.serverUris = r.StringArray();
  return q;
}

void FindServersResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(servers, [&](const ApplicationDescription& d) { d.Encode(w); });
}

FindServersResponse FindServersResponse::Decode(Reader& r) {
  FindServersResponse p;
  p.header = ResponseHeader::Decode(r);
  p.servers =
      r.Array<ApplicationDescription>([&] { return ApplicationDescription::Decode(r); }, 20);
  return p;
}

void CreateSessionRequest::Encode(Writer& w) const {
  header.Encode(w);
  clientDescription.Encode(w);
  w.String(serverUri);
  w.String(endpointUrl);
  w.String(sessionName);
  w.ByteString(clientNonce);
  w.ByteString(clientCertificate);
  w.Double(requestedSessionTimeout);
  w.UInt32(maxResponseMessageSize);
}

CreateSessionRequest CreateSessionRequest::Decode(Reader& r) {
  CreateSessionRequest q;
  q.header = RequestHeader::Decode(r);
  q.clientDescription = ApplicationDescription::Decode(r);
  q.serverUri = r.String();
  q.endpointUrl = r.String();
  q.sessionName = r.String();
  q.clientNonce = r.ByteString();
  q.clientCertificate = r.ByteString();
  q.requestedSessionTimeout = r.Double();
  q.maxResponseMessageSize = r.UInt32();
  return q;
}

void CreateSessionResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.NodeId(sessionId);
  w.NodeId(authenticationToken);
  w.Double(revisedSessionTimeout);
  w.ByteString(serverNonce);
  w.ByteString(serverCertificate);
  w.Array(serverEndpoints, [&](const EndpointDescription& e) { e.Encode(w); });
  w.Int32(0);  // no software certificates
  serverSignature.Encode(w);
  w.UInt32(maxRequestMessageSize);
}

CreateSessionResponse CreateSessionResponse::Decode(Reader& r) {
  CreateSessionResponse p;
  p.header = ResponseHeader::Decode(r);
  p.sessionId = r.NodeId();
  p.authenticationToken = r.NodeId();
  p.revisedSessionTimeout = r.Double();
  p.serverNonce = r.ByteString();
  p.serverCertificate = r.ByteString();
  p.serverEndpoints =
      r.Array<EndpointDescription>([&] { return EndpointDescription::Decode(r); }, 30);
  SkipSoftwareCertificates(r);
  p.serverSignature = SignatureData::Decode(r);
  p.maxRequestMessageSize = r.UInt32();
  return p;
}

void ActivateSessionRequest::Encode(Writer& w) const {
  header.Encode(w);
  clientSignature.Encode(w);
  w.Int32(0);  // no software certificates
  w.StringArray(localeIds);
  w.ExtensionObject(userIdentityToken);
  userTokenSignature.Encode(w);
}

ActivateSessionRequest ActivateSessionRequest::Decode(Reader& r) {
  ActivateSessionRequest q;
  q.header = RequestHeader::Decode(r);
  q.clientSignature = SignatureData::Decode(r);
  SkipSoftwareCertificates(r);
  q.localeIds = r.StringArray();
  q.userIdentityToken = r.ExtensionObject();
  q.userTokenSignature = SignatureData::Decode(r);
  return q;
}

void ActivateSessionResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.ByteString(serverNonce);
  w.Array(results, [&](std::uint32_t s) { w.UInt32(s); });
  NoDiagnostics(w);
}

ActivateSessionResponse ActivateSessionResponse::Decode(Reader& r) {
  ActivateSessionResponse p;
  p.header = ResponseHeader::Decode(r);
  p.serverNonce = r.ByteString();
  p.results = StatusArray(r);
  SkipDiagnostics(r);
  return p;
}

void UserNameIdentityToken::Encode(Writer& w) const {
  w.String(policyId);
  w.String(userName);
  w.ByteString(password);
  w.String(encryptionAlgorithm);
}

UserNameIdentityToken UserNameIdentityToken::Decode(Reader& r) {
  UserNameIdentityToken t;
  t.policyId = r.String();
  t.userName = r.String();
  t.password = r.ByteString();
  t.encryptionAlgorithm = r.String();
  return t;
}

void CloseSessionRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.Boolean(deleteSubscriptions);
}

CloseSessionRequest CloseSessionRequest::Decode(Reader& r) {
  CloseSessionRequest q;
  q.header = RequestHeader::Decode(r);
  q.deleteSubscriptions = r.Boolean();
  return q;
}

void BrowseRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.NodeId(viewId);
  w.Int64(viewTimestamp);
  w.UInt32(viewVersion);
  w.UInt32(requestedMaxReferencesPerNode);
  w.Array(nodesToBrowse, [&](const BrowseDescription& d) {
    w.NodeId(d.nodeId);
    w.Int32(static_cast<std::int32_t>(d.browseDirection));
    w.NodeId(d.referenceTypeId);
    w.Boolean(d.includeSubtypes);
    w.UInt32(d.nodeClassMask);
    w.UInt32(d.resultMask);
  });
}

BrowseRequest BrowseRequest::Decode(Reader& r) {
  BrowseRequest q;
  q.header = RequestHeader::Decode(r);
  q.viewId = r.NodeId();
  q.viewTimestamp = r.Int64();
  q.viewVersion = r.UInt32();
  q.requestedMaxReferencesPerNode = r.UInt32();
  q.nodesToBrowse = r.Array<BrowseDescription>(
      [&] {
        BrowseDescription d;
        d.nodeId = r.NodeId();
        d.browseDirection = static_cast<BrowseDirection>(r.Int32());
        d.referenceTypeId = r.NodeId();
        d.includeSubtypes = r.Boolean();
        d.nodeClassMask = r.UInt32();
        d.resultMask = r.UInt32();
        return d;
      },
      17);
  return q;
}

void BrowseResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(results, [&](const BrowseResult& b) {
    w.UInt32(b.statusCode);
    w.ByteString(b.continuationPoint);
    w.Array(b.references, [&](const ReferenceDescription& d) {
      w.NodeId(d.referenceTypeId);
      w.Boolean(d.isForward);
      w.ExpandedNodeId(d.nodeId);
      w.QualifiedName(d.browseName);
      w.LocalizedText(d.displayName);
      w.Int32(static_cast<std::int32_t>(d.nodeClass));
      w.ExpandedNodeId(d.typeDefinition);
    });
  });
  NoDiagnostics(w);
}

BrowseResponse BrowseResponse::Decode(Reader& r) {
  BrowseResponse p;
  p.header = ResponseHeader::Decode(r);
  p.results = r.Array<BrowseResult>(
      [&] {
        BrowseResult b;
        b.statusCode = r.UInt32();
        b.continuationPoint = r.ByteString();
        b.references = r.Array<ReferenceDescription>(
            [&] {
              ReferenceDescription d;
              d.referenceTypeId = r.NodeId();
              d.isForward = r.Boolean();
              d.nodeId = r.ExpandedNodeId();
              d.browseName = r.QualifiedName();
              d.displayName = r.LocalizedText();
              d.nodeClass = static_cast<NodeClass>(r.Int32());
              d.typeDefinition = r.ExpandedNodeId();
              return d;
            },
            16);
        return b;
      },
      12);
  SkipDiagnostics(r);
  return p;
}

void BrowseNextRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.Boolean(releaseContinuationPoints);
  w.Array(continuationPoints, [&](const std::string& c) { w.ByteString(c); });
}

BrowseNextRequest BrowseNextRequest::Decode(Reader& r) {
  BrowseNextRequest q;
  q.header = RequestHeader::Decode(r);
  q.releaseContinuationPoints = r.Boolean();
  q.continuationPoints = r.Array<std::string>([&] { return r.ByteString(); }, 4);
  return q;
}

void ReadRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.Double(maxAge);
  w.Int32(static_cast<std::int32_t>(timestampsToReturn));
  w.Array(nodesToRead, [&](const ReadValueId& v) {
    w.NodeId(v.nodeId);
    w.UInt32(v.attributeId);
    w.String(v.indexRange);
    w.QualifiedName(v.dataEncoding);
  });
}

ReadRequest ReadRequest::Decode(Reader& r) {
  ReadRequest q;
  q.header = RequestHeader::Decode(r);
  q.maxAge = r.Double();
  q.timestampsToReturn = static_cast<TimestampsToReturn>(r.Int32());
  q.nodesToRead = r.Array<ReadValueId>(
      [&] {
        ReadValueId v;
        v.nodeId = r.NodeId();
        v.attributeId = r.UInt32();
        v.indexRange = r.String();
        v.dataEncoding = r.QualifiedName();
        return v;
      },
      16);
  return q;
}

void ReadResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(results, [&](const DataValue& v) { w.DataValue(v); });
  NoDiagnostics(w);
}

ReadResponse ReadResponse::Decode(Reader& r) {
  ReadResponse p;
  p.header = ResponseHeader::Decode(r);
  p.results = r.Array<DataValue>([&] { return r.DataValue(); });
  SkipDiagnostics(r);
  return p;
}

void WriteRequest::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(nodesToWrite, [&](const WriteValue& v) {
    w.NodeId(v.nodeId);
    w.UInt32(v.attributeId);
    w.String(v.indexRange);
    w.DataValue(v.value);
  });
}

WriteRequest WriteRequest::Decode(Reader& r) {
  WriteRequest q;
  q.header = RequestHeader::Decode(r);
  q.nodesToWrite = r.Array<WriteValue>(
      [&] {
        WriteValue v;
        v.nodeId = r.NodeId();
        v.attributeId = r.UInt32();
        v.indexRange = r.String();
        v.value = r.DataValue();
        return v;
      },
      12);
  return q;
}

void WriteResponse::Encode(Writer& w) const {
  header.Encode(w);
  w.Array(results, [&](std::uint32_t s) { w.UInt32(s); });
  NoDiagnostics(w);
}

WriteResponse WriteResponse::Decode(Reader& r) {
  WriteResponse p;
  p.header = ResponseHeader::Decode(r);
  p.results = StatusArray(r);
  SkipDiagnostics(r);
  return p;
}

}  // namespace tarveloquin::protocols::uastack
