/*
 * Keeps the recent rows of one table and hands them to consumers on request. addEntry sends each
 * row by its control field either to _list, the ring of single rows, or to a set in _BE_list; the
 * kind added last, kept in sampleSetType_, decides which ring emitToAGX reads. Entries leave by
 * age, by key, or by the cap on event tables, and the removal helpers keep the counts, the key
 * index and the last-taken row in step. One mutex guards all of this: the public methods take it
 * and the private helpers expect it to be held.
 */
#include "agent/tables/data_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "agent/core/settings.h"
#include "platform/trace/trace.h"

namespace {

// Pads the name with blanks to the field's width, cuts a longer one and writes no terminator. A
// row shorter than the field is filled only as far as it goes. A template because stored rows and
// emitEvent's span are different types.
template <class Bytes>
void fillOriginNode(Bytes& row, const std::string& originNode) {
  const size_t width = std::min(kOriginNodeLength, row.size());
  std::memset(row.data(), ' ', width);
  std::memcpy(row.data(), originNode.data(), std::min(width, originNode.size()));
}

}  // namespace

// ---- rows ----------------------------------------------------------------------------------

void dataListEntry::setOriginNode(const std::string& originNode) {
  fillOriginNode(_row, originNode);
}

void beginEndListEntry::setOriginNode(const std::string& originNode) {
  fillOriginNode(_row, originNode);
}

// Merges an update into the stored row column by column. A column keeps its old bytes when it is
// listed as missing, starts with '^' in the update, has length 0 or does not fit in both rows. The
// loop starts at 1, so column 0 is not merged.
void dataListEntry::rowMissingValue(const std::vector<char>& update, const RowLayout& layout,
                                    const std::vector<int>& missingColumns) {
  for (size_t column = 1; column < layout.columns.size(); ++column) {
    const RowLayout::Column& place = layout.columns[column];
    if (place.length == 0 || size_t{place.offset} + place.length > _row.size() ||
        size_t{place.offset} + place.length > update.size()) {
      continue;
    }
    if (std::find(missingColumns.begin(), missingColumns.end(), static_cast<int>(column)) !=
        missingColumns.end()) {
      continue;
    }
    if (update[place.offset] == '^') continue;
    std::memcpy(_row.data() + place.offset, update.data() + place.offset, place.length);
  }
  // Keeps the update as it came, with the bytes of columns that were not merged; a full
  // replacement in addSingleRow clears it.
  partialRow.assign(update.begin(), update.end());
}

// ---- the cache -----------------------------------------------------------------------------

dataList::dataList(const std::string& applKey, const std::string& tableName,
                   const std::string& sourceName, int16_t rowSize, int32_t TTL, zox::Clock* clock)
    : applKey_(applKey.substr(0, 3)),
      tableName_(tableName.substr(0, 10)),
      sourceName_(sourceName.substr(0, 32)),
      rowSize_(rowSize > 0 ? rowSize : 0),
      clock_(clock != nullptr ? clock : &zox::systemClock()),
      _list(&pool_),
      TTL_(TTL) {}

dataList::~dataList() = default;

// Until setTableDefinition runs the type is '\0', which selects none of the key, event or 'P'
// handling and leaves the counter-driven clean-up off.
char dataList::sampleTypeLocked() const { return haveDefinition_ ? layout_.sampleType : '\0'; }

// Sets age on every type but 'E', where a TTL of 0 or less means that age does not remove them.
bool dataList::setsAge(char sampleType) const { return sampleType != 'E' || TTL_ > 0; }

void dataList::countRemoved() {
  if (noOfElements_ > 0) --noOfElements_;
}

// Remembers the newest entry for emitEvent by raw pointers, so whatever destroys an entry must
// call forgetTaken first.
void dataList::noteTaken(const void* entry, char* row) {
  lastTakenEntry_ = entry;
  lastTakenRow_ = row;
}

void dataList::forgetTaken(const void* entry) {
  if (entry == lastTakenEntry_) noteTaken(nullptr, nullptr);
}

// Whatever refers to the row is undone before the erase destroys it. The index entry goes only if
// it points at this very row.
void dataList::removeRow(RowRing::iterator row) {
  forgetTaken(&*row);
  std::string key;
  if (!keyIndex_.empty() && keyOf(view(row->_row), &key)) {
    auto indexed = keyIndex_.find(key);
    if (indexed != keyIndex_.end() && indexed->second == row) keyIndex_.erase(indexed);
  }
  _list.erase(row);
  // An empty ring has no stamps out of order, so cleanupLocked may stop early again.
  if (_list.empty()) rowsInStampOrder_ = true;
  countRemoved();
}

