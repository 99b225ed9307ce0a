// quorin, the message sender (zilamesg): delivers one message or trace command to an agent.
//
// Given an address with a port ("ip:#127.0.0.1[38213]") it sends at once. Otherwise it becomes a
// standalone proxy, asks the agent on every candidate port of the host to register with it and
// sends to the first agent that does (within 90 seconds). The send is one call of the agents'
// interface, operation 0, application "ZUN", table "ZILCOMMAND" (a message) or "CLACTRMT" (a
// trace command, the text in the threshold "CLCMD").
//
// Exit codes (quorinRun): 0 delivered; 1 usage or address error; 2 no agent found; 3 found (or
// addressed) but not delivered, also when the proxy cannot start.
#pragma once

#include <cstdint>
#include <memory>

class RegBind;

constexpr int kExitDelivered = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoAgent = 2;
constexpr int kExitNotDelivered = 3;

// The longest command text; the SENDTO clause always fits besides what the command line gives.
constexpr size_t kMaxCommandText = 4096;
constexpr size_t kSendToRoom = 48;
constexpr size_t kMaxTraceText = 50;

struct SenderCommand {
  char text[kMaxCommandText + 1];
  char address[129];
  char command[12];   // "ZILCOMMAND" or "CLACTRMT"
  char for_node[34];  // at most 32 characters; empty accepts any agent
  uint32_t status;    // 2 while the search runs, 0 found, else a conversion status
};

// Builds the command from the arguments (argv[0] the program). 0, or 1 after printing the
// option error (the caller prints the usage text).
int parseArgs(SenderCommand* record, int argc, char** argv);

// Finds the agent of record->address (no port): the process becomes a standalone proxy and asks
// the agent on every candidate port to register. 0 with record->address set to the agent's
// "#host[port]"; 2 after 90 seconds of the base library's clock (VEN1_GetTime, which tests
// drive); 1 for a family or host that cannot be converted; kProxyNotStarted when the proxy
// cannot start; else the status of the registering agent's address conversion. *sendFamily (when
// not null) receives the family the search used.
constexpr uint32_t kProxyNotStarted = 0xFFFFFFFFu;
uint32_t DiscoverAgent(SenderCommand* record, uint32_t* sendFamily = nullptr);
// The last search's pool stays until the next search or this call, which waits for its calls to
// end (tests; the program exits without it).
void endDiscoveryPool();

// The registration callback: the first registration over RPC (an RPCBind) from the searched host,
// of the wanted node when -f named one, ends the search.
void agentFound(void* userData, const std::shared_ptr<RegBind>& record, const char* statusText);

// Sends the command to record->address with `family` (its printable listener address goes into
// the SENDTO clause when this process listens). 0, or the status of the failing step.
uint32_t sendCommand(SenderCommand* record, uint32_t family);

// The whole run; the exit code.
int quorinRun(int argc, char** argv);
