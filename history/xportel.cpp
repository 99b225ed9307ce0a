/*
 * Wraps the library's export command in trace output and passes its result through as the exit
 * code.
 */
#include "history/xportel.h"

#include "platform/histexport/histexport.h"
#include "platform/trace/trace.h"

namespace history {

int XportelMain(int argc, char* argv[]) {
  LOQ1_SCOPE();
  const int result = ZAB_ExportCommand(argc, argv);
  LOQ1_TRACE(loq1::kFlow, "ZAB_ExportCommand returned %d", result);
  return result;
}

}  // namespace history
