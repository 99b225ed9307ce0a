/*
 * Keeps a ring of table entries, findable by table, by group or by subnode name, and parks
 * requests that cannot run yet. requestDefer queues a request under a subnode name, on a
 * placeholder entry if none exists, and onlineEntry later fills that placeholder in and redrives
 * what waited. Report requests wait in a second queue of the entry until they are redriven by
 * action ID, expire or are removed. The list's lock_ guards the ring, its indexes and the entries'
 * names and status; an entry's own mutex guards its report queue and is taken after lock_ when
 * both are held. Redrives run after these locks are released.
 */
#include "agent/tables/samples_list.h"

#include <algorithm>
#include <new>

#include "agent/core/settings.h"
#include "platform/agentutil/sockets.h"
#include "platform/fileaccess/case_names.h"
#include "platform/dchshared/zoxa.h"
#include "platform/framework/zil.h"
#include "platform/trace/trace.h"

namespace {

// Names are cut to these lengths when an entry stores them, so an application name "ABCDE" is kept
// as key "ABC". The find methods compare whole strings and do not shorten their arguments, so
// callers pass names already within the limits.
constexpr size_t kApplKeyLength = 3;
constexpr size_t kNameMax = 32;
constexpr size_t kTableNameMax = 10;
constexpr int16_t kThresholdStep = 20;
constexpr int16_t kMovesBeforeRaise = 100;

// A function-local static is built once, on first use, and lives until the program ends, so lists
// can keep a plain pointer to it.
RequestRedriver& frameworkRedriver() {
  static RequestRedriver redriver;
  return redriver;
}

}  // namespace

// ---- request objects through the framework's handle store ---------------------------------

bool RequestRedriver::redriveSample(uint32_t handle) {
  // UseHandle takes a use of the request, which keeps it valid during the redrive, and Drop gives
  // that use back. The request must not be touched after Drop. A null result means the request has
  // ended; the false return lets the caller trace it.
  qvagx* request = qvagx::UseHandle(handle);
  if (request == nullptr) return false;
  request->RedriveSample();
  request->Drop();
  return true;
}

bool RequestRedriver::redriveRequest(uint32_t handle, const std::string& subnodeName,
                                     const std::string& tableName, int16_t eventRequest) {
  qvagx* request = qvagx::UseHandle(handle);
  if (request == nullptr) return false;
  // A request that can take the subnode and table names gets them along with its event flag. Other
  // request types are redriven plainly and the three values are not passed on.
  if (auto* target = dynamic_cast<DeferredSampleTarget*>(request)) {
    target->redriveRequest(subnodeName, tableName, eventRequest);
  } else {
    request->RedriveSample();
  }
  request->Drop();
  return true;
}

bool RequestRedriver::isLive(uint32_t handle) { return qvagx::IsLiveHandle(handle); }

// ---- entries -------------------------------------------------------------------------------

samplesListEntry::samplesListEntry(samplesList* list, std::string applKey, std::string tableName,
                                   std::string sourceName)
    : _tableName(tableName.substr(0, kTableNameMax)),
      applKey(applKey.substr(0, kApplKeyLength)),
      _sourceName(sourceName.substr(0, kNameMax)),
      list_(list) {
  // The queue gets its full size here and is not resized later in this code. With a capacity of 0
  // it stays empty, and AddDeferRequest then refuses each request because a count of 0 already
  // equals the capacity.
  const int32_t capacity = getMaxDeferredRequest();
  if (capacity > 0) {
    deferredRequestQueue.resize(static_cast<size_t>(capacity));
  } else {
    LOQ1_TRACE(loq1::kFlow,
               "Note: deferredRequestQueue not allocated for tableName<%s> because "
               "ZOXA_MAX_DEFERRED_REQUEST set to 0",
               _tableName.c_str());
  }
  initializeDemandReporting();
}

// Runs a read with the list's lock_ held shared and returns the result by value, so nothing refers
// into the entry once the lock is gone. The getters built on it must not be called by a thread
// that already holds lock_, since the mutex is not recursive; code under the lock reads the fields
// directly. They also reach through list_, so the list has to outlive entries that callers still
// hold.
template <class Read>
auto samplesListEntry::underListLock(Read read) const {
  std::shared_lock<std::shared_mutex> guard(list_->lock_);
  return read();
}

std::string samplesListEntry::getSubnodeName() const {
  return underListLock([&] { return subnodeName; });
}
std::string samplesListEntry::getSubnodeNameUntouched() const {
  return underListLock([&] { return subnodeNameUntouched; });
}
std::string samplesListEntry::getTableName() const {
  return underListLock([&] { return _tableName; });
}
std::string samplesListEntry::getAttrGroup() const {
  return underListLock([&] { return attrGroup; });
}
std::string samplesListEntry::getSourceName() const {
  return underListLock([&] { return _sourceName; });
}
std::string samplesListEntry::getApplKey() const {
  return underListLock([&] { return applKey; });
}
uint16_t samplesListEntry::getSubnodeStatus() const {
  return underListLock([&] { return _subnodeStatus; });
}
int16_t samplesListEntry::getDemandReportingOption() const {
  return underListLock([&] { return demandReportingOption; });
}
int16_t samplesListEntry::getDeferredCount() const {
  return underListLock([&] { return _deferredCount; });
}
// The two report counters change together with the report queue, so they are read under the
// queue's own mutex and not under the list lock.
int16_t samplesListEntry::getDeferredReportRequestCount() const {
  std::lock_guard<std::mutex> guard(deferredReportRequestQueueLock);
  return deferredReportRequestCount;
}
int16_t samplesListEntry::getExpiredCount() const {
  std::lock_guard<std::mutex> guard(deferredReportRequestQueueLock);
  return expiredCount;
}