// Joins the key columns in the order they were added. Lengths are fixed, so two rows give the same
// string just when all their keys agree. False without keys or when the row ends before a key
// does; key may then be partly filled.
bool dataList::keyOf(RowView row, std::string* key) const {
  if (_keyDataCount == 0) return false;
  key->clear();
  for (int i = 0; i < _keyDataCount; ++i) {
    const KeyInfo& info = keys_[i];
    const size_t end = static_cast<size_t>(info.offset) + static_cast<size_t>(info.length);
    if (end > row.size) return false;
    key->append(row.data + info.offset, static_cast<size_t>(info.length));
  }
  return true;
}

// Uses the index while it is usable and otherwise scans from the front. end() means no match, also
// for a row too short to hold the keys.
dataList::RowRing::iterator dataList::findByKeys(RowView row) {
  if (_keyDataCount == 0) return _list.end();
  if (keyIndexUsable_) {
    std::string key;
    if (!keyOf(row, &key)) return _list.end();
    auto indexed = keyIndex_.find(key);
    return indexed == keyIndex_.end() ? _list.end() : indexed->second;
  }
  for (auto it = _list.begin(); it != _list.end(); ++it) {
    if (keysMatch(view(it->_row), row, false)) return it;
  }
  return _list.end();
}

// A further key changes which rows count as equal, so the index is made anew. Rows with keys (A,1)
// and (A,2) collide on the first key, which turns the index off; once the second key is added they
// differ and it is on again.
void dataList::rebuildKeyIndex() {
  keyIndex_.clear();
  keyIndexUsable_ = true;
  std::string key;
  for (auto it = _list.begin(); it != _list.end(); ++it) {
    if (keyOf(view(it->_row), &key) && !keyIndex_.emplace(key, it).second) keyIndexUsable_ = false;
  }
  if (!keyIndexUsable_) keyIndex_.clear();
}

int dataList::addEntry(uint16_t controlField, std::vector<char>* row, uint16_t noValueFlag,
                       const std::vector<int>& missingColumns) {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    const char type = sampleTypeLocked();
    // Rows are cut or zero-padded to rowSize_ here, and the emit methods rely on that when they
    // pass this length. An empty vector also becomes a full row of zeros when rowSize_ is above 0;
    // a null pointer means no row.
    if (row != nullptr && row->size() != static_cast<size_t>(rowSize_)) {
      row->resize(static_cast<size_t>(rowSize_), '\0');
    }
    switch (controlField) {
      case DCH_RowOfSet:
      case DCH_FirstRowOfSet:
      case DCH_LastRowOfSet:
        return addSetRow(controlField, row);
      case DCH_SingleRow:
        return addSingleRow(controlField, row, noValueFlag, missingColumns);
      case DCH_DeleteKeyRecord:
      case DCH_DeleteFirstKeyRecord: {
        if (type != 'K') {
          LOQ1_TRACE(loq1::kError, "%s",
                     controlField == DCH_DeleteKeyRecord
                         ? "Error: control field DCH_DeleteKeyRecord only valid for key data."
                         : "Error: control field DCH_DeleteFirstKeyRecord only valid for key data.");
          return 1;
        }
        if (row == nullptr || row->empty()) return 1;
        // A first-key delete matches on the key added first, a plain one on all keys. Without a
        // match the result is 1 and the row stays with the caller.
        if (!cleanupKeyData(*row, controlField == DCH_DeleteFirstKeyRecord)) return 1;
        row->clear();  // went with the deleted row
        return 0;
      }
      default:
        LOQ1_TRACE(loq1::kError, "Error: unsupported control field <%d>", controlField);
        return 1;
    }
  } catch (const std::bad_alloc&) {
    LOQ1_TRACE(loq1::kError, "Error: unable to allocate dataListEntry object");
    return 1;
  }
}

