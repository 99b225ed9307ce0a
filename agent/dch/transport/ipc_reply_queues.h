// The replies a server transport holds for its peers (internal to the transport), so that the
// request thread never waits on one peer.
//
//  - TCP: a reply is sent at once without blocking; what the connection does not take is queued
//    for it (at most kIpcMaxQueuedReplyBytes per connection) and sent by the socket loop when the
//    connection takes data again. A connection whose queue would overflow, or that takes nothing
//    of its queue for the time-out, is handed to the loop to be dropped as a departed client.
//  - UDP: the first datagram of a reply goes out at once; the further ones are queued and sent by
//    the socket loop one pause (kIpcUdpPiecePause, on the transport's clock) apart. The pieces
//    for one destination keep their order; a reply never starts before the one ahead of it has
//    gone whole.
//
// Threads: the request thread calls sendTcp and sendUdp (through a reply object linked with
// ipcSock::replyThrough); the transport thread calls everything else. One mutex guards all; no
// call waits for a peer (every send is non-blocking).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/agentutil/clock.h"

// Bytes of replies a TCP connection may leave unread before it is dropped.
constexpr size_t kIpcMaxQueuedReplyBytes = 4u * 1024 * 1024;
// Bytes of UDP reply pieces queued for one destination, and for all destinations together.
constexpr size_t kIpcMaxQueuedUdpBytesPerPeer = 1024u * 1024;
constexpr size_t kIpcMaxQueuedUdpBytes = 16u * 1024 * 1024;
// Pause between the datagrams of one UDP reply: a slow receiver takes each before the next.
constexpr std::chrono::milliseconds kIpcUdpPiecePause{1000};

// Destinations the kernel reported unreachable, kept until taken (at most this many; more are
// traced and forgotten).
constexpr size_t kIpcMaxUnreachableKept = 1024;

// Moves the errors the kernel queued on UDP socket `sock` (IP_RECVERR) into `unreachable`: the
// destination of every datagram refused with ICMP port unreachable. Taking them also clears the
// socket's pending error, which would otherwise fail the next send to any destination.
void takeSocketErrors(int sock, std::vector<sockaddr_in>& unreachable);
// sendto of one datagram (EINTR retried). A report queued on the socket fails the next send from
// it (ECONNREFUSED, whatever its destination): the queued reports are then taken into
// `unreachable` and the datagram is sent once more. Taking them before every send instead would
// cost a system call per datagram to find, nearly always, nothing. The bytes sent, or -1 (errno
// set).
ssize_t sendDatagramTo(int sock, const sockaddr_in& to, const uint8_t* data, size_t length,
                       int flags, std::vector<sockaddr_in>& unreachable);

class ipcReplyQueues {
 public:
  // The destinations reported unreachable since the last call (those of `sock` included, whose
  // queue is read now). Request thread.
  std::vector<sockaddr_in> takeUnreachable(int sock);
  // `wake` makes the socket loop look at the queues again (it is called with the lock held and
  // must not call back).
  ipcReplyQueues(zox::Clock& clock, int timeoutSeconds, std::function<void()> wake);

  // Request thread. Sends `length` bytes on connection `fd`, queuing what the connection does
  // not take now. The bytes taken (all of them), or -1: the connection is unknown or being
  // dropped, a send failed, or the queue would overflow (the connection is then dropped).
  int sendTcp(int fd, const uint8_t* data, int length);
  // Request thread. Sends `length` bytes in datagrams of at most `pieceSize` bytes from UDP
  // socket `sock` to `to`. The bytes taken, or -1 (a send failed, or the queues are full;
  // traced).
  int sendUdp(int sock, const sockaddr_in& to, const uint8_t* data, int length, int pieceSize);
  // A reply object's socket is being closed: its queued pieces go with it.
  void forgetSocket(int sock);

  // True while nothing is queued and no connection waits to be dropped: the loop then need not
  // look at the queues (one atomic load, no lock).
  bool idle() const { return idle_.load(); }

  // Transport thread: a connection was accepted / is being dropped (its queue goes with it).
  void open(int fd);
  void close(int fd);
  // Connections with bytes waiting to be sent (the loop waits until they can take more).
  std::vector<int> waitingToWrite();
  // The connection can take data: sends what it takes of its queue.
  void flush(int fd);
  // Sends the UDP pieces that are due.
  void sendDuePieces();
  // Connections to drop now, each with the reason for the trace: queue overflowed, or nothing
  // of the queue taken for the time-out.
  std::vector<std::pair<int, std::string>> takeDeparted();
  // The earliest time at which something is due (a piece, a time-out); none when idle.
  std::optional<zox::Clock::TimePoint> nextDeadline();
  // The loop ends: every queue is dropped, and later sends fail.
  void closeAll();

  // For tests and traces.
  size_t queuedTcpBytes(int fd);
  size_t queuedUdpPieces();

 private:
  struct Connection {
    std::deque<std::vector<uint8_t>> replies;  // first one: `sentOfFirst` bytes already sent
    size_t sentOfFirst = 0;
    size_t queuedBytes = 0;
    zox::Clock::TimePoint lastProgress{};
    bool departing = false;
    std::string why;
  };
  struct Piece {
    int sock = -1;
    std::vector<uint8_t> bytes;
    bool pauseBefore = false;  // a later piece of the same reply
  };
  struct Destination {
    std::deque<Piece> pieces;
    size_t queuedBytes = 0;
    zox::Clock::TimePoint due{};  // when the first piece may go
  };
  using DestinationKey = std::pair<uint32_t, uint16_t>;  // address and port, network order

  // Writes what the connection takes of its queue (lock held); false when the send failed.
  bool writeQueued(int fd, Connection& connection);
  void markDeparting(int fd, Connection& connection, std::string why);
  // Recomputes idle_ (lock held).
  void updateIdle();

  zox::Clock& clock_;
  const std::chrono::seconds timeout_;
  std::function<void()> wake_;
  std::mutex mutex_;
  bool closed_ = false;
  std::map<int, Connection> connections_;
  std::map<DestinationKey, Destination> destinations_;
  size_t queuedUdpBytes_ = 0;
  std::vector<sockaddr_in> unreachable_;
  std::atomic<bool> idle_{true};
};
