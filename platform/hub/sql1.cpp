// Placeholder until the hub calls are in: every call answers SQL1_REFUSED.
#include "platform/hub/sql1.h"
int32_t SQL1_LbLookup(uint32_t, const char*, const void*, const void*, const void*, const void*,
                      const char**, const char**, int32_t* count, SQL1_LbLookupResult** lookup) {
  if (count) *count = 0;
  if (lookup) *lookup = nullptr;
  return SQL1_NOT_FOUND;
}
int32_t SQL1_DestroyLbLookup(SQL1_LbLookupResult*, int32_t) { return 0; }
const SQL1_ClientInfo* sql1cpli() {
  static const SQL1_ClientInfo info{{' '}, {' '}, {'1', '2', '7', '.', '0', '.', '0', '.', '1'}};
  return &info;
}
int32_t sql1cpth(const char*, const SQL1_ClientInfo*, SQL1_Handle*) { return SQL1_REFUSED; }
int32_t SQL1_ClosePath(SQL1_Handle) { return SQL1_STALE_HANDLE; }
int32_t SQL1_GetAttributes(SQL1_Handle, SQL1_Attribute*, int32_t) { return SQL1_STALE_HANDLE; }
int32_t SQL1_SetAttributes(SQL1_Handle, const SQL1_Attribute*, int32_t) { return SQL1_STALE_HANDLE; }
int32_t SQL1_Prepare(SQL1_Handle, const char*, SQL1_Handle*) { return SQL1_STALE_HANDLE; }
int32_t SQL1_CloseStatement(SQL1_Handle) { return SQL1_STALE_HANDLE; }
int32_t SQL1_CreateRequest(SQL1_Handle, int32_t, SQL1_Completion*, SQL1_Handle*, SQL1_Handle*) {
  return SQL1_STALE_HANDLE;
}
int32_t SQL1_Describe(SQL1_Handle, SQL1_Descriptors**, SQL1_Descriptors**) { return SQL1_STALE_HANDLE; }
int32_t SQL1_Open(SQL1_Handle, SQL1_Descriptors*) { return SQL1_STALE_HANDLE; }
int32_t SQL1_Fetch(SQL1_Handle, SQL1_Descriptors*) { return SQL1_STALE_HANDLE; }
int32_t SQL1_CloseRequest(SQL1_Handle) { return SQL1_STALE_HANDLE; }
int32_t SQL1_DropRequest(SQL1_Handle) { return SQL1_STALE_HANDLE; }
void SQL1_InjectFault(const char*, int32_t, int32_t) {}
std::vector<SQL1_LogEntry> SQL1_StatementLog(const char*) { return {}; }
void SQL1_ClearStatementLog(const char*) {}
void SQL1_SetRegistryPath(const std::string&) {}
std::string SQL1_RegistryPath() { return {}; }