int dataList::addSetRow(uint16_t controlField, std::vector<char>* row) {
  const char type = sampleTypeLocked();
  // A row for a set when none is open is refused before anything changes.
  if (controlField != DCH_FirstRowOfSet && !_last_BE_Entry) {
    LOQ1_TRACE(loq1::kError, "Warning: _last_BE_Entry not set for tableName <%s>",
               tableName_.c_str());
    return 1;
  }
  // Set ahead of the 'P' clean-up, whose mode 1 empties the ring of the current mode: here the
  // sets.
  sampleSetType_ = 1;
  if (controlField == DCH_FirstRowOfSet) {
    if (type == 'P') {
      cleanupLocked('P', 1);
      _last_BE_Entry.reset();
    }
    auto set = std::make_shared<beginEndList>();
    set->TTL = TTL_;
    set->rowSize = rowSize_;
    set->timeStamp = static_cast<uint32_t>(clock_->wallSeconds());
    _BE_list.push_back(set);
    ++noOfElements_;
    // Must be in place before makeRoomForEvent runs, because dropOldestEvent erases empty sets it
    // passes and spares just the one held here; the new set is still empty then.
    _last_BE_Entry = set;
  }
  const bool hasRow = row != nullptr && !row->empty();
  beginEndList& set = *_last_BE_Entry;
  // Closing a complete set again without a row carries nothing: it adds no entry, so that
  // repeated closes never grow the set.
  const bool addsEntry = hasRow || !(controlField == DCH_LastRowOfSet && set.completeSet);
  if (addsEntry) {
    // An empty entry counts against an event table's cap as a row does.
    if (type == 'E') makeRoomForEvent();
    beginEndListEntry& entry = set.rows.emplace_back();
    entry.ControlField = controlField;
    // One counter numbers the entries of both rings, so dropOldestEvent can tell which ring holds
    // the older one.
    entry.arrival = ++nextArrival_;
    ++setEntries_;
    // Every entry counts towards the clean-up, so that rows added to one set, open or complete,
    // bring it as new sets do.
    ++cleanupCounter_;
    if (hasRow) {
      entry._row = std::move(*row);
      noteTaken(&entry, entry._row.data());
    } else {
      entry.emptyRow = true;
      noteTaken(nullptr, nullptr);
    }
  } else {
    noteTaken(nullptr, nullptr);
  }
  if (controlField == DCH_LastRowOfSet) {
    // A set ages from its completion. Closing it again renews that only on an event table,
    // whose cap bounds the set being filled; elsewhere rows added to a complete set would keep
    // it, and grow it, for ever.
    if (!set.completeSet || type == 'E') {
      set.timeStamp = static_cast<uint32_t>(clock_->wallSeconds());
    }
    set.completeSet = true;
  }
  if ((type == 'S' || type == 'K' || type == 'E' || type == 'P') &&
      cleanupCounter_ >= getCleanupTrigger()) {
    cleanupCounter_ = 0;
    // Except on 'E' tables, a TTL of 0 makes this erase even the set just filled, so set must not
    // be used after it.
    cleanupLocked(type, type == 'P' ? 2 : 1);  // by age: "P" mode 1 would drop everything
  }
  return 0;
}

// On a 'K' table a row with known keys updates the stored one in place and adds nothing to the
// counts; any other row is appended. Either way the caller's vector is left empty.
int dataList::addSingleRow(uint16_t controlField, std::vector<char>* row, uint16_t noValueFlag,
                           const std::vector<int>& missingColumns) {
  const char type = sampleTypeLocked();
  if (row == nullptr || row->empty()) return 1;
  if (type == 'P') cleanupLocked('P', 1);
  sampleSetType_ = 0;
  const uint32_t now = static_cast<uint32_t>(clock_->wallSeconds());
  bool added = true;
  if (type == 'K' && _keyDataCount > 0) {
    auto match = findByKeys(view(*row));
    if (match != _list.end()) {
      if (noValueFlag != 0) {
        match->rowMissingValue(*row, layout_, missingColumns);
      } else {
        match->_row.assign(row->begin(), row->end());
        match->partialRow.clear();
      }
      row->clear();  // taken
      match->timeStamp = now;
      // A refreshed row that is not the last is now younger than those behind it: stamps 10, 20
      // become 30, 20. The clean-up must then look at each row.
      if (match != std::prev(_list.end())) rowsInStampOrder_ = false;
      added = false;
    }
  }
  if (added) {
    if (type == 'E') makeRoomForEvent();
    // A clock that stepped back breaks the old-to-young order too.
    if (!_list.empty() && now < _list.back().timeStamp) rowsInStampOrder_ = false;
    dataListEntry& entry = _list.emplace_back(&pool_);
    entry.timeStamp = now;
    entry.arrival = ++nextArrival_;
    entry._row.assign(row->begin(), row->end());
    entry.ControlField = controlField;
    row->clear();  // taken
    noteTaken(&entry, entry._row.data());
    std::string key;
    if (type == 'K' && keyIndexUsable_ && keyOf(view(entry._row), &key)) {
      // The look-up above found no row with this key, so the assignment replaces nothing.
      keyIndex_[key] = std::prev(_list.end());
    }
    ++noOfElements_;
    ++cleanupCounter_;
  }
  if ((type == 'S' || type == 'K') && cleanupCounter_ >= getCleanupTrigger()) {
    cleanupCounter_ = 0;
    // 'S' and 'K' age alike in cleanupLocked, so one type serves both. Updates in place do not
    // raise the counter.
    cleanupLocked('S', 1);
  }
  return 0;
}

