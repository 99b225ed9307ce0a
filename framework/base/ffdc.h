// Failure reports (FFDC reports) of the framework base. Each writes two error lines when the error
// trace is on; the throwing ones then raise through the fault frames (platform/base/fault.h), which
// unwinds to the innermost HOP1_RunInFrame of the calling thread.
#pragma once

// "QVAGX FFDC Report: <ctime>" and "The QVAGX method in file <unit> at line <line> detected the
// error condition: <condition in decimal>", then raises `condition`.
[[noreturn]] void qvagx_ras_throw_sa(int condition, const char* unit, int line);
// The same two lines, no raise.
void qvagx_ras_no_throw_sa(int condition, const char* unit, int line);
void qvagx_base_ras_report_sa(int condition, const char* unit, int line);
// "QVAGX Invariant Violated: <ctime>" and "Invariant (<expression>) in file <unit> at line
// <line>.", then raises 0x21020000.
[[noreturn]] void qvagx_throw_invariant(const char* expression, const char* unit, int line);
