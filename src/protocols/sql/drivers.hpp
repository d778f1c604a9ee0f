// The client libraries behind Conn, one per dialect.
#pragma once

#include <string>

#include "protocols/sql/conn.hpp"
#include "protocols/sql/dialect.hpp"

namespace tarveloquin::protocols::sql {

// The history file at `path` (already placed and checked), opened with a busy time-out of 5000 ms
// and the write-ahead journal; its folder is made when missing.
Connector SqliteConnector(std::string path);
// libpq, given the connection URL.
Connector PostgresConnector(ServerSettings settings);
// MariaDB Connector/C.
Connector MysqlConnector(ServerSettings settings);
// unixODBC with FreeTDS.
Connector SqlServerConnector(ServerSettings settings);

// The certificate authorities a "verify" connection trusts: the file named by SSL_CERT_FILE, else
// OpenSSL's default bundle.
std::string TrustedCaFile();

}  // namespace tarveloquin::protocols::sql
