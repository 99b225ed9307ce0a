// The SNMP master agent as the wrapper calls it (the outside master-agent library), over
// net-snmp's agent library.
//
// One agent per process: QBMasterCreate returns null while another exists. The setters are called
// before Init, from one thread. Init and Main run on one thread (the loop thread); net-snmp is
// touched only there. Terminate, SaveConfig, Suspend and Resume may be called from any thread at
// any time: they only set a flag and wake the loop through a pipe, and the work runs inside Main.
//
// Files: net-snmp's persistent store "quimbo.conf" and the directives file "init.cfg" live in the
// configuration directory (Init reads both, the store after init.cfg, so that what was saved
// survives a restart); the AgentX master socket "agentx.sock" (mode 0600) lives in the run
// directory (run_directory.h). No MIB file is ever loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace veltro {

enum VELTRO_MODE_T { VELTRO_MODE_INTERACTIVE = 0, VELTRO_MODE_SERVICE = 1 };

// What AgentInfo gives: the agent's name, its version, and the net-snmp library it runs on.
struct QB_MASTERINFO_T {
  std::string a;
  std::string b;
  std::string c;
};

class CMasterAgent {
 public:
  CMasterAgent();
  ~CMasterAgent();
  CMasterAgent(const CMasterAgent&) = delete;
  CMasterAgent& operator=(const CMasterAgent&) = delete;

  // Members the wrapper writes before Init (README): the process id, named in the start-up log
  // line; 1 when running as a service (log lines then carry no time stamp, the journal adds one);
  // 1 when the agent listens on no UDP port and serves only its AgentX sub-agents.
  uint32_t m_processId = 0;
  uint32_t m_isService = 0;
  uint8_t m_noUdpPort = 0;

  // The directory of the program, with a trailing "/"; a relative configuration directory is
  // taken from it.
  void SetRootDir(const std::string& directory);
  // sysDescr names the vendor; sysObjectID is the enterprise OID (a dotted number). False, and
  // nothing changed, for an OID that is not a dotted number of 2 to 128 parts.
  bool SetVendor(const std::string& vendor, const std::string& enterpriseOid);
  // The directory of "init.cfg" and of the persistent store. False for an empty path or one that
  // holds a control character; a directory that does not exist is accepted (ReadCfg then fails).
  bool SetConfigDir(const std::string& directory);
  const std::string& ConfigDir() const { return configDir_; }
  // The UDP port for SNMP requests, 0 to 65535 (0: one chosen by the system). False otherwise.
  bool SetServicePort(int port);
  // Root is allowed to open ports below 1024; others get a clear error for them at Init.
  void SetRootUser(bool root);
  // Reads "init.cfg" of the configuration directory (net-snmp directives, at most 1 MiB). False
  // when it is missing or unreadable: the defaults are used (read-only access from loopback with
  // the community of VELTRO_COMMUNITY, default "public").
  bool ReadCfg();
  // Starts net-snmp on the calling thread: the UDP port, the AgentX master socket, the system
  // group and the access rules. False, with the reason logged, when the agent cannot run.
  bool Init(VELTRO_MODE_T mode);
  // Runs the loop on the thread that called Init until Terminate. Sub-agent connections are taken
  // while the descriptors the loop watches stay 64 below the process's descriptor limit (at most
  // 65536); beyond that new connections wait in the socket's queue until a sub-agent goes. `running` (may be empty) is
  // called once when the loop begins to serve. Returns 0, or -1 when Init had not succeeded.
  int Main(const std::function<void()>& running = {});
  // Thread-safe requests to the loop.
  void Terminate();
  void SaveConfig();
  // Suspend saves the persistent store and stops serving requests until Resume.
  void Suspend();
  void Resume();
  // Name, version and library version (the last holds net-snmp's version).
  QB_MASTERINFO_T AgentInfo(bool verbose) const;

  // Saves done by the loop so far.
  int SavesDone() const { return saves_.load(); }
  // True while the loop is suspended.
  bool Suspended() const { return suspended_.load(); }

 private:
  enum class Request { kTerminate, kSave, kSuspend, kResume };
  void post(Request request);
  // Runs the posted requests on the loop thread; false when Terminate was among them.
  bool runRequests();
  void save();
  void shutdownLibrary();
  // "<configuration directory>/quimbo.conf".
  std::string storePath() const;
  // False while `watched` descriptors reach the budget: new AgentX connections then wait in the
  // listening socket's queue. Logs each change.
  bool admitSubAgents(int watched);

  std::string rootDir_;
  std::string configDir_;
  std::string vendor_ = "Vantor Corporation";
  std::string enterpriseOid_;
  int port_ = 161;
  bool rootUser_ = false;
  bool configRead_ = false;
  std::vector<std::string> configLines_;
  bool initialised_ = false;
  bool libraryStarted_ = false;
  std::string socketPath_;
  // The AgentX socket that this agent bound (device and inode), so that its end removes that one
  // and never one it did not make.
  bool socketBound_ = false;
  uint64_t socketDevice_ = 0;
  uint64_t socketInode_ = 0;
  // From the process's descriptor limit at Init: the size of the loop's descriptor sets, and the
  // number of descriptors the loop watches at most before it stops taking sub-agents.
  int descriptorSetSize_ = 0;
  int descriptorBudget_ = 0;
  int agentxListener_ = -1;
  bool admittingSubAgents_ = true;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::mutex requestsMutex_;  // guards requests_ only
  std::deque<Request> requests_;
  std::atomic<int> saves_{0};
  std::atomic<bool> suspended_{false};
  friend CMasterAgent* QBMasterCreate();
};

// Creates the process's one agent; null when one exists or the wake pipe cannot be made.
CMasterAgent* QBMasterCreate();
void QBMasterDestroy(CMasterAgent* agent);

}  // namespace veltro

// The library's log: one line on standard error, "quimbo[<pid>]: <text>" (a time stamp first when
// interactive). Thread-safe. `level` 1 is the only level the wrapper uses.
void QBLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An error: the log line prefixed "Error: ".
void QBError(int level, const char* text);
// Log lines without time stamp (services: the journal stamps them).
void QBLogPlain(bool plain);
