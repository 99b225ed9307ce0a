// The master-agent runtime's events, mutexes, threads and strings, over the standard library.
//
// Every object here is made by its Create function and owned by the caller (std::unique_ptr).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qbrt {

// A manual-reset event: once set it stays set (every waiter passes) until reset.
class IEvent {
 public:
  static std::unique_ptr<IEvent> Create();
  virtual ~IEvent() = default;
  virtual void set() = 0;
  virtual void reset() = 0;
  // Blocks until the event is set.
  virtual void wait() = 0;
  // Blocks at most `timeout`; true when the event is set.
  virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
  // True when the event is set; never blocks.
  virtual bool test() = 0;
};

// A mutex; `recursive` lets the owning thread lock it again (each lock needs its unlock).
class IMutex {
 public:
  static std::unique_ptr<IMutex> Create(bool recursive);
  virtual ~IMutex() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// Holds an IMutex for a scope.
class Lock {
 public:
  explicit Lock(IMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() { mutex_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  IMutex& mutex_;
};

// A text; what the runtime's string class offers the adapter.
class CString {
 public:
  CString() = default;
  CString(const char* text) : text_(text ? text : "") {}  // NOLINT: implicit like the original
  CString(std::string text) : text_(std::move(text)) {}   // NOLINT
  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }
  size_t length() const { return text_.size(); }
  bool operator==(const CString& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

}  // namespace qbrt

namespace pqe {

// Work that a Thread runs once.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
};

// A thread for a task (not owned; it must outlive the thread). start runs task->run() on a new
// thread; join waits for it. A thread that was started must be joined before it is destroyed;
// the destructor joins one that was not.
class Thread {
 public:
  static std::unique_ptr<Thread> Create(Task* task);
  ~Thread();
  void start();
  void join();
  bool started() const { return thread_.joinable(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  explicit Thread(Task* task) : task_(task) {}
  Task* task_;
  std::thread thread_;
};

}  // namespace pqe
