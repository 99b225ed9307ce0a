/*
 * Opens, binds, queries and closes IPv4 sockets through POSIX calls, and translates errno for
 * callers that compare Windows numbers. Opening runs in a fixed order: argument check, creation,
 * move off descriptor 0, options, bind, then getsockname to learn the port; a failed bind closes
 * the descriptor again. Name lookup and the host name functions work without a socket and hand
 * results back through caller storage or strings. No state is kept between calls.
 */
#include "platform/agentutil/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/trace/trace.h"

namespace {

// Callers use descriptor 0 as "no socket", so a socket must never be 0 (possible when standard
// input was closed). Moves such a descriptor elsewhere, keeping close-on-exec.
int avoidDescriptorZero(int fd) {
  if (fd != 0) return fd;
  // Takes the lowest free descriptor from 1 up. The copy needs close-on-exec set anew, because
  // duplicates do not share that flag.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  // The close below may change errno, which the caller still reads to report why the duplication
  // failed.
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

}  // namespace

// The mapping cannot be reversed, since some errno values share a number: EMFILE and ENFILE both
// give 10024, ENOBUFS and ENOMEM both give 10055.
int windowsSocketError(int errnoValue) {
  switch (errnoValue) {
    case 0:
      return 0;
    case EINTR:
      return kSocketErrorInterrupted;
    case EBADF:
      return 10009;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where the two names have one value, as on Linux, this label would be a duplicate and would
    // not compile.
    case EWOULDBLOCK:
#endif
      return kSocketErrorWouldBlock;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return kSocketErrorMessageSize;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return kSocketErrorAddressInUse;
    case EADDRNOTAVAIL:
      return kSocketErrorAddressNotAvail;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
    case EPIPE:
      return kSocketErrorConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
      return kSocketErrorTimedOut;
    case ECONNREFUSED:
      return kSocketErrorConnectionRefused;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    default:
      return errnoValue;
  }
}

int ZOX0_WinSockInitialization() { return 0; }

// `address` is written only after a successful bind, so on failure it still holds what the caller
// passed.
int ZOX0_OpenLocalSocket(int kind, uint16_t portNetworkOrder, sockaddr_in* address, int candidate,
                         int* socketError, int /*reserved*/) {
  int ignored = 0;
  // A caller may pass null when the reason does not matter; the code below can then store errors
  // without testing the pointer.
  if (socketError == nullptr) socketError = &ignored;
  *socketError = 0;
  if (address == nullptr || (kind != kSocketKindTCP && kind != kSocketKindUDP)) {
    *socketError = windowsSocketError(EINVAL);
    LOQ1_TRACE(loq1::kError, "Error: ZOX0_OpenLocalSocket called with kind %d address %p", kind,
               static_cast<void*>(address));
    return -1;
  }
  int type = kind == kSocketKindTCP ? SOCK_STREAM : SOCK_DGRAM;
  // Setting the flag in the creating call leaves no moment in which another thread's fork and exec
  // could inherit the socket.
  int fd = avoidDescriptorZero(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    *socketError = windowsSocketError(errno);
    LOQ1_TRACE(loq1::kError, "Error: socket(kind %d) failed, errno=%d", kind, errno);
    return -1;
  }
  if (kind == kSocketKindTCP) {
    // Windows lets a server take its port back while old connections are still closing; on
    // Linux that needs SO_REUSEADDR (which still refuses a port with a live listener). UDP does
    // not get it: there it would let two processes share one port.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  // Only the IP address is taken from `address`; its family and port are ignored, so callers need
  // not fill them in.
  sockaddr_in bindAddress{};
  bindAddress.sin_family = AF_INET;
  bindAddress.sin_port = portNetworkOrder;
  bindAddress.sin_addr = address->sin_addr;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0) {
    // Saved at once, because formatting the address and tracing may change errno before it is used
    // again.
    int err = errno;
    *socketError = windowsSocketError(err);
    // Only an occupied port is expected while trying candidates. Another failure, such as an
    // address not on this host, is traced as an error even then.
    if (err == EADDRINUSE && candidate != 0) {
      LOQ1_TRACE(loq1::kFlow, "port %d (kind %d) is in use", ntohs(portNetworkOrder), kind);
    } else {
      LOQ1_TRACE(loq1::kError, "Error: bind to %s port %d (kind %d) failed, errno=%d",
                 dottedAddress(&bindAddress).c_str(), ntohs(portNetworkOrder), kind, err);
    }
    close(fd);
    return -1;
  }
  socklen_t length = sizeof(*address);
  sockaddr_in bound{};
  // When port 0 was asked for, this is how the chosen port becomes known. If the query fails the
  // socket is still returned, with the requested address in place of the bound one.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    *address = bound;
  } else {
    *address = bindAddress;
  }
  return fd;
}

