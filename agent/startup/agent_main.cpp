/*
 * Takes the agent process from its entry to its exit. dacoruMain prepares signals, instance name
 * and framework, then runs XO_Main either directly in the console or as the worker of a system
 * service. XO_Main settles the configuration, starts the DCH server, publishes the shared lists,
 * and then starts the provider threads and the framework loop in startAGX. A stop request ends
 * zilmain, startAGX then stops the providers, and the joins in XO_Main return so that teardown can
 * begin. ProcessState carries the client process and zilmain's result across these threads and
 * functions.
 */
#include "agent/startup/agent_main.h"

#include <signal.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/settings.h"
#include "agent/core/table_manager_list.h"
#include "agent/dch/server/dch_server.h"
#include "agent/main/application_probes.h"
#include "agent/main/static_table_lookup.h"
#include "agent/main/take_action.h"
#include "agent/startup/client_process.h"
#include "agent/startup/deferred_request_monitor.h"
#include "agent/startup/startup_choices.h"
#include "agent/tables/agent_dch_services.h"
#include "agent/tables/atomic_situations.h"
#include "agent/tables/samples_list.h"
#include "agent/tables/y6hub_rmtfile.h"
#include "agent/tables/zox_telmora.h"
#include "agent/tables/zox_zoxact.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/texts.h"
#include "platform/agentutil/threading.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/zoxa.h"
#include "framework/proxy/agent_service.h"
#include "platform/framework/framework.h"
#include "platform/framework/zil.h"
#include "platform/providers/providers.h"
#include "platform/service/service.h"
#include "platform/trace/task.h"
#include "platform/trace/trace.h"

