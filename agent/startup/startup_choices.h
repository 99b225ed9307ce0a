// The choices the agent's start-up makes from its command line, its task name and its
// settings, as functions without side effects beyond their trace lines, so that each rule can be
// tested on its own: console or service, the instance name, the data providers to start and the
// heartbeat name.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The data-provider types; a provider's type number is its row.
constexpr int kDataProviderTypes = 10;
extern const char* const kDataProviderWords[kDataProviderTypes];
constexpr int kNoDataProviderType = 9;  // "NODP"
// At most this many provider records, and an argument list of at most this many characters.
constexpr size_t kMaxDataProviders = 20;
constexpr size_t kMaxArgumentList = 255;
// Command-line words are cut to this many characters.
constexpr size_t kMaxArgumentWord = 63;
// The instance name is cut to this many characters.
constexpr size_t kMaxInstanceName = 20;
// The heartbeat name's limit ("instance:host:node type").
constexpr size_t kMaxHeartbeatName = 32;

// One data provider to start, kept in the main routine's frame for the whole run.
struct DPRecord {
  char name[8] = {};       // the type word
  int32_t type = 0;        // the row of the type table; its address is the thread's argument
  int32_t started = 0;     // 1 once the thread was created
  pthread_t thread{};
};

// True when the first argument asks for the console: cut to 9 characters and upper-cased, it is
// "TEST".
bool isConsoleArgument(const char* firstArgument);

// The instance name in a task name: what follows its first "_" (empty when there is none).
std::string instanceFromTaskName(const std::string& taskName);

// True for a name the product-specification file can carry: letters, digits, "_", "-" and ".",
// not beginning with ".", at most kMaxInstanceName characters.
bool isPlainInstanceName(const std::string& name);

struct ProviderChoice {
  std::vector<DPRecord> records;
  bool errorFlag = false;
  // Set when the start-up must end (the message to write before it does).
  std::optional<std::string> fatalMessage;
};

// The providers named by the command-line words argv[1..argc-1] and, when the words name none
// (or the last one is "TEST"), by ZOXA_STARTUP_DP (`startupDp`, null or empty when unset). Words
// are compared whole: a repeated word is dropped with a warning, "ASFS" is looked for as a word.
// A word that would make the argument list longer than kMaxArgumentList characters, or a
// provider beyond kMaxDataProviders, is refused as invalid.
ProviderChoice chooseProvidersFromCommandLine(int argc, char** argv, const char* startupDp);

// The providers of product-specification item 17 (personality mode): nullopt when the item is
// missing. Type numbers are decimal 0 to 9; anything else is refused as invalid, as are numbers
// beyond kMaxDataProviders. An empty value, or one whose leading number is 9, starts none.
ProviderChoice chooseProvidersFromPersonality(const std::optional<std::string>& item17);

// The instance name that keeps "instance:host:node type" within kMaxHeartbeatName characters,
// with the trace lines of the choice; nullopt (with its error) when there is no host name, in
// which case the subsystem identifier is left alone. `qvagxHostname` is QVAGX_HOSTNAME (null or
// empty when unset).
std::optional<std::string> settleHeartbeatName(const std::string& instanceName,
                                               const char* hostName, const std::string& nodeType,
                                               const char* qvagxHostname);
