#include "masterwrap/wrapper.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "masterwrap/message_thread.h"
#include "masterwrap/options.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"
#include "platform/snmpmaster/master_agent.h"
#include "platform/snmpmaster/run_directory.h"
#include "platform/snmpmaster/stash.h"

namespace masterwrap {

namespace {

constexpr int kStashKey = 0xBC01;
constexpr const char* kServiceName = "Dravik";
constexpr const char* kRegistryKey = "SOFTWARE\\Vantor\\BrevoQRL\\4.0";
constexpr size_t kMaxPath = 260;
// The service-specific code of a start whose agent could not be initialised.
constexpr DWORD kInitFailedCode = 1;

veltro::CMasterAgent* agent = nullptr;

// The agent as the message thread calls it.
class AgentTarget : public MessageTarget {
 public:
  void Terminate() override { agent->Terminate(); }
  void SaveConfig() override { agent->SaveConfig(); }
  void Suspend() override { agent->Suspend(); }
  void Resume() override { agent->Resume(); }
};

// The service's state between its main, its control handler and the callback of Main.
struct Service {
  std::mutex mutex;
  SERVICE_STATUS_HANDLE handle = 0;
  bool stopPending = false;
  bool initFailed = false;
};
Service service;

void report(DWORD state, DWORD specificCode, DWORD checkPoint, DWORD waitHint) {
  SERVICE_STATUS status;
  status.dwServiceType = 0x110;  // own process, interactive
  status.dwCurrentState = state;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.dwWin32ExitCode = specificCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
  status.dwServiceSpecificExitCode = specificCode;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  SetServiceStatus(service.handle, &status);
}

void serviceControlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
  std::lock_guard<std::mutex> hold(service.mutex);
  if (service.stopPending) return;
  service.stopPending = true;
  agent->Terminate();
  report(SERVICE_STOP_PENDING, 0, 0, 300000);
}

void serviceMain(DWORD, char**) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(kServiceName, serviceControlHandler);
  if (handle == 0) return;
  {
    std::lock_guard<std::mutex> hold(service.mutex);
    service.handle = handle;
    report(SERVICE_START_PENDING, 0, 1, 1000);
    report(SERVICE_START_PENDING, 0, 2, 300000);
  }
  if (agent->Init(veltro::VELTRO_MODE_SERVICE)) {
    agent->Main([] {
      // Running, unless a stop is already pending.
      std::lock_guard<std::mutex> hold(service.mutex);
      if (!service.stopPending) report(SERVICE_RUNNING, 0, 0, 0);
    });
    std::lock_guard<std::mutex> hold(service.mutex);
    report(SERVICE_STOPPED, 0, 0, 1000);
  } else {
    std::lock_guard<std::mutex> hold(service.mutex);
    service.initFailed = true;
    report(SERVICE_STOPPED, kInitFailedCode, 0, 1000);
  }
}

// The directory of the program with a trailing "/", empty when it cannot be known.
std::string programDirectory() {
  std::vector<char> path(PATH_MAX + 1);
  ssize_t length = ::readlink("/proc/self/exe", path.data(), PATH_MAX);
  if (length <= 0) return "";
  std::string full(path.data(), static_cast<size_t>(length));
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? "" : full.substr(0, slash + 1);
}

// "ConfigDir" of the registry: REG_EXPAND_SZ expanded, REG_SZ as it is; anything else, a value
// above 260 bytes, or no key or value: none.
std::string registryConfigDir() {
  registry::Key key;
  if (registry::openKey(registry::RootKey::kLocalMachine, kRegistryKey, &key) != registry::ERROR_SUCCESS) {
    return "";
  }
  uint32_t type = 0;
  uint32_t size = 0;
  if (registry::queryValue(key, "ConfigDir", &type, nullptr, &size) != registry::ERROR_SUCCESS ||
      (type != registry::REG_SZ && type != registry::REG_EXPAND_SZ)) {
    return "";
  }
  if (size > kMaxPath) {
    QBLog(1, "The registry value ConfigDir is longer than %zu bytes and is ignored.", kMaxPath);
    return "";
  }
  std::string value;
  if (registry::queryString(key, "ConfigDir", &value, type == registry::REG_EXPAND_SZ) !=
          registry::ERROR_SUCCESS ||
      value.size() > kMaxPath) {
    return "";
  }
  return value;
}

