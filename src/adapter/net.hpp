// Small network helpers the output packages share.
#pragma once

#include <string_view>

#include "adapter/records.hpp"
#include "base/error.hpp"

namespace tarveloquin::adapter {

// True when a listen failed because its address is taken: the address-in-use error kind, or a text
// that says so ("address already in use", or Windows' "Only one usage ...").
bool IsAddressInUse(const base::Error& err);

// The result of a trial listen, for a server destination's connection test. `what` names what was
// tried ("tcp 0.0.0.0:502", "opc.tcp://host:4840"). Success: ok and "The gateway can listen on
// <what>."; an address in use: not ok and "<what> is already in use - by the running deployment of
// this gateway, or by another program."; any other error: not ok and the error's own text. The
// duration is 0: the caller measures it.
TestResult ListenResult(std::string_view what, const base::Status& listen);

}  // namespace tarveloquin::adapter
