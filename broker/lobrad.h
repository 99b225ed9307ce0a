// lobrad's parts (lobrad_main.cpp is the program), one thread, all on one Session (the current values that each command sets for
// the entry operations that follow, kept for the whole process):
//   lobrad_console.cpp  the start, the command loop, the command table, help, the entry
//                       arguments and the reading of standard input;
//   lobrad_entries.cpp  the broker in use, the paged walk over its entries, listing, register,
//                       unregister with its deletion dialogue, set_broker, use_broker, set_timeout;
//   lobrad_clean.cpp    the clean-up of stale entries.
// Everything is printed on standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "broker/lobrad_args.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_tools.h"

namespace lobrad {

constexpr uint32_t kNoMoreEntries = ZOB0_Code(2, 3);
constexpr uint32_t kBadLocationLength = ZOB0_Code(2, 7);

struct Session {
  std::string objectText = "*", typeText = "*", interfaceText = "*";
  NcsUuid object = uuid__nil, type = uuid__nil, interfaceId = uuid__nil;
  std::string location;
  char annotation[64] = {};
  uint32_t flags = 1;
  bool confirm = true;
  bool promptOn = true;
  bool shortTimeouts = true;
  bool useGlobal = false;
  RpcSocketAddress localBroker{};
  uint32_t localBrokerLength = kSocketAddressMax;
  RpcSocketAddress thisHostBroker{};
  uint32_t thisHostBrokerLength = kSocketAddressMax;
  bool localIsThisHost = true;
  RpcSocketAddress globalBroker{};
  uint32_t globalBrokerLength = 0;
  NcsUuid shown[3] = {};  // the UUIDs of the last entry printed with a header
};

// One command line.
struct Context {
  std::string line;
  int count = 0;
  std::vector<std::string> words;
};

using Handler = void (*)(Session&, Context&);

// The help texts, each printed unchanged.
inline constexpr const char* kH1 =
    "register object type interface location annotation { global | local }\n"
    "                     -- registers the specified entry\n";
inline constexpr const char* kH2 = "clean obj type interface location -- cleanup registry database\n";
inline constexpr const char* kH3 =
    "unregister object type interface location\n -- unregisters the specified entry; '*' is a wildcard\n";
inline constexpr const char* kH4 = "set_broker { local | global } location\n  -- select broker location\n";
inline constexpr const char* kH5 = "set_timeout { short | long }    -- set rpc timeout mode\n";
inline constexpr const char* kH6 =
    "use_broker local | global       -- select local or global broker for operations\n";
inline constexpr const char* kH7 = "lookup object type interface location  -- ZOBM_Search for matching entries\n";
inline constexpr const char* kH8 = "exit or quit                    -- terminate session\n";
inline constexpr const char* kH9 =
    "help                            -- yields list of known commands\n"
    "help command1 { command2 ... }  -- yields information on specified commands\n";

// ---- lobrad_console.cpp
// Finds the local broker and resets the UUIDs.
void brkad_init(Session& session);
// Prompts, reads and runs commands until "exit", "quit" or the end of standard input, which end
// the process with exit code 0.
[[noreturn]] void run_test(Session& session);
void statusPrint(uint32_t status, int line);
#define brkad_status_print(status) ::lobrad::statusPrint((status), __LINE__)
void do_prompt(const Session& session, const char* text);
// Stores the entry arguments of a command into the current values; false (after the message)
// when the command is refused.
bool process_register_parms(Session& session, const Context& context, EntryCommand command);
// Reads one line from `in` without its line feed; false at the end of the input, and after
// kReadAttempts reads in a row have failed (a persistent error ends the input).
constexpr int kReadAttempts = 5;
bool readLine(std::FILE* in, std::string* line);

// ---- lobrad_entries.cpp
// The broker that the entry operations use: with the global broker in use none (null, which the
// broker calls take as the global one), else the current local broker. False after the message
// "No global broker is known ..." when the global broker is in use and none is known.
bool brokerOfCall(Session& session, const RpcSocketAddress** address, uint32_t* length);
bool entryAddressValid(const broker_entry& entry);
bool locationMatches(const Session& session, const broker_entry& entry);
void service_print(Session& session, uint32_t count, const broker_entry* entries, bool first, bool* stop,
                   uint32_t* shown);
// Reads the answer to a deletion question and deletes the entry on "yes" or "go"; true when it
// was deleted.
bool do_check_delete(Session& session, const broker_entry& entry, bool* stop, bool* go);
// A page of the walk: count entries, first page or not; sets *stop to end the walk and
// *processed to the number to add to the total.
using PageCallback =
    std::function<void(uint32_t count, broker_entry* entries, bool first, bool* stop, uint32_t* processed)>;
// The paged walk over the entries matching the current UUIDs; the total that the callback gave.
long do_process_entries(Session& session, const PageCallback& callback);
void tty_do_register(Session& session, Context& context);
void tty_do_unregister(Session& session, Context& context);
void tty_do_lookup(Session& session, Context& context);
void tty_do_set_timeout(Session& session, Context& context);
void tty_do_set_broker(Session& session, Context& context);
void tty_do_use_broker(Session& session, Context& context);

// ---- lobrad_clean.cpp
void tty_do_garbage_collect(Session& session, Context& context);

}  // namespace lobrad
