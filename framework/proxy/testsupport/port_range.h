// Test support: a run of consecutive TCP ports on 127.0.0.1, found free at run time and held as
// listeners so that nothing else takes them. Connections to a held port are accepted, counted and
// closed at once (an agent call there fails); release(i) gives one port up for a server under
// test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class PortRange {
 public:
  explicit PortRange(uint32_t count);
  ~PortRange();
  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;

  uint32_t base() const { return base_; }
  uint32_t port(uint32_t index) const { return base_ + index; }
  // Closes the listener of port `index`: the port is free for the caller to bind.
  void release(uint32_t index);
  // Connections accepted on port `index` so far.
  uint32_t connections(uint32_t index);

 private:
  void acceptLoop();
  uint32_t base_ = 0;
  std::mutex mutex_;  // guards fds_, counts_ and closing_
  std::vector<int> fds_;
  std::vector<uint32_t> counts_;
  std::vector<int> closing_;  // released, for the accept loop to close
  std::condition_variable closed_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};
