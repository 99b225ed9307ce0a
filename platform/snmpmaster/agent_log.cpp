// The agent's log: QBLog and its relatives, and net-snmp's messages routed into it.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "platform/snmpmaster/agent_internal.h"
#include "platform/snmpmaster/master_agent.h"

namespace {

// Guards logPlain, and keeps stamp and text of one message together when several threads log.
std::mutex logMutex;
bool logPlain = false;

int logToQBLog(int, int, void* serverArgument, void*) {
  auto* message = static_cast<snmp_log_message*>(serverArgument);
  if (message == nullptr || message->msg == nullptr) return 0;
  // QBLog ends each message with a newline of its own, so the library's line ends are cut off; a
  // message of line ends only is dropped.
  std::string text = message->msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) QBLog(1, "net-snmp: %s", text.c_str());
  return 0;
}

}  // namespace

void QBLogPlain(bool plain) {
  std::lock_guard<std::mutex> hold(logMutex);
  logPlain = plain;
}

void QBLog(int /*level*/, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // Formatted before the lock is taken, so other threads wait only for the output. Text beyond
  // 2047 characters is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(logMutex);
  if (!logPlain) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    std::fputs(stamp, stderr);
  }
  std::fprintf(stderr, "quimbo[%d]: %s\n", static_cast<int>(::getpid()), text);
  std::fflush(stderr);
}

void QBError(int level, const char* text) { QBLog(level, "Error: %s", text); }

namespace veltro::detail {

void routeLibraryLog(bool on) {
  if (on) {
    // Both registrations are needed: the log handler below passes messages to the library's
    // logging callbacks, and this one is among them.
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, logToQBLog, nullptr);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_INFO);
  } else {
    // The final 1 asks for a match on the callback argument too, so the nullptr must equal the one
    // registered.
    snmp_unregister_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, logToQBLog, nullptr, 1);
  }
}

}  // namespace veltro::detail
