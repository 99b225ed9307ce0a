// Transport of the DCH server: where every message of a data provider or consumer enters the
// agent, and how replies leave it.
//
//  - DCHipc: the abstract transport with the bounded request queue (ipcCircularBuffer).
//  - ipcSock: UDP and TCP on one DCH port. A server-type object (type of service 2) runs the
//    transport thread (IPCServerThread), which binds the port on all interfaces, accepts up to
//    64 TCP connections, gathers every message whole and puts it into the queue; the request
//    thread takes messages out with ipc_get_data. A client-type object (1, or 3 without a TCP
//    socket) carries replies: over the requester's TCP connection, or as UDP datagrams of at most
//    8192 bytes to the address given with setClientAddr. The DCH client library uses the same
//    class to talk to a DCH port (IPCClient, ipcWrite, ipcRead).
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

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/agentutil/clock.h"
#include "platform/threads/threads.h"

// Slots of the request queue; at most IPC_QSIZE - 1 are full at a time.
constexpr int IPC_QSIZE = 5;
// Bytes of a queued client address and of a queued client name (terminator included).
constexpr int kIpcAddrSize = 256;
constexpr int kIpcNameSize = 256;
// Shortest client name the queue accepts: a dotted IPv4 address has at least 7 characters.
constexpr int kIpcMinNameLength = 7;
// TCP connections served at a time; a further one is refused and closed.
constexpr int kIpcMaxClients = 64;
// Size of one TCP read and the largest UDP request datagram taken.
constexpr int kIpcReadSize = 4096;
// Largest datagram of a UDP reply, and of a piece read by ipcRead.
constexpr int kIpcUdpReplySize = 8192;
// Pieces ipcRead joins at most into one message.
constexpr int kIpcMaxReadPieces = 32;
// Largest message the transport takes, length word included (4 MiB: every message that fits
// in 1023 reads of 4096 bytes, the most the transport has ever gathered). A TCP message whose
// length word says more is answered with dch::kResendText and its bytes are skipped unread.
constexpr uint32_t kIpcMaxMessageSize = 4u * 1024 * 1024;
constexpr int kIpcTcpBacklog = 5;
constexpr uint16_t kIpcDefaultPort = 1919;
constexpr int kIpcDefaultTimeoutSeconds = 30;
// ZOXA_DCH_TIMEOUT is taken from 1 second to one day.
constexpr int kIpcMaxTimeoutSeconds = 86400;

// Results of the queue calls.
enum ipcQueueResult : int {
  IPC_OK = 0,
  IPC_FAILED = 1,     // the message was not stored / not taken (traced)
  IPC_STOPPED = 2,    // the transport is stopping
  IPC_TIMED_OUT = 3,  // ipc_get_data with a time-out found nothing
};

// Values of ipcSock's _sockError.
constexpr int kSockOk = 0;
constexpr int kSockFailed = 1;         // an operation failed; the transport goes on
constexpr int kSockWaitFailed = 2;     // the wait for readiness failed (ends IPCServer)
constexpr int kSockEndedFatally = 3;   // a fatal condition was reported to the exit handler,
                                       // which returned (tests); IPCServer ended

// The client of one queued message.
struct ipcClientSlot {
  uint8_t clientAddr[kIpcAddrSize] = {};  // first addrLen bytes: the client's socket address
  int addrLen = 0;
  char clientName[kIpcNameSize] = {};     // dotted address, or 255 blanks for the transport's own
  int connectedSockFD = 0;                // the client's TCP connection; 0 for UDP and own texts
};

// The request queue. Every field is guarded by `mutex`; only DCHipc's queue calls touch it.
struct ipcCircularBuffer {
  zeg::Mutex mutex;
  int start_idx = 0;  // slot of the oldest message
  int num_full = 0;   // 0 to IPC_QSIZE - 1
  zeg::CondVar notFull;
  zeg::CondVar notEmpty;
  ipcClientSlot slot[IPC_QSIZE];
  // A slot's buffer stays with the slot and only grows; it is always larger than the message in
  // it and zero behind it, so a message can be read as a zero-terminated text.
  int bufSize[IPC_QSIZE] = {};
  int dataLen[IPC_QSIZE] = {};
  std::unique_ptr<uint8_t[]> data[IPC_QSIZE];
  bool stopped = false;      // set by stop(): both sides return IPC_STOPPED
  int waitingProducers = 0;  // producers blocked on notFull
};

// A snapshot of the queue, for traces and tests.
struct ipcQueueState {
  int start_idx = 0;
  int num_full = 0;
  int waitingProducers = 0;
  bool stopped = false;
  int bufSize[IPC_QSIZE] = {};
};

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

  // Reads one message (client side). The buffer is replaced by the message; the result is the
  // byte count of the last read (for a message of one datagram its length), or -1.
  virtual int ipcRead(std::vector<uint8_t>& buffer, int wait) = 0;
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
  // Traceable form of a client address: dotted address and port (IPC type 1) or a hex dump.
  std::string clientAddressText(const void* clientAddr, int addrLen) const;

  std::atomic<int> _ipcError{0};
  int16_t _ipcType = 1;
  int16_t typeOfService = 0;
  std::unique_ptr<ipcCircularBuffer> _ipcCircularBuffer;
  int _retryOnTimeout = 1;

 private:
  std::atomic<bool> stopRequested_{false};
  std::mutex stopMutex_;  // serialises stop() and the join
  pthread_t serverThread_{};
  bool serverThreadRunning_ = false;  // guarded by stopMutex_
};

