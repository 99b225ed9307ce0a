/*
 * Remembers which values a situation has already acted on, and reads the setting that names the
 * situations and their columns. parseAtomicSituations fills an atomicSituationList; from an entry
 * of that list a caller obtains the value list and asks checkValue whether a value is new.
 * Situation list, entry and value list each have a mutex of their own, and methods ending in
 * Locked expect the caller to hold it. Value lists are handed out as shared pointers, so dropping
 * one from its entry does not take it from a thread still using it.
 */
#include "agent/tables/atomic_situations.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/agentutil/setting_number.h"
#include "platform/trace/trace.h"

namespace {

constexpr size_t kAtomicSettingMax = 4096;
// Clean-up falls due this many seconds before a full interval has passed: for an interval of 60,
// once more than 50 seconds have gone by.
constexpr int32_t kIntervalCleanupSlack = 10;

}  // namespace

// ---- values ---------------------------------------------------------------------------------

atomicEventList::atomicEventList(atomicSituationEntry* owner, zox::Clock* clock, size_t maxValues)
    : owner_(owner),
      clock_(clock != nullptr ? clock : &zox::systemClock()),
      maxValues_(std::max<size_t>(maxValues, 1)),
      timeStamp_(static_cast<std::time_t>(clock_->wallSeconds())) {}

// Caller holds lock_. Does not look for an equal value, so checkValue searches first. A full list
// loses its front, the value recorded longest ago; a duplicate is re-stamped where it stands, so
// being seen again does not protect it from this.
bool atomicEventList::addLocked(const std::string& value) {
  if (value.empty() || value.size() > kAtomicValueMax) {
    LOQ1_TRACE(loq1::kError, "Error: invalid atomic value <%.64s> of length %d", value.c_str(),
               static_cast<int>(value.size()));
    return false;
  }
  if (values_.size() >= maxValues_) {
    values_.pop_front();
    ++dropped_;
    LOQ1_TRACE(loq1::kError,
               "Warning: atomic values of situation <%s> exceed %d; oldest dropped (%llu so far)",
               owner_ != nullptr ? owner_->getSituationName().c_str() : "",
               static_cast<int>(maxValues_), static_cast<unsigned long long>(dropped_));
  }
  values_.push_back(
      atomicEventEntry{static_cast<std::time_t>(clock_->wallSeconds()), value});
  return true;
}

bool atomicEventList::addEntry(const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  return addLocked(value);
}

bool atomicEventList::findEntry(const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::any_of(values_.begin(), values_.end(),
                     [&](const atomicEventEntry& entry) { return entry.value == value; });
}

// Caller holds lock_. Two rules drop a value: a stamp older than timeStamp_, and an age above
// maxAge. For an interval of 60 maxAge is 119, so a value aged 119 seconds stays and one aged 120
// goes. With an interval of 0 or less just the first rule applies.
void atomicEventList::cleanupLocked(int32_t interval) {
  const int64_t now = clock_->wallSeconds();
  const int64_t maxAge = 2 * int64_t{interval} - 1;
  values_.remove_if([&](const atomicEventEntry& entry) {
    if (entry.timeStamp < timeStamp_) return true;
    return interval > 0 && now - int64_t{entry.timeStamp} > maxAge;
  });
}

// Unlike checkValue, this leaves timeStamp_ where it was, so repeated calls compare against the
// same stamp.
int atomicEventList::cleanupEntries(int32_t interval) {
  std::lock_guard<std::mutex> guard(lock_);
  cleanupLocked(interval);
  return 0;
}

int atomicEventList::emptyList() {
  std::lock_guard<std::mutex> guard(lock_);
  values_.clear();
  return 0;
}

