// The registration list: the process-wide node registry keyed by node name (ascending byte order),
// and its text file, default name "zunndlst".
//
// The list holds one reference to each record (registration.h); a record handed out by Find, or
// given up by Add (answer 3 or 4) or Remove, lives as long as its holders keep it. Searches and
// walks hold the list's reader lock, changes its writer lock; ForEach calls its function under
// the reader lock, so the function must not change the list.
//
// The file: one entry per record in list order, each line ended by a newline:
//   "*", type (0, 1, 2 or 4), node name, affinity, manager version, flags, then
//   for 1 and 4 the socket address "ip:#127.0.0.1[38213]", for 2 thrunode, product and version.
// Reading accepts LF or CRLF line ends and a last line without one; a line longer than 255
// characters, a missing line, a number that is not one or a text with a control character makes
// the entry bad (0x210102c3, or 0x210102c2 when the file ends inside an entry). The entries read
// before a bad one stay in the list. Writing and appending always write a temporary file beside
// the old one, flush it to disk and rename it over the old one, so a failure leaves the old file
// whole.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/base/ordered_array.h"
#include "framework/proxy/registration.h"

constexpr const char* kRegistrationFileName = "zunndlst";
// A registration file larger than this is refused (0x210102c2) before anything is read.
constexpr long kRegistrationFileMaxBytes = 64L * 1024 * 1024;

// One node of a node lookup page.
struct NodeLookupEntry {
  char name[128];
  char listenerAddress[128];  // empty when the record has none
  char affinity[45];          // cut to 44 characters
  uint32_t flags;
};

class RegistrationList : public OrderedArray {
 public:
  RegistrationList();
  ~RegistrationList() override;

  // 0 added (a held NodeEntry or RPCBindNotReady is replaced), 3 a record of the same kind held
  // the name and was updated from `record`, 4 another kind holds the name (nothing changes).
  int Add(const std::shared_ptr<RegBind>& record);
  std::shared_ptr<RegBind> Find(const char* name);
  // 0 removed (the record goes to *removed when given), 2 absent.
  int Remove(const char* name, std::shared_ptr<RegBind>* removed = nullptr);
  // The first non-zero answer of `function` in list order, else 0.
  int ForEach(int (*function)(void* userData, RegBind* record), void* userData);
  // One page of at most `maximum` nodes from *cursor on; *cursor advances past it, or returns to
  // 0 when no node remains after it.
  void GetMatchingEntries(uint32_t* cursor, uint32_t maximum, uint32_t* count,
                          NodeLookupEntry* entries);
  void PrintThis(bool contents);
  // Records held now.
  long Size();

  // path null = "zunndlst". Answers as the ZUN_ functions below.
  int ReadFile(const char* path);
  int WriteFile(const char* path);
  int AppendRecord(const char* path, const RegBind& record);

 private:
  // One entry: 0 added, 3 duplicate (record dropped), -1 end of file, or an error status.
  int readEntry(FILE* file);
};

// ---- The process-wide list. Each answers 1 (a pointer result null, a file operation 0) when no
// list exists yet.
void ZUN_CreateRegistrationList();
RegistrationList* ZUN_RegistrationList();
int ZUN_FindRegistration(const char* name, int unused, std::shared_ptr<RegBind>* record);
int ZUN_AddRegistration(const char* name, int unused, const std::shared_ptr<RegBind>& record);
int ZUN_RemoveRegistration(const char* name, int unused,
                           std::shared_ptr<RegBind>* removed = nullptr);
int ZUN_ForEachRegistration(int unused, int (*function)(void* userData, RegBind* record),
                            void* userData);
int ZUN_GetMatchingEntries(uint32_t* cursor, int unused, uint32_t maximum, uint32_t* count,
                           NodeLookupEntry* entries);
// 0 the whole file was read (duplicates of RPCBind or SubnodeEntry entries are then rewritten
// out of it); 0x210102c2 the file cannot be opened or an entry lacks a line; 0x210102c3 a bad
// entry; 4 an entry of a name that another kind holds. The file is rewritten only after a
// complete read.
int ZUN_ReadRegistrationFile(const char* path);
// 0, 0x210102c2 when the file cannot be made, or errno of the failed write.
int ZUN_WriteRegistrationFile(const char* path);
int ZUN_AppendRegistration(const char* path, const RegBind& record);
void QVAGX_PrintRegistration();

// A new binding to the target node, which the caller frees with rpc__free_handle:
// 0 bound; 1 null or empty target or null out-pointer; 207 not registered (also without a list);
// 55 a subnode; 60 a NodeEntry or RPCBindNotReady (not online); 64 no address or unknown kind;
// 153 the bind failed.
int ZUN_GetRegistration(const char* target, rpc_handle_t* handle);
int ZILCOMAG(const char* target, rpc_handle_t* handle);
