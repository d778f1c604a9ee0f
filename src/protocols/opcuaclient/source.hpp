// The "opcua-client" kind on the generic polled driver: the operations of its devices, built
// from the run's services (credential store, data directory, log, clock).
#pragma once

#include "protocols/opcuaclient/client.hpp"
#include "protocols/uastack/types.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::opcuaclient {

using Spec = sources::PolledSpec<Config, uastack::NodeId>;

// Dial makes a Client whose password is the one stored for the device (only with a user name),
// whose certificate and key are pki/opcua-client-cert.pem and pki/opcua-client-key.pem of the
// data directory, and whose server certificates are checked against pki/opcua-client (one trust
// list for every device of the run).
Spec SpecFor(const sources::Deps& deps);

}  // namespace tarveloquin::protocols::opcuaclient