// Clean-up, search and recording share one lock hold, so of two threads bringing the same new
// value just one gets kNew.
atomicEventList::Check atomicEventList::checkValue(std::string value, int32_t interval) {
  // Cut before the search, because stored values are at most this long: a longer one would miss
  // its own earlier record and be refused by addLocked.
  if (value.size() > kAtomicValueMax) value.resize(kAtomicValueMax);
  std::lock_guard<std::mutex> guard(lock_);
  if (interval > 0) {
    const int64_t now = clock_->wallSeconds();
    // For an interval of 5 the subtraction gives -5; the first test makes clean-up due on each
    // call even if the clock has stepped back.
    if (interval < kIntervalCleanupSlack ||
        now - int64_t{timeStamp_} > int64_t{interval} - kIntervalCleanupSlack) {
      // The clean-up compares with the previous clean-up's time, so it must run before the stamp
      // moves. Moving timeStamp_ first would drop values seen since the last clean-up.
      cleanupLocked(interval);
      timeStamp_ = static_cast<std::time_t>(now);
    }
  }
  if (value.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: empty atomic value for situation <%s>",
               owner_ != nullptr ? owner_->getSituationName().c_str() : "");
    return Check::kRefused;
  }
  for (atomicEventEntry& entry : values_) {
    if (entry.value == value) {
      // The stamp given is the last clean-up's time, not the present. The value therefore passes
      // the stamp rule at the next clean-up and, unless seen again, fails it at the one after.
      entry.setTimeStamp(timeStamp_);
      return Check::kDuplicate;
    }
  }
  return addLocked(value) ? Check::kNew : Check::kRefused;
}

std::time_t atomicEventList::getLastCheckTime() {
  std::lock_guard<std::mutex> guard(lock_);
  return timeStamp_;
}

void atomicEventList::setLastCheckTime(std::time_t time) {
  std::lock_guard<std::mutex> guard(lock_);
  timeStamp_ = time;
}

size_t atomicEventList::getNoOfElements() {
  std::lock_guard<std::mutex> guard(lock_);
  return values_.size();
}

uint64_t atomicEventList::getDroppedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

// ---- situations -----------------------------------------------------------------------------

atomicSituationEntry::atomicSituationEntry(std::string name, int32_t columnNumber,
                                           zox::Clock* clock)
    : name_(std::move(name)), columnNumber_(columnNumber), clock_(clock) {}

void atomicSituationEntry::setInterval(int32_t seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  interval_ = seconds;
}

int32_t atomicSituationEntry::getInterval() {
  std::lock_guard<std::mutex> guard(lock_);
  return interval_;
}

std::shared_ptr<atomicEventList> atomicSituationEntry::getAtomicEventList() {
  std::lock_guard<std::mutex> guard(lock_);
  return eventList_;
}

// Look-up and creation share one lock hold, so take-actions arriving together get the same list
// instead of each starting one.
std::shared_ptr<atomicEventList> atomicSituationEntry::addAtomicEventList() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!eventList_) eventList_ = std::make_shared<atomicEventList>(this, clock_);
  return eventList_;
}

bool atomicSituationEntry::removeAtomicEventList() {
  // Declared outside the block so that a list whose last reference this is gets destroyed after
  // lock_ is released.
  std::shared_ptr<atomicEventList> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropped.swap(eventList_);
  }
  return dropped != nullptr;
}

atomicSituationList::atomicSituationList(zox::Clock* clock)
    : clock_(clock != nullptr ? clock : &zox::systemClock()) {}

std::shared_ptr<atomicSituationEntry> atomicSituationList::addEntry(const std::string& name,
                                                                    int32_t columnNumber) {
  if (name.empty()) {
    LOQ1_TRACE(loq1::kError,
               "Error: No situation name was supplied. Unable to allocate atomicSituationEntry.");
    return nullptr;
  }
  if (name.size() > kAtomicSituationNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: specified atomic situation name <%s> is too long",
               name.c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : entries_) {
    if (entry->getSituationName() != name) continue;
    if (entry->getColumnNumber() == columnNumber) {
      LOQ1_TRACE(loq1::kError,
                 "Error: unable to add duplicate atomicSituationEntry for situation <%s> "
                 "columnNumber %d",
                 name.c_str(), columnNumber);
      return nullptr;
    }
    LOQ1_TRACE(loq1::kError, "Warning: an atomicSituationEntry object already exists for situation <%s>",
               name.c_str());
    break;
  }
  auto entry = std::make_shared<atomicSituationEntry>(name, columnNumber, clock_);
  entries_.push_back(entry);
  return entry;
}

