// The credentials a project needs. Passwords, tokens and keys never stand in a project; they live
// in the credential store under the owner's identifier and a field name. Whoever deploys or
// installs a project uses this listing to ask for them, so each entry says in readable words what
// is wanted and where it is used.
//
// The console program uses the listing too: keep this file free of anything but the project
// package and the base library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.hpp"

namespace tarveloquin::project {

// One credential a project needs. The credential store keeps it under ownerId + "/" + field.
struct SignIn {
  std::string ownerId;  // the destination or device that uses it, or "local-api"
  std::string field;    // "password", "token" or "apiKey"
  std::string what;     // "password", "bearer token", "API key" or "access token"
  std::string name;     // the owner's name as users see it ("Local API" for the local API)
  std::string server;   // where the credential is used, as readable text
  std::string user;     // the user name that goes with a password, when there is one

  bool operator==(const SignIn&) const = default;
};

// The sign-ins of every enabled destination and device that needs one (each protocol's description
// says which, see catalogue.hpp: a program lists only the protocols it links), and of the local
// API when it requires a token, sorted by name in byte order (entries of one name keep the order
// destinations, devices, local API). Never fails: a destination whose configuration is not a JSON
// object counts as having an empty one.
std::vector<SignIn> SignIns(const Project& p);

// The server of an SQL destination as users read it: "PostgreSQL db1:5432/plant". An empty host
// is "localhost"; port 0 is the dialect's default (5432, 3306, 1433, or 0 for another dialect).
std::string SqlServer(std::string_view dialect, std::string_view host, std::int64_t port,
                      std::string_view database);

}  // namespace tarveloquin::project