// Both lengths are checked before either field is written, so a refused call leaves the entry as
// it was. An empty name keeps the current subnode name, while the untouched form is replaced even
// by an empty one. It takes no lock and does not update the subnode index, so on an entry already
// in the ring a new name would need unindex before and index after.
bool samplesListEntry::setSubnodeName(const std::string& name, const std::string& untouched) {
  if (name.size() > kNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: length %d invalid", static_cast<int>(name.size()));
    return false;
  }
  if (untouched.size() > kSubnodeNameUntouchedMax) {
    LOQ1_TRACE(loq1::kError, "Error: length %d invalid", static_cast<int>(untouched.size()));
    return false;
  }
  if (!name.empty()) subnodeName = name;
  subnodeNameUntouched = untouched;
  return true;
}

void samplesListEntry::initializeDemandReporting() {
  if (getDemandReport() != 'Y') return;
  std::lock_guard<std::mutex> guard(deferredReportRequestQueueLock);
  // A second call must not run assign again, because that would wipe requests already waiting. The
  // flag is also set when the capacity is 0, so that outcome is final for the entry too.
  if (demandReportingSetUp) return;
  const int32_t capacity = getMaxDeferredReportRequest();
  if (capacity > 0) {
    _deferredReportRequestQueue.assign(static_cast<size_t>(capacity), deferReportQueue_t{});
  } else {
    LOQ1_TRACE(loq1::kFlow,
               "Note: deferredReportRequestQueue for tableName<%s> not allocated because "
               "ZOXA_MAX_DEFERRED_REPORT_REQUEST set to 0",
               _tableName.c_str());
  }
  demandReportingSetUp = true;
}

// Returns the new number of queued requests, 0 when this handle is already queued, or -1 when
// there is no room. The caller holds lock_ exclusively and passes a non-zero handle, since 0 marks
// a free slot.
int samplesListEntry::AddDeferRequest(uint32_t handle, int16_t eventRequest) {
  const int capacity = static_cast<int>(deferredRequestQueue.size());
  // Slots of requests that ended without withdrawing are given back before the queue counts as
  // full; asking the handle store takes no use, so no request can end here under the list lock.
  if (_deferredCount >= capacity && capacity > 0) {
    for (deferQueue_t& slot : deferredRequestQueue) {
      if (slot.handle != 0 && slot.handle != handle && !list_->redriver_->isLive(slot.handle)) {
        slot = deferQueue_t{};
        --_deferredCount;
      }
    }
  }
  if (_deferredCount >= capacity) {
    LOQ1_TRACE(loq1::kError,
               "Error: Current deferred count %d equals or exceeds max deferred requests %d. Use "
               "ZOXA_MAX_DEFERRED_REQUEST to increase.",
               _deferredCount, capacity);
    return -1;
  }
  // The whole queue is searched for the handle before a free slot is used, because freed slots
  // leave gaps and a duplicate may sit behind one.
  for (const deferQueue_t& slot : deferredRequestQueue) {
    if (slot.handle == handle) return 0;
  }
  for (deferQueue_t& slot : deferredRequestQueue) {
    if (slot.handle == 0) {
      slot.handle = handle;
      slot.eventRequest = eventRequest;
      return ++_deferredCount;
    }
  }
  LOQ1_TRACE(loq1::kError, "Error: Could not find an empty slot: _deferredCount<%d>",
             _deferredCount);
  return -1;
}

// Either queues the request or appends its handle to redrive, so a request that is turned away
// still gets its sample once the caller has released the locks. Returns the new count, 0 when the
// action ID is already waiting, or -1 when there is no room. With a capacity of 0 both loops are
// empty and the request falls through to the last branch.
int samplesListEntry::addDeferredReportRequest(int32_t actionID, uint32_t handle,
                                               uint32_t requestTime,
                                               std::vector<uint32_t>* redrive) {
  std::lock_guard<std::mutex> guard(deferredReportRequestQueueLock);
  const int capacity = static_cast<int>(_deferredReportRequestQueue.size());
  if (deferredReportRequestCount >= capacity && capacity > 0) {
    LOQ1_TRACE(loq1::kError,
               "Error: Current deferred report count %d equals or exceeds max deferred report "
               "requests %d. Use ZOXA_MAX_DEFERRED_REPORT_REQUEST to increase.",
               deferredReportRequestCount, capacity);
    redrive->push_back(handle);
    return -1;
  }
  for (const deferReportQueue_t& slot : _deferredReportRequestQueue) {
    if (slot.actionID == actionID && slot.requestObject != 0) {
      redrive->push_back(handle);  // the queued one keeps waiting
      return 0;
    }
  }
  for (deferReportQueue_t& slot : _deferredReportRequestQueue) {
    if (slot.requestObject == 0) {
      slot = deferReportQueue_t{handle, actionID, requestTime};
      return ++deferredReportRequestCount;
    }
  }
  LOQ1_TRACE(loq1::kError,
             "Error: Could not find an empty slot in samplesListEntry @%p, "
             "_deferredReportRequestCount<%d>",
             static_cast<void*>(this), deferredReportRequestCount);
  redrive->push_back(handle);
  return -1;
}

// addDeferredReportRequest keeps at most one slot for an action ID, so the search can stop at the
// first match. The handle is handed back through redrive, because the caller must run the request
// after this mutex is released.
void samplesListEntry::redriveDeferredReportRequest(int32_t actionID,
                                                    std::vector<uint32_t>* redrive) {
  if (actionID <= 0) return;
  std::lock_guard<std::mutex> guard(deferredReportRequestQueueLock);
  for (deferReportQueue_t& slot : _deferredReportRequestQueue) {
    if (slot.actionID == actionID && slot.requestObject != 0) {
      redrive->push_back(slot.requestObject);
      slot = deferReportQueue_t{};
      --deferredReportRequestCount;
      return;
    }
  }
}

