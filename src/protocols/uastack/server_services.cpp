// The Browse, Read, Write and subscription services of one connection.
#include "protocols/uastack/server_parts.hpp"

namespace tarveloquin::protocols::uastack {

// ---- Browse, Read and Write ----

BrowseResult Server::Connection::BrowseOne(Session& session, const BrowseDescription& d,
                                           std::size_t max) {
  BrowseResult result;
  auto& nodes = *server_.nodes_;
  auto node = nodes.Get(d.nodeId);
  if (!node) {
    result.statusCode = status::kBadNodeIdUnknown;
    return result;
  }
  if (static_cast<std::int32_t>(d.browseDirection) < 0 ||
      static_cast<std::int32_t>(d.browseDirection) > 2) {
    result.statusCode = status::kBadBrowseDirectionInvalid;
    return result;
  }
  if (!d.referenceTypeId.IsNull()) {
    auto type = nodes.Get(d.referenceTypeId);
    if (!type || type->nodeClass != NodeClass::kReferenceType) {
      result.statusCode = status::kBadReferenceTypeIdInvalid;
      return result;
    }
  }
  std::vector<ReferenceDescription> refs;
  for (const auto& ref : node->references) {
    if (d.browseDirection == BrowseDirection::kForward && !ref.isForward) continue;
    if (d.browseDirection == BrowseDirection::kInverse && ref.isForward) continue;
    if (!d.referenceTypeId.IsNull() &&
        !nodes.IsReferenceType(ref.referenceTypeId, d.referenceTypeId, d.includeSubtypes)) {
      continue;
    }
    auto target = nodes.Get(ref.target);
    if (!target) continue;
    if (d.nodeClassMask != 0 &&
        (d.nodeClassMask & static_cast<std::uint32_t>(target->nodeClass)) == 0) {
      continue;
    }
    ReferenceDescription rd;
    rd.nodeId.nodeId = ref.target;
    if (d.resultMask & 0x01) rd.referenceTypeId = ref.referenceTypeId;
    if (d.resultMask & 0x02) rd.isForward = ref.isForward;
    if (d.resultMask & 0x04) rd.nodeClass = target->nodeClass;
    if (d.resultMask & 0x08) rd.browseName = target->browseName;
    if (d.resultMask & 0x10) rd.displayName = target->displayName;
    if ((d.resultMask & 0x20) &&
        (target->nodeClass == NodeClass::kObject || target->nodeClass == NodeClass::kVariable)) {
      for (const auto& tr : target->references) {
        if (tr.isForward && tr.referenceTypeId == NodeId::Numeric(0, ns0::kHasTypeDefinition)) {
          rd.typeDefinition.nodeId = tr.target;
        }
      }
    }
    refs.push_back(std::move(rd));
  }
  if (max != 0 && refs.size() > max) {
    std::lock_guard lock(server_.mu_);
    if (session.continuations.size() >= kMaxContinuationPoints) {
      result.statusCode = status::kBadNoContinuationPoints;
      return result;
    }
    Session::Continuation rest;
    rest.rest.assign(std::make_move_iterator(refs.begin() + static_cast<std::ptrdiff_t>(max)),
                     std::make_move_iterator(refs.end()));
    rest.max = max;
    refs.resize(max);
    result.continuationPoint = crypto::RandomBytes(16);
    session.continuations[result.continuationPoint] = std::move(rest);
  }
  result.references = std::move(refs);
  return result;
}

std::string Server::Connection::Browse(Reader& r) {
  auto req = r.Record<BrowseRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.nodesToBrowse.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  std::size_t max = server_.config_.maxReferencesPerNode;
  if (req.requestedMaxReferencesPerNode != 0) {
    max = max == 0 ? req.requestedMaxReferencesPerNode
                   : std::min<std::size_t>(max, req.requestedMaxReferencesPerNode);
  }
  BrowseResponse resp;
  resp.header = Header(req.header);
  for (const auto& d : req.nodesToBrowse) resp.results.push_back(BrowseOne(**session, d, max));
  return EncodeMessage(typeid_::kBrowseResponse, resp);
}

std::string Server::Connection::BrowseNext(Reader& r) {
  auto req = r.Record<BrowseNextRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.continuationPoints.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  BrowseResponse resp;
  resp.header = Header(req.header);
  std::lock_guard lock(server_.mu_);
  auto& cps = (*session)->continuations;
  for (const auto& cp : req.continuationPoints) {
    BrowseResult result;
    auto it = cps.find(cp);
    if (it == cps.end()) {
      result.statusCode = status::kBadContinuationPointInvalid;
    } else if (req.releaseContinuationPoints) {
      cps.erase(it);
    } else {
      auto& c = it->second;
      std::size_t n = std::min(c.max, c.rest.size());
      result.references.assign(c.rest.begin(), c.rest.begin() + static_cast<std::ptrdiff_t>(n));
      c.rest.erase(c.rest.begin(), c.rest.begin() + static_cast<std::ptrdiff_t>(n));
      if (c.rest.empty()) {
        cps.erase(it);
      } else {
        // A fresh point for the rest; the one used is spent.
        std::string next = crypto::RandomBytes(16);
        cps[next] = std::move(c);
        cps.erase(cp);
        result.continuationPoint = next;
      }
    }
    resp.results.push_back(std::move(result));
  }
  return EncodeMessage(typeid_::kBrowseNextResponse, resp);
}

std::string Server::Connection::Read(Reader& r) {
  auto req = r.Record<ReadRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.nodesToRead.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  if (req.maxAge < 0) return FaultBody(req.header, 0x80700000 /* BadMaxAgeInvalid */);
  auto ts = static_cast<std::int32_t>(req.timestampsToReturn);
  if (ts < 0 || ts > 3) return FaultBody(req.header, status::kBadTimestampsToReturnInvalid);
  ReadResponse resp;
  resp.header = Header(req.header);
  std::int64_t now = ToDateTime(server_.clock_.Now());
  for (const auto& item : req.nodesToRead) {
    auto node = server_.nodes_->Get(item.nodeId);
    DataValue dv;
    if (!node) {
      dv.status = status::kBadNodeIdUnknown;
    } else if (!item.indexRange.empty()) {
      dv.status = status::kBadIndexRangeInvalid;
    } else {
      dv = ReadAttribute(*node, item.attributeId);
      if (item.attributeId == attr::kUserAccessLevel)
        dv = UserAccessLevel(**session, *node, std::move(dv));
      if (item.attributeId == attr::kValue && dv.value) {
        if (!dv.serverTimestamp) dv.serverTimestamp = now;
        if (req.timestampsToReturn == TimestampsToReturn::kServer ||
            req.timestampsToReturn == TimestampsToReturn::kNeither) {
          dv.sourceTimestamp.reset();
          dv.sourcePicoseconds.reset();
        }
        if (req.timestampsToReturn == TimestampsToReturn::kSource ||
            req.timestampsToReturn == TimestampsToReturn::kNeither) {
          dv.serverTimestamp.reset();
          dv.serverPicoseconds.reset();
        }
      }
      if (dv.status && *dv.status == status::kGood) dv.status.reset();
    }
    resp.results.push_back(std::move(dv));
  }
  return EncodeMessage(typeid_::kReadResponse, resp);
}

DataValue Server::Connection::UserAccessLevel(const Session& session, const Node& node,
                                              DataValue stored) {
  if (!server_.userAccessHook_ || !stored.value) return stored;
  RequestContext ctx;
  {
    std::lock_guard lock(server_.mu_);
    ctx = session.context;
  }
  auto level = static_cast<std::uint8_t>(server_.userAccessHook_(ctx, node) & node.accessLevel);
  return DataValue{.value = Variant::Of(BuiltinType::kByte, level)};
}

// What every write meets, whoever answers it: a known node, its Value attribute, a variable whose
// access level takes writes, no index range (no variable here holds an array a range could
// address), and a value. `valueOnly`: the answer passes the value on and keeps nothing else, so a
// status code or a time stamp it would drop is refused rather than dropped in silence.
std::uint32_t Server::Connection::WriteRefusal(const WriteValue& wv, bool valueOnly) {
  auto node = server_.nodes_->Get(wv.nodeId);
  if (!node) return status::kBadNodeIdUnknown;
  if (wv.attributeId != attr::kValue || node->nodeClass != NodeClass::kVariable ||
      (node->accessLevel & access::kCurrentWrite) == 0) {
    return status::kBadNotWritable;
  }
  if (!wv.indexRange.empty()) return status::kBadIndexRangeInvalid;
  if (!wv.value.value) return status::kBadTypeMismatch;
  const DataValue& dv = wv.value;
  if (valueOnly && (dv.status || dv.sourceTimestamp || dv.sourcePicoseconds || dv.serverTimestamp ||
                    dv.serverPicoseconds)) {
    return status::kBadWriteNotSupported;
  }
  return status::kGood;
}

// Stores values into variables of a matching type (values that pass WriteRefusal).
std::vector<std::uint32_t> Server::Connection::DefaultWrite(const std::vector<WriteValue>& values) {
  std::vector<std::uint32_t> out;
  for (const auto& wv : values) {
    auto node = server_.nodes_->Get(wv.nodeId);
    if (!node) {
      out.push_back(status::kBadNodeIdUnknown);
      continue;
    }
    if (node->read) {  // a value read through a callback has nowhere to be stored
      out.push_back(status::kBadNotWritable);
      continue;
    }
    const auto& dt = node->dataType;
    bool builtin = dt.ns == 0 && dt.kind == NodeId::Kind::kNumeric && dt.numeric >= 1 &&
                   dt.numeric <= 25 && dt.numeric != ns0::kBaseDataType;
    if (builtin && static_cast<std::uint32_t>(wv.value.value->type) != dt.numeric) {
      out.push_back(status::kBadTypeMismatch);
      continue;
    }
    DataValue stored = wv.value;
    if (!stored.serverTimestamp) stored.serverTimestamp = ToDateTime(server_.clock_.Now());
    server_.nodes_->SetValue(wv.nodeId, std::move(stored));
    out.push_back(status::kGood);
  }
  return out;
}

std::string Server::Connection::Write(Reader& r) {
  auto req = r.Record<WriteRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  if (req.nodesToWrite.empty()) return FaultBody(req.header, status::kBadNothingToDo);
  RequestContext ctx;
  {
    std::lock_guard lock(server_.mu_);
    ctx = (*session)->context;
  }
  WriteResponse resp;
  resp.header = Header(req.header);
  // Only the nodes that pass the common checks reach the hook or the default handling.
  const auto& all = req.nodesToWrite;
  const bool hook = static_cast<bool>(server_.writeHook_);
  resp.results.assign(all.size(), status::kGood);
  std::vector<std::size_t> passed;
  passed.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    resp.results[i] = WriteRefusal(all[i], hook);
    if (resp.results[i] == status::kGood) passed.push_back(i);
  }
  if (!passed.empty()) {
    std::vector<WriteValue> some;
    if (passed.size() < all.size()) {
      some.reserve(passed.size());
      for (std::size_t i : passed) some.push_back(all[i]);
    }
    const auto& asked = passed.size() < all.size() ? some : all;
    std::vector<std::uint32_t> answers =
        hook ? server_.writeHook_(ctx, asked) : DefaultWrite(asked);
    answers.resize(asked.size(), status::kBadInternalError);
    for (std::size_t j = 0; j < passed.size(); ++j) resp.results[passed[j]] = answers[j];
  }
  return EncodeMessage(typeid_::kWriteResponse, resp);
}

