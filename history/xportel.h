// xportel: hands its whole command line to the history-export library's export command
// (ZAB_ExportCommand, platform/histexport) and ends with its result. No options of its own.
#pragma once

namespace history {

// Calls ZAB_ExportCommand(argc, argv) once with the unchanged count and vector (program name
// included), traces the entry and the result, and answers the result (the exit code).
int XportelMain(int argc, char* argv[]);

}  // namespace history