namespace {

// These numbers index the product specification. Items 1 to 4 must be present or start-up ends; 45
// and 47 are written from here, and 17 is read in personality mode.
constexpr int kItemProductCode = 1;
constexpr int kItemNodeType = 2;
constexpr int kItemProductName = 3;
constexpr int kItemAffinity = 4;
constexpr int kItemDpToStart = 17;
constexpr int kItemGlobalization = 45;
constexpr int kItemAgentLocale = 47;
constexpr const char* kServiceName = "VARUVA";
constexpr const char* kDefaultProductName = "Vorlan";
// The start-up and shutdown lines are written at every trace level but "none".
constexpr unsigned kAlways = 0xFF;

// What main's closing steps need of the run.
struct ProcessState {
  // Guards clientProcess alone. zilmainResult is atomic instead, as the startAGX thread writes it
  // and XO_Main reads it.
  std::mutex mutex;
  // Filled after a successful start and moved out by dacoruMain at shutdown; null means that there
  // is no client to end.
  std::unique_ptr<ClientProcess> clientProcess;
  std::atomic<int> zilmainResult{0};
};

ProcessState& processState() {
  static ProcessState* s = new ProcessState();  // never destroyed: threads may end during exit
  return *s;
}

// A fatal start-up (see svc::fatalExit); never goes on, also when a test's exit handler returns.
#define fatalStartup(...)         \
  do {                            \
    svc::fatalExit(__VA_ARGS__);  \
    std::_Exit(1);                \
  } while (0)

// The product name of the instance: product-specification item 3 when it is set and not empty.
std::optional<std::string> configuredProductName() {
  std::optional<std::string> name = ZOX0_QueryProductSpec(kItemProductName);
  if (name && name->empty()) name.reset();
  return name;
}

// The name the start-up and shutdown lines carry.
std::string productName() { return configuredProductName().value_or(kDefaultProductName); }

// Turns a missing item into a null pointer, so the %p fields of the fatal message show which of
// the four items was absent.
const void* pointerOf(const std::optional<std::string>& item) {
  return item ? static_cast<const void*>(item->c_str()) : nullptr;
}

// The framework's stop as every stop path asks for it.
void requestAgentStop() {
  // Makes zilmain return, which starts the rest of the shutdown. It is called again during
  // teardown, so it has to bear repeated calls.
  AGX_Shutdown(1);
}

// The argument points at the type field inside a DPRecord, not at a copy, so the record must stay
// in place for as long as the provider may read it.
void* providerThread(void* typeNumber) {
  int32_t type = *static_cast<int32_t*>(typeNumber);
  if (type == 7) return ZOXS_StartSNMPDataProvider(typeNumber);
  return ZOXP_StartDataProvider(typeNumber);
}

// The threads get addresses inside the vector's elements, so the vector must not grow or be
// reassigned until they are joined. A failed creation neither stops the loop nor fails the
// start-up.
void startProviders(std::vector<DPRecord>& records) {
  for (DPRecord& record : records) {
    LOQ1_TRACE(loq1::kFlow, "Starting DP thread for [%d/%s]", record.type, record.name);
    // Cleared first, so that a record whose thread could not be created is skipped by the join
    // loop in XO_Main.
    record.started = 0;
    bool snmp = record.type == 7;
    int rc = ZOX0_CreateThread(providerThread, &record.type, 0, &record.thread);
    if (rc == 0) {
      record.started = 1;
      LOQ1_TRACE(loq1::kStorage, "%s <%s> thread created.",
                 snmp ? "ZOXS_StartSNMPDataProvider" : "ZOXP_StartDataProvider", record.name);
    } else {
      LOQ1_Printf(loq1::kError, "Error: %s <%s> thread failed creation: errno=%d",
                  snmp ? "ZOXS_StartSNMPDataProvider" : "ZOXP_StartDataProvider", record.name, rc);
    }
  }
}

void startClientProcess(const std::vector<DPRecord>& records, const char* command) {
  bool apiProvider = false;
  for (size_t i = 0; i < records.size(); ++i) {
    LOQ1_TRACE(loq1::kDetail, "Checking if DPsToStart[%zu] value <%s> is APIS or ASFS", i,
               records[i].name);
    // Types 0 and 1 are the API providers. The loop runs on after a match so that each record is
    // traced.
    apiProvider = apiProvider || records[i].type == 0 || records[i].type == 1;
  }
  const char* wait = getRawAgentSetting("ZOXA_WAIT_FOR_API_SERVER");
  if (apiProvider && wait != nullptr && (wait[0] == 'Y' || wait[0] == 'y')) {
    int ready = ZOXP_GetAPIServerComplete();
    // The server was asked once before the loop, so a ready one costs no delay. Otherwise there
    // are up to five rounds of 3 seconds, 15 in total, and the client is started whatever the
    // outcome.
    for (int attempt = 0; ready == 0 && attempt < 5; ++attempt) {
      LOQ1_TRACE(loq1::kFlow, "Waiting 3 seconds for the API Server to finish <#%d>", attempt);
      VEN1_Sleep(3);
      ready = ZOXP_GetAPIServerComplete();
    }
    LOQ1_TRACE(loq1::kFlow, ready ? "The API Server is ready to go."
                                  : "The API Server is NOT ready to go.");
  }
  LOQ1_TRACE(loq1::kFlow, "Calling StartDPprocess with clientProcess <%s>", command);
  auto client = std::make_unique<ClientProcess>();
  long handle = client->start(command);
  // A handle of 0 or less means failure. The object is then dropped on return and start-up goes on
  // without a client.
  if (handle > 0) {
    LOQ1_TRACE(loq1::kFlow, "Process <%s> successfully started using handle [%lx]", command,
               handle);
    std::lock_guard<std::mutex> hold(processState().mutex);
    processState().clientProcess = std::move(client);
  } else {
    LOQ1_Printf(loq1::kError, "Error: failed to start process <%s>", command);
  }
}

// Waits until the DCH server has seen its transport's ready message; false on a failed lock or
// wait.
bool waitForDchServer(dch::DCHserver& server) {
  zeg::Mutex* readyMutex = server.getReadyMutex();
  if (ZOXA_GetLock(readyMutex, nullptr) != 0) return false;
  bool ok = true;
  // Checked with the mutex held, so the ready message cannot slip in between this check and the
  // wait. The wait has no time limit: start-up stays here until isReady() holds.
  if (!server.isReady()) {
    LOQ1_TRACE(loq1::kFlow, "Waiting for DCHServer to notify us it is ready for request.");
    server.getReadyCond()->wait(*readyMutex, [&] { return server.isReady() != 0; });
    LOQ1_TRACE(loq1::kFlow, "DCHServer ready to process request.");
  } else {
    LOQ1_TRACE(loq1::kFlow, "DCHServer was ready to process request.");
  }
  DCHipc* ipc = server.getIPCServer();
  // The transport need not be a socket one; for another kind the cast gives null and both numbers
  // are traced as -1.
  auto* sock = dynamic_cast<ipcSock*>(ipc);
  LOQ1_TRACE(loq1::kFlow, "Using DCH TCP socket %d UDP socket %d for ipcSrv @%p",
             sock ? sock->getSockTCP() : -1, sock ? sock->getSockUDP() : -1,
             static_cast<void*>(ipc));
  // A failed release counts as failure even though the server is ready; XO_Main then starts
  // neither the providers nor the framework.
  if (ZOXA_ReleaseLock(readyMutex, nullptr) != 0) ok = false;
  return ok;
}

void assignAgentLocale(const char* value) {
  // The product-specification calls return 0 for failure, the reverse of the thread calls in this
  // file.
  if (ZOX0_UpdateProductSpec(kItemAgentLocale, value) == 0) {
    LOQ1_Printf(loq1::kError, "Error: Unable to set agent locale to <%s>", value);
  } else {
    LOQ1_Printf(loq1::kError, "Assigned <%s> as default agent locale", value);
  }
}

// The letter N or n is written to the product specification just as it was given; any other letter
// leaves that item alone and sets an affinity instead.
void settleGlobalization() {
  char letter = settleGlobalizationEnabled();
  if (letter == 'N' || letter == 'n') {
    char text[2] = {letter, '\0'};
    if (ZOX0_UpdateProductSpec(kItemGlobalization, text) == 0) {
      LOQ1_Printf(loq1::kError, "Error: Unable to set globalization enabled value to <%s>", text);
    } else {
      LOQ1_Printf(loq1::kError, "Globalization is not enabled");
    }
  } else {
    LOQ1_Printf(loq1::kError, "Globalization is enabled");
    AGX_SetAffinity("0000000000000000000000000000000000000008000");
  }
}

}  // namespace

