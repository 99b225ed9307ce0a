// Named events between processes, in place of the system's named kernel events: each is a FIFO
// in an owner-only directory. Setting an event is writing a byte to the FIFO (a person can do it:
// `printf x > "<directory>/<name>"`); the process that created the event waits on it.
//
// The event's state is kept by the waiting process: a manual-reset event stays set once a byte
// came until reset(); an automatic-reset event is set for one completed wait. Bytes that arrive
// together count as one setting.
//
// Threads: one thread waits (fd() in poll, then take()); set() may be called from any thread.
#pragma once

#include <string>

namespace namedevent {

// Makes sure `path` is a directory owned by the effective user with no write access for group or
// others: creates it with mode 0700 (its parent must exist) when missing. A symbolic link, another
// owner, or group or other write access is refused. Returns true, or false with the reason.
bool prepareOwnerOnlyDirectory(const std::string& path, std::string* error);

class NamedEvent {
 public:
  enum class Reset { kManual, kAutomatic };
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the FIFO "<directory>/<name>" with mode 0600 and opens it for reading. The directory
  // must have passed prepareOwnerOnlyDirectory, and the caller must own it (hold its lock, see
  // platform/snmpmaster/run_directory.h): a FIFO or regular file of this user in the event's place
  // is then a leftover and is replaced; a file of another kind or owner is refused. False with the
  // reason.
  bool create(const std::string& directory, const std::string& name, Reset reset,
              std::string* error);
  // Closes the FIFO and removes it when its name still leads to it.
  void close();

  // The descriptor to poll for POLLIN; -1 when not created.
  int fd() const { return fd_; }
  // Reads what arrived; true when the event is set now (an automatic event is then reset).
  bool take();
  // True when set (manual events only keep the state).
  bool isSet() const { return set_; }
  void reset() { set_ = false; }
  // Sets the event from this process.
  bool set();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int writeFd_ = -1;  // keeps the FIFO open so that a writer's close never ends the reads
  Reset reset_ = Reset::kManual;
  bool set_ = false;
};

}  // namespace namedevent
