// When the destination connection test may lend a destination's stored credentials to the form
// it is given, and when the form reaches into this machine's files.
#pragma once

#include "project/project.hpp"

namespace tarveloquin::api {

// Whether credentials stored for `stored` may be used to test `form`: both are of the same kind
// and name the same endpoint (url, host, port, brokerUrl, database, username), and the form
// checks its peer at least as strictly: the same CA certificate (caCert), verification not
// switched off where the stored one keeps it (tlsInsecureSkipVerify), and an SQL encryption mode
// (tls) no weaker (disable < require < verify). Otherwise a changed setting could hand a stored
// password or token to a peer that only pretends to be the saved one.
bool MayLendStoredSecrets(const project::Destination& stored, const project::Destination& form);

// Whether the form names a file of this machine (a certificate, key or database file) that a
// test would open or create; such a test is for administrators, as naming files elsewhere is.
bool NamesLocalFiles(const project::Destination& form);

}  // namespace tarveloquin::api