// Run by the deferred-request monitor. It returns false while no list is published. XO_Main stops
// the monitor before it withdraws the list, so the list cannot go away during the call.
bool monitorDeferredRequests() {
  samplesList* list = getSamplesList();
  if (list == nullptr) return false;
  list->cancelExpiredReportRequests();
  return true;
}

// Not called here: XO_Main registers it as the framework's agent loader.
int LoadAgents() {
  y6hub_rmtfile_init();
  zox_zoxact_init();
  return 0;
}

void* startAGX(void*) {
  VEN1_Sleep(1);
  // XO_Main publishes the three lists before it creates this thread. Should one be missing,
  // zilmain is skipped, its result stays 0, and the providers are still stopped below.
  if (getSamplesList() != nullptr && getApplicationProbeList() != nullptr &&
      getTableManagerList() != nullptr) {
    LOQ1_TRACE(loq1::kFlow, "Calling AGX framework...");
    // A writable array, because argv takes char* and a string literal does not convert to that.
    // The null entry ends the list as for an ordinary main.
    char name[] = "zoxagent";
    char* argv[] = {name, nullptr};
    processState().zilmainResult = zilmain(1, argv);
  } else {
    LOQ1_Printf(loq1::kError,
                "Error: not calling AGX framework, agent initialization never completed.");
  }
  // The framework's end is the agent's stop: the provider threads end with it.
  ZOXP_StopDataProviders();
  return nullptr;
}

