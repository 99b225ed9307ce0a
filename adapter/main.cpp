// brokal: runs the agent framework for an outside collector, its parent, which starts it with
// two pipes: frames arrive on standard input and leave on the descriptor inherited as standard
// error. See README.md.
#include <signal.h>

#include <cstdio>

#include "adapter/agent.h"
#include "adapter/log.h"
#include "framework/proxy/agent_service.h"
#include "platform/framework/framework.h"
#include "platform/framework/zil.h"
#include "platform/service/service_manager.h"
#include "platform/trace/trace.h"

int main(int argc, char** argv) {
  // A vanished parent makes writes fail ("Sending bytes failed") instead of ending the process.
  svc::ignoreBrokenPipe();
  // An interrupt that comes before the main loop is not lost.
  brokal::AgentFascade::installSignalHandler();
  brokal::parseLogOptions(argc, argv);
  for (const char* name : {"ZYT_ENVPATH", "QV_VHXLIST", "ZOB_FAMILIES"}) {
    brokal::logFormatted(brokal::kLogDetail, "%s=%s", name, VEN1_GetEnv(name, "NOT SET"));
  }
  auto framework = zil::Framework::create(zil::FrameworkOptions::fromEnvironment());
  if (RemoteManager* manager = RemoteManager::GetManager()) manager->Drop();
  // zilmain serves the agents' interface too (discovery by a proxy, the message sender).
  AGX_SetAgentService(std::make_shared<AgentInterfaceService>());

  brokal::AgentFascade* facade = brokal::AgentFascade::getInstance();
  facade->prepareTask(argc, argv);
  facade->openTransport();
  brokal::logMessage(brokal::kLogDetail, "AgentFascade started.");
  facade->waitForShutdown();

  // The transport threads and the framework end before the process does.
  brokal::AgentFascade::destroyInstance();
  framework.reset();
  std::fflush(stdout);
  return 0;
}
