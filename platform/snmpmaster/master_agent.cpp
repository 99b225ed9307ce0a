#include "platform/snmpmaster/master_agent.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "platform/fileaccess/checked_open.h"
#include "platform/snmpmaster/run_directory.h"

// The MIB modules of net-snmp's module library that this agent serves: the system group, the
// SNMP statistics, the capabilities table, the access rules and the engine's own objects. Their
// headers are not installed; these are their entry points.
extern "C" {
void init_system_mib(void);
void init_snmp_mib(void);
void init_sysORTable(void);
void init_vacm_vars(void);
void init_vacm_conf(void);
void init_vacm_context(void);
void init_snmpEngine(void);
void init_usmStats(void);
void init_usmUser(void);
// The SMUX listener that init_agent always opens; this agent offers no SMUX.
extern int smux_listen_sd;
}

namespace {

// net-snmp's name for this agent: its handlers and the persistent store "quimbo.conf".
char kAppType[] = "quimbo";
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxConfigLine = 1000;  // net-snmp cuts longer lines
constexpr const char* kAgentName = "Veltro SNMP master agent";
constexpr const char* kAgentVersion = "4.0";

std::mutex logMutex;
bool logPlain = false;

std::mutex agentMutex;
veltro::CMasterAgent* theAgent = nullptr;

// A dotted number of 2 to 128 parts, each a decimal of at most 10 digits.
bool isDottedNumber(const std::string& text) {
  size_t parts = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 10) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  ++parts;
  return parts >= 2 && parts <= 128;
}

bool hasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The community of the default access: VELTRO_COMMUNITY, 1 to 64 printable characters without
// blanks; never logged.
std::string community() {
  const char* value = std::getenv("VELTRO_COMMUNITY");
  if (value == nullptr) return "public";
  std::string text = value;
  bool valid = !text.empty() && text.size() <= 64;
  for (unsigned char c : text) valid = valid && c > 0x20 && c < 0x7f;
  if (!valid) {
    QBLog(1, "VELTRO_COMMUNITY is not 1 to 64 printable characters without blanks; the default is used.");
    return "public";
  }
  return text;
}

int logToQBLog(int, int, void* serverArgument, void*) {
  auto* message = static_cast<snmp_log_message*>(serverArgument);
  if (message == nullptr || message->msg == nullptr) return 0;
  std::string text = message->msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) QBLog(1, "net-snmp: %s", text.c_str());
  return 0;
}

}  // namespace

void QBLogPlain(bool plain) {
  std::lock_guard<std::mutex> hold(logMutex);
  logPlain = plain;
}

void QBLog(int /*level*/, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(logMutex);
  if (!logPlain) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    std::fputs(stamp, stderr);
  }
  std::fprintf(stderr, "quimbo[%d]: %s\n", static_cast<int>(::getpid()), text);
  std::fflush(stderr);
}

void QBError(int level, const char* text) { QBLog(level, "Error: %s", text); }

