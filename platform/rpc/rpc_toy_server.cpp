// Serves the toy interface in a process of its own for the runtime's two-process tests.
// Usage: rpc_toy_server [threads]. Prints the printable addresses of its two listeners (ip, then
// ip.pipe) on one line, serves until its standard input ends, then shuts down and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/rpc/rpc_toy.h"

int main(int argc, char** argv) {
  uint32_t threads = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 5;
  RpcSocketAddress ip{}, pipe{};
  uint32_t ipLength = sizeof ip, pipeLength = sizeof pipe, st = 0;
  rpc__use_family(kFamilyIp, &ip, &ipLength, &st);
  if (st == 0) rpc__use_family(kFamilyIpPipe, &pipe, &pipeLength, &st);
  if (st == 0) st = toy::registerInterface();
  if (st != 0) {
    std::fprintf(stderr, "rpc_toy_server: set-up failed, status 0x%x\n", st);
    return 1;
  }
  std::printf("%s %s\n", rpcPrintableAddress(ip).c_str(), rpcPrintableAddress(pipe).c_str());
  std::fflush(stdout);
  std::thread watcher([] {
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    uint32_t ignored;
    rpc__shutdown(&ignored);
  });
  rpc__listen(threads, &st);
  watcher.join();
  return st == 0 ? 0 : 1;
}
