// One client connection to a DCH port, as the DCH client library uses it.
//
// The DCH answers a request in one of two ways: on the TCP connection the request came on, or
// as UDP datagrams addressed to the requester's address (the address of that TCP connection's
// local end). A DchConnection therefore holds a TCP connection to the DCH and a UDP socket bound
// to the same local port, and receives messages from both (or, connected with Sockets::kTcpOnly
// for a peer the DCH answers only on the connection, the TCP connection alone). Every message is
// a DCH message: a 4-byte big-endian total length (itself included) followed by fields.
//
// Threads: one thread connects; then one thread at a time sends while one other thread at a time
// may receive (the connection's descriptors stay open until it is destroyed: a failed stream is
// shut down, never closed under the other thread). cancel() may be called from any thread and
// makes the pending and every later connect, send and receive fail at once.
//
// Every deadline is read from the connection's clock (zox::Clock): the real one, or one a test
// moves. With an injected clock a wait with a deadline looks at the clock every few
// milliseconds; a wait without one is woken only by the sockets or cancel().
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/agentutil/clock.h"

// Largest message a client takes, length word included. A longer one is refused as malformed.
constexpr uint32_t kDchClientMaxMessage = 4u * 1024 * 1024;
// Largest UDP datagram read, and the most datagrams joined into one message.
constexpr int kDchClientDatagramSize = 8192;
constexpr int kDchClientMaxPieces = 32;
// ZOXA_DCH_TIMEOUT: default and largest value.
constexpr int kDchClientDefaultTimeoutSeconds = 30;
constexpr int kDchClientMaxTimeoutSeconds = 86400;

// Where the DCH is and how long a request waits for its answer.
struct DchEndpoint {
  std::string host;     // host name or dotted address
  uint16_t port = 1919;
  int timeoutSeconds = kDchClientDefaultTimeoutSeconds;

  // The client's settings ZOXA_DCH_ADDR, ZOXA_DCH_PORT and ZOXA_DCH_TIMEOUT, read now; their
  // ranges and fallbacks are in the settings table of the top README. A port a server in this
  // process published (ZOXA_GetPublishedDchPort) holds over ZOXA_DCH_PORT. Numbers are read by
  // zox::readSettingNumberInRange (platform/agentutil/setting_number.h); a set value that is not
  // valid is traced and the next source taken.
  static DchEndpoint fromSettings();
};

// This process's registration of one of its TCP connections to a DCH as its own
// (ZOXA_RegisterOwnConnection), by which a DCH server in the same process tells the agent's own
// connections from outside peers. bind() binds a socket that is not connected yet to the exact
// local address the system takes for `server`, with `port` (0: a free one), and registers both
// ends; release() (also the destructor) ends the registration and must come before the socket
// closes. One thread at a time.
class DchOwnConnectionEnds {
 public:
  DchOwnConnectionEnds() = default;
  ~DchOwnConnectionEnds() { release(); }
  DchOwnConnectionEnds(const DchOwnConnectionEnds&) = delete;
  DchOwnConnectionEnds& operator=(const DchOwnConnectionEnds&) = delete;

  // 0 when bound and registered, else the errno of the step that failed (EADDRINUSE: `port` is
  // taken on that address).
  int bind(int tcp, const sockaddr_in& server, uint16_t port);
  void release();
  const sockaddr_in& local() const { return local_; }

 private:
  bool registered_ = false;
  sockaddr_in local_{};
  sockaddr_in remote_{};
};

class DchConnection {
 public:
  enum Result {
    kMessage = 0,     // a whole message is in the buffer
    kCancelled = -1,  // cancel() was called
    kTimedOut = 2,    // nothing whole arrived in time
    kClosed = 3,      // the DCH closed the connection (or it failed)
    kMalformed = 4,   // a message whose length word cannot be right; the TCP stream is dropped
  };

  using TimePoint = zox::Clock::TimePoint;
  // "No deadline": a wait that only a message, the DCH closing or cancel() ends.
  static constexpr TimePoint kNoDeadline = TimePoint::max();

  // An unconnected connection: cancel() already works on it, so that a connect() in progress
  // can be ended from another thread. Null when the wake-up descriptor cannot be made.
  static std::unique_ptr<DchConnection> create(zox::Clock& clock);
  // Connects to the endpoint, within its time-out (ZOXA_DCH_TIMEOUT). Null on failure, with the
  // reason in `*error` when given.
  static std::unique_ptr<DchConnection> open(const DchEndpoint& endpoint, std::string* error,
                                             zox::Clock& clock = zox::systemClock());
  ~DchConnection();
  DchConnection(const DchConnection&) = delete;
  DchConnection& operator=(const DchConnection&) = delete;

