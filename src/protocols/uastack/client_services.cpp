// The client's services on an open session, and discovery on a link of its own.
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "crypto/crypto.hpp"
#include "protocols/uastack/client_link.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/trust.hpp"

namespace tarveloquin::protocols::uastack {

base::Result<std::vector<DataValue>> Client::Read(const base::Context& ctx,
                                                  std::vector<ReadValueId> nodes,
                                                  TimestampsToReturn timestamps, double maxAge) {
  auto resp = Call(ctx, typeid_::kReadRequest, typeid_::kReadResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     ReadRequest req;
                     req.header = h;
                     req.maxAge = maxAge;
                     req.timestampsToReturn = timestamps;
                     req.nodesToRead = std::move(nodes);
                     w.Record(req);
                   });
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<ReadResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->results);
}

base::Result<std::vector<std::uint32_t>> Client::Write(const base::Context& ctx,
                                                       std::vector<WriteValue> nodes) {
  auto resp = Call(ctx, typeid_::kWriteRequest, typeid_::kWriteResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     WriteRequest req;
                     req.header = h;
                     req.nodesToWrite = std::move(nodes);
                     w.Record(req);
                   });
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<WriteResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->results);
}

base::Result<BrowseResponse> Client::Browse(const base::Context& ctx, BrowseRequest request) {
  auto resp = Call(ctx, typeid_::kBrowseRequest, typeid_::kBrowseResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     request.header = h;
                     w.Record(request);
                   });
  if (!resp) return base::Fail(resp.error());
  return DecodeAs<BrowseResponse>(*resp);
}

base::Result<BrowseResponse> Client::BrowseNext(const base::Context& ctx,
                                                BrowseNextRequest request) {
  auto resp = Call(ctx, typeid_::kBrowseNextRequest, typeid_::kBrowseNextResponse,
                   [&](Writer& w, const RequestHeader& h) {
                     request.header = h;
                     w.Record(request);
                   });
  if (!resp) return base::Fail(resp.error());
  return DecodeAs<BrowseResponse>(*resp);
}

base::Result<std::string> Client::DiscoveryExchange(
    const base::Context& ctx, std::uint32_t typeId, std::uint32_t responseId,
    const std::function<void(Writer&, const RequestHeader&)>& body) {
  std::lock_guard lock(mu_);
  auto deadline = base::DeadlineOf(ctx, settings_.requestTimeout);
  if (link_ && state_ == ClientState::kConnected) {
    return Exchange(*link_, typeId, responseId, body, deadline, false);
  }
  Link probe;
  if (auto st = OpenLink(probe, deadline, false); !st) return base::Fail(st.error());
  auto resp = Exchange(probe, typeId, responseId, body, deadline, false);
  Drop(probe);
  return resp;
}

base::Result<std::vector<EndpointDescription>> Client::GetEndpoints(const base::Context& ctx) {
  auto fill = [&](Writer& w, const RequestHeader& h) {
    GetEndpointsRequest req;
    req.header = h;
    req.endpointUrl = settings_.endpointUrl;
    w.Record(req);
  };
  auto resp =
      DiscoveryExchange(ctx, typeid_::kGetEndpointsRequest, typeid_::kGetEndpointsResponse, fill);
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<GetEndpointsResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->endpoints);
}

base::Result<std::vector<ApplicationDescription>> Client::FindServers(const base::Context& ctx) {
  auto fill = [&](Writer& w, const RequestHeader& h) {
    FindServersRequest req;
    req.header = h;
    req.endpointUrl = settings_.endpointUrl;
    w.Record(req);
  };
  auto resp =
      DiscoveryExchange(ctx, typeid_::kFindServersRequest, typeid_::kFindServersResponse, fill);
  if (!resp) return base::Fail(resp.error());
  auto out = DecodeAs<FindServersResponse>(*resp);
  if (!out) return base::Fail(out.error());
  return std::move(out->servers);
}

}  // namespace tarveloquin::protocols::uastack
