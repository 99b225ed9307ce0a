// Reading the ZOXA_DCH_ settings once per process, and publishing the port a server took.
#include "agent/dch/transport/ipc_settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/setting_number.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

// The process-wide settings. The port may later change to the one a server published.
struct ProcessSettings {
  bool read = false;  // guarded by ZOXA_GetEnvVarsInitLock()
  ipcSockSettings values;
  // Atomic because publishPort stores it without taking the settings lock, and getEnvVariables
  // loads it even when the lock could not be had.
  std::atomic<uint16_t> portNo{kIpcDefaultPort};
};

ProcessSettings& processSettings() {
  static ProcessSettings* settings = new ProcessSettings();  // used by threads until exit
  return *settings;
}

// A setting that is set and not empty.
const char* settingText(const char* name) {
  // The null default makes an unset name and an empty value look alike, so either one falls
  // through to the caller's next source.
  const char* value = VEN1_GetEnv(name, nullptr);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

// Never fails as a whole: a value that is out of range is traced and the next source or the
// default takes its place. Only a missing host name is handed on, through hostNameFailed.
ipcSockSettings ipcSock::readEnvVariables() {
  ipcSockSettings settings;
  if (const char* address = settingText("ZOXA_DCH_ADDR")) {
    settings.dchName.assign(address, strnlen(address, 255));
  } else {
    settings.dchName = ZOX0_LocalHostNameString();
    if (settings.dchName.empty()) {
      LOQ1_TRACE(loq1::kError, "Error: ZOX0_LocalHostNameString failed.");
      settings.hostNameFailed = true;
    }
  }

  // Stays empty until a source yields a valid port. With ZOXA_DCH_PORT at 70000 the value is
  // traced and dropped, then the product specification is asked, and if that has no item either,
  // the result is 1919.
  std::optional<long> port;
  if (const char* text = settingText("ZOXA_DCH_PORT")) {
    port = zox::readSettingNumberInRange(text, 1, 65535);
    if (!port) {
      LOQ1_TRACE(loq1::kError,
                 "Error: ZOXA_DCH_PORT <%s> is not a port number from 1 to 65535; ignored", text);
    }
  }
  if (!port) {
    if (auto item = ZOX0_QueryProductSpec(dch::kProductSpecPort); item && !item->empty()) {
      port = zox::readSettingNumberInRange(item->c_str(), 1, 65535);
      if (!port) {
        LOQ1_TRACE(loq1::kError,
                   "Error: product-specification item 21 <%s> is not a port number from 1 to "
                   "65535; ignored",
                   item->c_str());
      }
    }
  }
  // The narrowing loses nothing, since both sources were held to 1 to 65535.
  settings.portNo = static_cast<uint16_t>(port.value_or(kIpcDefaultPort));

  if (const char* text = settingText("ZOXA_DCH_TIMEOUT")) {
    // There is no second source here: 0 or 86401 leaves the 30 seconds the struct starts with.
    auto timeout = zox::readSettingNumberInRange(text, 1, kIpcMaxTimeoutSeconds);
    if (timeout) {
      settings.timeoutSeconds = static_cast<int>(*timeout);
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: ZOXA_DCH_TIMEOUT <%s> is not a number of seconds from 1 to %d; using %d",
                 text, kIpcMaxTimeoutSeconds, kIpcDefaultTimeoutSeconds);
    }
  }
  const char* trap = VEN1_GetEnv("ZOXA_DCH_TRAPEMIT", nullptr);
  // Only the first character counts, so "yes" turns it on while "1" or "true" leaves it off.
  settings.trapEmit = (trap != nullptr && (trap[0] == 'Y' || trap[0] == 'y')) ? 1 : 0;
  ZOX0_WinSockInitialization();
  return settings;
}

ipcSockSettings ipcSock::getEnvVariables() {
  ProcessSettings& process = processSettings();
  zeg::Mutex& lock = ZOXA_GetEnvVarsInitLock();
  ipcSockSettings copy;
  // Without the lock, values may be half written by another thread, so the caller gets the
  // built-in defaults, with an empty dchName, and just the atomic port.
  if (ZOXA_GetLock(lock, &process) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: unable to acquire the settings lock");
    copy.portNo = process.portNo.load();
    return copy;
  }
  if (!process.read) {
    process.read = true;
    process.values = readEnvVariables();
    process.portNo.store(process.values.portNo);
  }
  copy = process.values;
  ZOXA_ReleaseLock(lock, &process);
  // Replaces the port as first read with the current one: if 1919 was read and a server then
  // published 1920, the copy says 1920.
  copy.portNo = process.portNo.load();
  return copy;
}

ipcSockOptions ipcSockOptions::fromSettings() {
  // The clock and exitHandler stay unset, which selects the system clock and an immediate exit.
  ipcSockSettings settings = ipcSock::getEnvVariables();
  ipcSockOptions options;
  options.dchName = settings.dchName;
  options.port = settings.portNo;
  options.timeoutSeconds = settings.timeoutSeconds;
  return options;
}

void ipcSock::publishPort(uint16_t port, int offset, bool personality) {
  portNo_.store(port);
  processSettings().portNo.store(port);
  // Kept in the process's own settings, not in the environment: other threads may be reading
  // the environment now.
  ZOXA_SetPublishedDchPort(port);
  std::string text = std::to_string(port);
  // A result of 0 counts as failure and is only traced; the port stored above stays in force for
  // this process.
  if (ZOX0_UpdateProductSpec(dch::kProductSpecPort, text.c_str()) == 0) {
    LOQ1_TRACE(loq1::kError, "Error: Unable to reset port value to <%s>", text.c_str());
  }
  if (!personality) {
    std::string offsetText = std::to_string(offset);
    if (ZOX0_UpdateProductSpec(dch::kProductSpecPortOffset, offsetText.c_str()) == 0) {
      LOQ1_TRACE(loq1::kError, "Error: Unable to reset port offset value to <%s>",
                 offsetText.c_str());
    }
  }
}
