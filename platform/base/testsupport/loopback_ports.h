// Tests only: where a test looks for loopback ports that it binds by number.
//
// Ports below the system's ephemeral range are never handed to a socket bound to port 0 nor to an
// outgoing connection. So the TIME-WAIT sockets that other tests' connections leave behind cannot
// hold them, and a test running at the same time cannot be handed one between this test's check
// and its bind. Candidates are tried from a start that varies with the process and the time.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>

namespace testports {

// The first port of candidate run number `attempt` (0, 1, ...) of `count` consecutive ports, all
// of them below the ephemeral range (from 10000 up), or anywhere from 10000 up on a system whose
// ephemeral range leaves too little room below it.
inline uint16_t candidateRun(unsigned attempt, unsigned count = 1) {
  unsigned ephemeralLow = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
  const unsigned low = 10000;
  const unsigned high = ephemeralLow > low + 1000 + count ? ephemeralLow - count : 65536 - count;
  const unsigned span = high - low;
  static const unsigned start =
      static_cast<unsigned>(getpid()) * 7919u +
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  return static_cast<uint16_t>(low + (start + attempt * 104729u) % span);
}

}  // namespace testports
