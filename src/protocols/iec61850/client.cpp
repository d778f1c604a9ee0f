#include "protocols/iec61850/client.hpp"

#include <chrono>

#include "protocols/isotcp/isotcp.hpp"

namespace tarveloquin::protocols::iec61850 {

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = isotcp::kDefaultPort;
  if (c.callingTsap.empty()) c.callingTsap = {0x00, 0x01};
  if (c.calledTsap.empty()) c.calledTsap = {0x00, 0x01};
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "iec61850"));
  return ConnectLocked(ctx);
}

bool Client::Connected() {
  sources::ExchangeGuard lock(mu_);
  // A link the device ended while it sat idle is made again for the next request, as one never
  // made: no request is sent into it, and nothing is lost.
  conn_.CloseIfEndedWhileIdle();
  return conn_.IsOpen();
}

void Client::Close() {
  sources::ExchangeGuard lock(mu_);
  if (!conn_.IsOpen()) return;
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  (void)isotcp::SendSegmented(base::Context(), conn_,
                              SessionData(PresentationData(ConcludeRequest())), deadline);
  CloseLocked();
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (conn_.IsOpen()) return {};
  const base::SteadyTime deadline = base::DeadlineOf(ctx, cfg_.timeout);
  auto dialled =
      platform::TcpConn::Dial(ctx.WithDeadline(deadline), cfg_.host, cfg_.port, cfg_.timeout);
  if (!dialled) return base::Fail(base::Wrapf(std::move(dialled.error()), "iec61850: connecting"));
  conn_ = std::move(*dialled);
  rd_.Reset();
  (void)conn_.SetNoDelay(true);
  auto associated = AssociateLocked(ctx, deadline);
  if (!associated) CloseLocked();
  return associated;
}

base::Status Client::AssociateLocked(const base::Context& ctx, base::SteadyTime deadline) {
  auto cr = isotcp::SelectorConnectRequest(cfg_.callingTsap, cfg_.calledTsap);
  if (!cr) return base::Fail(std::move(cr.error()));
  if (auto sent = conn_.Write(ctx, *cr, deadline); !sent) return sent;
  auto cc = isotcp::ReadTpktPayload(ctx, rd_, deadline);
  if (!cc) return base::Fail(base::Wrapf(std::move(cc.error()), "iec61850: no COTP answer"));
  if (!isotcp::IsConfirm(*cc))
    return base::Fail("iec61850: the IED refused the COTP connection (check the TSAPs)");
  const Bytes connect = SessionConnect(PresentationConnect(AcseAssociate(InitiateRequest())));
  if (auto sent = isotcp::SendSegmented(ctx, conn_, connect, deadline); !sent) return sent;
  auto answer = isotcp::RecvTsdu(ctx, rd_, deadline, kMaxMessage);
  if (!answer)
    return base::Fail(base::Wrapf(std::move(answer.error()), "iec61850: no session answer"));
  auto user = SessionUserData(*answer);
  if (!user) return base::Fail(base::Wrapf(std::move(user.error()), "iec61850"));
  auto presented = PresentationUserData(*user, kAcseContext);
  if (!presented) return base::Fail(base::Wrapf(std::move(presented.error()), "iec61850"));
  auto pdu = AcseUserInfo(*presented);
  if (!pdu) return base::Fail(base::Wrapf(std::move(pdu.error()), "iec61850"));
  auto initiate = DecodeOne(*pdu);
  if (initiate && initiate->element.tag == 0xA9) return {};
  if (initiate && initiate->element.tag == 0xAA)
    return base::Fail("iec61850: the IED refused the MMS initiate");
  return base::Fail("iec61850: the IED did not answer the MMS initiate");
}

base::Result<ServiceAnswer> Client::Request(const base::Context& ctx, ByteView service) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "iec61850"));
  if (auto connected = ConnectLocked(ctx); !connected)
    return base::Fail(std::move(connected.error()));
  const std::int64_t invoke = ++invoke_;
  const base::SteadyTime deadline = base::DeadlineOf(ctx, cfg_.timeout);
  const Bytes message = SessionData(PresentationData(ConfirmedRequest(invoke, service)));
  if (auto sent = isotcp::SendSegmented(ctx, conn_, message, deadline); !sent) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(sent.error()), "iec61850: sending"));
  }
  const std::uint64_t before = rd_.Received();
  for (;;) {
    auto got = isotcp::RecvTsdu(ctx, rd_, deadline, kMaxMessage);
    if (!got) {
      // An IED that sent not one byte in time keeps its link once: its late answer is passed
      // over by its invoke identifier. A second silence in a row, or an answer that stopped part
      // way, ends the link.
      if (base::IsTimeout(got.error()) && !ctx.Done() && rd_.Received() == before && !silentOnce_) {
        silentOnce_ = true;
      } else {
        CloseLocked();
      }
      return base::Fail(base::Wrapf(std::move(got.error()), "iec61850: the IED did not answer"));
    }
    silentOnce_ = false;
    auto data = SessionUnwrapData(*got);
    base::Result<ByteView> pdu =
        data ? PresentationUserData(*data, kMmsContext) : base::Result<ByteView>(data);
    if (!pdu) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(pdu.error()), "iec61850"));
    }
    auto answer = ReadAnswer(*pdu, invoke);
    if (!answer) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(answer.error()), "iec61850: bad MMS PDU"));
    }
    if (std::holds_alternative<Skip>(*answer)) continue;
    if (std::holds_alternative<Concluded>(*answer)) {
      CloseLocked();
      return base::Fail("iec61850: the IED concluded the association");
    }
    if (auto* err = std::get_if<ServiceError>(&*answer)) return base::Fail(ToError(*err));
    return std::get<ServiceAnswer>(std::move(*answer));
  }
}

}  // namespace tarveloquin::protocols::iec61850
