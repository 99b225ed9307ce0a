// quorin (zilamesg).
#include "sender/quorin.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "framework/base/agx_text.h"
#include "framework/base/framework.h"
#include "framework/base/server_registry.h"
#include "framework/proxy/agent_discovery.h"
#include "framework/proxy/agent_rpc.h"
#include "framework/proxy/predicate.h"
#include "framework/proxy/proxy_manager.h"
#include "framework/proxy/registration.h"
#include "framework/proxy/standalone_proxy.h"
#include "platform/base/base.h"
#include "platform/base/fault.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/trace/trace.h"

namespace {

const char kUsage[] =
    "\nUsage:\nquorin [-h host] [-f for_node] [-c category] [-s severity] [-n sitname] message\n"
    "\t[-h host] [-f for_node] -t trace command\n";

// What the waiting main thread and the registration callback share. Process-wide and never
// destroyed: the proxy's listen threads may still call the callback while the process exits.
struct Search {
  std::mutex mutex;  // guards everything below
  std::condition_variable found;
  // False outside a search: the callback stays installed for good and drops what arrives then.
  bool active = false;
  // 2 while the search runs. Any other value ends the wait in DiscoverAgent.
  uint32_t status = 0;
  char address[129] = {};
  char forNode[34] = {};
  RpcSocketAddress host{};  // the searched host's address
  uint32_t hostLength = 0;
};

Search& search() {
  static Search* s = new Search();
  return *s;
}

// The holder is leaked on purpose, so no destructor at exit ends a pool whose workers may still be
// calling.
std::unique_ptr<AgentDiscovery>& heldPool() {
  static auto* held = new std::unique_ptr<AgentDiscovery>();  // never destroyed
  return *held;
}

VEN1_Once frameworkOnce{};
void initializeFramework(void*) { AGX_INITIALIZE_FRAMEWORK(); }

// Appends `value` cut to `width` characters; false when the text would pass its limit.
bool append(char* text, const char* value, size_t width = SIZE_MAX) {
  size_t length = std::strlen(text);
  size_t add = strnlen(value, width);
  // The limit is 4096 - 48 = 4048 characters, which leaves room for the SENDTO clause that
  // sendCommand adds later. On failure the text is left unchanged.
  if (length + add > kMaxCommandText - kSendToRoom) return false;
  std::memcpy(text + length, value, add);
  text[length + add] = '\0';
  return true;
}

// Maps an option letter to the keyword written into the message text and to the number of value
// characters kept.
struct Key {
  char option;
  const char* word;
  size_t width;
};
// With width 16, a category of 20 characters loses its last four without an error.
const Key kKeys[] = {{'c', "category=", 16}, {'n', "sitname=", 34}, {'o', "originnode=", 32},
                     {'r', "table=", 25},    {'s', "severity=", 16}, {'w', "timestamp=", 16}};

int tooLong() {
  LOQ1_Printf(loq1::kError, "Command text too long, %d max chars.", static_cast<int>(kMaxCommandText - kSendToRoom));
  return 1;
}

}  // namespace

