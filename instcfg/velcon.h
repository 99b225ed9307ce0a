// velcon: gets, puts, names and removes the configuration of one agent instance (README.md).
//
// One thread, one action per run. Every operation returns its status to its caller, which decides;
// nothing here ends the process. Errors go to standard error as "Error line(N): message" (the
// source line of the report) and to the error level of the trace.
//
// Names that reach files, registry keys, service names or argument vectors are checked first, by
// the configuration library's one rule for each kind (ZEM::isValidProductCode,
// ZEM::isValidInstanceName); an instance name is found exactly as written by every action.
// Outside programs always get an argument vector, never a shell line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/zem/zem.h"
#include "platform/zem/zem_storage.h"

namespace velcon {

// Exit codes of the whole program.
enum ExitCode : int {
  kSuccess = 0,
  kUsage = 1,
  kBadMsn = 2,
  kInstanceNotFound = 3,
  kStreamError = 4,
  kBasicSectionError = 5,
  kWriteError = 6,
  kBasicWriteError = 7,
  kVhxReadError = 8,
  kVhxWriteError = 9,
  kRunAsError = 10,
  kStartupInfoError = 11,
  kCreateInstanceError = 12,
};

// The MSN of a command line: absent when the command line has none.
using Msn = std::optional<std::string>;

// Standard input above this many bytes is refused (the stream's own limit).
inline constexpr size_t kMaxStdInBytes = 4 * 1024 * 1024;
// The setting that holds the scramble key of passwords on the stream, and its default.
inline constexpr char kScrambleKeySetting[] = "VELCON_SCRAMBLE_KEY";
inline constexpr char kDefaultScrambleKey[] = "PXJ_WOBE";
inline constexpr size_t kScrambleKeyLength = 8;
// QZNRTE_DIR when SYSTEMDRIVE is unset.
inline constexpr char kDefaultRuntimeDirectory[] = "/opt/vantor/vyr7";

// Writes "Error line(<line>): <message>" and a line end to standard error and the message to the
// trace's error level.
void reportErrorAt(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define VELCON_ERROR(...) ::velcon::reportErrorAt(__LINE__, __VA_ARGS__)

// --- command line, environment, instance names -------------------------------------------------

int velconMain(int argc, char** argv);
void printUsage();
void checkEnvironmentVariables();

using ZEM::isValidInstanceName;
using ZEM::isValidProductCode;
// False, with a report, for a product code that is not valid.
bool checkProductCode(const std::string& productCode);

// The MSN rule: valid when it holds a colon that is not its last character; the instance name is
// the text before the first colon when a second colon follows, else empty. An instance name that
// is not a valid one makes the MSN invalid.
bool getInstanceName(const std::string& msn, ZEM::String& instance);

int doGetInstance(int argc, char** argv);

// The product's custom configuration program: the agents' directory's "<PC>_xa.exe", else
// "<PC>_xa.bat". Found paths are kept for the rest of the run.
bool getAgentXA(const std::string& productCode, std::string& path);
// The argument vector that runs the custom XA at `path` with `arguments`: a ".bat" is a shell
// script, run by /bin/sh.
std::vector<ZEM::String> agentXACommand(const std::string& path,
                                        const std::vector<std::string>& arguments);

// Runs `command` (a program and its arguments) with `input` and waits. Without `out` (`err`) the
// program's output (errors) is copied to this process's own after its end. True when it ran.
bool runCommand(const std::vector<ZEM::String>& command, const ZEM::String& input, int& exitCode,
                ZEM::String* out, ZEM::String* err);

// Reads all of standard input (retrying interrupted reads). False, with a report, on a read
// error or above kMaxStdInBytes.
bool readStdIn(std::string& text);

// Serialises the runs that read and write stored configurations ("-p", "-r"): an exclusive lock
// of the configuration directory, held until the object ends. Waits at most kLockWaitSeconds.
class ConfigurationLock {
 public:
  static constexpr int kLockWaitSeconds = 120;
  ConfigurationLock() = default;
  ConfigurationLock(const ConfigurationLock&) = delete;
  ConfigurationLock& operator=(const ConfigurationLock&) = delete;
  ~ConfigurationLock();
  // Takes the lock and removes the temporary files that an interrupted write of the product's
  // stored configurations left behind. False, with a report, when it cannot be taken.
  bool acquire(const std::string& productCode);

 private:
  int fd_ = -1;
};

// --- getting and putting configurations -------------------------------------------------------

int doConfigGet(int argc, char** argv);
int doConfigPut(int argc, char** argv);
int doSetVHX(int argc, char** argv);

// Reads the current configuration: 0, 2, 4, 5 or a custom XA's exit code. *unreadable tells a
// configuration that exists but could not be read (a damaged stored file or basic section, a
// custom XA's output that does not parse) from one that is not there yet.
int getConfig(const std::string& productCode, const Msn& msn, ZEM::AgentConfig& config,
              bool* unreadable = nullptr);
// Reads standard input into `config`, merged with the current configuration for a partial
// stream: 0 or 4.
int getFullConfig(const std::string& productCode, const Msn& msn, ZEM::AgentConfig& config);

// The two password conversions; false (the configuration then partly converted) when a value
// cannot be converted.
bool convertScrambledPasswords(ZEM::AgentConfig& config);
bool convertToScrambledPasswords(ZEM::AgentConfig& config);

int getRunAs(const std::string& productCode, const ZEM::String& instance, ZEM::AgentConfig& config);
int setRunAs(const std::string& productCode, const ZEM::String& instance, ZEM::AgentConfig& config);

// --- instance creation and removal ------------------------------------------------------------

int createWin32AgentInstance(const std::string& productCode, const std::string& instance);
bool createENVFile(const std::string& directory, const std::string& productCode,
                   const std::string& instance);
int createAgentINIFile(const std::string& directory, const std::string& productCode,
                       const std::string& instance);
bool getAgentMetaData(const std::string& directory, const std::string& productCode,
                      ZEM::Agent& agent);
bool isTemplateBasedConfig(const ZEM::Agent& agent);
bool writeINIFile(const std::string& directory, const std::string& description,
                  const std::string& productCode, const std::string& instance, bool templateBased,
                  const std::string& vokVers, const std::string& zufVers,
                  const std::string& zufVrml);
// The instance ini file's text, line by line as writeINIFile writes it.
std::string instanceIniText(const std::string& description, const std::string& productCode,
                            const std::string& instance, bool templateBased,
                            const std::string& vokVers, const std::string& zufVers,
                            const std::string& zufVrml);
int runZufConfgCI(const std::string& productCode, const std::string& instance);
std::string getProperty(const std::string& text, const std::string& key,
                        const std::string& fallback);

int doRemoveInstance(int argc, char** argv);
int removeInstanceWin32(const std::string& productCode, const std::string& instance);
// Deletes the key below the local machine with every subkey, depth first.
bool deleteRegistryTree(const std::string& path);
bool deleteService(const std::string& name);
// The instance's configuration file, as the configuration library names it: the file -g and -p
// read and write, so that -r finds an instance by the same rule.
bool generateFileName(const std::string& productCode, const std::string& instance,
                      std::string& path);

// The agents' directory (home + "vopytr6/"), where instances are created and removed.
bool getAgentsDirectory(std::string& directory);

}  // namespace velcon