void samplesListEntry::removeDeferredReportRequests(std::vector<uint32_t>* redrive) {
  std::lock_guard<std::mutex> guard(deferredReportRequestQueueLock);
  for (deferReportQueue_t& slot : _deferredReportRequestQueue) {
    // The count tells when the last waiting request has been taken out, so the rest of the slots
    // need no look. Requests removed this way are added to expiredCount as well.
    if (deferredReportRequestCount <= 0) break;
    if (slot.requestObject == 0) continue;
    redrive->push_back(slot.requestObject);
    slot = deferReportQueue_t{};
    --deferredReportRequestCount;
    ++expiredCount;
  }
}

// Moves the handles of overdue requests into redrive and leaves the redriving to the caller, which
// may still hold the list lock at this point.
void samplesListEntry::expiredReportRequests(std::vector<uint32_t>* redrive) {
  std::lock_guard<std::mutex> guard(deferredReportRequestQueueLock);
  if (deferredReportRequestCount <= 0) return;
  const int64_t now = list_->clock_->wallSeconds();
  const int64_t expiration = getReportRequestExpiration();
  for (deferReportQueue_t& slot : _deferredReportRequestQueue) {
    if (slot.actionID <= 0 || slot.requestObject == 0) continue;
    // The request time is widened to 64 bits so that a time later than now gives a negative age
    // instead of a huge unsigned one. The limit itself still counts as in time: with an expiration
    // of 300 and a request made at 1000, it is kept at 1300 and redriven at 1301.
    if (now - int64_t{slot.requestTime} <= expiration) continue;
    ++expiredCount;
    redrive->push_back(slot.requestObject);
    slot = deferReportQueue_t{};
    --deferredReportRequestCount;
  }
}

void samplesListEntry::cancelExpiredReportRequests() {
  std::vector<uint32_t> redrive;
  expiredReportRequests(&redrive);
  list_->redriveReports(redrive);
}

// Reads the fields without a lock because printList calls it with lock_ held, where the locking
// getters would block on their own thread.
void samplesListEntry::printSelf() const {
  LOQ1_TRACE(loq1::kFlow,
             "samplesListEntry @%p applKey <%s> attrGroup <%s> tableName <%s> sourceName <%s> "
             "subnodeName <%s> untouched <%s> status %u option %d deferred %d dataList @%p",
             static_cast<const void*>(this), applKey.c_str(), attrGroup.c_str(),
             _tableName.c_str(), _sourceName.c_str(), subnodeName.c_str(),
             subnodeNameUntouched.c_str(), _subnodeStatus, demandReportingOption, _deferredCount,
             static_cast<void*>(dataList_.get()));
}

// ---- the list ------------------------------------------------------------------------------

samplesList::samplesList(RequestRedriver* redriver, zox::Clock* clock)
    : redriver_(redriver != nullptr ? redriver : &frameworkRedriver()),
      clock_(clock != nullptr ? clock : &zox::systemClock()) {}

samplesList::~samplesList() = default;

namespace {

// A hash of three names (an entry's table or group with its key and source); matches are
// checked by name.
uint64_t nameKey(const std::string& first, const std::string& second, const std::string& third) {
  // The order of the parts matters: index, unindex and the find methods must pass the names in the
  // same order for the same map, or a stored entry is not found. The separator after each part
  // makes "AB" with "C" mix in other bytes than "A" with "BC".
  uint64_t hash = 14695981039346656037ull;
  for (const std::string* part : {&first, &second, &third}) {
    for (unsigned char c : *part) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xffu) * 1099511628211ull;  // separator: no byte of a name
  }
  return hash;
}

}  // namespace

// Several entries can share a key, through equal names or equal hashes, so the slot is picked by
// its place in the ring. Erasing by key alone would drop the other entries from the index too.
void samplesList::eraseSlot(IndexMap& index, uint64_t key, Ring::iterator place) {
  auto range = index.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.place == place) {
      index.erase(it);
      return;
    }
  }
}

// The slots hold a ring iterator and a plain pointer. Both stay valid while the entry is in the
// ring, even when it is moved to the head, so a move needs no new indexing. The keys come from the
// names at this moment, so indexed names may change only between unindex and index.
void samplesList::index(Ring::iterator entry) {
  samplesListEntry& e = **entry;
  byTable_.emplace(nameKey(e._tableName, e.applKey, e._sourceName), IndexSlot{entry, &e});
  byGroup_.emplace(nameKey(e.applKey, e.attrGroup, e._sourceName), IndexSlot{entry, &e});
  bySubnode_.emplace(nameKey(e.subnodeName, "", ""), IndexSlot{entry, &e});
}

void samplesList::unindex(Ring::iterator entry) {
  const samplesListEntry& e = **entry;
  eraseSlot(byTable_, nameKey(e._tableName, e.applKey, e._sourceName), entry);
  eraseSlot(byGroup_, nameKey(e.applKey, e.attrGroup, e._sourceName), entry);
  eraseSlot(bySubnode_, nameKey(e.subnodeName, "", ""), entry);
}

// Used when a placeholder learns its real names. The application key is stored as given, so the
// caller shortens it first.
void samplesList::rename(Ring::iterator entry, const std::string& applKey,
                         const std::string& tableName, const std::string& attrGroup,
                         const std::string& sourceName) {
  // This has to come before the names change, because the old slots are found by hashes of the old
  // names. Afterwards they could no longer be located and would stay in the maps.
  unindex(entry);
  samplesListEntry& e = **entry;
  e.applKey = applKey;
  e._sourceName = sourceName.substr(0, kNameMax);
  e.attrGroup = attrGroup.substr(0, kNameMax);
  e._tableName = tableName.substr(0, kTableNameMax);
  index(entry);
}

// The entry's names must be set before this call, since index hashes them. The key drawn from
// backKey_ grows with each call, which keeps order_ in step with the ring: smaller keys lie nearer
// the head.
void samplesList::linkAtEnd(std::shared_ptr<samplesListEntry> entry) {
  entry->orderKey_ = ++backKey_;
  order_.insert(entry->orderKey_);
  ring_.push_back(std::move(entry));
  index(std::prev(ring_.end()));
}

