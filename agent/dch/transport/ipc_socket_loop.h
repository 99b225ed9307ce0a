// The transport thread's socket loop (internal to the transport): waits on the DCH port's UDP and
// TCP sockets and on up to kIpcMaxClients TCP connections of outside peers (and
// kIpcMaxOwnClients of the agent's own), gathers each connection's bytes into
// whole messages (per-connection framing) and puts every message into the request queue.
//
// Threads: run() and everything it calls belong to the transport thread. releaseConnection is
// called by the request thread; shutdownConnections and the destructor only once the transport
// thread has ended.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/dch/transport/ipc_reply_queues.h"
#include "agent/dch/transport/ipc_transport.h"
#include "platform/agentutil/clock.h"

class ipcSocketLoop {
 public:
  struct Hooks {
    // A pause that stop() cuts short; false when the transport is stopping.
    std::function<bool(std::chrono::milliseconds)> pause;
    // Ends the process on a fatal condition (returns only in tests).
    std::function<void()> endProcess;
  };

  // `transport` receives the messages (ipc_put_data) and says when to stop; `sockError` is the
  // transport's _sockError; `replies` holds what the connections have not taken yet of their
  // replies, and the UDP reply pieces still to go. All must outlive the loop.
  ipcSocketLoop(DCHipc& transport, zox::Clock& clock, int timeoutSeconds,
                std::atomic<int>& sockError, ipcReplyQueues& replies, Hooks hooks);
  // Closes every connection still open, including those whose "DP-DISCONNECT" was not taken;
  // the reply queues are closed.
  ~ipcSocketLoop();
  ipcSocketLoop(const ipcSocketLoop&) = delete;
  ipcSocketLoop& operator=(const ipcSocketLoop&) = delete;

  // Serves the bound, listening sockets until stop is asked for (kSockOk) or the wait fails
  // (kSockWaitFailed, after endProcess) or _sockError turns fatal (its value). `wakeFd` becomes
  // readable when stop() wants the loop to look.
  int run(int sockTCP, int sockUDP, int wakeFd);

  // The request thread took the "DP-DISCONNECT" of `connectedSockFD`: close it now.
  void releaseConnection(int connectedSockFD);
  // Shuts down every connection (they stay open until the destructor, so no number is reused):
  // a send blocked on one of them fails at once.
  void shutdownConnections();

 private:
  struct ClientConnection {
    sockaddr_in peer{};
    std::string name;              // dotted peer address
    std::vector<uint8_t> pending;  // bytes received and not yet queued
    uint64_t discard = 0;          // bytes still to skip of a refused message
    zox::Clock::TimePoint lastData{};
    bool midMessage() const { return !pending.empty() || discard > 0; }
  };

  // The lowest free slot for an outside peer, or for one of the agent's own connections; -1.
  int sockGetAvailableIndex(bool own) const;
  void serveUdp();
  // Accepts every connection waiting in the listen queue (up to a bound per pass).
  void acceptPending();
  // Accepts one connection (a surplus one is closed at once); false when none was waiting or
  // accept failed.
  bool acceptClient();
  void serveClient(int index);
  // Serves to their end the connections whose peer has closed (a free slot must not wait for
  // the loop to read them).
  void reapDepartedClients();
  void gatherMessages(int index);
  // Tells the request thread that the connection's current message could not be taken whole.
  void queueResend(int index);
  void dropClient(int index);
  void dropIdleClients();
  // Drops the connections the reply queues gave up (queue full, or nothing taken for the
  // time-out) as departed clients.
  void dropDepartedClients();
  int pollTimeoutMs();

  DCHipc& transport_;
  zox::Clock& clock_;
  const int timeoutSeconds_;
  std::atomic<int>& sockError_;
  ipcReplyQueues& replies_;
  Hooks hooks_;
  int sockTCP_ = -1;
  int sockUDP_ = -1;
  int wakeFd_ = -1;
  // Slots 0 to kIpcMaxClients - 1 hold outside peers, the rest the agent's own connections.
  std::array<int, kIpcClientSlots> _sockClientFD{};  // transport thread only; 0 = free
  std::array<ClientConnection, kIpcClientSlots> connections_;
  // Connections the loop has given up (shut down, out of its poll set) whose descriptors stay
  // open until the request thread takes their "DP-DISCONNECT".
  std::mutex releasedMutex_;
  std::vector<int> releasedConnections_;
  int failedAccepts_ = 0;    // transport thread only
  bool dumpPieces_ = false;  // transport thread only: XO_Debug 2 dumps every TCP piece
};
