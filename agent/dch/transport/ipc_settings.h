// The ZOXA_DCH_ settings of the transport and what one transport object is told.
//
// The settings are read once per process (ipcSock::getEnvVariables, ipc_settings.cpp); a server
// that had to take a candidate port publishes it (ZOXA_SetPublishedDchPort, platform/dchshared/
// zoxa.h, and product-specification item 21; the environment is left alone), and clients in the
// process built afterwards follow it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/agentutil/clock.h"

constexpr uint16_t kIpcDefaultPort = 1919;
constexpr int kIpcDefaultTimeoutSeconds = 30;
// ZOXA_DCH_TIMEOUT is taken from 1 second to one day.
constexpr int kIpcMaxTimeoutSeconds = 86400;

// A wait for an event (data on a connection, a blocked connection taking data again) cannot
// sleep until a deadline of an injected clock, which moves only when the test moves it: it looks
// at the clock again after this much real time.
constexpr int kIpcInjectedClockLookMs = 10;

// The process-wide ZOXA_DCH_ settings.
struct ipcSockSettings {
  std::string dchName;                         // ZOXA_DCH_ADDR, else the local host name
  uint16_t portNo = kIpcDefaultPort;           // ZOXA_DCH_PORT, else item 21, else 1919
  int timeoutSeconds = kIpcDefaultTimeoutSeconds;  // ZOXA_DCH_TIMEOUT
  int trapEmit = 0;                            // ZOXA_DCH_TRAPEMIT begins with Y or y
  bool hostNameFailed = false;                 // no ZOXA_DCH_ADDR and no local host name
};

// What one ipcSock object is told: where the DCH is, its port and time-out (defaults from the
// process-wide settings), its clock, and the hook for ending the process.
struct ipcSockOptions {
  std::string dchName;
  uint16_t port = kIpcDefaultPort;
  int timeoutSeconds = kIpcDefaultTimeoutSeconds;
  // Every deadline and pause of the transport: the idle-connection time-out, the port retries,
  // the pause between UDP reply datagrams, the pause after failed accepts, the wait for a
  // blocked reply. Null: zox::systemClock(). Must outlive the transport object.
  zox::Clock* clock = nullptr;
  // Ends the process on a fatal condition, after the message was traced and standard error and
  // standard output were flushed. Empty: exit code `code` at once. When a handler returns
  // (tests), the transport thread ends instead.
  std::function<void(int code)> exitHandler;

  // The process-wide settings (read once) as options.
  static ipcSockOptions fromSettings();
};