void samplesList::unlink(Ring::iterator entry) {
  // The indexes and order_ are cleared first because both steps read the entry through its ring
  // iterator, which ends with the erase. The entry itself lives on while someone holds a shared
  // pointer to it.
  unindex(entry);
  order_.erase((*entry)->orderKey_);
  ring_.erase(entry);
}

// Finds the match nearest the head, as a walk from the head would, without walking the ring. The
// predicate weeds out entries that merely share the hash, and the smallest orderKey_ wins because
// the index keeps no ring order: of matches with keys 5 and -2, the one with -2 is returned. On no
// match the result is ring_.end() and the optional entry pointer is set to null.
template <class Matches>
samplesList::Ring::iterator samplesList::firstIndexed(const IndexMap& index, uint64_t key,
                                                      Matches matches, samplesListEntry** entry) {
  auto range = index.equal_range(key);
  Ring::iterator first = ring_.end();
  samplesListEntry* firstEntry = nullptr;
  for (auto it = range.first; it != range.second; ++it) {
    samplesListEntry* candidate = it->second.entry;
    if (!matches(*candidate)) continue;
    if (firstEntry == nullptr || candidate->orderKey_ < firstEntry->orderKey_) {
      first = it->second.place;
      firstEntry = candidate;
    }
  }
  if (entry != nullptr) *entry = firstEntry;
  return first;
}

samplesList::Ring::iterator samplesList::findByTable(const std::string& applKey,
                                                     const std::string& tableName,
                                                     const std::string& sourceName,
                                                     samplesListEntry** entry) {
  return firstIndexed(
      byTable_, nameKey(tableName, applKey, sourceName),
      [&](const samplesListEntry& e) {
        return e._tableName == tableName && e.applKey == applKey && e._sourceName == sourceName;
      },
      entry);
}

samplesList::Ring::iterator samplesList::findByGroup(const std::string& applKey,
                                                     const std::string& attrGroup,
                                                     const std::string& sourceName) {
  return firstIndexed(
      byGroup_, nameKey(applKey, attrGroup, sourceName),
      [&](const samplesListEntry& e) {
        return e.applKey == applKey && e.attrGroup == attrGroup && e._sourceName == sourceName;
      },
      nullptr);
}

template <class Matches>
samplesList::Ring::iterator samplesList::findBySubnode(const std::string& subnodeName,
                                                       Matches matches) {
  return firstIndexed(
      bySubnode_, nameKey(subnodeName, "", ""),
      [&](const samplesListEntry& e) { return e.subnodeName == subnodeName && matches(e); },
      nullptr);
}

// Visits the entries of a subnode in index order, not ring order, until visit returns true. The
// visitor must not rename or unlink entries, since that would change the map being walked.
template <class Visit>
void samplesList::forEachOfSubnode(const std::string& subnodeName, Visit visit) {
  auto range = bySubnode_.equal_range(nameKey(subnodeName, "", ""));
  for (auto it = range.first; it != range.second; ++it) {
    samplesListEntry& entry = *it->second.entry;
    if (entry.subnodeName == subnodeName && visit(entry)) return;
  }
}

void samplesList::setHeadOfList(Ring::iterator entry) {
  // The old key has to leave order_ before it is overwritten. A leftover key would make later
  // depth counts too high.
  order_.erase((*entry)->orderKey_);
  (*entry)->orderKey_ = --frontKey_;
  order_.insert((*entry)->orderKey_);
  // Splicing relinks the node without copying it, so the iterators held in the three indexes stay
  // valid.
  ring_.splice(ring_.begin(), ring_, entry);
}

bool samplesList::needsMove(Ring::iterator match, const samplesListEntry* entry) const {
  // No entry lies deeper than the threshold once it reaches the ring's size.
  if (ring_.size() <= static_cast<size_t>(_setHeadOfListThreshold)) return false;
  const int64_t key = entry != nullptr ? entry->orderKey_ : (*match)->orderKey_;
  // order_of_key counts the smaller keys, so adding 1 gives the depth counted from 1 at the head.
  // With a threshold of 20, an entry with 19 before it is at depth 20 and stays, while one with 20
  // before it is at depth 21 and moves. Nothing is changed here, so a shared lock is enough.
  return static_cast<int>(order_.order_of_key(key)) + 1 > _setHeadOfListThreshold;
}

// Moves a deep match to the head and so needs lock_ held exclusively. The match iterator remains
// usable afterwards.
void samplesList::noteMatch(Ring::iterator match) {
  if (!needsMove(match)) return;
  setHeadOfList(match);
  // The counter must pass 100, so the 101st move raises the threshold by 20 and starts a new
  // count. Frequent moves thus make later ones rarer, which also lets more getDataList calls
  // finish under the shared lock.
  if (++moveCounter_ > kMovesBeforeRaise) {
    // The sum must fit in an int16_t, so the last raise is possible from 32747, giving 32767.
    // Beyond that the threshold stays put and the counter still restarts.
    if (_setHeadOfListThreshold <= INT16_MAX - kThresholdStep) {
      _setHeadOfListThreshold = static_cast<int16_t>(_setHeadOfListThreshold + kThresholdStep);
    }
    moveCounter_ = 0;
  }
}

// The new entry is in neither the ring nor an index until linkAtEnd, which gives the caller time
// to set its names. A failed allocation throws, and both callers catch it.
std::shared_ptr<samplesListEntry> samplesList::newEntry(const std::string& applKey,
                                                        const std::string& tableName,
                                                        const std::string& sourceName) {
  return std::shared_ptr<samplesListEntry>(
      new samplesListEntry(this, applKey, tableName, sourceName));
}

