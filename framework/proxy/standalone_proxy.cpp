/*
 * Turns the process into a proxy server that agents can call. The set-up runs under a lock and in
 * a fixed order, with the listening thread started last, after the interface is loaded and at
 * least one family is known to have a listener. A step that answers a failure ends the set-up with
 * its status, and a later call starts again from the beginning. The console component at the end
 * is independent of this path.
 */
#include "framework/proxy/standalone_proxy.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "framework/base/condition_codes.h"
#include "framework/base/framework.h"
#include "framework/base/server_registry.h"
#include "framework/proxy/agent_discovery.h"
#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/proxy_request.h"
#include "framework/proxy/proxy_stubs.h"
#include "framework/proxy/registration_list.h"
#include "framework/proxy/thread_count.h"
#include "platform/base/console.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace.h"

namespace {

// True when the registry holds a listener of at least one valid family. A family whose listener
// could not be opened (its address unusable) is dropped by the load without an error.
bool anyFamilyListens() {
  uint32_t families[128];
  // Goes in as the room in `families` and comes back as the number of families found.
  uint32_t count = 128;
  uint32_t st = 0;
  socket__valid_families(&count, families, &st);
  // A failed family query skips the loop, so it counts as no listener.
  for (uint32_t i = 0; st == 0 && i < count; ++i) {
    uint32_t missing = 0;
    QVIL_reg_family_port(families[i], &missing);
    if (missing == 0) return true;
  }
  return false;
}

// Takes the text by value because the thread is detached and may outlive the caller's string.
void listenTask(std::string threadsText) {
  const char* asked = VEN1_GetEnv("QVAGX_LISTEN_THREADS", threadsText.c_str());
  const auto threads = static_cast<uint32_t>(readThreadCount(asked, kListenThreadRule));
  uint32_t st = 0;
  // Holds this thread while the proxy listens, so the exit line is printed only once listening has
  // ended. The frame keeps a raised status from leaving the thread.
  HOP1_RunInFrame([&] { rpc__listen(threads, &st); });
  std::printf("rpc__listen exited with status code = %x\n", st);
  std::fflush(stdout);
}

}  // namespace

uint32_t AGX_StandaloneRegistration() {
  uint32_t families[128];
  uint32_t count = 128;
  uint32_t st = 0;
  socket__valid_families(&count, families, &st);
  if (st != 0) return st;
  for (uint32_t i = 0; i < count; ++i) {
    LOQ1_TRACE(loq1::kDetail, "Register family: %d", static_cast<int>(families[i]));
    uint32_t added = 0;
    QVIL_reg_add_family(families[i], &added);
    // A family that cannot be added is traced and skipped, and the answer stays 0; the set-up
    // fails later if no family has a listener.
    if (added != 0) LOQ1_Printf(loq1::kError, "Family %u not added, status 0x%x", families[i], added);
  }
  return 0;
}

uint32_t AGX_RegisterWithControllerInit() {
  uint32_t st = 0;
  QVIL_reg_register(&uuid__nil, &uuid__nil, &proxyInterfaceSpec(), proxyServerVector(),
                    proxyManagerVector(), "", 0, 0, 0xFFFF, &st);
  if (st != 0) {
    LOQ1_Printf(loq1::kError, "Cannot register proxy interface, rc=%d", static_cast<int>(st));
    return st;
  }
  QVIL_reg_load(&st);
  return st;
}

void AGX_StandaloneListen(const char* threads) {
  try {
    std::thread(listenTask, std::string(threads ? threads : "5")).detach();
  } catch (const std::system_error& e) {
    std::printf("Unable to create listen task, status = %d\n", e.code().value());
  }
}

uint32_t AGX_InitializeStandaloneProxy() {
  // Held for the whole set-up, so a second caller waits for the first to finish and then sees its
  // outcome in `done`.
  static std::mutex once;
  static bool done = false;
  std::lock_guard<std::mutex> hold(once);
  if (done) return 0;
  // Settled (0 means 10, at most 100) when the proxy requests initialise.
  ProxyRequest::SetRequestThreadCount(threadCountAsked(VEN1_GetEnv("ZUNNMTHR", "2")));
  uint32_t st = HOP1_RunInFrame([] { AGX_INITIALIZE_FRAMEWORK(); });
  if (st == 0) st = AGX_StandaloneRegistration();
  if (st != 0) return st;
  ZUN_CreateRegistrationList();
  st = AGX_RegisterWithControllerInit();
  if (st != 0) return st;
  // No registration could ever arrive: the caller learns it now, not after its wait.
  if (!anyFamilyListens()) {
    LOQ1_Printf(loq1::kError, "No listener could be opened for the proxy interface");
    return agx::kRegistryNoSocketEntry;
  }
  AgentDiscovery::Initialize();
  AGX_StandaloneListen(VEN1_GetEnv("ZUN_LISTEN", "5"));
  // Set only here, so a call that failed earlier leaves the next one free to try again.
  done = true;
  return 0;
}

namespace {

struct ConsoleRow {
  const char* name;
  const char* help;
};
const ConsoleRow kConsoleRows[] = {{"status", "Show component status"}};

int consoleStatus(int argc, char**, FILE* output, const void*) {
  if (argc == 0) VEN1_PrintFormat(output, "stubbed");
  return 0;
}

}  // namespace

int ZUN_RegisterConsoleComponent() {
  const uint32_t component = WOB1_Register("zun", "Manage ZUN (Remote Agent Proxy)");
  if (component == 0) return 1;
  int status = 0;
  for (const ConsoleRow& row : kConsoleRows) {
    // The row's address goes along as the command's context, so the table must live as long as the
    // command; it has static storage. The handler ignores it.
    status = WOB1_Subcommand(component, row.name, row.help, consoleStatus, &row);
  }
  return status;
}
