// tessaryn-server: the maker's sync and key services as one program.
#include <iostream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "server/main/cli.hpp"

int main(int argc, char** argv) {
  // First, before OpenSSL's first allocation: its buffers (decrypted requests, tokens among them)
  // are zeroed when freed.
  tessaryn::tune_allocator();
  // Files created owner-only; no core dumps or ptrace by others (the process holds the keys).
  tessaryn::harden_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessaryn::server::cli::run(args, tessaryn::process_environment, std::cout, std::cerr);
}
