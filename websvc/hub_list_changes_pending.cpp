// The hub list file changes, until the server start brings them: refused.
#include "platform/trace/trace.h"

int WSQL_Add_New_Hub(const char* name, const char*, const char*, const char*) {
  LOQ1_TRACE(loq1::kError, "Error: hub %s not added: no hub list file support", name);
  return -1;
}

int WSQL_Remove_Hubs(const char*) { return -1; }
