// Transport of the DCH server: where every message of a data provider or consumer enters the
// agent, and how replies leave it.
//
//  - DCHipc: the abstract transport with the bounded request queue (ipc_queue.h).
//  - ipcSock: UDP and TCP on one DCH port. A server-type object (type of service 2) runs the
//    transport thread (IPCServerThread), which chooses and binds the port on all interfaces
//    (ipc_port_choice.cpp), then runs the socket loop (ipc_socket_loop.h): up to 64 TCP
//    connections, every message gathered whole and put into the queue; the request thread takes
//    messages out with ipc_get_data. A client-type object (1, or 3 without a TCP socket) carries
//    replies (ipc_reply.cpp): over the requester's TCP connection, or as UDP datagrams of at most
//    8192 bytes to the address given with setClientAddr.
//  - ipcLPC: the LPC transport, which this system does not have; it refuses to start.
//
// A DCH message, as the transport sees it, is a run of bytes whose first four bytes are its total
// length (themselves included), big-endian. Besides messages the queue carries three control texts
// of the transport, without a terminating zero: dch::kServerReadyText once the port is bound and
// listening, dch::kDisconnectText when a TCP client went away (connection number in
// connectedSockFD), dch::kResendText when a TCP message could not be taken whole.
//
// Threads: the transport thread is the only producer of the queue and the only user of the server
// object's sockets; one request thread is the only consumer; a reply object is used by one thread
// at a time. stop() (also run by the destructor) ends the transport thread and wakes the request
// thread, which then gets IPC_STOPPED.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/dch/transport/ipc_queue.h"
#include "agent/dch/transport/ipc_settings.h"
#include "platform/agentutil/clock.h"

// TCP connections of outside peers served at a time; a further one is refused and closed.
constexpr int kIpcMaxClients = 64;
// The agent's own connections (isAgentOwnConnection) served at a time, beside those: slots that
// providers hold never refuse the agent's own requests.
constexpr int kIpcMaxOwnClients = 64;
constexpr int kIpcClientSlots = kIpcMaxClients + kIpcMaxOwnClients;

// True when TCP connection `connectedSockFD` of the DCH port is one of this process's own
// connections to it, known by both of its ends (ZOXA_RegisterOwnConnection), which no outside
// peer can present. The one rule by which the transport gives the agent's connections slots of
// their own and the server parks the agent's data waits outside the bounds it sets for outside
// peers. False for 0 (UDP) and for a descriptor that is not a connected IPv4 TCP socket. Any
// thread, while the descriptor is open.
bool isAgentOwnConnection(int connectedSockFD);
// Size of one TCP read and the largest UDP request datagram taken.
constexpr int kIpcReadSize = 4096;
// Largest datagram of a UDP reply, and so of a piece a client reads.
constexpr int kIpcUdpReplySize = 8192;
// Datagrams a client joins at most into one reply: a longer UDP reply is refused (the client
// gets status -1 instead).
constexpr int kIpcMaxUdpReplyPieces = 32;

// Values of ipcSock's _sockError.
constexpr int kSockOk = 0;
constexpr int kSockFailed = 1;         // an operation failed; the transport goes on
constexpr int kSockWaitFailed = 2;     // the wait for readiness failed (ends IPCServer)
constexpr int kSockEndedFatally = 3;   // a fatal condition was reported to the exit handler,
                                       // which returned (tests); IPCServer ended

// The abstract transport.
class DCHipc {
 public:
  // typeOfService: 1 client, 2 server, 3 client without a TCP socket. Reads the IPC type
  // (ZOXA_GetIPCtype), which only decides how client addresses are traced.
  explicit DCHipc(int typeOfService);
  // Stops and joins the transport thread when a derived class has not done so already, then
  // frees the queue. Derived classes call stop() first in their own destructor.
  virtual ~DCHipc();
  DCHipc(const DCHipc&) = delete;
  DCHipc& operator=(const DCHipc&) = delete;

  // Sends `length` bytes: on TCP connection `connectedSockFD`, or, when it is 0, by UDP to the
  // address of the last setClientAddr. Returns the number of bytes sent, or -1.
  virtual int ipcWrite(const void* data, int length, int connectedSockFD) = 0;
  // Copies the 16-byte IPv4 socket address at `address` (which must hold at least 16 bytes) as
  // the destination of UDP sends; null clears it. `length` is not used.
  virtual void setClientAddr(const void* address, int length) = 0;
  virtual int IPCServer() = 0;
  virtual int IPCClient(int connectTo, int typeOfService) = 0;
  virtual int allocateIPC() = 0;
  virtual int releaseIPC() = 0;
  // Seconds a send waits for a blocked connection.
  virtual int getTimeout();

  // Server type: creates the queue and starts the transport thread. Client types: IPCClient.
  // Returns the error state (0 success).
  int startup(int connectTo);

  // Creates and destroys the request queue (startup and the destructor do this).
  int ipc_new_cb();
  void ipc_delete_cb();

