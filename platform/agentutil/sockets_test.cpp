/*
 * Exercises the socket layer against the real system, with sockets bound, connected and closed
 * inside the test process. Port 0 is used where just a free port is needed, so runs do not depend
 * on fixed numbers. The helper open builds the address and calls ZOX0_OpenLocalSocket; inside this
 * namespace it hides the system call of the same name. Expected host names are read from the
 * system and cut by the same rules. The tests share one descriptor table, so standard input must
 * be put back after it was closed.
 */
#include "platform/agentutil/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Opens a socket through the layer on `port` (host order) of `address`.
int open(int kind, uint16_t port, int* error, const char* address = "0.0.0.0") {
  // The family stays 0 on purpose of no caller: ZOX0_OpenLocalSocket reads only sin_addr from this
  // address.
  sockaddr_in where{};
  inet_pton(AF_INET, address, &where.sin_addr);
  return ZOX0_OpenLocalSocket(kind, htons(port), &where, 0, error, 0);
}

TEST(Sockets, OpenBindsAndReportsThePortTaken) {
  for (int kind : {kSocketKindTCP, kSocketKindUDP}) {
    SCOPED_TRACE(kind == kSocketKindTCP ? "TCP" : "UDP");
    sockaddr_in where{};
    // Starts at a value other than 0, so that the check below proves that success writes the 0.
    int error = -1;
    int fd = ZOX0_OpenLocalSocket(kind, 0, &where, 0, &error, 0);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(where.sin_family, AF_INET);
    EXPECT_NE(where.sin_port, 0) << "the address out holds the port the system chose";
    EXPECT_EQ(ZOX0_RetrieveSockPort(fd), ntohs(where.sin_port));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ZOX0_CloseTheSocket(fd), 0);
  }
}

