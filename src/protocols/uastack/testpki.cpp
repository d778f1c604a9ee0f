#include "protocols/uastack/testpki.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack::testpki {

Pair Make(const std::filesystem::path& dir, const std::string& name, const std::string& uri,
          int bits) {
  Pair p{(dir / (name + "-cert.pem")).string(), (dir / (name + "-key.pem")).string()};
  auto res = testing::RunProcess(
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "rsa:" + std::to_string(bits),
       "-nodes",
       "-keyout",
       p.keyFile,
       "-out",
       p.certFile,
       "-days",
       "2",
       "-subj",
       "/CN=" + name + "/O=Tarveloquin test",
       "-addext",
       "subjectAltName=URI:" + uri + ",IP:127.0.0.1,DNS:localhost",
       "-addext",
       "basicConstraints=critical,CA:FALSE",
       "-addext",
       "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment",
       "-addext",
       "extendedKeyUsage=serverAuth,clientAuth"});
  EXPECT_EQ(res.status, 0) << res.err;
  return p;
}

}  // namespace tarveloquin::protocols::uastack::testpki