  // Which sockets a connection has: the TCP connection with its UDP companion, or the TCP
  // connection alone (for a peer whose answers the DCH always sends on the TCP connection).
  enum class Sockets { kTcpAndUdp, kTcpOnly };
  // Connects a connection made by create() to the endpoint by `deadline`. False on failure,
  // time-out or cancel, with the reason in `*error` when given.
  bool connect(const DchEndpoint& endpoint, TimePoint deadline, std::string* error,
               Sockets sockets = Sockets::kTcpAndUdp);

  // Sends the whole message on the TCP connection (its length is `length`) by `deadline`. False
  // on failure, time-out or cancel; a message left half-sent closes the TCP connection, as the
  // stream has lost its framing.
  bool send(const uint8_t* message, size_t length, TimePoint deadline);
  bool send(const std::vector<uint8_t>& message, TimePoint deadline) {
    return send(message.data(), message.size(), deadline);
  }
  // The deadline `timeoutMs` milliseconds from now by the connection's clock (kNoDeadline when
  // negative).
  TimePoint deadlineAfter(int timeoutMs);

  // Waits for the next message from either socket: at most `timeoutMs` milliseconds, or without
  // limit when it is negative. Messages that came by UDP are handed out before TCP ones, as the
  // DCH sends those while it handles a request, before any later event.
  Result receive(std::vector<uint8_t>& message, int timeoutMs);
  // Receives messages and hands each to `take` until it returns true, for `timeoutMs`
  // milliseconds in all (a negative time-out counts as 0: only messages already read from the
  // sockets are handed out). kMessage when `take` ended the wait; otherwise why receive() ended it
  // (kTimedOut, kCancelled, kClosed, kMalformed). `take` may move the message away.
  using MessageTaker = std::function<bool(std::vector<uint8_t>& message)>;
  Result receiveUntil(int timeoutMs, const MessageTaker& take);
  // The same by a deadline of the connection's clock.
  Result receiveUntil(TimePoint deadline, const MessageTaker& take);

  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // True once the TCP connection failed, was closed by the DCH or lost its framing.
  bool closed() const { return tcp_ < 0 || tcpDropped_.load(); }
  uint16_t localPort() const { return localPort_; }         // host order

 private:
  explicit DchConnection(zox::Clock& clock) : clock_(clock) {}
  enum class Ready { kReady, kTimedOut, kCancelled, kFailed };
  // Waits until one of `fds` is ready, by `deadline` or until cancel(). `fds[0]` must be the
  // wake-up descriptor; the others are the sockets waited on.
  Ready waitReady(pollfd* fds, nfds_t count, TimePoint deadline);
  Result receive(std::vector<uint8_t>& message, TimePoint deadline);
  // Moves one whole message from the TCP bytes into `message`: 1 taken, 0 need more, -1 bad.
  int takeTcpMessage(std::vector<uint8_t>& message);
  // Reads the datagrams waiting on the UDP socket; false when one cannot be a message.
  bool readDatagrams();
  // Gives the TCP stream up: shut down (so that a thread waiting on it wakes), kept open until
  // the destructor. The receiving thread's bytes are dropped by the receiving thread itself.
  void dropTcp();

  zox::Clock& clock_;
  int tcp_ = -1;  // set by connect only; closed by the destructor
  std::atomic<bool> tcpDropped_{false};
  DchOwnConnectionEnds ownEnds_;  // released before tcp_ closes (by the first to drop it)
  int udp_ = -1;
  int wake_ = -1;  // eventfd written by cancel()
  uint16_t localPort_ = 0;
  // The DCH's address: the UDP socket listens on every address, and datagrams from any other
  // sender are dropped unread.
  in_addr_t dchAddress_ = 0;
  std::atomic<bool> cancelled_{false};
  std::vector<uint8_t> tcpBytes_;           // received and not yet handed out (receiving thread)
  std::vector<uint8_t> udpPartial_;         // a message arriving in several datagrams
  int udpPieces_ = 0;
  std::deque<std::vector<uint8_t>> udpMessages_;
  bool udpMalformed_ = false;
};
