// The request loop of the HTTP server core over plain TCP.
#include "platform/http_exchange.hpp"

namespace tarveloquin::platform::httpcore {

void ServeRequests(Connection& conn, tcp::socket& stream, SteadyTime firstDeadline) {
  ServeRequestsOn(conn, stream, firstDeadline);
}

}  // namespace tarveloquin::platform::httpcore
