// Run-time loading of the base library (the CNT1_ calls), on dlopen.
//
// Libraries are loaded only from the processor directory "zewproc" beside the running program,
// by full path; a library name holding "/" (or that is empty, "." or "..") is refused, so no
// search path, working directory or command-line text decides which code runs.
#pragma once

#include <string>

enum : int {
  CNT1_OK = 0,
  CNT1_BAD_NAME = 1,
  CNT1_NOT_LOADED = 2,
  CNT1_NO_ENTRY = 3,
};

// Nothing to set up on this platform; kept for the callers' order of calls. Always CNT1_OK.
int CNT1_Initialize();

// The directory libraries are loaded from: "<directory of the running program>/zewproc".
std::string CNT1_LibraryDirectory();

// Loads `library` from CNT1_LibraryDirectory() and finds `entry` in it. The library stays loaded
// until the process ends. *function and *handle are set only on CNT1_OK.
int CNT1_Load(const std::string& library, const std::string& entry, void** function,
              void** handle);
