#include "timesync/query.hpp"

#include <array>
#include <optional>

#include "platform/udp.hpp"
#include "timesync/config.hpp"

namespace tarveloquin::timesync {

base::Result<Sample> Query(const base::Context& ctx, std::string_view server, base::Clock& clock,
                           const platform::Resolver& resolver) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto socket = platform::UdpSocket::Dial(ctx, Address(server), resolver);
  if (!socket) return base::Fail(socket.error());
  // The context's own deadline, when earlier, is applied by Receive.
  base::SteadyTime deadline = std::chrono::steady_clock::now() + kQueryTimeout;

  base::Time t1 = clock.Now();
  base::Instant sent = clock.Steady();
  if (auto st = socket->Send(EncodeRequest(t1)); !st) return base::Fail(st.error());

  std::array<std::uint8_t, kMaxAnswerSize> answer{};
  auto n = socket->Receive(ctx, answer, deadline);
  base::Duration exchange = clock.Steady() - sent;
  socket->Close();
  if (!n) return base::Fail(n.error());
  return ParseAnswer(std::span(answer.data(), *n), server, t1, exchange);
}

base::Result<Sample> Best(const base::Context& ctx, const std::vector<std::string>& servers,
                          const QueryFn& query) {
  if (servers.empty()) return base::Fail("no time server is named");
  std::string notes;
  for (const auto& server : servers) {
    std::optional<Sample> best;
    std::optional<base::Error> last;
    for (int attempt = 0; attempt < 3; attempt++) {
      if (attempt == 2 && !best) break;  // two failures in a row: this server is not answering
      auto got = query(ctx, server);
      if (!got) {
        last = got.error();
        continue;
      }
      if (!best || got->delay < best->delay) best = std::move(*got);
    }
    if (best) return std::move(*best);
    if (!notes.empty()) notes += "; ";
    notes += server + ": " + (last ? last->Message() : std::string());
    if (ctx.Done()) break;
  }
  return base::Fail(notes);
}

base::Result<Sample> Best(const base::Context& ctx, const std::vector<std::string>& servers,
                          const platform::Resolver& resolver) {
  return Best(ctx, servers, [&resolver](const base::Context& c, const std::string& s) {
    return Query(c, s, base::SystemClock(), resolver);
  });
}

}  // namespace tarveloquin::timesync