// Expects a zeroed record, since address and for_node are written only when given. The arguments
// "-c net -s minor hello" build "MESSAGE(category=net;severity=minor;message=hello)".
int parseArgs(SenderCommand* record, int argc, char** argv) {
  // The environment supplies only the default: a later -a or -h replaces it, and the last one
  // given counts.
  const char* address = VEN1_GetEnv("QVAGX_AGENT_SOCK", nullptr);
  if (argc < 2) return 1;
  std::strcpy(record->text, "MESSAGE(");
  std::strcpy(record->command, "ZILCOMMAND");
  bool keyAdded = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] == '-') {
      const char option = word[1];
      if (option == 'a' || option == 'h' || option == 'f') {
        if (i + 1 >= argc) {
          LOQ1_Printf(loq1::kError, "Missing value for option %s", word);
          return 1;
        }
        // Advancing i here keeps the loop from reading the value as an option or as the message.
        const char* value = argv[++i];
        if (option == 'f') {
          // The last -f names the node, cut to 32 characters.
          std::snprintf(record->for_node, 33, "%s", value);
        } else {
          address = value;
        }
        continue;
      }
      // Takes all remaining words and replaces any message text built so far. "-t a b" gives
      // "trace:a b " with a blank after each word.
      if (option == 't') {
        std::string trace = "trace:";
        for (int j = i + 1; j < argc; ++j) {
          trace += argv[j];
          trace += ' ';
          // Stops collecting once the limit is passed; the check after the loop reports it. The 50
          // characters include "trace:" and the last blank, so a single word may have 43.
          if (trace.size() > kMaxTraceText) break;
        }
        if (trace.size() > kMaxTraceText) {
          LOQ1_Printf(loq1::kError, "Trace command too long, %d max chars.", static_cast<int>(kMaxTraceText));
          return 1;
        }
        std::snprintf(record->text, sizeof record->text, "%s", trace.c_str());
        std::strcpy(record->command, "CLACTRMT");
        break;
      }
      const Key* key = nullptr;
      for (const Key& k : kKeys) {
        if (k.option == option) key = &k;
      }
      if (!key) {
        LOQ1_Printf(loq1::kError, "Unknown option %s", word);
        return 1;
      }
      // The separator goes before each key but the first, so it is written only once a key has
      // been added.
      if (keyAdded && !append(record->text, ";")) return tooLong();
      if (i + 1 < argc) {
        if (!append(record->text, key->word) || !append(record->text, argv[++i], key->width)) return tooLong();
      }
      keyAdded = true;
      continue;
    }
    // A bare word is accepted only as the last argument, so a message with blanks must be quoted:
    // in "hello world" without quotes, "hello" is refused.
    if (i != argc - 1) {
      LOQ1_Printf(loq1::kError, "Invalid option: %s", word);
      return 1;
    }
    if ((keyAdded && !append(record->text, ";")) || !append(record->text, "message=") ||
        !append(record->text, word) || !append(record->text, ")")) {
      return tooLong();
    }
  }
  if (address) {
    std::snprintf(record->address, sizeof record->address, "%s", address);
  } else {
    LOQ1_TRACE(loq1::kFlow, "Missing agent info from environment.");
    LOQ1_TRACE(loq1::kFlow, "Trying default settings.");
  }
  LOQ1_TRACE(loq1::kFlow, "Sending [%s] to %s via %s.", record->text, record->address, record->command);
  return 0;
}

// Runs on the proxy's threads and takes the search mutex, which DiscoverAgent gives up only while
// it waits. A refused registration changes nothing, and the search goes on. The type test also
// guards the cast to RPCBind below.
void agentFound(void*, const std::shared_ptr<RegBind>& record, const char*) {
  // Only an agent that registered over RPC has an address to send to.
  if (!record || record->Type() != 1) return;
  Search& s = search();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.active || s.status != 2) return;  // the first accepted registration wins
  // An empty forNode skips the name test, so any node is accepted.
  if (s.forNode[0] != '\0' && AGX_CaseCompare(s.forNode, record->Name()) != 0) return;
  RpcSocketAddress address{};
  uint32_t length = static_cast<const RPCBind&>(*record).Address(&address);
  if (length == 0) return;
  // Any process that reaches the listener could register: only the searched host counts.
  uint32_t compared = 0;
  // "compared" is the status of the comparison itself: one that could not be made refuses the
  // registration just like a different host.
  if (!socket__equal(&address, length, &s.host, s.hostLength, socket_equal::kNetaddr, &compared) ||
      compared != 0) {
    LOQ1_TRACE(loq1::kFlow, "Registration of %s from another host ignored", record->Name());
    return;
  }
  char name[100] = {};
  uint32_t nameLength = sizeof name, port = 0, st = 0;
  socket__to_numeric_name(&address, length, name, &nameLength, &port, &st);
  // The bracketed port is the form that sendCommand needs. If the conversion failed, the address
  // stays empty and the status below ends the search with that error.
  if (st == 0) std::snprintf(s.address, sizeof s.address, "%s[%u]", name, port);
  s.status = st;
  s.found.notify_all();
}

void endDiscoveryPool() { heldPool().reset(); }

