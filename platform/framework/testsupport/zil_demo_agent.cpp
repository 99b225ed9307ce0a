// A stand-alone agent with the demo table, for tests that need a second process and for trying
// the control channel by hand:
//
//   zil_demo_agent SOCKET        then, from a shell:  zilctl -s SOCKET help
//
// Runs until "stop" (or SIGTERM / SIGINT). Exit status 0, or 1 when the channel did not open.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "platform/framework/testsupport/demo_table.h"
#include "platform/framework/framework.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zil_demo_agent SOCKET\n");
    return 2;
  }
  zil::FrameworkOptions options = zil::FrameworkOptions::fromEnvironment();
  options.controlSocket = argv[1];
  auto framework = zil::Framework::create(options);

  // A thread that waits for the stop signals and shuts the framework down.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread watcher([&] {
    int received = 0;
    sigwait(&signals, &received);
    AGX_Shutdown(1);
  });

  AGX_SetNodeType("DEMO");
  AGX_RegisterAgentLoader(zil::demo::demoLoader);
  AGX_RegisterCommandCallback("*", zil::demo::demoCommand);
  char* arguments[] = {const_cast<char*>("zil_demo_agent"), nullptr};
  int result = zilmain(1, arguments);
  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  framework.reset();
  if (result != 0) {
    std::fprintf(stderr, "zil_demo_agent: the control channel did not open on %s\n", argv[1]);
    return 1;
  }
  return 0;
}
