#include "protocols/modbus/mbap_server.hpp"

#include <algorithm>
#include <array>

namespace tarveloquin::protocols::modbus {

namespace {

using namespace std::chrono_literals;

constexpr auto kMbapReadSlice = 200ms;  // how often a waiting read looks at the idle limit

base::Result<MbapRequest> CheckMbapHeader(ByteView header) {
  const auto protocol = static_cast<std::uint16_t>(header[2] << 8 | header[3]);
  const auto length = static_cast<std::uint16_t>(header[4] << 8 | header[5]);
  if (protocol != 0) return base::Failf("protocol id {} is not Modbus", protocol);
  if (length < 2 || length > 254) return base::Failf("length field {} is out of range", length);
  MbapRequest req;
  req.transaction = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
  req.unit = header[6];
  req.pdu.resize(length - 1u);
  return req;
}

}  // namespace

base::Result<MbapRequest> ReadMBAP(const ReadFullFn& read) {
  std::array<std::uint8_t, kMbapHeaderSize> header{};
  if (auto st = read(header); !st) return std::unexpected(st.error());
  auto req = CheckMbapHeader(header);
  if (!req) return req;
  if (auto st = read(req->pdu); !st) return std::unexpected(st.error());
  return req;
}

base::Result<MbapRequest> ParseMBAP(ByteView datagram) {
  if (datagram.size() < 8) return base::Failf("short frame: {} bytes", datagram.size());
  auto req = CheckMbapHeader(datagram.first(kMbapHeaderSize));
  if (!req) return req;
  const std::size_t want = req->pdu.size() + kMbapHeaderSize;
  if (datagram.size() < want) {
    return base::Failf("frame says {} bytes, {} arrived", want, datagram.size());
  }
  std::copy_n(datagram.begin() + kMbapHeaderSize, req->pdu.size(), req->pdu.begin());
  return req;
}

MbapServer::MbapServer(MbapServerOptions options, MbapHandler handler, MbapRefusedFn refused)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      refused_(std::move(refused)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()) {}

MbapServer::~MbapServer() { EndMasters(); }

base::Status MbapServer::Serve(const base::Context& ctx, platform::TcpListener& listener) {
  const std::int64_t most = options_.maxClients > 0 ? options_.maxClients : 8;
  for (;;) {
    std::list<std::unique_ptr<Master>> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = masters_.begin(); it != masters_.end();) {
        auto next = std::next(it);
        if ((*it)->done) ended.splice(ended.end(), masters_, it);
        it = next;
      }
    }
    ended.clear();  // their bodies have returned: joining is immediate
    auto conn = listener.Accept(ctx);
    if (!conn) {
      if (ctx.Done()) return {};
      return base::Fail(conn.error());
    }
    const base::Instant accepted = clock_.Steady();  // the first request's idle time runs from here
    {
      std::unique_lock lock(mu_);
      if (clients_ >= most) {
        lock.unlock();
        conn->Close();
        if (refused_) refused_(most);
        continue;
      }
      ++clients_;
    }
    auto master = std::make_unique<Master>();
    master->conn = std::move(*conn);
    Master* raw = master.get();
    raw->task.emplace(
        options_.taskName,
        [this, raw, accepted](const base::Context& c) {
          ServeMaster(c, raw->conn, accepted);
          raw->conn.Close();
          {
            std::lock_guard lock(mu_);
            --clients_;
          }
          raw->done = true;
        },
        options_.logf, ctx);
    std::lock_guard lock(mu_);
    masters_.push_back(std::move(master));
  }
}

void MbapServer::EndMasters() {
  std::list<std::unique_ptr<Master>> masters;
  {
    std::lock_guard lock(mu_);
    masters.swap(masters_);
  }
  masters.clear();  // each task's context stops, which wakes its read; then it is joined
}

int MbapServer::Clients() const {
  std::lock_guard lock(mu_);
  return clients_;
}

base::Status MbapServer::ReadFull(const base::Context& ctx, platform::TcpConn& conn,
                                  std::span<std::uint8_t> buf, base::Instant since) {
  std::size_t done = 0;
  while (done < buf.size()) {
    if (clock_.Steady() - since >= options_.idleLimit) {
      return base::Fail(base::Error("read: the master was silent too long", &base::kTimeout));
    }
    auto n = conn.Read(ctx, buf.subspan(done), base::SteadyTime::clock::now() + kMbapReadSlice);
    if (!n) {
      if (base::Is(n.error(), base::kTimeout) && !ctx.Done()) continue;
      return base::Fail(n.error());
    }
    done += *n;
  }
  return {};
}

void MbapServer::ServeMaster(const base::Context& ctx, platform::TcpConn& conn,
                             base::Instant accepted) {
  // The first request's idle limit counts from admission, each later one from its own start.
  bool first = true;
  while (!ctx.Done()) {
    const base::Instant since = first ? accepted : clock_.Steady();
    first = false;
    auto req =
        ReadMBAP([&](std::span<std::uint8_t> buf) { return ReadFull(ctx, conn, buf, since); });
    if (!req) return;  // the stream ended, broke or went silent, or the header is not Modbus
    auto answer = handler_(ctx, req->unit, req->pdu);
    if (!answer) continue;  // the master hears nothing
    const Bytes frame = EncodeMBAP(req->transaction, req->unit, *answer);
    if (!conn.Write(ctx, frame, base::SteadyTime::clock::now() + options_.writeLimit)) return;
  }
}

}  // namespace tarveloquin::protocols::modbus
