#include <cstdio>

#include "vakrictl/version.h"

int main() {
  std::printf("vakrictl %s\n", vakrictl::VERSION);
  return 0;
}
