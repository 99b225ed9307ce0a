// Atomic situations: a situation declared atomic on one column runs its take-action once per
// distinct value of that column within a time window. `atomicSituationList` (one per agent,
// filled at start-up from ZOXA_ATOMIC_SITUATIONS) holds an `atomicSituationEntry` per situation;
// each entry owns, from its first take-action until its rule stops, an `atomicEventList` of the
// values recently acted on.
//
// Threads: take-actions run on the framework's command threads, rule stops on the DCH request
// thread. The situation list and each value list have their own lock; no operation holds both.
// A value list is shared (std::shared_ptr): a rule stop drops the entry's reference while a
// take-action may still finish its step on the list it took, which then goes away with its last
// user. The take-action path makes its whole look-up-and-record step under the value list's
// lock (atomicEventList::checkValue).
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/agentutil/clock.h"

class atomicSituationEntry;

constexpr size_t kAtomicSituationNameMax = 34;
constexpr size_t kAtomicValueMax = 64;
// Values a list keeps at most; beyond it the oldest value is dropped (counted warning).
constexpr size_t kAtomicValuesMax = 10000;

struct atomicEventEntry {
  std::time_t timeStamp = 0;  // when recorded or last seen again
  std::string value;
  void setTimeStamp(std::time_t time) { timeStamp = time; }
};

class atomicEventList {
 public:
  // `clock` (null: the system clock) must outlive the list.
  explicit atomicEventList(atomicSituationEntry* owner, zox::Clock* clock = nullptr,
                           size_t maxValues = kAtomicValuesMax);

  // Records a new value (stamped now). False for an empty value or one over 64 characters
  // (traced); duplicates are not looked for here.
  bool addEntry(const std::string& value);
  bool findEntry(const std::string& value);
  // Drops every value stamped before the list's time stamp and, for an interval above 0, every
  // value more than 2 × interval − 1 seconds old. Returns 0.
  int cleanupEntries(int32_t interval);
  int emptyList();

  enum class Check { kNew, kDuplicate, kRefused };
  // The take-action path's step, under the list's lock: clean-up when due (every call for an
  // interval below 10 seconds, otherwise once more than interval − 10 seconds passed since the
  // last one; never for interval 0, whose values stay until the rule stops); then a value already
  // there is a duplicate (re-stamped with the list's time stamp: the action is skipped), any
  // other is recorded (the action runs). The value is cut to 64 characters; an empty one is
  // refused (the action fails).
  Check checkValue(std::string value, int32_t interval);

  std::time_t getLastCheckTime();
  void setLastCheckTime(std::time_t time);
  std::time_t getTimestamp() { return getLastCheckTime(); }
  void setTimestamp(std::time_t time) { setLastCheckTime(time); }
  size_t getNoOfElements();
  // Values dropped because the list was full.
  uint64_t getDroppedCount();
  atomicSituationEntry* getOwner() const { return owner_; }

 private:
  void cleanupLocked(int32_t interval);
  bool addLocked(const std::string& value);

  atomicSituationEntry* const owner_;
  zox::Clock* clock_;
  const size_t maxValues_;
  std::mutex lock_;
  std::time_t timeStamp_;
  std::list<atomicEventEntry> values_;
  uint64_t dropped_ = 0;
};

class atomicSituationEntry {
 public:
  atomicSituationEntry(std::string name, int32_t columnNumber, zox::Clock* clock);

  const std::string& getSituationName() const { return name_; }
  int32_t getColumnNumber() const { return columnNumber_; }
  void setInterval(int32_t seconds);
  int32_t getInterval();
  // The entry's value list, or null.
  std::shared_ptr<atomicEventList> getAtomicEventList();
  // The entry's value list, created when it has none (one find-or-add under the entry's lock).
  std::shared_ptr<atomicEventList> addAtomicEventList();
  // Drops the entry's value list: true when it had one.
  bool removeAtomicEventList();

 private:
  const std::string name_;
  const int32_t columnNumber_;
  zox::Clock* clock_;
  std::mutex lock_;
  int32_t interval_ = 0;
  std::shared_ptr<atomicEventList> eventList_;
};

class atomicSituationList {
 public:
  explicit atomicSituationList(zox::Clock* clock = nullptr);

  // The new entry, or null: an empty name, a name over 34 characters, or the same name with the
  // same column (traced). The same name with another column is added with a warning (look-ups
  // find the first).
  std::shared_ptr<atomicSituationEntry> addEntry(const std::string& name, int32_t columnNumber);
  std::shared_ptr<atomicSituationEntry> findEntry(const std::string& name);
  int emptyList();
  int32_t getNoOfElements();

 private:
  zox::Clock* clock_;
  std::mutex lock_;
  std::list<std::shared_ptr<atomicSituationEntry>> entries_;
};

// Start-up's reading of ZOXA_ATOMIC_SITUATIONS ("name:column,name:column,..."): adds one entry
// per valid pair to `list`; columns run from 1 to `maxAttrsPerTable` − 1. Returns the number of
// entries added. `value` may be null.
int parseAtomicSituations(atomicSituationList& list, const char* value, int32_t maxAttrsPerTable);
