// Test helper: runs a call that meets a FIFO put in the place of a file it opens, so that a call
// that waits on the FIFO fails the test instead of stalling it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace fileaccess_testing {

// How the call opens the FIFO; the other end is what releases it.
enum class FifoEnd { kCallReads, kCallWrites };

// Runs `call` on a thread of its own and gives its result. When it has not returned within
// `limit`, it waits on the FIFO at `fifo`: a failure is recorded, and the FIFO's other end is
// opened until the call returns (a writer that comes and goes, for a reader, so that its reads
// then see the end; a reader that takes whatever is written, for a writer).
template <typename Call>
auto returnsWithoutWaitingOn(const std::string& fifo, FifoEnd end, Call call,
                             std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(limit) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "the call waits on the FIFO " << fifo;
  if (end == FifoEnd::kCallReads) {
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    result.wait();
  } else {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char sink[4096];
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      while (reader >= 0 && ::read(reader, sink, sizeof sink) > 0) {
      }
    }
    if (reader >= 0) ::close(reader);
  }
  return result.get();
}

}  // namespace fileaccess_testing
