// A small program the store's tests run as a second process.
//   store_test_helper set DIR PREFIX N   stores PREFIX/0 .. PREFIX/N-1 (master key from the
//                                        environment or master.key)
//   store_test_helper env                takes the master key from the environment and prints
//                                        what is left of the variable
#include <cstdio>
#include <cstdlib>
#include <string>

#include "secrets/master_key.hpp"
#include "secrets/store.hpp"

using namespace tarveloquin;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "env" && argc == 2) {
    std::string key = secrets::TakeMasterKeyFromEnvironment();
    const char* left = std::getenv("TARVELOQUIN_MASTER_KEY");
    std::printf("taken=%zu left=%s\n", key.size(), left == nullptr ? "unset" : left);
    return 0;
  }
  if (mode == "set" && argc == 5) {
    auto store = secrets::Open(argv[2]);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().Message().c_str());
      return 1;
    }
    int n = std::atoi(argv[4]);
    for (int i = 0; i < n; i++) {
      std::string key = std::string(argv[3]) + "/" + std::to_string(i);
      if (auto st = (*store)->Set(key, "value of " + key); !st) {
        std::fprintf(stderr, "%s\n", st.error().Message().c_str());
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "usage: store_test_helper set DIR PREFIX N | env\n");
  return 2;
}
