// The client certificates trusted for writes: the files in pki/opcua/trusted of the data
// directory (DER or PEM, any name). A certificate found there nowhere is copied into
// pki/opcua/rejected, named by its SHA-1 thumbprint, for an administrator to move over; that is
// logged once per certificate. The folder is read again whenever a file in it is added, removed
// or changed (by name, size, inode and times), so a certificate replaced in place counts too.
//
// Thread-safe: called from the OPC UA server's connection tasks. The folder is read and the
// rejected copy written under the list's own lock, which nothing else takes.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "diag/log_fn.hpp"

namespace tarveloquin::protocols::opcuasrv {

class TrustList {
 public:
  // `logf` and `name` report a rejected certificate ("destination <name>: ...").
  TrustList(std::filesystem::path dataDir, diag::LogFn logf, std::string name);

  std::filesystem::path TrustedDir() const { return dir_ / "trusted"; }
  std::filesystem::path RejectedDir() const { return dir_ / "rejected"; }

  // Whether the DER certificate is trusted; an untrusted one lands in the rejected folder.
  bool Trusted(const std::string& der);

 private:
  void Reload();  // under mu_

  // Set at construction.
  const std::filesystem::path dir_;
  const diag::LogFn logf_;
  const std::string name_;

  std::mutex mu_;
  // Guarded by mu_.
  std::set<std::string> thumbprints_;  // of the trusted folder's certificates
  std::string loadedState_;            // of the trusted folder's files when they were read
  std::set<std::string> rejectedLogged_;
};

}  // namespace tarveloquin::protocols::opcuasrv