// Call this with no list or queue lock held: a redriven request that came back to this list would
// block on a lock its own thread holds. A request that has ended is traced and the rest are still
// redriven.
void samplesList::redriveReports(const std::vector<uint32_t>& handles) {
  for (uint32_t handle : handles) {
    if (!redriver_->redriveSample(handle)) {
      LOQ1_TRACE(loq1::kError, "Warning: request <%u> of a report request no longer valid",
                 handle);
    }
  }
}

// Returns the subnode name, or nothing when the name cannot be built or memory runs out. With
// handles 7 and 9 waiting on a placeholder, it fills in the placeholder, brings the deferred count
// from 2 to 0, releases the lock and then redrives 7 and 9 with the entry's subnode and table
// names.
std::optional<std::string> samplesList::onlineEntry(const std::string& applName,
                                                    const std::string& tableName,
                                                    const std::string& attrGroup,
                                                    const std::string& release,
                                                    const std::string& sourceName,
                                                    const char* subnodeSuffix) {
  const std::string applKey = applName.substr(0, kApplKeyLength);
  char subnode[kSubnodeNameMax + 1] = {};
  char untouched[kSubnodeNameUntouchedMax + 1] = {};
  if (ZOXA_SetSubnodeName(applName.c_str(), attrGroup.c_str(), sourceName.c_str(),
                          release.c_str(), subnode, untouched, subnodeSuffix) != 0) {
    return std::nullopt;
  }
  const std::string name(subnode);
  struct Redrive {
    uint32_t handle;
    int16_t eventRequest;
  };
  std::vector<Redrive> redrives;
  std::string entrySubnode = name;
  std::string entryTable;
  try {
    std::lock_guard<std::shared_mutex> guard(lock_);
    std::shared_ptr<samplesListEntry> found;
    // An empty group marks a placeholder made by requestDefer, and an equal group means the same
    // entry is coming online again. An entry of this subnode with a different group is left alone
    // and a new entry is added beside it.
    auto place = findBySubnode(name, [&](const samplesListEntry& entry) {
      return entry.attrGroup.empty() || entry.attrGroup == attrGroup;
    });
    if (place != ring_.end()) found = *place;
    if (found) {
      // A placeholder knew only the subnode name; from now on the entry is found by its real
      // application key and source.
      rename(place, applKey, tableName, attrGroup, sourceName);
      // The empty first argument keeps the subnode name, which already matches, and replaces just
      // the untouched form.
      found->setSubnodeName("", untouched);
      found->_subnodeStatus = 1;
      for (deferQueue_t& slot : found->deferredRequestQueue) {
        if (slot.handle == 0) continue;
        // The slot's values are copied out before it is cleared, and the redrive waits until the
        // lock is gone. Emptying the slot here also means a later removeDeferRequest finds nothing
        // and does not lower the count twice.
        redrives.push_back({slot.handle, slot.eventRequest});
        slot = deferQueue_t{};
        --found->_deferredCount;
      }
      entrySubnode = found->subnodeName;
      entryTable = found->_tableName;
      // This must follow rename, because the kept cache is looked up by the entry's new key, group
      // and source.
      adoptPendingDataList(*found);
    } else {
      auto entry = newEntry(applKey, tableName, sourceName);
      entry->attrGroup = attrGroup.substr(0, kNameMax);
      entry->setSubnodeName(name, untouched);
      entry->_subnodeStatus = 1;
      entryTable = entry->_tableName;
      adoptPendingDataList(*entry);
      linkAtEnd(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    LOQ1_TRACE(loq1::kError, "Error: allocating samplesListEntry[%s/%s/%s]", applKey.c_str(),
               tableName.c_str(), sourceName.c_str());
    return std::nullopt;
  }
  for (const Redrive& redrive : redrives) {
    if (!redriver_->redriveRequest(redrive.handle, entrySubnode, entryTable,
                                   redrive.eventRequest)) {
      LOQ1_TRACE(loq1::kError, "Warning: request<%u> <%s/%s/%s/%s> no longer valid",
                 redrive.handle, applName.c_str(), tableName.c_str(), attrGroup.c_str(),
                 sourceName.c_str());
    }
  }
  return name;
}

// Replaces the cache of the matching entry and returns 0, or returns 1 and drops the passed
// reference when there is no such entry. A sampler that already holds the old cache keeps it alive
// through its own shared pointer.
int samplesList::updateDataList(const std::string& applKey, const std::string& attrGroup,
                                const std::string& sourceName, std::shared_ptr<dataList> cache) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  auto match = findByGroup(applKey, attrGroup, sourceName);
  if (match != ring_.end()) {
    (*match)->dataList_ = std::move(cache);
    return 0;
  }
  LOQ1_TRACE(loq1::kError, "Warning: No samplesListEntry[%s/%s/%s] found.", applKey.c_str(),
             attrGroup.c_str(), sourceName.c_str());
  return 1;
}

// Keeps a cache whose entry does not exist yet, until onlineEntry adopts it. The caller must go on
// with the returned pointer and not with made: if a cache is already kept under these names, that
// one comes back and made is dropped. Null means the store is full.
std::shared_ptr<dataList> samplesList::pendingDataList(const std::string& applKey,
                                                       const std::string& attrGroup,
                                                       const std::string& sourceName,
                                                       std::shared_ptr<dataList> made) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  const int64_t now = clock_->wallSeconds();
  // Clearing out old caches first frees room before the size check, and it ensures that a cache
  // past its age is not handed out. The age counts from the first insertion, since a later hit
  // does not renew the time.
  std::erase_if(pending_, [now](const auto& kept) {
    return now - kept.second.second >= kPendingCacheSeconds;
  });
  // Group and source are shortened just as an entry stores them, so that adoptPendingDataList can
  // match the key. The application key is used as given.
  auto key = std::make_tuple(applKey, attrGroup.substr(0, kNameMax), sourceName.substr(0, kNameMax));
  if (auto kept = pending_.find(key); kept != pending_.end()) return kept->second.first;
  if (pending_.size() >= kMaxPendingCaches) return nullptr;
  pending_.emplace(std::move(key), std::make_pair(made, now));
  return made;
}

