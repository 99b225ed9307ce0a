// For tests: net-snmp's snmpget and snmpset (Debian package "snmp") run against 127.0.0.1 only,
// and a free UDP port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tests/e2e/testsupport/e2e_process.h"

namespace snmptest {

// A UDP port free on 127.0.0.1 now (0 when none was found).
inline uint16_t freeUdpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (bound) return ntohs(address.sin_port);
  }
  return 0;
}

// A socket bound to UDP `port` on all addresses, so that an agent cannot take it (-1 on failure).
inline int holdUdpPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `snmpget -v2c` of one numeric OID at 127.0.0.1:<port>, the value alone ("-Oqv"), with the
// time-out and retries given. Exit status 0 and the value, or non-zero (no answer, refused).
inline std::pair<int, std::string> snmpget(uint16_t port, const std::string& community,
                                           const std::string& oid, int timeoutSeconds = 5,
                                           int retries = 1) {
  auto result = e2e::runProgram({"/usr/bin/snmpget", "-v2c", "-c", community, "-m", "", "-On", "-Oqv",
                            "-t", std::to_string(timeoutSeconds), "-r", std::to_string(retries),
                            "127.0.0.1:" + std::to_string(port), oid});
  while (!result.second.empty() && result.second.back() == '\n') result.second.pop_back();
  return result;
}

// `snmpset -v2c` of one numeric OID at 127.0.0.1:<port> to `value` of net-snmp's `type` letter
// ("s" a string, "i" an integer). Exit status 0 when the agent took it.
inline int snmpset(uint16_t port, const std::string& community, const std::string& oid,
                   const std::string& type, const std::string& value) {
  return e2e::runProgram({"/usr/bin/snmpset", "-v2c", "-c", community, "-m", "", "-t", "5", "-r", "1",
                          "127.0.0.1:" + std::to_string(port), oid, type, value})
      .first;
}

constexpr const char* kSysDescr = ".1.3.6.1.2.1.1.1.0";
constexpr const char* kSysObjectId = ".1.3.6.1.2.1.1.2.0";
constexpr const char* kSysContact = ".1.3.6.1.2.1.1.4.0";
constexpr const char* kEngineId = ".1.3.6.1.6.3.10.2.1.1.0";
constexpr const char* kEngineBoots = ".1.3.6.1.6.3.10.2.1.2.0";

}  // namespace snmptest
