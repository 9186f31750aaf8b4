#include <cstdio>
#include <cstring>

#include "common/process.hpp"

int main(int argc, char** argv) {
  tessaryn::harden_process();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tessaryn-update-smoke-exit") == 0) return 0;
  }
  std::fprintf(stderr, "tessaryn: the desktop application is not available in this build yet\n");
  return 2;
}
