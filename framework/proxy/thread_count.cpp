/*
 * Turns a setting's text into a thread count in two steps, reading the number and then settling it
 * against a rule that holds the default, the limit and the optional warning.
 */
#include "framework/proxy/thread_count.h"

#include "platform/agentutil/setting_number.h"
#include "platform/trace/trace.h"

const ThreadCountRule kRequestThreadRule{
    "ZUNNMTHR", 10, 100,
    "Double check ZUNNUMTHREADS in your zivcnfg file, it is asking for %d threads which may be more than you "
    "intended"};
const ThreadCountRule kPersistScanThreadRule{
    "ZUN_PSCANTHREADS", 4, 20,
    "Double check ZUN_PSCANTHREADS in your ziv env file, it is asking for %d threads which may be more than you "
    "intended"};
const ThreadCountRule kListenThreadRule{"QVAGX_LISTEN_THREADS", 5, 256, nullptr};
const ThreadCountRule kDiscoveryThreadRule{"ZUN_DISCOVER_THREADS", 5, 64, nullptr};

int settleThreadCount(int asked, const ThreadCountRule& rule) {
  if (asked <= 0) return rule.fallback;
  // The limit itself is allowed without a trace: under kRequestThreadRule 100 stays 100, while 101
  // is traced and becomes 100.
  if (asked <= rule.most) return asked;
  if (rule.warning != nullptr) {
    LOQ1_Printf(loq1::kError, rule.warning, asked);
    LOQ1_Printf(loq1::kError, "Using the max default number of threads instead.");
  } else {
    // Reached by rules without a warning: 300 asked under kListenThreadRule is traced with the
    // setting's name and becomes 256.
    LOQ1_TRACE(loq1::kError, "Error: %s asks for %d threads, %d are used", rule.setting, asked, rule.most);
  }
  return rule.most;
}

int threadCountAsked(const char* text) { return zox::readSettingNumber(text).value; }

int readThreadCount(const char* text, const ThreadCountRule& rule) {
  return settleThreadCount(threadCountAsked(text), rule);
}