namespace veltro {

CMasterAgent::CMasterAgent() = default;

CMasterAgent::~CMasterAgent() {
  if (libraryStarted_) shutdownLibrary();
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

CMasterAgent* QBMasterCreate() {
  std::lock_guard<std::mutex> hold(agentMutex);
  if (theAgent != nullptr) return nullptr;
  auto* agent = new CMasterAgent();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete agent;
    return nullptr;
  }
  agent->wakeRead_ = fds[0];
  agent->wakeWrite_ = fds[1];
  theAgent = agent;
  return agent;
}

void QBMasterDestroy(CMasterAgent* agent) {
  if (agent == nullptr) return;
  std::lock_guard<std::mutex> hold(agentMutex);
  if (agent == theAgent) theAgent = nullptr;
  delete agent;
}

void CMasterAgent::SetRootDir(const std::string& directory) { rootDir_ = directory; }

bool CMasterAgent::SetVendor(const std::string& vendor, const std::string& enterpriseOid) {
  if (!isDottedNumber(enterpriseOid) || hasControl(vendor)) return false;
  vendor_ = vendor;
  enterpriseOid_ = enterpriseOid;
  return true;
}

bool CMasterAgent::SetConfigDir(const std::string& directory) {
  if (directory.empty() || hasControl(directory) || initialised_) return false;
  if (directory.front() == '/' || rootDir_.empty()) {
    configDir_ = directory;
  } else {
    configDir_ = rootDir_ + directory;
  }
  return true;
}

bool CMasterAgent::SetServicePort(int port) {
  if (port < 0 || port > 65535 || initialised_) return false;
  port_ = port;
  return true;
}

void CMasterAgent::SetRootUser(bool root) { rootUser_ = root; }

bool CMasterAgent::ReadCfg() {
  configRead_ = false;
  configLines_.clear();
  if (configDir_.empty()) return false;
  std::string path = configDir_ + "/init.cfg";
  std::string text;
  // Read without waiting: a FIFO or device named init.cfg is no configuration.
  if (int error = fileaccess::readBoundedFile(path, kMaxConfigBytes, &text)) {
    if (error == EFBIG) {
      QBLog(1, "%s is larger than %zu bytes.", path.c_str(), kMaxConfigBytes);
    } else if (error != ENOENT) {
      QBLog(1, "%s cannot be read: %s.", path.c_str(),
            error == EINVAL ? "not a regular file" : std::strerror(error));
    }
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (line.size() > kMaxConfigLine || hasControl(line.substr(first))) {
      // Tabs are blanks to net-snmp; other control characters and over-long lines are not taken.
      bool onlyTabs = line.size() <= kMaxConfigLine;
      for (unsigned char c : line) onlyTabs = onlyTabs && (c >= 0x20 || c == '\t');
      if (!onlyTabs) {
        QBLog(1, "%s line %d is ignored: too long or holds control characters.", path.c_str(), number);
        continue;
      }
    }
    configLines_.push_back(line.substr(first));
  }
  configRead_ = true;
  return true;
}

bool CMasterAgent::Init(VELTRO_MODE_T mode) {
  if (initialised_ || libraryStarted_) return false;
  std::string error;
  if (!ClaimRunDirectory(&error)) {
    QBLog(1, "Run directory refused: %s", error.c_str());
    return false;
  }
  if (configDir_.empty()) {
    QBLog(1, "No configuration directory.");
    return false;
  }
  if (m_noUdpPort == 0 && port_ > 0 && port_ < 1024 && !rootUser_) {
    QBLog(1, "UDP port %d needs the root user; the agent may not be able to open it.", port_);
  }
  socketPath_ = RunDirectory() + "/agentx.sock";
  // What is at the socket's name before the library binds it: anything there now was left by an
  // owner of the run directory that has ended, and the library replaces it.
  struct stat before {};
  const bool existedBefore = ::lstat(socketPath_.c_str(), &before) == 0;
  auto noteBoundSocket = [&] {
    struct stat now {};
    if (::lstat(socketPath_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
        (!existedBefore || now.st_dev != before.st_dev || now.st_ino != before.st_ino)) {
      socketBound_ = true;
      socketDevice_ = now.st_dev;
      socketInode_ = now.st_ino;
    }
  };
  QBLogPlain(m_isService != 0);

  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, logToQBLog, nullptr);
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_INFO);

  auto pin = [&] {
    // Where net-snmp keeps and finds state: the configuration directory only, and the AgentX
    // master only on its Unix socket. Set again after the directives were read, so that none of
    // them moves it.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, configDir_.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, configDir_.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, socketPath_.c_str());
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCK_PERM, 0600);
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_DIR_PERM, 0700);
  };
  // No MIB file is read: no directory to look in and no module to load. The caller's own
  // MIBS is replaced (the process is the agent's).
  ::setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_ROOT_ACCESS, rootUser_ ? 0 : 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
  // No configuration files but init.cfg (handed over line by line below).
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  std::string ports = m_noUdpPort != 0 ? std::string() : "udp:" + std::to_string(port_);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, ports.c_str());
  pin();

  // Directives in order: the vendor, then init.cfg or, without it, the default access.
  std::vector<std::string> lines;
  lines.push_back("sysdescr " + vendor_ + " " + kAgentName + " " + kAgentVersion);
  if (!enterpriseOid_.empty()) lines.push_back("sysobjectid " + enterpriseOid_);
  if (configRead_) {
    lines.insert(lines.end(), configLines_.begin(), configLines_.end());
  } else {
    lines.push_back("rocommunity " + community() + " 127.0.0.0/8");
  }
  for (std::string& line : lines) netsnmp_config_remember(line.data());

  libraryStarted_ = true;
  if (init_agent(kAppType) != 0) {
    QBLog(1, "The agent library could not be initialised.");
    shutdownLibrary();
    return false;
  }
  init_system_mib();
  init_snmp_mib();
  init_sysORTable();
  init_vacm_vars();
  init_vacm_conf();
  init_vacm_context();
  init_snmpEngine();
  init_usmStats();
  init_usmUser();
  // SMUX is opened on loopback, on a port of the system's choice, and closed at once.
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_SMUX_SOCKET, "127.0.0.1:0");
  init_snmp(kAppType);
  if (smux_listen_sd >= 0) {
    unregister_readfd(smux_listen_sd);
    ::close(smux_listen_sd);
    smux_listen_sd = -1;
  }
  pin();
  const int masterResult = init_master_agent();
  noteBoundSocket();
  if (masterResult != 0) {
    QBLog(1, "The agent could not open its ports (UDP %s, AgentX %s).",
          ports.empty() ? "none" : ports.c_str(), socketPath_.c_str());
    shutdownLibrary();
    return false;
  }
  initialised_ = true;
  QBLog(1, "Agent %u started in %s mode: UDP port %s, AgentX socket %s, configuration %s.",
        m_processId, mode == VELTRO_MODE_SERVICE ? "service" : "interactive",
        m_noUdpPort != 0 ? "none" : std::to_string(port_).c_str(), socketPath_.c_str(),
        configDir_.c_str());
  return true;
}

