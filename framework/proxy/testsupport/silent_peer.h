// Test support: a peer on 127.0.0.1 (a free port) that accepts connections and never answers, as
// a wedged agent or proxy does. Calls to it last until their time-out, or until the peer is
// destroyed, which closes every connection it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rpc/rpc_socket.h"

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // 0 when no listener could be had.
  uint16_t port() const { return port_; }
  // Connections accepted so far.
  size_t connections();
  // The peer's address for the runtime ("ip:#127.0.0.1[port]"); *length 0 when it cannot be made.
  RpcSocketAddress address(uint32_t* length) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards held_
  std::vector<int> held_;
  std::thread thread_;
};
