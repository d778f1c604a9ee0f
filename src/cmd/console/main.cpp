#include <cstdio>

int main() {
  std::fputs("veltrane-console\n", stderr);
  return 2;
}