// Leaves space for one more entry: with a cap of 3 and 3 held, one goes and the new one makes 3
// again. With a cap of 0 or less the loop ends when nothing is left to drop.
void dataList::makeRoomForEvent() {
  const int64_t cap = getMaxEventEntries();
  while (_list.size() + setEntries_ > 0 && static_cast<int64_t>(_list.size() + setEntries_) >= cap) {
    dropOldestEvent();
  }
}

// Removes exactly one entry if either ring has any, which the loop in makeRoomForEvent needs in
// order to end. The front of the first non-empty set is compared with the front of the single
// rows, and the lower arrival number goes.
void dataList::dropOldestEvent() {
  // Sets, and the entries within them, are in arrival order; a set left without entries goes
  // with its last one unless entries are still being added to it.
  auto set = _BE_list.begin();
  while (set != _BE_list.end()) {
    auto& rows = (*set)->rows;
    if (!rows.empty()) {
      if (!_list.empty() && _list.front().arrival < rows.front().arrival) break;
      forgetTaken(&rows.front());
      rows.pop_front();
      --setEntries_;
      if (rows.empty() && *set != _last_BE_Entry) eraseSet(set);
      return;
    }
    set = *set == _last_BE_Entry ? std::next(set) : eraseSet(set);
  }
  if (!_list.empty()) removeRow(_list.begin());
}

// Keeps the totals right: setEntries_ falls by one per entry, noOfElements_ by one for the whole
// set. If rows were still being added to the set, addSetRow refuses further ones until a first row
// opens a new set. Returns the set that follows.
std::list<std::shared_ptr<beginEndList>>::iterator dataList::eraseSet(
    std::list<std::shared_ptr<beginEndList>>::iterator set) {
  for (const beginEndListEntry& entry : (*set)->rows) {
    forgetTaken(&entry);
    --setEntries_;
  }
  if (*set == _last_BE_Entry) _last_BE_Entry.reset();
  countRemoved();
  return _BE_list.erase(set);
}

bool dataList::keysMatch(RowView a, RowView b, bool firstKeyOnly) const {
  if (_keyDataCount == 0) return false;
  const int count = firstKeyOnly ? 1 : _keyDataCount;
  for (int i = 0; i < count; ++i) {
    const KeyInfo& key = keys_[i];
    const size_t end = static_cast<size_t>(key.offset) + static_cast<size_t>(key.length);
    if (end > a.size || end > b.size) return false;
    if (std::memcmp(a.data + key.offset, b.data + key.offset,
                    static_cast<size_t>(key.length)) != 0) {
      return false;
    }
  }
  return true;
}

bool dataList::cleanupKeyData(const std::vector<char>& row, bool firstKeyOnly) {
  if (!firstKeyOnly) {
    auto match = findByKeys(view(row));
    if (match == _list.end()) return false;
    removeRow(match);
    return true;
  }
  // The index holds all keys joined, so a match on the first key alone needs a scan. Only the
  // first row found is removed.
  for (auto it = _list.begin(); it != _list.end(); ++it) {
    if (keysMatch(view(it->_row), view(row), firstKeyOnly)) {
      removeRow(it);
      return true;
    }
  }
  return false;
}

void dataList::cleanupEntries(char sampleType, int mode) {
  std::lock_guard<std::mutex> guard(lock_);
  cleanupLocked(sampleType, mode);
}