void samplesList::adoptPendingDataList(samplesListEntry& entry) {
  auto kept = pending_.find(std::make_tuple(entry.applKey, entry.attrGroup, entry._sourceName));
  if (kept == pending_.end()) return;
  // A cache the entry already has wins. The kept one is removed in both cases, so it cannot be
  // adopted later by another entry.
  if (!entry.dataList_) entry.dataList_ = std::move(kept->second.first);
  pending_.erase(kept);
}

std::shared_ptr<dataList> samplesList::getDataList(const std::string& applKey,
                                                   const std::string& tableName,
                                                   const std::string& sourceName) {
  {
    // The common case: found without moving, under a shared lock, so that samplers of
    // different tables look up side by side.
    std::shared_lock<std::shared_mutex> shared(lock_);
    samplesListEntry* entry = nullptr;
    auto match = findByTable(applKey, tableName, sourceName, &entry);
    if (match == ring_.end()) return nullptr;
    // An entry near enough to the head can be returned here, since nothing in the ring has to
    // change.
    if (!needsMove(match, entry)) return entry->dataList_;
  }
  // A shared lock cannot be turned into an exclusive one, so it is released and the search is
  // repeated. In between, another thread may have removed the entry, moved it or replaced its
  // cache, so nothing from the first search is reused.
  std::lock_guard<std::shared_mutex> guard(lock_);
  auto match = findByTable(applKey, tableName, sourceName);
  if (match == ring_.end()) return nullptr;
  std::shared_ptr<dataList> cache = (*match)->dataList_;
  noteMatch(match);
  return cache;
}

// Works out the source name for a placeholder and returns an empty string when that fails;
// requestDefer then still creates the placeholder, and onlineEntry later sets the real source. It
// touches no list state, so requestDefer calls it before taking lock_.
std::string samplesList::placeholderSourceName(const std::string& subnodeName) {
  std::string source = ZOXA_GetSrcNameFromSubNodeName(subnodeName.c_str());
  if (source.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: could not determine sourceName from subnodeName <%s>",
               subnodeName.c_str());
    return "";
  }
  if (source.size() > kNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: incorrect length for srcName <%s> subnodeName <%s>",
               source.c_str(), subnodeName.c_str());
    return "";
  }
  // requestDefer refuses names above 32 characters, so for its calls this branch runs at a length
  // of exactly 32. For example, an extracted "alphas" on host "alphaserver.lan" gives
  // "alphaserver", which is longer and contains the extracted part.
  if (subnodeName.size() >= kNameMax) {
    // The source part may have been shortened: the local host's short name is taken when it
    // holds the extracted part (and fits).
    std::string host = ZOX0_LocalHostNameString();
    host = host.substr(0, host.find('.'));
    if (!fileaccess::equalIgnoringCase(host, source) && host.size() > source.size() &&
        host.size() <= kNameMax && host.find(source) != std::string::npos) {
      return host;
    }
  }
  return source;
}

// Returns 0 when the request is queued or was queued already, and 1 when it was refused. Status 0
// and the empty table and group mark a new entry as a placeholder. If the queue refuses the
// request, the placeholder stays in the ring and is found again by the next call.
int samplesList::requestDefer(const std::string& applKey, const std::string& subnodeName,
                              uint32_t handle, int16_t eventRequest) {
  if (subnodeName.empty() || subnodeName.size() > kNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: subnodeName <%.64s> length %d invalid", subnodeName.c_str(),
               static_cast<int>(subnodeName.size()));
    return 1;
  }
  if (handle == 0) return 1;
  const std::string source = placeholderSourceName(subnodeName);
  try {
    std::lock_guard<std::shared_mutex> guard(lock_);
    std::shared_ptr<samplesListEntry> found;
    auto match = findBySubnode(subnodeName, [](const samplesListEntry&) { return true; });
    if (match != ring_.end()) {
      found = *match;
      noteMatch(match);
    }
    if (!found) {
      found = newEntry(applKey, "", source);
      // The subnode name is set before linkAtEnd so that the entry is indexed under it; otherwise
      // onlineEntry would not find the placeholder.
      found->subnodeName = subnodeName;
      found->_subnodeStatus = 0;
      linkAtEnd(found);
    }
    if (found->AddDeferRequest(handle, eventRequest) < 0) {
      LOQ1_TRACE(loq1::kError, "Error: AddDeferRequest failed for subnodeName<%s>",
                 subnodeName.c_str());
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    LOQ1_TRACE(loq1::kError, "Error: allocating samplesListEntry[%s/%s]", applKey.c_str(),
               subnodeName.c_str());
    return 1;
  }
}

void samplesList::removeDeferRequest(const std::string& subnodeName, uint32_t handle) {
  if (handle == 0) return;
  std::lock_guard<std::shared_mutex> guard(lock_);
  // Entries of different groups can share a subnode name, so the search goes on through them until
  // the handle turns up. If onlineEntry has already taken the request out, nothing matches and the
  // call has no effect.
  forEachOfSubnode(subnodeName, [&](samplesListEntry& entry) {
    for (deferQueue_t& slot : entry.deferredRequestQueue) {
      if (slot.handle == handle) {
        slot = deferQueue_t{};
        --entry._deferredCount;
        return true;
      }
    }
    return false;
  });
}

