// The master agent's creation and the set-up and shut-down of net-snmp's agent library. Its
// settings and directive files are in agent_config.cpp, its loop in agent_loop.cpp, its log in
// agent_log.cpp.
#include "platform/snmpmaster/master_agent.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include "platform/snmpmaster/agent_internal.h"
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

constexpr const char* kAgentName = "Veltro SNMP master agent";
constexpr const char* kAgentVersion = "4.0";
// Descriptors kept free of sub-agents: the standard streams, the wake pipe, the run directory's
// lock and events, the UDP port, and the files a save opens.
constexpr int kReservedDescriptors = 64;
// The largest descriptor set the loop watches, whatever the process's limit.
constexpr int kMaxDescriptorSet = 1 << 16;

std::mutex agentMutex;
veltro::CMasterAgent* theAgent = nullptr;

// The listening socket of the AgentX master among the descriptors net-snmp watches: the Unix
// socket bound to `path` that accepts connections. -1 when there is none.
int findListener(const std::string& path, int setSize) {
  netsnmp_large_fd_set watched;
  netsnmp_large_fd_set_init(&watched, setSize);
  NETSNMP_LARGE_FD_ZERO(&watched);
  int count = 0;
  int block = 1;
  timeval timeout{};
  snmp_select_info2(&count, &watched, &timeout, &block);
  int found = -1;
  for (int fd = 0; fd < count && found < 0; ++fd) {
    if (!NETSNMP_LARGE_FD_ISSET(fd, &watched)) continue;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    int accepting = 0;
    socklen_t optionLength = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sun_family == AF_UNIX && length > offsetof(sockaddr_un, sun_path) &&
        std::strncmp(address.sun_path, path.c_str(), sizeof address.sun_path) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optionLength) == 0 && accepting != 0) {
      found = fd;
    }
  }
  netsnmp_large_fd_set_cleanup(&watched);
  return found;
}

}  // namespace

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

  detail::routeLibraryLog(true);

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
    lines.push_back("rocommunity " + detail::defaultCommunity() + " 127.0.0.0/8");
  }
  // Then what the agent saved at its last stop or save (the engine's boots and identity, values
  // set over SNMP, users), as net-snmp reads its store after its configuration. The store is read
  // here and never by net-snmp itself, which would also take every other file of its path.
  if (int error = detail::readDirectiveLines(storePath(), &lines); error != 0 && error != ENOENT) {
    QBLog(1, "The saved state in %s is not used.", storePath().c_str());
  }
  for (std::string& line : lines) netsnmp_config_remember(line.data());

  libraryStarted_ = true;
  if (init_agent(detail::kAppType) != 0) {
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
  init_snmp(detail::kAppType);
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
  rlimit limit{};
  rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : FD_SETSIZE;
  descriptorSetSize_ = static_cast<int>(std::min<rlim_t>(descriptors, kMaxDescriptorSet));
  descriptorBudget_ = descriptorSetSize_ > 2 * kReservedDescriptors
                          ? descriptorSetSize_ - kReservedDescriptors
                          : descriptorSetSize_ / 2;
  agentxListener_ = findListener(socketPath_, descriptorSetSize_);
  admittingSubAgents_ = true;
  initialised_ = true;
  QBLog(1, "Agent %u started in %s mode: UDP port %s, AgentX socket %s, configuration %s.",
        m_processId, mode == VELTRO_MODE_SERVICE ? "service" : "interactive",
        m_noUdpPort != 0 ? "none" : std::to_string(port_).c_str(), socketPath_.c_str(),
        configDir_.c_str());
  return true;
}

void CMasterAgent::shutdownLibrary() {
  if (!libraryStarted_) return;
  snmp_shutdown(detail::kAppType);
  shutdown_master_agent();
  shutdown_agent();
  detail::routeLibraryLog(false);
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