// Caller holds lock_. The mode matters for 'P' alone: 1 drops the current ring's entries whatever
// their age, other values go by age.
void dataList::cleanupLocked(char sampleType, int mode) {
  if (sampleType == 'P' && mode == 1) {
    // Everything held in the current mode.
    if (sampleSetType_ == 1) {
      while (!_BE_list.empty()) eraseSet(_BE_list.begin());
    } else {
      while (!_list.empty()) removeRow(_list.begin());
    }
    return;
  }
  // By age, in both rings: the ring of the other mode is not handed over meanwhile, but a
  // provider that mixes sets and single rows must not grow it for ever. An event table's
  // single rows are bounded by the cap alone; its sets also age out, all but the one rows are
  // still being added to, unless the table has no time to live.
  const bool events = sampleType == 'E';
  const int64_t now = clock_->wallSeconds();
  // With a TTL of 60 a set stamped 60 seconds ago goes and one stamped 59 seconds ago stays.
  if (setsAge(sampleType)) {
    for (auto it = _BE_list.begin(); it != _BE_list.end();) {
      if (events && *it == _last_BE_Entry) {
        ++it;
      } else if (now - int64_t{(*it)->timeStamp} >= TTL_) {
        it = eraseSet(it);
      } else {
        ++it;
      }
    }
  }
  if (events) return;
  for (auto it = _list.begin(); it != _list.end();) {
    if (now - int64_t{it->timeStamp} >= TTL_) {
      // removeRow invalidates the iterator, so its successor is read first.
      auto next = std::next(it);
      removeRow(it);
      it = next;
    } else if (rowsInStampOrder_) {
      break;  // every row after this one is as young or younger
    } else {
      ++it;
    }
  }
}

// Hands over nothing from an incomplete set, so a consumer does not see a sample before its last
// row has come. An empty originNode is traced, and the rows still go out with a blank node field.
int dataList::emitSet(beginEndList& set, RowConsumer* request, const std::string& originNode) {
  if (!set.completeSet) return 0;
  if (originNode.empty()) {
    LOQ1_TRACE(loq1::kError,
               "Error: no originNode parameter provided for beginEndList @%p agent @%p",
               static_cast<void*>(&set), static_cast<void*>(request));
  }
  int count = 0;
  for (beginEndListEntry& entry : set.rows) {
    if (entry.emptyRow || entry._row.empty()) continue;
    entry.setOriginNode(originNode);
    int result = request->AddData(entry._row.data(), set.rowSize);
    // 1 stops this set, 0 counts the row, and other results go on without counting it.
    if (result == 1) {
      LOQ1_TRACE(loq1::kError, "AddData failed.");
      break;
    }
    if (result == 0) ++count;
  }
  return count;
}

int dataList::emitToAGX(RowConsumer* request, const std::string& originNode, uint32_t sinceTime) {
  if (request == nullptr) return 0;
  // Held during the AddData calls, so the consumer must not call back into this list from there:
  // the mutex is not recursive.
  std::lock_guard<std::mutex> guard(lock_);
  const char type = sampleTypeLocked();
  // A sinceTime of 0 asks for everything still alive, so expired entries go first; mode 2 keeps a
  // 'P' table from being emptied.
  if (sinceTime == 0 && haveDefinition_) cleanupLocked(type, 2);
  const int64_t now = clock_->wallSeconds();
  int count = 0;
  if (sampleSetType_ == 1) {
    const bool aging = setsAge(type);
    for (auto& set : _BE_list) {
      // Needed when a sinceTime skipped the clean-up above. sinceTime itself filters single rows,
      // not sets.
      if (aging && now - int64_t{set->timeStamp} > TTL_) continue;
      count += emitSet(*set, request, originNode);
    }
    return count;
  }
  for (dataListEntry& entry : _list) {
    if (sinceTime != 0 && entry.timeStamp < sinceTime) continue;
    if (type == 'S' && now - int64_t{entry.timeStamp} > TTL_) continue;
    if (entry._row.empty()) {
      LOQ1_TRACE(loq1::kError, "Error: no row data exists for originNode <%s> applKey <%s> table <%s>",
                 originNode.c_str(), applKey_.c_str(), tableName_.c_str());
      continue;
    }
    entry.setOriginNode(originNode);
    int result = request->AddData(entry._row.data(), rowSize_);
    if (result == 1) {
      LOQ1_TRACE(loq1::kError, "AddData failed.");
      break;
    }
    if (result == 0) ++count;
  }
  return count;
}