// Thread body of a server transport: runs IPCServer; a non-zero result is traced and sets the
// transport's error state to 1.
void IPCServerThread(DCHipc* transport);

// The process-wide ZOXA_DCH_ settings.
struct ipcSockSettings {
  std::string dchName;                         // ZOXA_DCH_ADDR, else the local host name
  uint16_t portNo = kIpcDefaultPort;           // ZOXA_DCH_PORT, else item 21, else 1919
  int timeoutSeconds = kIpcDefaultTimeoutSeconds;  // ZOXA_DCH_TIMEOUT
  int trapEmit = 0;                            // ZOXA_DCH_TRAPEMIT begins with Y or y
  bool hostNameFailed = false;                 // no ZOXA_DCH_ADDR and no local host name
};

// What one ipcSock object is told: where the DCH is, its port and time-out (defaults from the
// process-wide settings), and the hooks for pauses and for ending the process.
struct ipcSockOptions {
  std::string dchName;
  uint16_t port = kIpcDefaultPort;
  int timeoutSeconds = kIpcDefaultTimeoutSeconds;
  // The clock of every pause of the transport (the port retries, the pause between UDP reply
  // datagrams, the pause after failed accepts): an injected clock's sleepFor. Null (or the real
  // clock): a real pause, cut short by stop(). Must outlive the transport.
  zox::Clock* clock = nullptr;
  // Ends the process on a fatal condition, after the message was traced and standard error and
  // standard output were flushed. Empty: exit code `code` at once. When a handler returns
  // (tests), the transport thread ends instead.
  std::function<void(int code)> exitHandler;

  // The process-wide settings (read once) as options.
  static ipcSockOptions fromSettings();
};

class ipcSock : public DCHipc {
 public:
  // (2, 0): the DCH server's transport; (1, 1): its reply object; (1 or 3, 0): a client that
  // talks to the DCH port named by the options. Reads the process-wide settings once per
  // process, then starts (startup); getIPCError() is non-zero when that failed.
  ipcSock(int typeOfService, int connectTo);
  ipcSock(int typeOfService, int connectTo, ipcSockOptions options);
  ~ipcSock() override;

  int ipcRead(std::vector<uint8_t>& buffer, int wait) override;
  int ipcWrite(const void* data, int length, int connectedSockFD) override;
  void setClientAddr(const void* address, int length) override;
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
  // follows the one a server published.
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
  struct ClientConnection {
    sockaddr_in peer{};
    std::string name;              // dotted peer address
    std::vector<uint8_t> pending;  // bytes received and not yet queued
    uint64_t discard = 0;          // bytes still to skip of a refused message
    std::chrono::steady_clock::time_point lastData{};
    bool midMessage() const { return !pending.empty() || discard > 0; }
  };

  void construct(int connectTo);
  int allocateDCHport();
  int tryCandidatePorts(const std::string& productName, bool personality);
  int trySinglePort(const std::string& productName);
  void publishPort(uint16_t port, int offset, bool personality);
  void closeServerSockets();
  int sockGetAvailableIndex() const;
  void serveUdp();
  void acceptClient();
  void serveClient(int index);
  void gatherMessages(int index);
  void dropClient(int index);
  void dropIdleClients();
  int pollTimeoutMs() const;
  // Pauses through the clock; false when stop() was asked for meanwhile.
  bool pause(std::chrono::milliseconds duration);
  // Flushes standard error and output and calls the exit handler (which returns only in tests).
  void endProcess();
  int sendTcp(const uint8_t* data, int length, int connectedSockFD);
  int sendUdp(const uint8_t* data, int length);

  ipcSockOptions options_;
  std::atomic<int> _sockError{kSockOk};
  std::atomic<uint16_t> _portTCP{0};
  std::atomic<uint16_t> _portUDP{0};
  std::atomic<int> _sockTCP{-999};
  std::atomic<int> _sockUDP{-999};
  std::array<int, kIpcMaxClients> _sockClientFD{};  // transport thread only; 0 = free
  std::array<ClientConnection, kIpcMaxClients> connections_;
  sockaddr_in _sockAddress{};
  std::atomic<uint16_t> portNo_{kIpcDefaultPort};
  int wakeFd_ = -1;          // eventfd in the transport thread's poll set
  // Connections the transport has given up (shut down, out of its poll set) whose descriptors
  // stay open until the request thread takes their "DP-DISCONNECT".
  std::mutex releasedMutex_;
  std::vector<int> releasedConnections_;
  int failedAccepts_ = 0;    // transport thread only
  bool dumpPieces_ = false;  // transport thread only: XO_Debug 2 dumps every TCP piece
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

  int ipcRead(std::vector<uint8_t>& buffer, int wait) override;
  int ipcWrite(const void* data, int length, int connectedSockFD) override;
  void setClientAddr(const void* address, int length) override;
  int IPCServer() override { return _lpcError; }
  int IPCClient(int, int) override { return _lpcError; }
  int allocateIPC() override { return -1; }
  int releaseIPC() override { return _lpcError; }

 private:
  int _lpcError = 0;
};