std::shared_ptr<atomicSituationEntry> atomicSituationList::findEntry(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : entries_) {
    if (entry->getSituationName() == name) return entry;
  }
  return nullptr;
}

int atomicSituationList::emptyList() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
  return 0;
}

int32_t atomicSituationList::getNoOfElements() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int32_t>(entries_.size());
}

// ---- the setting ----------------------------------------------------------------------------

int parseAtomicSituations(atomicSituationList& list, const char* value, int32_t maxAttrsPerTable) {
  if (value == nullptr) return 0;
  LOQ1_TRACE(loq1::kFlow, "Environment variable string <%s> @%p", value,
             static_cast<const void*>(value));
  // A longer setting is cut to 4095 characters, perhaps in the middle of a token. If no empty
  // tokens were skipped, the total below reaches 4096 on that piece and stops it.
  const std::string_view text = std::string_view(value).substr(0, kAtomicSettingMax - 1);
  std::vector<std::string_view> tokens;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) tokens.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  int added = 0;
  size_t total = 0;
  for (std::string_view token : tokens) {
    // The extra 1 is for the comma. Entries added before the limit is reached are kept.
    total += token.size() + 1;
    if (total >= kAtomicSettingMax) {
      LOQ1_TRACE(loq1::kError,
                 "Error: ZOXA_ATOMIC_SITUATIONS length exceeds maximum allowed length of %d, not "
                 "all atomic situations will be processed",
                 static_cast<int>(kAtomicSettingMax));
      break;
    }
    const std::string tokenText(token);
    // Runs of colons count as one separator: "::S::3:9" gives name S and column 3, and the 9 is
    // ignored.
    const size_t nameStart = token.find_first_not_of(':');
    if (nameStart == std::string_view::npos) {
      LOQ1_TRACE(loq1::kError, "Error: invalid situation name:column number specification in <%s>",
                 tokenText.c_str());
      continue;
    }
    const size_t colon = token.find(':', nameStart);
    std::string_view name = token.substr(nameStart, colon == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : colon - nameStart);
    // Only leading blanks go; a trailing one stays part of the name. A name of nothing but blanks
    // becomes empty and, if its column is valid, is refused by addEntry.
    const size_t firstNonBlank = name.find_first_not_of(' ');
    name = firstNonBlank == std::string_view::npos ? std::string_view() : name.substr(firstNonBlank);
    const std::string nameText(name);
    if (name.size() > kAtomicSituationNameMax) {
      LOQ1_TRACE(loq1::kError, "Error: specified atomic situation name <%s> is too long",
                 nameText.c_str());
      continue;
    }
    std::string_view column;
    if (colon != std::string_view::npos) {
      column = token.substr(colon + 1);
      const size_t columnStart = column.find_first_not_of(':');
      column = columnStart == std::string_view::npos ? std::string_view()
                                                     : column.substr(columnStart);
      column = column.substr(0, column.find(':'));
    }
    if (column.empty()) {
      LOQ1_TRACE(loq1::kError, "Error: column number not specified for atomic situation <%s>",
                 nameText.c_str());
      continue;
    }
    const std::string columnText(column);
    const int32_t number = zox::readSettingNumber(columnText.c_str()).value;
    // With maxAttrsPerTable 64 the columns 1 to 63 pass.
    if (number < 1 || number > maxAttrsPerTable - 1) {
      LOQ1_TRACE(loq1::kError, "Error: invalid column value <%s> specified for atomic situation <%s>",
                 columnText.c_str(), nameText.c_str());
      continue;
    }
    LOQ1_TRACE(loq1::kFlow, "Atomic column number <%d>", number);
    // A refused entry comes back null and is not counted; the loop goes on with the next token.
    if (list.addEntry(nameText, number)) ++added;
  }
  return added;
}