void dataList::emitEvent(EventConsumer* manager, const std::string& subnodeName) {
  std::lock_guard<std::mutex> guard(lock_);
  // lastTakenRow_ is null when the last set entry came without a row or the row has since been
  // removed.
  if (manager == nullptr || lastTakenRow_ == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: invalid pointer - <@%p> <@%p>", static_cast<void*>(manager),
               static_cast<void*>(lastTakenRow_));
    return;
  }
  std::span<char> row(lastTakenRow_, static_cast<size_t>(rowSize_));
  fillOriginNode(row, subnodeName);
  manager->EventArrived(lastTakenRow_, rowSize_);
}

int dataList::emptyList() {
  std::lock_guard<std::mutex> guard(lock_);
  while (!_list.empty()) removeRow(_list.begin());
  // Incomplete sets stay, so rows still on their way can be added to them.
  for (auto it = _BE_list.begin(); it != _BE_list.end();) {
    it = (*it)->completeSet ? eraseSet(it) : std::next(it);
  }
  return 0;
}

bool dataList::addKey(int32_t colNo, int32_t type, int32_t offset, int32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (_keyDataCount >= kMaxKeys) {
    LOQ1_TRACE(loq1::kError, "Warning: Maximum number of attribute keys allowed is %d.", kMaxKeys);
    return false;
  }
  // Added in 64 bits so that large values cannot overflow. In a 100-byte row offset 96 with length
  // 4 just fits, length 5 does not.
  if (offset < 0 || length <= 0 || int64_t{offset} + length > rowSize_) {
    LOQ1_TRACE(loq1::kError, "Error: key column %d at offset %d length %d lies outside the row",
               colNo, offset, length);
    return false;
  }
  keys_[_keyDataCount++] = KeyInfo{colNo, type, offset, length};
  rebuildKeyIndex();
  return true;
}

// Clean-up reads TTL_ when it runs, so a new value also applies to entries already held.
void dataList::setTTL(int32_t seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  TTL_ = seconds;
}

void dataList::setTableDefinition(const RowLayout& layout) {
  std::lock_guard<std::mutex> guard(lock_);
  layout_ = layout;
  haveDefinition_ = true;
}

uint32_t dataList::getSetEntryCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return setEntries_;
}

// A set counts as one here, whatever it holds: two single rows and a set of five entries give 3,
// while getSetEntryCount gives 5.
uint32_t dataList::getNoOfElements() {
  std::lock_guard<std::mutex> guard(lock_);
  return noOfElements_;
}

int dataList::getSampleSetType() {
  std::lock_guard<std::mutex> guard(lock_);
  return sampleSetType_;
}

int dataList::getKeyDataCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return _keyDataCount;
}

int32_t dataList::getTTL() {
  std::lock_guard<std::mutex> guard(lock_);
  return TTL_;
}

void dataList::printList() {
  std::lock_guard<std::mutex> guard(lock_);
  LOQ1_TRACE(loq1::kFlow,
             "dataList @%p applKey <%s> tableName <%s> sourceName <%s> rowSize %d TTL %d "
             "noOfElements %u sampleSetType %d keys %d",
             static_cast<void*>(this), applKey_.c_str(), tableName_.c_str(), sourceName_.c_str(),
             rowSize_, TTL_, noOfElements_, sampleSetType_, _keyDataCount);
  for (int i = 0; i < _keyDataCount; ++i) {
    LOQ1_TRACE(loq1::kFlow, "  key %d: ColNo %d type %d offset %d length %d", i, keys_[i].ColNo,
               keys_[i].type, keys_[i].offset, keys_[i].length);
  }
  // Both rings are printed, whichever mode is current.
  for (const dataListEntry& entry : _list) {
    LOQ1_TRACE(loq1::kFlow, "  row timeStamp %u controlField 0x%x", entry.timeStamp,
               entry.ControlField);
  }
  for (const auto& set : _BE_list) {
    LOQ1_TRACE(loq1::kFlow, "  set timeStamp %u rows %d complete %d", set->timeStamp,
               static_cast<int>(set->rows.size()), set->completeSet ? 1 : 0);
  }
}