  // Copies one message and its client into the queue; waits while IPC_QSIZE - 1 slots are full.
  // `length` is 0 to kIpcMaxMessageSize; `addrLen` 0 to kIpcAddrSize; `clientName` null (stored
  // as 255 blanks) or at least kIpcMinNameLength characters (longer ones are cut to 255).
  // Returns IPC_OK, IPC_FAILED or IPC_STOPPED; never touches the error state (the request
  // thread owns it).
  int ipc_put_data(int length, const void* data, const void* clientAddr, int addrLen,
                   const char* clientName, int connectedSockFD);

  // Takes the oldest message. `buffer` belongs to the caller and is reused from call to call: it
  // grows to the slot's buffer size when smaller, and after the call holds the message followed
  // by zeros to its end. `dataLength` receives the message's length. `clientAddr` (kIpcAddrSize
  // bytes) receives addrLen bytes, `clientName` (kIpcNameSize bytes) the name; either may be
  // null. Waits while the queue is empty: without limit when `timeoutMs` is negative, else at
  // most that long (IPC_TIMED_OUT). Returns IPC_OK, IPC_FAILED, IPC_STOPPED or IPC_TIMED_OUT,
  // and also leaves the result in the error state (getIPCError) for the request loop.
  // Taking a "DP-DISCONNECT" entry closes that connection's descriptor: until then its number
  // stays reserved (replies on it fail instead of reaching a newer client that got the same
  // number), and afterwards the caller must not send on it.
  int ipc_get_data(std::vector<uint8_t>& buffer, int& dataLength, uint8_t* clientAddr,
                   int& addrLen, char* clientName, int& connectedSockFD, int timeoutMs = -1);

  // Ends the transport: the queue refuses further puts and gets (waking a blocked producer and
  // consumer with IPC_STOPPED), the transport thread is woken and joined. Idempotent. Call it
  // from the owner's thread (not from the transport thread itself).
  void stop();

  ipcQueueState queueState() const;
  // Waits up to `timeout` (real time) until `until` holds for the queue's state; the state last
  // seen. For tests and traces that must wait for the transport thread.
  ipcQueueState waitForQueueState(const std::function<bool(const ipcQueueState&)>& until,
                                  std::chrono::milliseconds timeout) const;
  int getIPCError() const { return _ipcError.load(); }
  void setIPCError(int error) { _ipcError.store(error); }
  int getTypeOfService() const { return typeOfService; }
  int retryOnTimeout() const { return _retryOnTimeout; }
  bool stopRequested() const { return stopRequested_.load(); }

 protected:
  // Wakes the transport thread out of its wait so that it sees stopRequested().
  virtual void wakeServer() {}
  // Called by stop() once the transport thread has ended: a reply still being written to a peer
  // that does not read must not hold the consumer thread until its time-out.
  virtual void serverThreadEnded() {}
  // Called by ipc_get_data (consumer thread, no lock held) when it hands out the "DP-DISCONNECT"
  // of TCP connection `connectedSockFD`.
  virtual void releaseConnection(int /*connectedSockFD*/) {}

  std::atomic<int> _ipcError{0};
  int16_t _ipcType = 1;
  int16_t typeOfService = 0;
  std::unique_ptr<ipcCircularBuffer, ipcCircularBufferDeleter> _ipcCircularBuffer;
  int _retryOnTimeout = 1;

 private:
  friend struct ipcQueueTestAccess;
  // Marks the queue stopped and wakes both sides (ipc_queue.cpp).
  void stopQueue();
  // Traceable form of a client address: dotted address and port (IPC type 1) or a hex dump.
  std::string clientAddressText(const void* clientAddr, int addrLen) const;

  std::atomic<bool> stopRequested_{false};
  std::mutex stopMutex_;  // serialises stop() and the join
  pthread_t serverThread_{};
  bool serverThreadRunning_ = false;  // guarded by stopMutex_
};

// Thread body of a server transport: runs IPCServer; a non-zero result is traced and sets the
// transport's error state to 1.
void IPCServerThread(DCHipc* transport);

class ipcSocketLoop;
class ipcReplyQueues;

class ipcSock : public DCHipc {
 public:
  // (2, 0): the DCH server's transport; (1, 1): its reply object; (1 or 3, 0): a client that
  // talks to the DCH port named by the options. Reads the process-wide settings once per
  // process, then starts (startup); getIPCError() is non-zero when that failed.
  ipcSock(int typeOfService, int connectTo);
  ipcSock(int typeOfService, int connectTo, ipcSockOptions options);
  ~ipcSock() override;

