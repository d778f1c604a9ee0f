#include "protocols/sql/dbpeer_test.hpp"

#include <arpa/inet.h>
#include <errmsg.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sql::testpeer {
namespace {

namespace fs = std::filesystem;

bool Run(const std::vector<std::string>& argv, std::string* why = nullptr) {
  auto r = testing::RunProcess(argv);
  if (r.status != 0 && why != nullptr) *why = argv[0] + ": " + r.err + r.out;
  return r.status == 0;
}

// Hands `path` (and what is below it) to "nobody".
void GiveToNobody(const fs::path& path) {
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return;
  (void)!chown(path.c_str(), pw->pw_uid, pw->pw_gid);
  if (fs::is_directory(path)) {
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      (void)!chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
  }
}

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
}

}  // namespace

TestPki MakePki(const fs::path& dir) {
  TestPki p;
  fs::path d = dir / "pki";
  fs::create_directories(d);
  auto ca = [&](const std::string& name) {
    return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=" + name, "-keyout", (d / (name + ".key")).string(), "-out",
                (d / (name + ".crt")).string()});
  };
  WriteFile(d / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  p.ok = ca("testca") && ca("otherca") &&
         Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
              "-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string()}) &&
         Run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA",
              (d / "testca.crt").string(), "-CAkey", (d / "testca.key").string(), "-CAcreateserial",
              "-days", "2", "-extfile", (d / "ext.cnf").string(), "-out",
              (d / "server.crt").string()});
  p.caCert = (d / "testca.crt").string();
  p.otherCa = (d / "otherca.crt").string();
  p.serverCert = (d / "server.crt").string();
  p.serverKey = (d / "server.key").string();
  fs::permissions(p.serverKey, fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

Postgres::Postgres() {
  fs::path bin;
  if (fs::exists("/usr/lib/postgresql")) {
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql")) {
      if (fs::exists(e.path() / "bin/postgres")) bin = e.path() / "bin";
    }
  }
  if (bin.empty()) {
    missing_ = "postgresql is not installed";
    return;
  }
  pki_ = MakePki(dir_.Path());
  if (!pki_.ok) {
    missing_ = "openssl could not make the test certificates";
    return;
  }
  fs::path data = dir_ / "data";
  GiveToNobody(dir_.Path());
  if (!Run(AsNobody({(bin / "initdb").string(), "-D", data.string(), "-U", "postgres", "-A",
                     "trust", "--no-sync"}),
           &missing_)) {
    return;
  }
  WriteFile(data / "pg_hba.conf",
            "local all all trust\n"
            "host all postgres 127.0.0.1/32 trust\n"
            "hostnossl all tlsonly 127.0.0.1/32 reject\n"
            "host all all 127.0.0.1/32 scram-sha-256\n");
  GiveToNobody(data / "pg_hba.conf");
  port_ = tarveloquin::testing::FreePort();
  process_ = std::make_unique<testing::PeerProcess>(
      AsNobody({(bin / "postgres").string(), "-D", data.string(), "-p", std::to_string(port_), "-k",
                dir_.Path().string(), "-c", "listen_addresses=127.0.0.1", "-c", "ssl=on", "-c",
                "ssl_cert_file=" + pki_.serverCert, "-c", "ssl_key_file=" + pki_.serverKey, "-c",
                "fsync=off"}),
      false);
  std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  bool up = testing::WaitUntil([&] { return PQping(conninfo.c_str()) == PQPING_OK; },
                               std::chrono::seconds(30));
  if (!up) missing_ = "postgres did not start: " + process_->Stderr();
}

std::string Postgres::Exec(const std::string& sql, const std::string& database) {
  std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + database;
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      err = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

std::string Postgres::QueryText(const std::string& sql, const std::string& database) {
  std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + database;
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string out;
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
    out = PQgetvalue(r, 0, 0);
  } else {
    out = "error: " + std::string(PQresultErrorMessage(r));
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

Mariadb::Mariadb() {
  if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db")) {
    missing_ = "mariadb-server is not installed";
    return;
  }
  pki_ = MakePki(dir_.Path());
  if (!pki_.ok) {
    missing_ = "openssl could not make the test certificates";
    return;
  }
  fs::path data = dir_ / "data";
  GiveToNobody(dir_.Path());
  if (!Run({"mariadb-install-db", "--no-defaults", "--user=nobody", "--datadir=" + data.string(),
            "--auth-root-authentication-method=normal", "--skip-test-db"},
           &missing_)) {
    return;
  }
  port_ = tarveloquin::testing::FreePort();
  process_ = std::make_unique<testing::PeerProcess>(
      std::vector<std::string>{
          "/usr/sbin/mariadbd", "--no-defaults", "--user=nobody", "--datadir=" + data.string(),
          "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
          "--socket=" + (dir_ / "mysqld.sock").string(),
          "--pid-file=" + (dir_ / "mysqld.pid").string(), "--ssl-cert=" + pki_.serverCert,
          "--ssl-key=" + pki_.serverKey, "--ssl-ca=" + pki_.caCert, "--skip-log-bin",
          "--innodb-flush-log-at-trx-commit=0"},
      false);
  bool up =
      testing::WaitUntil([&] { return QueryText("SELECT 1") == "1"; }, std::chrono::seconds(60));
  if (!up) missing_ = "mariadbd did not start: " + process_->Stderr();
}

std::string Mariadb::Exec(const std::string& sql) {
  MYSQL* db = mysql_init(nullptr);
  unsigned tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &tcp);
  std::string err;
  if (mysql_real_connect(db, "127.0.0.1", "root", "", nullptr, static_cast<unsigned>(port_),
                         nullptr, 0) == nullptr) {
    err = mysql_error(db);
  } else if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
    err = mysql_error(db);
  }
  mysql_close(db);
  return err;
}

std::string Mariadb::QueryText(const std::string& sql) {
  MYSQL* db = mysql_init(nullptr);
  unsigned tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &tcp);
  std::string out = "error";
  if (mysql_real_connect(db, "127.0.0.1", "root", "", nullptr, static_cast<unsigned>(port_),
                         nullptr, 0) != nullptr &&
      mysql_real_query(db, sql.data(), sql.size()) == 0) {
    if (MYSQL_RES* res = mysql_store_result(db)) {
      MYSQL_ROW row = mysql_fetch_row(res);
      out = row != nullptr && row[0] != nullptr ? row[0] : "NULL";
      mysql_free_result(res);
    }
  } else {
    out = std::string("error: ") + mysql_error(db);
  }
  mysql_close(db);
  return out;
}

}  // namespace tarveloquin::protocols::sql::testpeer
