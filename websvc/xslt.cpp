/*
 * Traces the life of each object and every transform request, and answers each request with a
 * fixed failure code.
 */
#include "websvc/xslt.h"

#include "platform/trace/trace.h"

WSQL_XSLT::WSQL_XSLT() { LOQ1_TRACE(loq1::kFlow, "WSQL_XSLT created"); }

WSQL_XSLT::~WSQL_XSLT() { LOQ1_TRACE(loq1::kFlow, "WSQL_XSLT deleted"); }

int WSQL_XSLT::initOnce() { return 0; }

int WSQL_XSLT::transformObject(const char*, uint32_t, const char* stylesheet, char**, uint32_t*) {
  LOQ1_TRACE(loq1::kFlow, "No transform with stylesheet \"%s\"",
             stylesheet == nullptr ? "" : stylesheet);
  return kNotAvailable;
}
