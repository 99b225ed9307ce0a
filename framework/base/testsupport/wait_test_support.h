// Tests only: waits on a condition with a time-out instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <thread>

// True once `done()` holds, false when it still does not after `timeout`.
template <class Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