// ---- Subscriptions ----

template <typename Req, typename Fn>
std::string Server::Connection::ServeSubscriptions(Reader& r, std::uint32_t responseType, Fn&& fn) {
  auto req = r.Record<Req>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  auto answer = fn(*server_.subscriptions_, FormatNodeId((*session)->sessionId), req);
  if (!answer) return FaultBody(req.header, answer.error());
  answer->header = Header(req.header);
  return EncodeMessage(responseType, *answer);
}

std::optional<std::string> Server::Connection::SubscriptionService(std::uint32_t type, Reader& r) {
  using S = Subscriptions;
  switch (type) {
    case typeid_::kCreateSubscriptionRequest:
      return ServeSubscriptions<CreateSubscriptionRequest>(
          r, typeid_::kCreateSubscriptionResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Create(key, req); });
    case typeid_::kModifySubscriptionRequest:
      return ServeSubscriptions<ModifySubscriptionRequest>(
          r, typeid_::kModifySubscriptionResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Modify(key, req); });
    case typeid_::kSetPublishingModeRequest:
      return ServeSubscriptions<SetPublishingModeRequest>(
          r, typeid_::kSetPublishingModeResponse,
          [](S& s, const std::string& key, const auto& req) {
            return s.SetPublishingMode(key, req);
          });
    case typeid_::kDeleteSubscriptionsRequest:
      return ServeSubscriptions<DeleteSubscriptionsRequest>(
          r, typeid_::kDeleteSubscriptionsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Delete(key, req); });
    case typeid_::kCreateMonitoredItemsRequest:
      return ServeSubscriptions<CreateMonitoredItemsRequest>(
          r, typeid_::kCreateMonitoredItemsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.CreateItems(key, req); });
    case typeid_::kModifyMonitoredItemsRequest:
      return ServeSubscriptions<ModifyMonitoredItemsRequest>(
          r, typeid_::kModifyMonitoredItemsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.ModifyItems(key, req); });
    case typeid_::kSetMonitoringModeRequest:
      return ServeSubscriptions<SetMonitoringModeRequest>(
          r, typeid_::kSetMonitoringModeResponse,
          [](S& s, const std::string& key, const auto& req) {
            return s.SetMonitoringMode(key, req);
          });
    case typeid_::kDeleteMonitoredItemsRequest:
      return ServeSubscriptions<DeleteMonitoredItemsRequest>(
          r, typeid_::kDeleteMonitoredItemsResponse,
          [](S& s, const std::string& key, const auto& req) { return s.DeleteItems(key, req); });
    case typeid_::kRepublishRequest:
      return ServeSubscriptions<RepublishRequest>(
          r, typeid_::kRepublishResponse,
          [](S& s, const std::string& key, const auto& req) { return s.Republish(key, req); });
    case typeid_::kPublishRequest:
      break;
    default:
      return std::nullopt;
  }
  auto req = r.Record<PublishRequest>();
  if (!r.Ok()) return FaultBody(req.header, status::kBadDecodingError);
  auto session = FindSession(req.header, true);
  if (!session) return FaultBody(req.header, session.error().status);
  std::weak_ptr<Connection> self = weak_from_this();
  std::uint32_t requestId = currentRequestId_;
  auto now =
      server_.subscriptions_->Publish(FormatNodeId((*session)->sessionId), req,
                                      [self, requestId, header = req.header](PublishAnswer answer) {
                                        if (auto conn = self.lock())
                                          conn->SendAnswer(requestId, header, std::move(answer));
                                      });
  if (!now) return std::string();
  return AnswerBody(req.header, std::move(*now));
}

std::string Server::Connection::AnswerBody(const RequestHeader& req, PublishAnswer answer) const {
  if (answer.fault != status::kGood) return FaultBody(req, answer.fault);
  answer.response.header = Header(req);
  return EncodeMessage(typeid_::kPublishResponse, answer.response);
}

void Server::Connection::SendAnswer(std::uint32_t requestId, const RequestHeader& req,
                                    PublishAnswer answer) {
  if (auto st = Send("MSG", requestId, AnswerBody(req, std::move(answer))); !st) {
    diag::Logf(server_.config_.log, "debug", "connection {}: publish answer: {}", peer_,
               st.error().Message());
  }
}

}  // namespace tarveloquin::protocols::uastack