int ZOX0_CloseTheSocket(int socket) {
  // Descriptor 0 means "no socket" to callers; closing it would take away standard input.
  if (socket <= 0) return -1;
  // Not retried on EINTR: Linux releases the descriptor even then, and a retry could close a
  // descriptor that another thread has just been given.
  if (close(socket) != 0 && errno != EINTR) {
    LOQ1_TRACE(loq1::kError, "Error: close of socket %d failed, errno=%d", socket, errno);
    return -1;
  }
  return 0;
}

uint16_t ZOX0_RetrieveSockPort(int socket) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  // The family test keeps bytes of another kind of address from being read as a port. An IPv4
  // socket that is not bound passes it and yields port 0.
  if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(local.sin_port);
}

int ZOX0_SetCloExecFlag(int socket) {
  // The present flags are read first so that adding FD_CLOEXEC keeps the others.
  int flags = fcntl(socket, F_GETFD);
  if (flags < 0 || fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) return -1;
  return 0;
}

int ZOX0_ConvertNameToAddr(const char* name, uint16_t portHostOrder, sockaddr_in* address) {
  if (address == nullptr) return 0;
  *address = sockaddr_in{};
  if (name == nullptr || name[0] == '\0') return 0;
  // Filled on the side and assigned only on success, so a failed lookup leaves the zeroed address
  // and no half-written one.
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(portHostOrder);
  // A dotted address ends here and never reaches the resolver, so it works without name service.
  if (inet_pton(AF_INET, name, &result.sin_addr) == 1) {
    *address = result;
    return 1;
  }
  addrinfo hints{};
  // Limits the answers to IPv4, which the cast of ai_addr to sockaddr_in below relies on.
  hints.ai_family = AF_INET;
  // Naming one socket type avoids the same address being listed once per type; the address found
  // serves TCP as well.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: cannot resolve <%s>: %s", name, gai_strerror(rc));
    if (found != nullptr) freeaddrinfo(found);
    return 0;
  }
  // The first answer is used, and it must be copied before freeaddrinfo releases the list.
  result.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  *address = result;
  return 1;
}

std::string dottedAddress(const sockaddr_in* address) {
  if (address == nullptr) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

std::string ZOX0_LocalHostNameString() {
  char name[256] = {};
  // The last byte is held back and stays zero, because a name that is cut may come without a
  // terminator.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

int ZOX0_GetLocalComputerName(char* buffer) {
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  std::string host = ZOX0_LocalHostNameString();
  // Without a dot, find gives npos and the whole name is kept; "ab.cd.ef" becomes "ab".
  host = host.substr(0, host.find('.'));
  if (host.empty()) return 0;
  if (host.size() > 15) host.resize(15);
  // The cast is needed because toupper is undefined for negative values, which a char above 0x7F
  // can have.
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::memcpy(buffer, host.c_str(), host.size() + 1);
  return 1;
}

int ZOX0_GetLocalHostInfo(char* buffer) {
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  utsname system{};
  if (uname(&system) != 0) return 0;
  std::string info = std::string(system.sysname) + "~" + system.release;
  // With a 5-letter system name the release keeps 10 characters: 5 + 1 + 10 = 16, and the
  // terminator fills the 17th byte.
  if (info.size() > 16) info.resize(16);
  std::memcpy(buffer, info.c_str(), info.size() + 1);
  return 1;
}