uint32_t DiscoverAgent(SenderCommand* record, uint32_t* sendFamily) {
  // The proxy must be up first, because agents answer the search by registering with it.
  if (AGX_InitializeStandaloneProxy() != 0) {
    LOQ1_Printf(loq1::kError, "Unable to start the proxy.");
    return kProxyNotStarted;
  }
  static std::once_flag callbackOnce;
  // Once per process: a second search must not install the callback again.
  std::call_once(callbackOnce, [] { AGX_AddRegistrationCallback(agentFound, nullptr); });

  // 0 stands when the address names no family. "ip:myhost" is split at the colon into the family
  // name "ip" and the host "myhost".
  uint32_t family = 0;
  const char* host = record->address;
  if (const char* colon = std::strchr(record->address, ':')) {
    uint32_t st = 0;
    family = socket__family_from_name(record->address, static_cast<uint32_t>(colon - record->address), &st);
    if (st != 0) {
      LOQ1_TRACE(loq1::kError, "Unable to determine family from %s", record->address);
      return 1;
    }
    host = colon + 1;
  }
  // Also covers an address that ends at the colon, such as "ip:".
  const std::string hostName = *host ? host : "localhost";

  Search& s = search();
  // Held until the first wait below, so a registration that arrives early cannot see a half-filled
  // search.
  std::unique_lock<std::mutex> lock(s.mutex);
  s.active = true;
  s.status = 2;
  s.address[0] = '\0';
  std::snprintf(s.forNode, sizeof s.forNode, "%s", record->for_node);
  LOQ1_TRACE(loq1::kDetail, "Starting agent discovery for %d:%s", static_cast<int>(family), hostName.c_str());

  // The pool outlives the search: its workers may still call when the program ends. An earlier
  // search's pool goes now (its workers end first).
  endDiscoveryPool();
  heldPool() = std::make_unique<AgentDiscovery>(RegisterUmsgForm{}, 0, family);
  AgentDiscovery* pool = heldPool().get();
  // Read back from the pool, so the host conversion and the caller work with the family the pool
  // really uses, even when 0 was passed in.
  family = pool->Family();
  if (sendFamily) *sendFamily = family;
  AgentDiscovery::Initialize();
  // Reset to the full size for each search, since the conversion is handed this length by address
  // and may change it.
  s.hostLength = sizeof s.host;
  uint32_t st = 0;
  socket__from_name(family, hostName.c_str(), static_cast<uint32_t>(hostName.size()), 0, &s.host, &s.hostLength, &st);
  // The host joins the pool only after its address is converted, because agentFound needs that
  // address to judge registrations.
  if (st == 0) st = pool->AddHost(hostName.c_str());
  if (st != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to convert host %s, st=%x", hostName.c_str(), st);
    s.active = false;
    pool->Done();
    return 1;
  }
  const time_t deadline = VEN1_GetTime() + 90;
  // The loop tests the status again after each wake-up, so a spurious one does no harm. A timeout
  // leaves the status at 2.
  while (s.status == 2) {
    const time_t now = VEN1_GetTime();
    if (now >= deadline) {
      LOQ1_TRACE(loq1::kError, "Timeout trying to find agent.");
      break;
    }
    // Waits at most one second at a time, because the deadline is kept on VEN1_GetTime, which can
    // move differently from the clock behind wait_for. The wait also releases the mutex, which
    // lets agentFound in.
    s.found.wait_for(lock, std::chrono::seconds(std::min<time_t>(deadline - now, 1)));
  }
  pool->Done();
  // From here on agentFound ignores registrations, although it remains installed.
  s.active = false;
  const uint32_t status = s.status;
  if (status == 0) {
    std::snprintf(record->address, sizeof record->address, "%s", s.address);
    LOQ1_TRACE(loq1::kFlow, "Sending command to %s", record->address);
  }
  record->status = status;
  return status;
}

