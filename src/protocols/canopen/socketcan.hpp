// The Bus over a SocketCAN socket: what OpenBus returns for a name that is no in-memory bus.
#pragma once

#include <memory>

#include "platform/can.hpp"
#include "protocols/canopen/bus.hpp"

namespace tarveloquin::protocols::canopen {

// Classic data frames of up to 8 bytes; Close wakes a waiting Receive through the socket's
// eventfd, then closes the socket.
std::shared_ptr<Bus> SocketCanBus(platform::CanSocket sock);

}  // namespace tarveloquin::protocols::canopen
