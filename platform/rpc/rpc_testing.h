// Test hooks of the RPC runtime.
#pragma once

#include <cstdint>

// Makes rpc__sar on the calling thread declare `drep` as the representation of the request bodies
// it sends (a test that wrote a body big-endian or in EBCDIC says so); 0xFFFFFFFF restores the
// local one. A server stub that calls it on its listen thread declares the representation of
// the reply it writes for that one call.
void rpcDeclareRepresentationForTest(uint32_t drep);
