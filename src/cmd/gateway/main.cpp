#include <cstdio>

int main() {
  std::fputs("tarveloquin-gateway\n", stderr);
  return 2;
}
