// The error record of the patch installer.
//
// The caller owns one record per job, starting at code 0 and an empty message, and passes its
// address (or nullptr) to every operation. An operation that fails writes both members when the
// address is not null; it never clears what an earlier operation wrote (the one exception is the
// descriptor's optional properties, see patchdescriptor.h). The operation's own result says
// whether it succeeded; the record says why not. The code becomes the exit code of the program.
#pragma once

#include <cstdint>
#include <string>

struct ErrorInfo {
  int32_t code = 0;
  std::string message;  // the formatted catalogue text that explains the code
};

// Error codes set by the library (the rest belong to the installer's later stages).
constexpr int32_t kErrorIniProperty = 4;        // ERROR_INIFILE_PROP, the parse goes on
constexpr int32_t kErrorIniCantRead = 5;        // ERROR_INIFILE_CANT_READ
constexpr int32_t kErrorPatchMissingSection = 6;  // ERROR_PATCH_MISSING_SECTION
constexpr int32_t kErrorPatchMissingProperty = 7;  // ERROR_PATCH_MISSING_PROP
// The exit code of a run whose child process could not be started.
constexpr int32_t kExitCouldNotStartProcess = 999;