// Returns 0 in every case, because a request that cannot be held is redriven at once instead of
// being reported as an error. The exception is handle 0, which names no request and is ignored.
int samplesList::addDeferredReportRequest(const std::string& applKey,
                                          const std::string& tableName,
                                          const std::string& sourceName, int32_t actionID,
                                          uint32_t handle, uint32_t requestTime) {
  if (handle == 0) {
    LOQ1_TRACE(loq1::kError, "Warning: no request object for actionID <%d>; report request ignored",
               actionID);
    return 0;
  }
  std::vector<uint32_t> redrive;
  // The shared pointer keeps the entry alive after the block below releases lock_. The lock has to
  // be gone by then, since getDemandReportingOption takes it again and the redrive must run
  // without it.
  std::shared_ptr<samplesListEntry> found;
  {
    std::lock_guard<std::shared_mutex> guard(lock_);
    auto match = findByTable(applKey, tableName, sourceName);
    if (match != ring_.end()) {
      found = *match;
      noteMatch(match);
    }
  }
  if (!found) {
    LOQ1_TRACE(loq1::kError,
               "Warning: Unable to locate samplesListEntry object for applKey<%s> tableName<%s> "
               "srcName<%s>",
               applKey.c_str(), tableName.c_str(), sourceName.c_str());
    redrive.push_back(handle);
  } else if (actionID <= 0) {
    LOQ1_TRACE(loq1::kError, "Warning: invalid actionID <%d> for report request; sample redriven",
               actionID);
    redrive.push_back(handle);
  } else if (found->getDemandReportingOption() != 0) {
    found->addDeferredReportRequest(actionID, handle, requestTime, &redrive);
  } else {
    // Nothing would ever redrive a request held for an entry without demand reporting.
    redrive.push_back(handle);
  }
  redriveReports(redrive);
  return 0;
}

// Looks the entry up by group, whereas addDeferredReportRequest finds it by table; both lead to
// the same queue once onlineEntry has given the entry both names. An unknown entry or action ID
// leaves nothing to redrive, and the result is 0 either way.
int samplesList::redriveDeferredReportRequest(const std::string& applKey,
                                              const std::string& attrGroup,
                                              const std::string& sourceName, int32_t actionID) {
  std::shared_ptr<samplesListEntry> found = getSamplesListEntry(applKey, attrGroup, sourceName);
  if (!found) {
    LOQ1_TRACE(loq1::kError,
               "Warning: Unable to locate samplesListEntry object for applKey<%s> attrGroup<%s> "
               "srcName<%s>",
               applKey.c_str(), attrGroup.c_str(), sourceName.c_str());
    return 0;
  }
  std::vector<uint32_t> redrive;
  found->redriveDeferredReportRequest(actionID, &redrive);
  redriveReports(redrive);
  return 0;
}

void samplesList::removeDeferredReportRequests(const std::string& applKey,
                                               const std::string& attrGroup,
                                               const std::string& sourceName) {
  std::shared_ptr<samplesListEntry> found = getSamplesListEntry(applKey, attrGroup, sourceName);
  if (!found) {
    LOQ1_TRACE(loq1::kError,
               "Warning: Unable to locate samplesListEntry object for applKey<%s> attrGroup<%s> "
               "srcName<%s>",
               applKey.c_str(), attrGroup.c_str(), sourceName.c_str());
    return;
  }
  if (found->getDemandReportingOption() == 0) return;
  std::vector<uint32_t> redrive;
  found->removeDeferredReportRequests(&redrive);
  redriveReports(redrive);
}

// Walks the whole ring instead of using an index, because it also counts the entries with this
// application key. The count includes the removed entry: removing one of three returns 1, and
// removing the last one returns 0.
int samplesList::removeEntry(const std::string& applKey, const std::string& tableName,
                             const std::string& sourceName) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  int sameKey = 0;
  auto victim = ring_.end();
  for (auto it = ring_.begin(); it != ring_.end(); ++it) {
    if ((*it)->applKey != applKey) continue;
    ++sameKey;
    if (victim == ring_.end() && (*it)->_tableName == tableName &&
        (*it)->_sourceName == sourceName) {
      victim = it;
    }
  }
  if (victim != ring_.end()) {
    // This is read before unlink, which ends the iterator. With one entry left it already is the
    // head, so a move is needed just for two or more.
    const bool wasHead = victim == ring_.begin();
    unlink(victim);
    // A deleted head hands the head to its predecessor in the ring, the last entry of a walk.
    if (wasHead && ring_.size() > 1) setHeadOfList(std::prev(ring_.end()));
  }
  return sameKey > 1 ? 1 : 0;
}

// Returns 0 and copies the name on a match, or returns 1 and empties the caller's string. The name
// pointer may be null when only the result matters.
int samplesList::getSubnodeName(const std::string& applKey, const std::string& sourceName,
                                const std::string& attrGroup, const std::string& /*release*/,
                                std::string* name) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto match = findByGroup(applKey, attrGroup, sourceName);
  if (match != ring_.end()) {
    if (name != nullptr) *name = (*match)->subnodeName;
    return 0;
  }
  LOQ1_TRACE(loq1::kError, "Error: samplesListEntry[%s/%s/%s] not found.", applKey.c_str(),
             sourceName.c_str(), attrGroup.c_str());
  if (name != nullptr) name->clear();
  return 1;
}

std::optional<std::string> samplesList::getSourceNameFromSubnodeName(
    const std::string& subnodeName) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto match = findBySubnode(subnodeName, [](const samplesListEntry&) { return true; });
  if (match == ring_.end()) return std::nullopt;
  return (*match)->_sourceName;
}

// Raises the status of one entry, the subnode's nearest to the head, and returns what it was
// before. A 0 can mean that no entry exists or that the entry was a placeholder.
uint16_t samplesList::subnodeOnline(const std::string& subnodeName) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  auto match = findBySubnode(subnodeName, [](const samplesListEntry&) { return true; });
  if (match == ring_.end()) return 0;
  uint16_t previous = (*match)->_subnodeStatus;
  (*match)->_subnodeStatus = 3;
  return previous;
}

