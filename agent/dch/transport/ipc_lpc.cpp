/*
 * Keeps the LPC transport type constructible where LPC is not available: the constructor records
 * an error, writes fail with -1, and client addresses are ignored.
 */
#include "agent/dch/transport/ipc_transport.h"
#include "platform/trace/trace.h"

ipcLPC::ipcLPC(int typeOfServiceArg, int /*connectTo*/) : DCHipc(typeOfServiceArg) {
  LOQ1_TRACE(loq1::kError,
             "Error: IPC type 2 (LPC) is not available on this system; set ZOXA_DCH_IPCTYPE to 1 "
             "(sockets)");
  setIPCError(1);
  _lpcError = getIPCError();
}

ipcLPC::~ipcLPC() = default;

int ipcLPC::ipcWrite(const void*, int, int) { return -1; }
void ipcLPC::setClientAddr(const void*, int) {}