// Changes record->text: a trace command is moved out of it, and the SENDTO clause may be added.
uint32_t sendCommand(SenderCommand* record, uint32_t family) {
  ThresholdArray thresholds;
  // A trace command travels in the threshold. The emptied text then carries at most the SENDTO
  // clause.
  if (std::strcmp(record->command, "CLACTRMT") == 0) {
    thresholds.AddThreshold("CLCMD", 1, record->text);
    record->text[0] = '\0';
  }
  // Where this process listens; the explicit road has no listener and sends no clause.
  if (const char* listener = family != 0 ? QVIL_reg_family_name(family) : nullptr) {
    std::string clause = std::string("SENDTO(") + listener + ")";
    // The clause is left out if it would pass the buffer's limit. The room that append keeps free
    // makes it fit for up to 48 characters.
    if (std::strlen(record->text) + clause.size() <= kMaxCommandText) std::strcat(record->text, clause.c_str());
  }
  RpcSocketAddress address{};
  uint32_t length = sizeof address, st = 0;
  socket__from_name(0, record->address, static_cast<uint32_t>(std::strlen(record->address)), 0, &address, &length,
                    &st);
  if (st != 0) {
    LOQ1_Printf(loq1::kError, "Unable to create socket to agent <%s>.", record->address);
    return st;
  }
  // From a successful bind on, no path returns before the handle is freed at the end.
  rpc_handle_t binding = rpc__bind(&uuid__nil, &address, length, &st);
  if (st != 0) {
    LOQ1_Printf(loq1::kError, "Unable to bind to socket <%s>, status = %x.", record->address, st);
    return st;
  }
  AGX_NCS_RequestId id{1, 0};
  AGX_NCS_TableNames names{};
  std::strcpy(names.application, "ZUN");
  std::snprintf(names.table, sizeof names.table, "%s", record->command);
  AGX_NCS_RequestAttributes attributes{3, 0, ""};
  uint32_t status = 0;
  // An exception raised by the RPC call comes back as a code instead of leaving this function, so
  // the handle is still freed. That code then replaces the call's own status.
  uint32_t raised = HOP1_RunInFrame([&] {
    // The text has at most 4096 characters, so its length fits the 16-bit parameter.
    AGX_NCS_StartAgent(binding, 0, &id, &names, "", &attributes, static_cast<int16_t>(std::strlen(record->text)),
                       record->text, &thresholds, &status);
  });
  if (raised != 0) {
    LOQ1_Printf(loq1::kError, "Exception in RPC call, status = %x", raised);
    status = raised;
  }
  if (status != 0) LOQ1_Printf(loq1::kError, "Unable to send message, status = %x", status);
  // A separate variable, so that freeing the handle cannot overwrite the result of the send.
  uint32_t freed = 0;
  rpc__free_handle(binding, &freed);
  return status;
}

// Parses, then takes one of two roads: an address with a port is sent to directly, any other
// starts a search first. Each outcome is mapped to one of the four exit codes.
int quorinRun(int argc, char** argv) {
  auto record = std::make_unique<SenderCommand>();
  // parseArgs relies on this: an option that was not given must leave an empty string.
  std::memset(record.get(), 0, sizeof *record);
  if (parseArgs(record.get(), argc, argv) != 0) {
    LOQ1_Printf(loq1::kError, "%s", kUsage);
    return kExitUsage;
  }
  VEN1_InitializeOnce(&frameworkOnce, initializeFramework, nullptr, "zilamesg", __LINE__);

  const char* bracket = std::strchr(record->address, '[');
  if (!bracket) {
    uint32_t family = 0;
    uint32_t status = DiscoverAgent(record.get(), &family);
    // The special results are tested before the general one below, which would report them as "no
    // agent found".
    if (status == kProxyNotStarted) return kExitNotDelivered;
    if (status == 1) return kExitUsage;
    if (status != 0) {
      LOQ1_TRACE(loq1::kError, "Unable to find agent %s", record->for_node);
      return kExitNoAgent;
    }
    return sendCommand(record.get(), family) == 0 ? kExitDelivered : kExitNotDelivered;
  }
  const char* colon = std::strchr(record->address, ':');
  // A colon behind the bracket cannot end a family name, so it counts as missing.
  if (!colon || colon > bracket) {
    LOQ1_TRACE(loq1::kError, "%s missing family specification.", record->address);
    return kExitUsage;
  }
  uint32_t st = 0;
  // Only the status matters here. Checking the family first makes a wrong name a usage error, exit
  // code 1, where a failure in sendCommand would give 3.
  socket__family_from_name(record->address, static_cast<uint32_t>(colon - record->address), &st);
  if (st != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to determine family from %s", record->address);
    return kExitUsage;
  }
  // Family 0 tells sendCommand that nothing listens here, so no SENDTO clause is added.
  return sendCommand(record.get(), 0) == 0 ? kExitDelivered : kExitNotDelivered;
}