TEST(Sockets, OccupiedAndForeignAddressesAreToldApart) {
  int error = 0;
  int udp = open(kSocketKindUDP, 0, &error);
  ASSERT_GT(udp, 0);
  uint16_t udpPort = ZOX0_RetrieveSockPort(udp);
  int tcp = open(kSocketKindTCP, 0, &error);
  ASSERT_GT(tcp, 0);
  // Listening is what makes the port refuse a second socket. Both sockets have SO_REUSEADDR, and
  // Linux lets two such sockets share a port while neither listens.
  ASSERT_EQ(listen(tcp, 5), 0);
  uint16_t tcpPort = ZOX0_RetrieveSockPort(tcp);
  // A TCP socket bound without SO_REUSEADDR by another program, not listening.
  int plain = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  // SO_REUSEADDR on the second socket alone does not help; Linux wants it on both, so this port
  // counts as occupied without a listener.
  uint16_t plainPort = ZOX0_RetrieveSockPort(plain);

  struct Case {
    const char* what;
    int kind;
    uint16_t port;
    const char* address;
    int error;
  };
  const Case cases[] = {
      {"UDP port taken", kSocketKindUDP, udpPort, "0.0.0.0", kSocketErrorAddressInUse},
      {"TCP port with a listener", kSocketKindTCP, tcpPort, "0.0.0.0", kSocketErrorAddressInUse},
      {"TCP port bound elsewhere", kSocketKindTCP, plainPort, "0.0.0.0", kSocketErrorAddressInUse},
      {"address not on this host", kSocketKindUDP, 0, "192.0.2.1", kSocketErrorAddressNotAvail},
      {"address not on this host", kSocketKindTCP, 0, "192.0.2.1", kSocketErrorAddressNotAvail},
      {"unknown kind", 3, 0, "0.0.0.0", 10022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int socketError = 0;
    EXPECT_LE(open(c.kind, c.port, &socketError, c.address), 0);
    EXPECT_EQ(socketError, c.error);
  }
  close(plain);
  ZOX0_CloseTheSocket(tcp);
  ZOX0_CloseTheSocket(udp);
}

// A restarted server takes its TCP port back although connections of the old one are still
// closing, as it could on Windows.
TEST(Sockets, TcpPortCanBeTakenBackWhileOldConnectionsClose) {
  int error = 0;
  int listener = open(kSocketKindTCP, 0, &error, "127.0.0.1");
  ASSERT_GT(listener, 0);
  ASSERT_EQ(listen(listener, 5), 0);
  uint16_t port = ZOX0_RetrieveSockPort(listener);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GT(accepted, 0);
  close(accepted);  // the server side closes first and keeps the closing state
  close(listener);
  // The accepted connection still occupies the port, so without SO_REUSEADDR this bind would fail
  // with address in use.
  int again = open(kSocketKindTCP, port, &error, "127.0.0.1");
  EXPECT_GT(again, 0) << "error " << error;
  close(again);
  // Closed last, so that the old connection is still only half closed during the second open.
  close(client);
}

TEST(Sockets, DescriptorZeroIsNeverHandedOut) {
  // Keeps standard input reachable under another number while descriptor 0 is free.
  int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  close(0);
  int error = 0;
  // A new socket gets the lowest free descriptor, now 0, so the layer has to move it.
  int fd = open(kSocketKindUDP, 0, &error);
  // Must be read before dup2 fills descriptor 0 again. It shows that the original was closed after
  // the move and not left open.
  bool zeroStillFree = fcntl(0, F_GETFD) < 0;
  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_GT(fd, 0);
  EXPECT_TRUE(zeroStillFree);
  ZOX0_CloseTheSocket(fd);
}

TEST(Sockets, CloseLeavesNonSocketValuesAlone) {
  EXPECT_EQ(ZOX0_CloseTheSocket(0), -1);
  EXPECT_EQ(ZOX0_CloseTheSocket(-999), -1);
  EXPECT_GE(fcntl(0, F_GETFD), 0) << "descriptor 0 stays open";
  int error = 0;
  int fd = open(kSocketKindUDP, 0, &error);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(ZOX0_CloseTheSocket(fd), 0);
  // The number has not been given out again in between, so this close meets an unused descriptor
  // and fails with EBADF.
  EXPECT_EQ(ZOX0_CloseTheSocket(fd), -1);
  EXPECT_EQ(ZOX0_RetrieveSockPort(fd), 0);
  EXPECT_EQ(ZOX0_SetCloExecFlag(fd), -1);
}

TEST(Sockets, ErrnoValuesMapToWindowsNumbers) {
  struct Case {
    int errnoValue;
    int windows;
  };
  // The expectations are literal numbers, so a wrong value in one of the named constants would
  // show up too.
  const Case cases[] = {
      {0, 0},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {ECONNRESET, 10054},
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {EINTR, 10004},
      {ENOENT, ENOENT},  // no Windows counterpart: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(windowsSocketError(c.errnoValue), c.windows) << c.errnoValue;
}

TEST(Sockets, NamesResolveToIPv4Addresses) {
  sockaddr_in address{};
  ASSERT_NE(ZOX0_ConvertNameToAddr("127.0.0.1", 1919, &address), 0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(address.sin_port, htons(1919));
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(dottedAddress(&address), "127.0.0.1");

  // Not a dotted address, so this one goes through the system resolver and needs the host to know
  // localhost.
  ASSERT_NE(ZOX0_ConvertNameToAddr("localhost", 80, &address), 0);
  EXPECT_EQ(dottedAddress(&address), "127.0.0.1");

  // The cast gives both elements one type; a bare nullptr next to "" would leave the list's type
  // undeducible.
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    // A leftover value that the failing call has to clear.
    address.sin_port = 1;
    EXPECT_EQ(ZOX0_ConvertNameToAddr(bad, 80, &address), 0);
    EXPECT_EQ(address.sin_port, 0) << "the address is zeroed on failure";
  }
}

TEST(Sockets, LocalNames) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(ZOX0_LocalHostNameString(), host);

  char computer[16];
  // The fill leaves no zero byte in the buffer, so the comparison below relies on the terminator
  // the function writes.
  std::memset(computer, 'x', sizeof(computer));
  ASSERT_NE(ZOX0_GetLocalComputerName(computer), 0);
  std::string expected = std::string(host).substr(0, std::string(host).find('.')).substr(0, 15);
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(computer), expected);

  char info[17];
  std::memset(info, 'x', sizeof(info));
  ASSERT_NE(ZOX0_GetLocalHostInfo(info), 0);
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  std::string full = std::string(system.sysname) + "~" + system.release;
  EXPECT_EQ(std::string(info), full.substr(0, 16));
}

}  // namespace
