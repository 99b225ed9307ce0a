// Helpers of the DCH client library that the DCH server, the agent and every client share: the
// instance name, the IPC type and debug level settings, the locks, the attribute-group checksum
// text and the subnode names. Every function may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/threads/threads.h"

// Instance name of this agent process: nullptr or "" clears it. Kept under a mutex.
void ZOXA_SetInstanceName(const char* name);
// A copy of the instance name; empty when there is none.
std::string ZOXA_GetInstanceName();

// IPC type from the setting "ZOXA_DCH_IPCTYPE": 1 sockets (also when unset) or 2 LPC. Any other
// value gives 1 with a warning in the trace. Read at every call.
int ZOXA_GetIPCtype();

// Debug level from the setting "ZOXA_DEBUG": 0 (unset), 1 prints the lists, 2 dumps every TCP
// piece. Any other value gives 0 with a warning in the trace. Read at every call.
int XO_Debug();

// The DCH port a server in this process took when it had to search for a free one (0 until
// then). Readers in the process (the client library, the agent) take it before the setting
// "ZOXA_DCH_PORT": the environment is never changed once threads run.
void ZOXA_SetPublishedDchPort(uint16_t port);
uint16_t ZOXA_GetPublishedDchPort();

// This process's own TCP connections to a DCH, each by both of its ends as the connecting side
// sees them: its local and its remote IPv4 address and port (sockaddr_in, network order). A DCH
// server in the same process recognises them by the two ends of the connection it accepted, which
// no outside peer can present: no two TCP connections share both ends, and a connection
// registers once its socket is bound to its exact local address (and port) and before it
// connects, so that no other socket can take those ends meanwhile. It unregisters before it
// closes. The address and port alone would not do: another socket may share them with a
// connection to another destination.
void ZOXA_RegisterOwnConnection(const sockaddr_in& local, const sockaddr_in& remote);
void ZOXA_UnregisterOwnConnection(const sockaddr_in& local, const sockaddr_in& remote);
bool ZOXA_IsOwnConnection(const sockaddr_in& local, const sockaddr_in& remote);

// The process-wide mutex under which the DCH settings are read once.
zeg::Mutex& ZOXA_GetEnvVarsInitLock();

// Take and release `mutex` for `owner` (any pointer or text, only traced at the storage level).
// 0 on success; non-zero for a null mutex or when the lock operation fails. Releasing a mutex
// the caller does not hold is a caller fault that these calls cannot detect.
int ZOXA_GetLock(zeg::Mutex& mutex, const void* owner);
int ZOXA_GetLock(zeg::Mutex* mutex, const void* owner);
int ZOXA_ReleaseLock(zeg::Mutex& mutex, const void* owner);
int ZOXA_ReleaseLock(zeg::Mutex* mutex, const void* owner);

// Checksum text of an attribute-group name: exactly 5 characters of 0-9 and A-Z, the FNV-1a
// 32-bit hash of the name's bytes reduced modulo 36^5 and written in base 36 with leading zeros.
// Table names and files keep it, so it never changes. "" for nullptr.
std::string ZOXA_ComputeChecksumOnAttrGroup(const char* groupName);

// Longest subnode name, and size of the buffer for it.
constexpr size_t kSubnodeNameMax = 32;
// Longest untouched subnode name, and size of the buffer for it.
constexpr size_t kSubnodeNameUntouchedMax = 70;

// Builds the subnode name of a source. The full name is
//   source ":" application release suffix        e.g. "host1:MYAPP02" (no suffix)
// and is written to `subnodeName` (a buffer of kSubnodeNameMax + 1 bytes) when it has at most
// 32 characters. A longer name is shortened, always the same way, until it fits:
//   1. characters are dropped from the start of the source, down to its last character;
//   2. then from the end of the application, down to its first 3 characters (its key);
//   3. then from the end of the suffix.
// The ":" and the release always stay, so the source is the text before the last ":" and the
// application key the 3 characters after it (ZOXA_GetSrcNameFromSubNodeName and
// ZOXA_GetApplKeyFromSubNodeName below). `untouchedName` (a buffer of
// kSubnodeNameUntouchedMax + 1 bytes) receives the full name cut to its first 70 characters;
// callers that need only the subnode name pass nullptr (or 0). `group` does not enter the name:
// all groups of a source share its subnode. `suffix` may be nullptr.
// Returns 0 on success; -1 when application, source, release or subnodeName is null, the
// application or source is empty, or the release is not 2 characters (buffers left unchanged).
int ZOXA_SetSubnodeName(const char* application, const char* group, const char* source,
                        const char* release, char* subnodeName, char* untouchedName,
                        const char* suffix);

// The inverses of ZOXA_SetSubnodeName for a name it built: the source is the text before the
// last ":" (a source may itself hold ":", the application and suffix never do), the application
// key the 3 characters after it. Both return "" for nullptr, for a name without ":", and for a
// name without a source or without 3 characters after the ":". A name shortened by
// ZOXA_SetSubnodeName gives its shortened source.
std::string ZOXA_GetSrcNameFromSubNodeName(const char* subnodeName);
std::string ZOXA_GetApplKeyFromSubNodeName(const char* subnodeName);
