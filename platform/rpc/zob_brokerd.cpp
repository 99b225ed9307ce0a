// The location-broker daemon: holds broker entries in memory and serves the local broker's
// interface (and with -g the global broker's) until SIGTERM or SIGINT.
//
// Usage: zob_brokerd [-g] [address]
//   -g        also the global broker
//   address   IPv4 address to listen on (default: ZOB_RPC_LISTEN_ADDRESS, else 127.0.0.1)
// Port: ZOB_LLB_PORT (default 1918); 0 picks a free one. The bound port is the first line of
// standard output. Exit code 0 after a signal, 1 when it cannot start (usage, port in use, ...).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/rpc/lb_wire.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_settings.h"

namespace {
int fail(const char* what, uint32_t status) {
  char text[100];
  error__c_text(status, text, sizeof text);
  std::fprintf(stderr, "zob_brokerd: %s: %s\n", what, text);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  bool global = false;
  const char* address = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-g") == 0) {
      global = true;
    } else if (argv[i][0] != '-' && !address) {
      address = argv[i];
    } else {
      std::fprintf(stderr, "usage: zob_brokerd [-g] [address]\n");
      return 1;
    }
  }
  RpcSettings settings = rpcSettings();
  if (address) settings.listenAddress = address;
  rpcSetSettings(settings);

  // Signals are taken by one thread with sigwait; every other thread has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  uint32_t families[2], count = 2, st = 0;
  socket__valid_families(&count, families, &st);
  if (st != 0 || count == 0) return fail("no usable family", st ? st : rpc_status::kFamilyNotUsable);
  // The listener's family only names it: every family of this runtime is TCP.
  RpcSocketAddress bound{};
  uint32_t length = sizeof bound;
  if (settings.brokerPort == 0) {
    rpc__use_family(families[0], &bound, &length, &st);
  } else {
    RpcInterfaceSpec wellKnown = lbLocalSpec();
    wellKnown.ports[rpcWellKnownPortSlot(families[0])] = settings.brokerPort;
    rpc__use_family_wk(families[0], &wellKnown, &bound, &length, &st);
  }
  if (st != 0) return fail("cannot listen", st);

  static LbStore* store = new LbStore;  // outlives the listen threads
  rpc__register_mgr(&uuid__nil, &lbLocalSpec(), lbServerVector(), store, &st);
  if (st == 0 && global) rpc__register_mgr(&uuid__nil, &lbGlobalSpec(), lbServerVector(), store, &st);
  if (st != 0) return fail("cannot register the broker interface", st);

  std::printf("%u\n", bound.port);
  std::fflush(stdout);
  std::thread stopper([&stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    uint32_t ignored;
    rpc__shutdown(&ignored);
  });
  rpc__listen(8, &st);
  if (st != 0) {
    // rpc__listen did not serve: no signal will come from it, so the stopper is sent one.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  return st == 0 ? 0 : fail("cannot serve", st);
}
