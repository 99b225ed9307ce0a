/*
 * Writes failure reports to the error trace and, in the throwing forms, raises the condition
 * through the fault frames. The reporting functions share report(), while the invariant form
 * writes its own text. Tracing never decides whether a raise happens.
 */
#include "framework/base/ffdc.h"

#include "framework/base/agx_time.h"
#include "framework/base/condition_codes.h"
#include "platform/base/base.h"
#include "platform/base/fault.h"
#include "platform/trace/trace.h"

namespace {
// ctime text of now, with its new-line (the trace drops it).
void nowText(char (&buffer)[32]) {
  time_t now = VEN1_GetTime();
  if (ZIL_ctime(&now, buffer) == nullptr) buffer[0] = '\0';
}

void report(int condition, const char* unit, int line) {
  // Leaves before the time is fetched and formatted when nobody would see the lines.
  if (!LOQ1_On(loq1::kError)) return;
  char when[32];
  nowText(when);
  LOQ1_Printf(loq1::kError, "QVAGX FFDC Report: %s\n", when);
  LOQ1_Printf(loq1::kError,
              "The QVAGX method in file %s at line %d detected the error condition: %d\n",
              unit != nullptr ? unit : "", line, condition);
}
}  // namespace

void qvagx_ras_throw_sa(int condition, const char* unit, int line) {
  // The report must come first because the raise does not return. It shows the condition in
  // decimal: 0x21020002 appears as 553779202.
  report(condition, unit, line);
  HOP1__Raise(static_cast<uint32_t>(condition));
}

void qvagx_ras_no_throw_sa(int condition, const char* unit, int line) { report(condition, unit, line); }

void qvagx_base_ras_report_sa(int condition, const char* unit, int line) {
  report(condition, unit, line);
}

void qvagx_throw_invariant(const char* expression, const char* unit, int line) {
  if (LOQ1_On(loq1::kError)) {
    char when[32];
    nowText(when);
    LOQ1_Printf(loq1::kError, "QVAGX Invariant Violated: %s\n", when);
    LOQ1_Printf(loq1::kError, "Invariant (%s) in file %s at line %d.",
                expression != nullptr ? expression : "", unit != nullptr ? unit : "", line);
  }
  // Outside the trace check, so a violated invariant raises even with the trace off.
  HOP1__Raise(agx::kInvariantViolated);
}