// Failures come in two kinds. fatalStartup ends the process at once, while the error flag skips
// the providers and the framework but still runs the whole teardown and gives the result 1.
int XO_Main(int argc, char** argv) {
  bool error = false;

  // 1-2. Settings and instance name.
  readAgentSettings();
  // The name is cut to its maximum length before it is converted and checked, so the later steps
  // see the same short form.
  std::string instance = ZOXA_GetInstanceName().substr(0, kMaxInstanceName);
  if (!instance.empty()) {
    // Converts in place. A failure is logged and the name is used as it stands, provided it passes
    // the check below.
    if (ZOX0_ConvertStringToUpper(instance.data(), 0) == 0) {
      LOQ1_Printf(loq1::kError, "Error: ZOX0_ConvertStringToUpper failed for <%s>",
                  instance.c_str());
    }
    if (!isPlainInstanceName(instance)) {
      fatalStartup("Error: Instance name <%s> is not a plain name (letters, digits, \"_\", \"-\", "
                   "\".\").  Exiting...",
                   instance.c_str());
    }
  }

  // 3-4. Product specification.
  if (ZOX0_InitializeProductSpec(instance.c_str(), 0) == 0) {
    fatalStartup("Error: Initialization of Product Specification File failed.  Exiting...");
  }
  // Copies are taken now and checked further down, after the affinity and globalization calls, so
  // those have already run when a missing item ends the start-up.
  std::optional<std::string> nodeType = ZOX0_QueryProductSpec(kItemNodeType);
  std::optional<std::string> affinity = ZOX0_QueryProductSpec(kItemAffinity);
  std::optional<std::string> productCode = ZOX0_QueryProductSpec(kItemProductCode);
  std::optional<std::string> product = ZOX0_QueryProductSpec(kItemProductName);
  // An unset or empty item 3 writes no line at this point, whereas the later lines fall back to
  // the default name.
  if (configuredProductName()) {
    LOQ1_Printf(kAlways, "%s startup in progress", productName().c_str());
  }

  // 5-7. Framework registration.
  AGX_SetAffinity("000000000000000000000000000000000000000G000");
  AGX_SetAffinity("000000000000000000000000000000000000000W000");
  settleGlobalization();
  if (!nodeType || !affinity || !productCode || !product) {
    fatalStartup("Error: nodeTypePtr<@%p> affPtr<@%p> productCodePtr<@%p> productNamePtr<@%p>.  "
                 "Exiting...",
                 pointerOf(nodeType), pointerOf(affinity), pointerOf(productCode),
                 pointerOf(product));
  }
  LOQ1_TRACE(loq1::kFlow, "nodeTypePtr<%s> affPtr<%s> productCodePtr<%s> productNamePtr<%s>",
             nodeType->c_str(), affinity->c_str(), productCode->c_str(), product->c_str());
  if (!instance.empty()) {
    std::optional<std::string> settled =
        settleHeartbeatName(instance, AGX_GetHostname(), *nodeType,
                            VEN1_GetEnv("QVAGX_HOSTNAME", nullptr));
    // No value means that the subsystem ID is left alone. Otherwise the settled name replaces the
    // instance name here and goes to the framework before zilmain runs.
    if (settled) {
      instance = *settled;
      AGX_SetSubsystemId(instance.c_str());
      LOQ1_TRACE(loq1::kFlow, "New AGX subsystemID <%s>", AGX_GetSubsystemId());
    }
  }
  AGX_SetNodeType(nodeType->c_str());
  AGX_SetAffinity(affinity->c_str());
  char version[9] = {};
  int versionRc = AGX_SetVersionUsingProduct(productCode->c_str(), version, 9);
  // A failure is logged and start-up goes on without the version from the product code.
  if (versionRc != 0) {
    LOQ1_Printf(loq1::kError, "Error: AGX_SetVersionUsingProduct call failed, rc: %d", versionRc);
  } else {
    LOQ1_TRACE(loq1::kFlow,
               "AGX_SetVersionUsingProduct call successful, returned version string <%s>",
               version);
  }

  // 8-10. zilmain serves the agents' interface too (discovery by a proxy, the message sender).
  AGX_RegisterAgentLoader(LoadAgents);
  AGX_SetAgentService(std::make_shared<AgentInterfaceService>());
  // Hands over assignAgentLocale as a callback, so the settings code can store a default locale
  // without knowing the item number.
  settleAgentSettings(assignAgentLocale);
  LOQ1_TRACE(loq1::kStorage, "Initializing DCH env check mutex [@%p]",
             static_cast<void*>(&ZOXA_GetEnvVarsInitLock()));
  ZOX0_InitializeMutex(ZOXA_GetEnvVarsInitLock());

  // 11-12. The DCH server, with the agent's side of its seam.
  installTelmoraAdapters();
  // Declared before the server, which keeps a pointer to it through the options; it therefore
  // outlives the server.
  AgentDchServices services;
  dch::DCHserverOptions serverOptions;
  serverOptions.services = &services;
  auto server = std::make_unique<dch::DCHserver>(std::move(serverOptions));
  // Start-up does not return here on failure: the lists below are still built, so the teardown
  // finds everything it releases.
  if (!waitForDchServer(*server)) error = true;

  // 13-15. The DCH client library and the lists.
  DCH_api_init();
  auto sources = std::make_unique<samplesList>();
  // The setter publishes a plain pointer while the unique_ptr keeps ownership, here and for the
  // other three lists. They must be published before the monitors, the providers and the framework
  // thread start to read them.
  setSamplesList(sources.get());
  auto probes = std::make_unique<applicationProbeList>();
  setApplicationProbeList(probes.get());
  auto tables = std::make_unique<tableManagerList>();
  setTableManagerList(tables.get());
  auto atomics = std::make_unique<atomicSituationList>();
  setAtomicSituationList(atomics.get());
  connectRmtfileToProbes();
  const char* atomicSituations = getRawAgentSetting("ZOXA_ATOMIC_SITUATIONS");
  if (atomicSituations != nullptr) {
    parseAtomicSituations(*atomics, atomicSituations, getMaxAttrsPerTable());
  }

  // 16. The agent's own threads.
  LOQ1_TRACE(loq1::kFlow, "Creating thread to monitor deferred report requests");
  DeferredRequestMonitor deferredMonitor(monitorDeferredRequests);
  // A failure here is logged and the agent runs on without this monitor; a failure of the status
  // monitor below sets the error flag and prevents the start.
  if (deferredMonitor.start() != 0) {
    LOQ1_Printf(loq1::kError, "Error: monitorDeferredRequests thread failed creation.");
  }
  DPStatusMonitor statusMonitor;
  if (statusMonitor.start() != 0) {
    LOQ1_Printf(loq1::kError, "Error: monitorDPStatus thread failed creation. errno=%d", errno);
    error = true;
  }

  // 17-18. The data providers.
  ProviderChoice choice =
      isPersonalityMode()
          ? chooseProvidersFromPersonality(ZOX0_QueryProductSpec(kItemDpToStart))
          : chooseProvidersFromCommandLine(argc, argv, getRawAgentSetting("ZOXA_STARTUP_DP"));
  // A fatal message ends the process, while errorFlag lets the run go on to its teardown. The
  // message is passed through "%s" so that a percent sign in it is not read as a format.
  if (choice.fatalMessage) fatalStartup("%s", choice.fatalMessage->c_str());
  error = error || choice.errorFlag;
  std::vector<DPRecord> records = std::move(choice.records);  // addresses stay put from here
  ZOXP_InitializeDataProviders();
  if (!error) startProviders(records);

  // 19. Command callback, framework main loop, client process.
  pthread_t agxThread{};
  bool agxStarted = false;
  // ProcessState outlives a run, so a result left by an earlier XO_Main call in the same process
  // is cleared.
  processState().zilmainResult = 0;
  if (!error) {
    // Registered before the thread that runs zilmain exists, so the first command already finds
    // its callback.
    AGX_RegisterCommandCallback("*", XO_Action);
    int rc = ZOX0_CreateThread(startAGX, nullptr, 0, &agxThread);
    if (rc != 0) {
      LOQ1_Printf(loq1::kError, "Error: startAGX thread failed creation: errno=%d", rc);
      error = true;
    } else {
      agxStarted = true;
      const char* client = getRawAgentSetting("ZOXA_CLIENT_PROCESS");
      // Starts right after the thread was created, without waiting for zilmain; startAGX itself
      // sleeps one second first.
      if (client != nullptr) startClientProcess(records, client);
      if (records.empty()) {
        LOQ1_Printf(kAlways, "%s startup complete.", productName().c_str());
      } else {
        LOQ1_Printf(kAlways, "%s startup complete.  %zu Data Provider(s) now being started...",
                    productName().c_str(), records.size());
      }
    }
  }

  // 20. Wait for the providers and the framework.
  for (DPRecord& record : records) {
    // There is no thread to join for this record. The line is written just when the framework was
    // started, since otherwise the error flag has already been set and reported.
    if (!record.started) {
      if (agxStarted) LOQ1_Printf(loq1::kError, "%s DP did not start. Not waiting.", record.name);
      continue;
    }
    LOQ1_TRACE(loq1::kFlow, "Waiting for %s DP thread(s) to complete...", record.name);
    // Blocks until this provider ends. With a normal stop that follows from startAGX, which stops
    // the providers once zilmain has returned.
    int rc = zeg::joinThread(record.thread);
    if (rc != 0) {
      LOQ1_Printf(loq1::kError, "Error: pthread_join for %s DP failed: errno=%d", record.name, rc);
      error = true;
    } else {
      LOQ1_Printf(loq1::kError, "Thread for %s DP completed.", record.name);
    }
  }
  if (agxStarted) {
    LOQ1_TRACE(loq1::kFlow, "Waiting for startAGX thread to complete.");
    // Must come before zilmainResult is read: the value is final only when the thread has ended.
    int rc = zeg::joinThread(agxThread);
    if (rc != 0) {
      LOQ1_Printf(loq1::kError, "Error: pthread_join failed: errno=%d", rc);
      error = true;
    }
    // A framework that failed at once looks like a normal stop up to this point; its code is what
    // turns the result into 1.
    if (processState().zilmainResult != 0) {
      LOQ1_Printf(loq1::kError, "Error: AGX framework ended with rc: %d (control socket "
                  "ZIL_CONTROL_SOCKET not usable?)", processState().zilmainResult.load());
      error = true;
    }
  }

  // 21-22. Teardown: everything that uses the lists ends before they go.
  requestAgentStop();
  // Repeated from startAGX for the runs in which that thread never existed.
  ZOXP_StopDataProviders();
  statusMonitor.stop();
  probes->endAllProbes();
  deferredMonitor.stop();
  server->stop();
  LOQ1_TRACE(loq1::kStorage, "Deleting _atomicSituationList @%p", static_cast<void*>(atomics.get()));
  // The pointer is withdrawn before the object is deleted, so a late reader gets null and not a
  // dangling address. The other three lists follow the same pattern.
  setAtomicSituationList(nullptr);
  atomics->emptyList();
  atomics.reset();
  LOQ1_TRACE(loq1::kStorage, "Deleting _samplesList @%p", static_cast<void*>(sources.get()));
  setSamplesList(nullptr);
  sources.reset();
  LOQ1_TRACE(loq1::kStorage, "Deleting _applicationProbeList @%p", static_cast<void*>(probes.get()));
  setApplicationProbeList(nullptr);
  probes.reset();
  LOQ1_TRACE(loq1::kStorage, "Deleting _tableMgrList @%p", static_cast<void*>(tables.get()));
  setTableManagerList(nullptr);
  tables.reset();
  DCH_api_destroy();
  // The server was stopped before the lists went, but the object itself is released last, after
  // the client library.
  server.reset();
  return error ? 1 : 0;
}

