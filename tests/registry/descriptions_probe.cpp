// Prints what a program that links the protocol descriptions without their drivers holds: the
// protocol libraries CMake linked, the ones that noted themselves, then the described protocols,
// one line each.
#include <cstdio>
#include <string>

#include "project/catalogue.hpp"

int main() {
  std::string noted;
  for (const std::string& name : tarveloquin::project::LinkedLibraries()) {
    noted += (noted.empty() ? "" : ",") + name;
  }
  std::printf("%s\n%s\n", TV_LINKED_PROTOCOL_LIBRARIES, noted.c_str());
  for (const std::string& name : tarveloquin::project::DescribedProtocols()) {
    std::printf("%s\n", name.c_str());
  }
  return 0;
}