// A status of 3 on one entry of the subnode decides the answer, wherever that entry lies: with
// statuses 1 and 3 the result is 3. Otherwise the entry nearest the head gives the status, or 0 if
// there is none.
uint16_t samplesList::getSubnodeStatus(const std::string& subnodeName) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  bool registered = false;
  forEachOfSubnode(subnodeName, [&](const samplesListEntry& entry) {
    registered = entry._subnodeStatus == 3;
    return registered;
  });
  if (registered) return 3;
  auto first = findBySubnode(subnodeName, [](const samplesListEntry&) { return true; });
  return first == ring_.end() ? 0 : (*first)->_subnodeStatus;
}

// Unlike subnodeOnline, this changes all entries of the subnode whose status is at least 1, so the
// visitor returns false to keep going. Placeholders with status 0 stay unregistered and are left
// out of the returned count.
int samplesList::markSubnodeRegistered(const std::string& subnodeName) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  int marked = 0;
  forEachOfSubnode(subnodeName, [&](samplesListEntry& entry) {
    if (entry._subnodeStatus >= 1) {
      entry._subnodeStatus = 3;
      ++marked;
    }
    return false;
  });
  return marked;
}

int samplesList::countOfAttrGroups(const std::string& applKey, const std::string& sourceName) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  int count = 0;
  for (const auto& entry : ring_) {
    if (entry->applKey != applKey || entry->_sourceName != sourceName) continue;
    // A placeholder has no table name until onlineEntry sets it, so it is traced and left out of
    // the count.
    if (entry->_tableName.empty()) {
      LOQ1_TRACE(loq1::kError,
                 "Warning: TableName is null for applKey<%s> sourceName<%s> subnodeName<%s>",
                 applKey.c_str(), sourceName.c_str(), entry->subnodeName.c_str());
      continue;
    }
    ++count;
  }
  return count;
}

void samplesList::initializeDemandReporting(const std::string& applKey,
                                            const std::string& attrGroup,
                                            const std::string& sourceName) {
  std::shared_ptr<samplesListEntry> found = getSamplesListEntry(applKey, attrGroup, sourceName);
  // The entry is set up after getSamplesListEntry has released lock_; its own mutex and set-up
  // flag make repeated or simultaneous calls harmless to queued requests.
  if (found) found->initializeDemandReporting();
}

// A non-zero option lets addDeferredReportRequest hold requests and includes the entry in the
// expiry sweep; 0 makes new report requests redrive at once. Returns false when no entry matches.
bool samplesList::setDemandReportingOption(const std::string& applKey,
                                           const std::string& attrGroup,
                                           const std::string& sourceName, int16_t option) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  auto match = findByGroup(applKey, attrGroup, sourceName);
  if (match == ring_.end()) return false;
  (*match)->demandReportingOption = option;
  return true;
}

// The result shares ownership, so the entry stays usable even if removeEntry takes it out of the
// ring meanwhile. Changing it calls for the matching lock again, since lock_ is released on
// return.
std::shared_ptr<samplesListEntry> samplesList::getSamplesListEntry(const std::string& applKey,
                                                                   const std::string& attrGroup,
                                                                   const std::string& sourceName) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto match = findByGroup(applKey, attrGroup, sourceName);
  return match == ring_.end() ? nullptr : *match;
}

std::optional<std::string> samplesList::getSubnodeNameUntouched(const std::string& subnodeName,
                                                                const std::string& tableName) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto match = findBySubnode(subnodeName, [&](const samplesListEntry& entry) {
    // The status test leaves out placeholders, whose untouched name has not been set yet. The
    // table name has to equal the stored, shortened one.
    return entry._subnodeStatus >= 1 && entry._tableName == tableName;
  });
  if (match == ring_.end()) return std::nullopt;
  if ((*match)->subnodeNameUntouched.size() > kSubnodeNameUntouchedMax) return std::nullopt;
  return (*match)->subnodeNameUntouched;
}

bool samplesList::isSubnodeOnline(const std::string& subnodeName, const std::string& tableName) {
  // The test is whether a matching entry was found, not whether the text is filled: an online
  // entry with an empty untouched name still counts as online.
  return getSubnodeNameUntouched(subnodeName, tableName).has_value();
}

// A result of 0 covers both an entry with the option off and no matching entry.
int16_t samplesList::getDemandReportingOption(const std::string& applKey,
                                              const std::string& tableName,
                                              const std::string& sourceName) {
  std::lock_guard<std::shared_mutex> guard(lock_);
  auto match = findByTable(applKey, tableName, sourceName);
  return match == ring_.end() ? 0 : (*match)->demandReportingOption;
}

void samplesList::cancelExpiredReportRequests() {
  std::vector<uint32_t> redrive;
  {
    std::lock_guard<std::shared_mutex> guard(lock_);
    for (auto& entry : ring_) {
      // The entry's queue mutex is taken here while lock_ is held, which sets the lock order. Code
      // holding the queue mutex must therefore not ask for lock_.
      if (entry->demandReportingOption != 0) entry->expiredReportRequests(&redrive);
    }
  }
  redriveReports(redrive);
}

void samplesList::printList() {
  std::lock_guard<std::shared_mutex> guard(lock_);
  LOQ1_TRACE(loq1::kFlow, "samplesList @%p noOfElements %d threshold %d",
             static_cast<void*>(this), static_cast<int>(ring_.size()), _setHeadOfListThreshold);
  for (const auto& entry : ring_) entry->printSelf();
}

uint32_t samplesList::getNoOfElements() {
  std::lock_guard<std::shared_mutex> guard(lock_);
  return static_cast<uint32_t>(ring_.size());
}

int16_t samplesList::getHeadOfListThreshold() {
  std::lock_guard<std::shared_mutex> guard(lock_);
  return _setHeadOfListThreshold;
}

// Returns a copy of the ring's order at this moment. Later moves do not show in it, and entries
// removed afterwards stay alive while the caller holds the copy.
std::vector<std::shared_ptr<samplesListEntry>> samplesList::entries() {
  std::lock_guard<std::shared_mutex> guard(lock_);
  return {ring_.begin(), ring_.end()};
}