// A new thread inherits the signal mask of its creator, which is why blocking comes before the
// framework and all other threads. Returns XO_Main's result, or the system error when the service
// could not be started.
int dacoruMain(int argc, char** argv) {
  // Before any thread exists: SIGINT and SIGTERM go only to the thread that watches for them.
  svc::blockStopSignals(true);
  // Otherwise a write to a connection that the other side has closed would raise SIGPIPE and end
  // the process.
  svc::ignoreBrokenPipe();

  char taskName[512] = {};
  std::string instance;
  VEN1_Info(kVen1InfoTaskName, taskName, sizeof taskName);
  if (taskName[0] != '\0') {
    LOQ1_TRACE(loq1::kDetail, "Starting taskname <%s>", taskName);
    // Gets argc by address and may change it, so the arguments are examined only after this call.
    VEN1_Main(&argc, argv, taskName);
    instance = instanceFromTaskName(taskName);
    if (!instance.empty()) LOQ1_Printf(loq1::kError, "Starting instance name <%s>", instance.c_str());
  }
  ZOXA_SetInstanceName(instance.empty() ? nullptr : instance.c_str());
  if (getDefaultLocale()[0] != '\0') {
    LOQ1_Printf(loq1::kError, "Default codepage <%s> locale <%s>", ucnv_getDefaultName(),
                getDefaultLocale());
  }

  std::unique_ptr<zil::Framework> framework =
      zil::Framework::create(zil::FrameworkOptions::fromEnvironment());
  int result = 0;
  bool console = false;
  if (argc >= 2) {
    // Serves the trace line alone: at most nine characters, in upper case, so "test" shows as
    // TEST. The decision below uses the full argument.
    std::string word = std::string(argv[1]).substr(0, 9);
    ZOX0_ConvertStringToUpper(word.data(), 0);
    LOQ1_TRACE(loq1::kDetail, "Comparing argument <%s> against TEST", word.c_str());
    console = isConsoleArgument(argv[1]);
  }
  if (console) {
    // The handler merely asks for the stop. XO_Main then returns by its normal route, with the
    // joins and the teardown done.
    svc::SignalWatcher watcher([](int signal) {
      LOQ1_Printf(loq1::kError, "Signal %d received: %s shutdown requested", signal,
                  productName().c_str());
      requestAgentStop();
    });
    // Start-up goes on, but since the signals are blocked, Ctrl-C has no effect in such a run.
    if (!watcher.started()) {
      LOQ1_Printf(loq1::kError, "Error: signal thread failed creation; SIGINT and SIGTERM are "
                                "not taken (stop the agent through the framework)");
    }
    result = XO_Main(argc, argv);
    watcher.stop();
  } else {
    // Leaves out the program name. With argc 3 two parameters are passed; with 1 or 0 both ends of
    // the range coincide and the list is empty.
    std::vector<std::string> parameters(argv + (argc > 1 ? 1 : argc), argv + argc);
    svc::setServiceStartParameters(parameters);
    // The service layer calls XO_Main as its worker and the lambda when a stop is requested; the
    // worker's result is fetched separately afterwards.
    svc::ServiceDefinition service{kServiceName, XO_Main, [] {
      if (std::optional<std::string> name = configuredProductName()) {
        LOQ1_Printf(loq1::kError, "%s service being stopped", name->c_str());
      } else {
        LOQ1_Printf(loq1::kError, "%s Windows service being stopped", kDefaultProductName);
      }
      requestAgentStop();
    }};
    if (!svc::RunService(service)) {
      ErrorHandler("Error: starting as a system service.", GetLastError());
      return static_cast<int>(GetLastError());  // only when a test's exit handler returned
    }
    result = svc::ServiceWorkerResult();
  }

  LOQ1_Printf(kAlways, "%s shutdown in progress", productName().c_str());
  std::unique_ptr<ClientProcess> client;
  {
    std::lock_guard<std::mutex> hold(processState().mutex);
    // Moved out under the lock, and the block ends here, so the mutex is not held while the
    // process is being terminated.
    client = std::move(processState().clientProcess);
  }
  if (client && terminateClientProcessRequested(VEN1_GetEnv("ZOXA_TERMINATE_CLIENT_PROCESS",
                                                            nullptr))) {
    // Read before terminate() so that both messages can name the handle whatever that call does to
    // it.
    long handle = client->handle();
    int error = 0;
    if (client->terminate(&error)) {
      LOQ1_TRACE(loq1::kDetail, "Child process with handle [%lx] terminated successfully", handle);
    } else {
      LOQ1_Printf(loq1::kError, "Unable to terminate child process with handle [%lx], error code %d",
                  handle, error);
    }
  }
  AGX_Shutdown(1);
  if (tableManagerList* tables = getTableManagerList()) {
    LOQ1_TRACE(loq1::kFlow, "Closing table manager file");
    tables->closeWorkFile();
  }
  LOQ1_Printf(kAlways, "%s shutdown complete", productName().c_str());
  // The framework was created before XO_Main ran and goes last, since the shutdown steps above
  // still call into it.
  framework.reset();
  return result;
}
