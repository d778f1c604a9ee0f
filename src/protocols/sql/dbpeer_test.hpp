// Database servers from Debian's packages, started by a test in its own folder on a free port of
// 127.0.0.1 as the unprivileged account "nobody" (neither server runs as root), with a test
// certificate authority and a server certificate for 127.0.0.1.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sql::testpeer {

// A CA and a server certificate made with the openssl command in `dir`.
struct TestPki {
  bool ok = false;
  std::string caCert;      // the CA that signed the server certificate
  std::string otherCa;     // a CA that did not
  std::string serverCert;  // for 127.0.0.1 and localhost
  std::string serverKey;   // readable by "nobody" only
};
TestPki MakePki(const std::filesystem::path& dir);

class Server {
 public:
  virtual ~Server() = default;
  // Empty when the server runs; otherwise why not (the test then skips).
  const std::string& Missing() const { return missing_; }
  int Port() const { return port_; }
  const TestPki& Pki() const { return pki_; }

 protected:
  testing::TempDir dir_;
  std::string missing_;
  int port_ = 0;
  TestPki pki_;
  std::unique_ptr<testing::PeerProcess> process_;
};

// PostgreSQL: the superuser "postgres" signs in from 127.0.0.1 without a password; every other
// role with its password; the role "tlsonly" only over TLS.
class Postgres : public Server {
 public:
  Postgres();
  // Runs `sql` as the superuser in `database`; the error text, empty on success.
  std::string Exec(const std::string& sql, const std::string& database = "postgres");
  // The first column of the first row, as text.
  std::string QueryText(const std::string& sql, const std::string& database);
};

// MariaDB: "root" signs in without a password; the user "tlsonly" only over TLS.
class Mariadb : public Server {
 public:
  Mariadb();
  std::string Exec(const std::string& sql);
  std::string QueryText(const std::string& sql);
};

}  // namespace tarveloquin::protocols::sql::testpeer
