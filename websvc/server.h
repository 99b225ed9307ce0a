// The library's entry points: zafstart runs the server (in "test" or "START" mode on the calling
// thread, or as the service "BriskWebServer" when the host gave no parameters) and zafstop, called
// by the host on another thread, stops it.
//
// Threads: startServer occupies its caller's thread (the host's, or the service's worker) until
// every hub's listener thread has ended and been joined, hubs added while running included.
// stopServer stops the listeners (requests in flight finish), waits at most 120 seconds on the
// injectable clock for the server to end, and only then ends the request engine.
#pragma once

#include <chrono>
#include <functional>

#include "websvc/anchor.h"

namespace zox {
class Clock;
}

// What the host offers the library for "START": the lookup of its description of the local hub
// (0 and anchor.localHub set when found) and the test of a host parameter (0 when the parameter
// `name` has the value `value`). Set before zafstart; either may be empty (then it fails).
struct WSQL_HostServices {
  std::function<int(WSQL_Anchor& anchor)> lookupDescription;
  std::function<int(const char* name, const char* value)> testParameter;
};
void WSQL_SetHostServices(WSQL_HostServices services);

// The clock for the stop's deadline and the end's pause (null: the real clock). Tests.
void WSQL_SetServerClock(zox::Clock* clock);
// The server's clock: the one set by WSQL_SetServerClock, else the real one. Also the clock of
// the export's file-name date-time variable and of the snapshot's write time.
zox::Clock& WSQL_GetServerClock();
// What the mode "no parameters" runs (by default the service dispatcher with ServiceMain of the
// service "BriskWebServer"): non-zero when it ran, 0 with the error code in *error. Tests.
void WSQL_SetServiceDispatcher(std::function<int(unsigned* error)> dispatcher);

// Always 0; in "test" and "START" after the server has ended.
int zafstart(WSQL_Anchor* anchor);
// True for the first parameters with which zafstart runs the server: "test" and "START", in any
// case. zafstart traces any other as unsupported.
bool WSQL_SupportedMode(const char* parm0);
// Always 0: stopServer(anchor).
int zafstop(WSQL_Anchor* anchor);

// Runs the server on the calling thread until every hub's listener thread has ended. 0.
int startServer(WSQL_Anchor* anchor);
// Stops the listeners, waits for the server's end (at most 120 seconds), then ends the request
// engine. 0. With a hosted anchor it waits on the anchor's completion; otherwise on the end of
// the server run of this process.
int stopServer(WSQL_Anchor* anchor);
// Waits on the hosted anchor until its completion flag is set or the deadline passes: 0 with
// *value the completion value (completion then reset to 0), or ETIMEDOUT.
int waitForServerEnd(WSQL_Anchor* anchor, int* value, std::chrono::steady_clock::time_point deadline);

// Tests: true while a startServer runs in this process.
bool WSQL_Server_Running();