  // A reply object linked with a server transport (replyThrough) never waits for a peer: what a
  // TCP connection does not take at once is queued for the server's socket loop, and the pieces
  // of a UDP reply after the first go out from that loop one second apart (on the server's
  // clock). Without a link, a send waits for a blocked connection up to the time-out and pauses
  // between UDP pieces on this object's clock. A UDP reply over kIpcMaxUdpReplyPieces pieces is
  // refused either way: the destination gets status -1 instead, and the result is -1.
  int ipcWrite(const void* data, int length, int connectedSockFD) override;
  void setClientAddr(const void* address, int length) override;
  // Makes this reply object send through `server`'s reply queues (see ipcWrite); `server` is a
  // server-type object. The queues stay usable (refusing every send) after `server` is gone.
  void replyThrough(ipcSock& server);
  // The UDP destinations the kernel reported unreachable (ICMP port unreachable) since the last
  // call, each once: a consumer there has gone. Request thread of a reply object only.
  std::vector<sockaddr_in> takeUnreachableDestinations();
  // The server loop (transport thread). Returns kSockOk after stop(), else the final _sockError.
  int IPCServer() override;
  int IPCClient(int connectTo, int typeOfService) override;
  // A new UDP socket bound to any port (clears the UDP destination); negative on failure.
  int allocateIPC() override;
  int releaseIPC() override { return 0; }
  int getTimeout() override { return options_.timeoutSeconds; }

  int getSockTCP() const { return _sockTCP.load(); }
  int getSockUDP() const { return _sockUDP.load(); }
  int getSockError() const { return _sockError.load(); }
  // The DCH port this object uses (after a candidate search, the one taken).
  uint16_t getPort() const { return portNo_.load(); }
  // Server type: waits until the transport thread has settled its port (taken it, or given up)
  // or stop() was asked for; true when a port was taken. The port is chosen on the transport
  // thread, so getPort() gives the final port only after this. Other types: true at once.
  bool waitForPortChoice();
  // Local ports of the two sockets, stored in _portTCP / _portUDP.
  uint16_t sockPortTCP();
  uint16_t sockPortUDP();

  // The process-wide settings, read on first use (under a process-wide lock) and kept; the port
  // follows the one a server published (ipc_settings.cpp).
  static ipcSockSettings getEnvVariables();
  // Reads the settings from the environment and the product specification now (what
  // getEnvVariables does once). Invalid numbers are traced and replaced by the next source.
  static ipcSockSettings readEnvVariables();
  // ZOXA_DCH_TRAPEMIT for the action named "TRAPEMIT".
  static int envTRAPEMIT() { return getEnvVariables().trapEmit; }

 protected:
  void wakeServer() override;
  void serverThreadEnded() override;
  void releaseConnection(int connectedSockFD) override;

 private:
  void construct(int connectTo);
  // Choosing the DCH port (ipc_port_choice.cpp).
  int allocateDCHport();
  int tryCandidatePorts(const std::string& productName, bool personality);
  int trySinglePort(const std::string& productName);
  // Makes the port taken the process's DCH port (ipc_settings.cpp).
  void publishPort(uint16_t port, int offset, bool personality);
  void closeServerSockets();
  // Pauses on the clock; false when stop() was asked for meanwhile. With the real clock the
  // pause is a wait that stop() cuts short.
  bool pause(std::chrono::milliseconds duration);
  // Flushes standard error and output and calls the exit handler (which returns only in tests).
  void endProcess();
  // The reply sender (ipc_reply.cpp).
  int sendTcp(const uint8_t* data, int length, int connectedSockFD);
  int sendUdp(const uint8_t* data, int length);
  int refuseLargeUdpReply(int length);

  ipcSockOptions options_;
  zox::Clock& clock_;
  std::atomic<int> _sockError{kSockOk};
  std::atomic<uint16_t> _portTCP{0};
  std::atomic<uint16_t> _portUDP{0};
  std::atomic<int> _sockTCP{-999};
  std::atomic<int> _sockUDP{-999};
  sockaddr_in _sockAddress{};
  // A reply object without a link: destinations reported unreachable while it sent.
  std::vector<sockaddr_in> unreachable_;
  std::atomic<uint16_t> portNo_{kIpcDefaultPort};
  int wakeFd_ = -1;  // eventfd in the transport thread's poll set
  // Server type: the replies its connections have not taken yet and the UDP pieces still to go;
  // a reply object linked with replyThrough shares them.
  std::shared_ptr<ipcReplyQueues> replies_;
  // Server type: the connections and the poll loop over them.
  std::unique_ptr<ipcSocketLoop> loop_;
  std::mutex pauseMutex_;
  std::condition_variable pauseCond_;
  // Set (under pauseMutex_, announced on pauseCond_) once the port choice is over.
  bool portSettled_ = false;
  bool portTaken_ = false;
};

// The LPC transport does not exist on this system: constructing one traces why and leaves the
// error state at 1, so a start with IPC type 2 fails at once instead of waiting for a ready text
// that never comes. Every operation then reports failure.
class ipcLPC : public DCHipc {
 public:
  ipcLPC(int typeOfService, int connectTo);
  ~ipcLPC() override;

  int ipcWrite(const void* data, int length, int connectedSockFD) override;
  void setClientAddr(const void* address, int length) override;
  int IPCServer() override { return _lpcError; }
  int IPCClient(int, int) override { return _lpcError; }
  int allocateIPC() override { return -1; }
  int releaseIPC() override { return _lpcError; }

 private:
  int _lpcError = 0;
};
