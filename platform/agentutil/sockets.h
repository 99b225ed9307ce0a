// Socket services of the agent utility library: opening bound local sockets, closing them, their
// local port, name resolution and the local host's names.
//
// Sockets are POSIX IPv4 sockets. Every socket these functions create is close-on-exec from the
// start. Socket errors are reported as the Windows socket error numbers that callers test (see
// windowsSocketError); the most important are 10048 (address in use) and 10049 (address not
// available). All functions are thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// Windows socket error numbers that callers of this layer compare against.
constexpr int kSocketErrorInterrupted = 10004;       // EINTR
constexpr int kSocketErrorWouldBlock = 10035;        // EAGAIN / EWOULDBLOCK
constexpr int kSocketErrorMessageSize = 10040;       // EMSGSIZE
constexpr int kSocketErrorAddressInUse = 10048;      // EADDRINUSE
constexpr int kSocketErrorAddressNotAvail = 10049;   // EADDRNOTAVAIL
constexpr int kSocketErrorConnectionReset = 10054;   // ECONNRESET
constexpr int kSocketErrorTimedOut = 10060;          // ETIMEDOUT
constexpr int kSocketErrorConnectionRefused = 10061; // ECONNREFUSED

// Socket kinds of ZOX0_OpenLocalSocket.
constexpr int kSocketKindTCP = 1;
constexpr int kSocketKindUDP = 2;

// Maps an errno value to the Windows socket error number of the same meaning. An errno without
// a Windows counterpart is returned unchanged (always below 10000, so it never matches one).
int windowsSocketError(int errnoValue);

// Nothing needs starting on this system; kept so that callers can keep their start-up order.
// Returns 0.
int ZOX0_WinSockInitialization();

// Opens a socket of `kind` (1 TCP, 2 UDP) and binds it to `portNetworkOrder` (0: any free port)
// on the IPv4 address in `address` (0.0.0.0, the usual case, binds all interfaces). `address`
// is a 16-byte IPv4 socket address; on success it receives the address actually bound (with the
// port chosen by the system when 0 was asked for). A TCP socket may rebind a port whose old
// connections are still closing (as Windows allows), but never one with a live listener; a UDP
// port is exclusive.
// `candidate` non-zero says the port is one of several the caller will try: an occupied port is
// then traced at the flow level only. `reserved` is not used.
// Returns the socket (above 0; never descriptor 0, which callers treat as "none"), or -1 with
// `*socketError` set to the Windows error number (10048 address in use, 10049 address not
// available, ...). `*socketError` is 0 on success.
int ZOX0_OpenLocalSocket(int kind, uint16_t portNetworkOrder, sockaddr_in* address, int candidate,
                         int* socketError, int reserved);

// Closes `socket`. Returns 0, or -1 (with the error traced) when it was not an open descriptor.
// A socket of 0 or below ("none" to every caller) is left alone and gives -1.
int ZOX0_CloseTheSocket(int socket);

// Local port of `socket` in host order, 0 when it has none or is not a socket.
uint16_t ZOX0_RetrieveSockPort(int socket);

// Marks `socket` not to be inherited by programs started later. Returns 0 on success, -1 else.
int ZOX0_SetCloExecFlag(int socket);

// Resolves `name` (a dotted IPv4 address, or a host name looked up through the system resolver)
// and `portHostOrder` into `address`. Non-zero on success; 0 (address zeroed) when the name is
// null, empty or cannot be resolved to an IPv4 address.
int ZOX0_ConvertNameToAddr(const char* name, uint16_t portHostOrder, sockaddr_in* address);

// Dotted text of an IPv4 socket address ("" when `address` is null).
std::string dottedAddress(const sockaddr_in* address);

// The local host name as the system reports it; empty when it cannot be read.
std::string ZOX0_LocalHostNameString();

// The computer name into `buffer` of 16 bytes: the first label of the host name, upper-cased,
// at most 15 characters, terminated. Non-zero on success; 0 (buffer empty) on failure.
int ZOX0_GetLocalComputerName(char* buffer);

// A short description of the host's system into `buffer` of 17 bytes: "<system>~<release>"
// (for example "Linux~6.1.0"), cut to 16 characters, terminated. Non-zero on success.
int ZOX0_GetLocalHostInfo(char* buffer);