int CMasterAgent::Main(const std::function<void()>& running) {
  if (!initialised_) return -1;
  if (running) running();
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    int count = 0;
    int block = 1;
    timeval timeout{};
    fd_set writable;
    fd_set exceptional;
    FD_ZERO(&writable);
    FD_ZERO(&exceptional);
    if (!suspended_) {
      snmp_select_info(&count, &readable, &timeout, &block);
      netsnmp_external_event_info(&count, &readable, &writable, &exceptional);
    }
    FD_SET(wakeRead_, &readable);
    if (wakeRead_ >= count) count = wakeRead_ + 1;
    int ready = ::select(count, &readable, &writable, &exceptional,
                         block != 0 || suspended_ ? nullptr : &timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      QBLog(1, "The agent's loop failed: %s", std::strerror(errno));
      break;
    }
    if (FD_ISSET(wakeRead_, &readable)) {
      FD_CLR(wakeRead_, &readable);
      --ready;
      if (!runRequests()) break;
    }
    if (!suspended_) {
      if (ready > 0) {
        netsnmp_dispatch_external_events(&ready, &readable, &writable, &exceptional);
        snmp_read(&readable);
      } else if (ready == 0) {
        snmp_timeout();
      }
      run_alarms();
      netsnmp_check_outstanding_agent_requests();
    }
  }
  QBLog(1, "Agent stopping.");
  shutdownLibrary();
  initialised_ = false;
  return 0;
}

void CMasterAgent::post(Request request) {
  {
    std::lock_guard<std::mutex> hold(requestsMutex_);
    requests_.push_back(request);
  }
  char byte = 1;
  ssize_t written;
  do {
    written = ::write(wakeWrite_, &byte, 1);
  } while (written < 0 && errno == EINTR);
  // A full pipe already holds a wake-up.
}

void CMasterAgent::Terminate() {
  QBLog(1, "Terminate requested.");
  post(Request::kTerminate);
}

void CMasterAgent::SaveConfig() { post(Request::kSave); }
void CMasterAgent::Suspend() { post(Request::kSuspend); }
void CMasterAgent::Resume() { post(Request::kResume); }

bool CMasterAgent::runRequests() {
  char buffer[256];
  while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
  }
  std::deque<Request> requests;
  {
    std::lock_guard<std::mutex> hold(requestsMutex_);
    requests.swap(requests_);
  }
  // Every request of the batch is done; a terminate among them ends the loop afterwards.
  bool terminate = false;
  for (Request request : requests) {
    switch (request) {
      case Request::kTerminate:
        terminate = true;
        break;
      case Request::kSave:
        save();
        break;
      case Request::kSuspend:
        if (!suspended_) {
          save();
          suspended_ = true;
          QBLog(1, "Agent suspended.");
        }
        break;
      case Request::kResume:
        if (suspended_) {
          suspended_ = false;
          QBLog(1, "Agent resumed.");
        }
        break;
    }
  }
  return !terminate;
}

void CMasterAgent::save() {
  snmp_store(kAppType);
  ++saves_;
  QBLog(1, "Configuration saved in %s/%s.conf.", configDir_.c_str(), kAppType);
}

void CMasterAgent::shutdownLibrary() {
  if (!libraryStarted_) return;
  snmp_shutdown(kAppType);
  shutdown_master_agent();
  shutdown_agent();
  snmp_unregister_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, logToQBLog, nullptr, 1);
  struct stat named {};
  if (socketBound_ && ::lstat(socketPath_.c_str(), &named) == 0 && named.st_dev == socketDevice_ &&
      named.st_ino == socketInode_) {
    ::unlink(socketPath_.c_str());
  }
  socketBound_ = false;
  libraryStarted_ = false;
}

QB_MASTERINFO_T CMasterAgent::AgentInfo(bool /*verbose*/) const {
  QB_MASTERINFO_T info;
  info.a = kAgentName;
  info.b = kAgentVersion;
  info.c = std::string("net-snmp ") + netsnmp_get_version();
  return info;
}

}  // namespace veltro