std::string enterpriseOid() {
  const char* value = std::getenv(kEnterpriseOidSetting);
  return value != nullptr && *value != '\0' ? value : kDefaultEnterpriseOid;
}

}  // namespace

int QuimboMain(int argc, char** argv) {
  // Before any thread: the stop signals reach only the watcher or the dispatcher.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A sub-agent that closes its socket, or a log reader that goes away, fails a write only.
  svc::ignoreBrokenPipe();

  agent = veltro::QBMasterCreate();
  if (agent == nullptr) {
    QBError(1, "Failed to initialize");
    return -1;
  }
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  agent->SetRootDir(programDirectory());
  if (!agent->SetVendor("Vantor Corporation", enterpriseOid())) {
    QBLog(1, "%s is not a dotted number; %s is used.", kEnterpriseOidSetting, kDefaultEnterpriseOid);
    agent->SetVendor("Vantor Corporation", kDefaultEnterpriseOid);
  }
  std::string fromRegistry = registryConfigDir();
  if (!fromRegistry.empty()) agent->SetConfigDir(fromRegistry);

  Options options = parseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (options.version) {
    veltro::QB_MASTERINFO_T info = agent->AgentInfo(false);
    std::printf("%s-%s (%s)\n", info.a.c_str(), info.b.c_str(), info.c.c_str());
    std::fflush(stdout);
    veltro::QBMasterDestroy(agent);
    return 0;
  }
  if (options.port) agent->SetServicePort(*options.port);
  if (options.noUdpPort) agent->m_noUdpPort = 1;
  bool asService = (options.flags & kOptionService) != 0;
  agent->m_isService = asService ? 1 : 0;
  if (options.error) {
    std::fputs(usageText(program).c_str(), stderr);
    std::fflush(stderr);
    veltro::QBMasterDestroy(agent);
    return -1;
  }
  // The run directory is ours before anything in it is touched: a second copy on the same
  // directory ends here and leaves the first's events, stash and socket alone.
  std::string error;
  if (!veltro::ClaimRunDirectory(&error)) {
    QBLog(1, "%s", error.c_str());
    QBError(1, "Failed to initialize message thread");
    veltro::QBMasterDestroy(agent);
    return -1;
  }
  if (!agent->SetConfigDir(options.configDir.value_or("../config"))) {
    veltro::QBMasterDestroy(agent);
    return -1;
  }
  if (!agent->ReadCfg()) {
    QBLog(1, "Config file %s could not be opened. Default settings will be used.", "init.cfg");
  }
  agent->SetRootUser(::geteuid() == 0);

  AgentTarget target;
  MessageThread messages(target);
  if (!messages.start(veltro::RunDirectory(), &error)) {
    QBLog(1, "%s", error.c_str());
    QBError(1, "Failed to initialize message thread");
    veltro::QBMasterDestroy(agent);
    return -1;
  }

  agent->m_processId = static_cast<uint32_t>(::getpid());
  int stash = StashOpen(kStashKey, "BrevoQRLPID");
  if (stash != 0) {
    std::string text = std::to_string(::getpid()) + "\n";
    if (StashPut(stash, kStashKey, text.c_str(), text.size()) == 0) {
      QBLog(1, "The process id could not be stashed.");
    }
  }

  int result = 0;
  if (!asService) {
    svc::SignalWatcher watcher([](int) { agent->Terminate(); }, true);
    if (agent->Init(veltro::VELTRO_MODE_INTERACTIVE)) {
      agent->Main();
    } else {
      result = -1;
    }
    watcher.stop();
  } else {
    SERVICE_TABLE_ENTRYA table[] = {{kServiceName, serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table) == 0) {
      QBLog(1, "The service %s could not start: no service manager (error %u).", kServiceName,
            GetLastError());
      result = -1;
    } else {
      std::lock_guard<std::mutex> hold(service.mutex);
      if (service.initFailed) result = -1;
    }
  }

  if (!messages.stop(5000)) {
    // The thread cannot be ended forcibly; the process ends instead, before anything it uses is
    // destroyed.
    if (stash != 0) StashClose(stash, kStashKey);
    std::fflush(stderr);
    std::_Exit(result);
  }
  if (stash != 0) StashClose(stash, kStashKey);
  veltro::QBMasterDestroy(agent);
  agent = nullptr;
  return result;
}

}  // namespace masterwrap
