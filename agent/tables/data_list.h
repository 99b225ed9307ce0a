// The row cache of one source of one application table (`dataList`): the rows a data provider
// sent for (application key, table name, source name), kept as the table's sample type asks
// until a sample takes them.
//
// Sample types: "S" rows live for the TTL; "K" up to five key columns identify a row, a new row
// with the same keys replaces (or, with missing values, updates) it, rows may be deleted by key;
// "E" at most getMaxEventEntries rows (single rows and the entries of sample sets together,
// empty ones included), the oldest dropped first, every new row pushed at once, sets also
// dropped once older than the TTL (all but the one still being filled; never with a TTL of 0);
// "P" a new set (or a single row) removes everything held before in its mode. A complete set
// closed again without a row stays as it is.
//
// A set ages from its completion (an open one from its creation); closing it again renews that
// only on an event table. Every entry added to a set counts towards the triggered clean-up of
// "S", "K" and "P" caches as a new single row does, and the clean-up (by age) reaches the ring
// of either mode, so that rows added to one set, or sets mixed with single rows, never grow a
// cache without a sample.
//
// A row the cache refuses (a row of a set when none is open, an unknown control field, a key
// delete that matches nothing) loses only itself: the cache keeps its mode and its rows.
//
// Rows come one by one (control field 0x11) or in sample sets (0x01 opens, 0x00 adds, 0x10
// closes); a set is handed over only once complete. Each mode has its own ring; hand-over and
// clean-up look only at the ring of the current mode; noOfElements counts both.
//
// Threads: the data-arrival thread adds rows, the framework's sample threads hand them over and
// the DCH request thread empties the cache. One lock (the cache lock) guards both rings, every
// set and its rows, the last row, the key descriptors and every counter. Request objects and
// table managers (RowConsumer, EventConsumer) are called with the cache lock held: they must not
// call back into this cache.
//
// Ownership: the registry entry of the source shares the cache with its users
// (std::shared_ptr); a user keeps it alive while it hands rows over, also when the source goes
// offline meanwhile.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/agentutil/clock.h"

// Control fields of a data row.
constexpr uint16_t DCH_RowOfSet = 0x00;
constexpr uint16_t DCH_FirstRowOfSet = 0x01;
constexpr uint16_t DCH_LastRowOfSet = 0x10;
constexpr uint16_t DCH_SingleRow = 0x11;
constexpr uint16_t DCH_DeleteKeyRecord = 0xDD;
constexpr uint16_t DCH_DeleteFirstKeyRecord = 0xDE;

// The request object a cache hands rows to (the application-table adapter's request).
// AddData: 0 the row went into the sample; 1 a failure that ends the hand-over; any other value
// the row did not pass the request's filter. `row` is the cached buffer (column 0 filled with the
// origin node); the callee copies what it keeps.
class RowConsumer {
 public:
  virtual ~RowConsumer() = default;
  virtual int AddData(char* row, int rowSize) = 0;
};

// The table manager that takes new event rows at once.
class EventConsumer {
 public:
  virtual ~EventConsumer() = default;
  virtual int EventArrived(char* row, int rowSize) = 0;
};

// What the cache needs of the table definition: the sample-type letter and where each column
// lies in the row (column 0, the origin node, included).
struct RowLayout {
  struct Column {
    uint16_t offset = 0;
    uint16_t length = 0;
  };
  char sampleType = 'S';
  std::vector<Column> columns;
};

// One key column of a keyed table.
struct KeyInfo {
  int32_t ColNo = 0;
  int32_t type = 0;
  int32_t offset = 0;
  int32_t length = 0;
};

constexpr int kMaxKeys = 5;
constexpr size_t kOriginNodeLength = 32;

// One row of the row ring. Its buffers come from the cache's pool, so that the rows of a cache
// lie close together in memory.
struct dataListEntry {
  explicit dataListEntry(std::pmr::memory_resource* pool) : _row(pool), partialRow(pool) {}
  uint32_t timeStamp = 0;           // when added or last replaced or updated
  uint64_t arrival = 0;             // order of arrival among the cache's rows
  std::pmr::vector<char> _row;      // the row, of the cache's row size
  std::pmr::vector<char> partialRow;  // the last update merged into _row (keyed row, missing values)
  uint32_t ControlField = 0;

  // Column 0: 32 blanks, then the origin node's first (at most 32) characters.
  void setOriginNode(const std::string& originNode);
  // Merges an update with missing values into the row: every column from 1 on is copied from
  // `update` unless it is listed in `missingColumns` or its first byte is "^". `update` becomes
  // the partial row.
  void rowMissingValue(const std::vector<char>& update, const RowLayout& layout,
                       const std::vector<int>& missingColumns);
};

// One row of a sample set; an entry without a row carries emptyRow.
struct beginEndListEntry {
  uint16_t ControlField = 0;
  uint64_t arrival = 0;  // order of arrival among the cache's rows
  std::vector<char> _row;
  bool emptyRow = false;
  void setOriginNode(const std::string& originNode);
};

// One sample set.
struct beginEndList {
  std::list<beginEndListEntry> rows;
  int32_t TTL = 0;
  uint32_t timeStamp = 0;  // creation, then completion
  int16_t rowSize = 0;
  bool completeSet = false;
};

class dataList {
 public:
  // `clock` (null: the system clock) stamps rows and judges their age; it must outlive the cache.
  dataList(const std::string& applKey, const std::string& tableName, const std::string& sourceName,
           int16_t rowSize, int32_t TTL, zox::Clock* clock = nullptr);
  ~dataList();
  dataList(const dataList&) = delete;
  dataList& operator=(const dataList&) = delete;

  // Adds a row as the sample type and control field ask. On 0 the cache took the row (it is
  // moved out of *row); on any other result *row is left with the caller. `row` may be null for
  // set rows. A row is cut or zero-padded to the row size. With `noValueFlag` set, a keyed row
  // updates the cached one: `missingColumns` names the columns the provider left out (kept
  // whatever their type), besides those whose first byte is "^".
  int addEntry(uint16_t controlField, std::vector<char>* row, uint16_t noValueFlag,
               const std::vector<int>& missingColumns = {});
  // Hands the cached rows to `request` (origin node in column 0); `sinceTime` 0 first purges
  // expired rows, otherwise only rows stamped at or after it (row mode) are offered. The number
  // of rows the request took.
  int emitToAGX(RowConsumer* request, const std::string& originNode, uint32_t sinceTime);
  // Pushes the row the cache took last (a single row or a row of a set), with the subnode name
  // in column 0, to the table manager; nothing (traced) when that row is gone or there is none.
  void emitEvent(EventConsumer* manager, const std::string& subnodeName);
  // Deletes every row of the row ring and every complete sample set (a set still open stays, so
  // that the provider can finish it). Returns 0.
  int emptyList();
  // Appends a key descriptor; false for a sixth one (warning) or one outside the row.
  bool addKey(int32_t colNo, int32_t type, int32_t offset, int32_t length);
  // Purges rows and sets that reached the TTL (both rings); "P" with mode 1 purges everything
  // held in the current mode instead.
  void cleanupEntries(char sampleType, int mode);

  void setTTL(int32_t seconds);
  void setTableDefinition(const RowLayout& layout);
  void printList();

  // Snapshot accessors (under the cache lock).
  uint32_t getNoOfElements();
  // Entries held in the sample sets, rows and empty entries alike.
  uint32_t getSetEntryCount();
  int getSampleSetType();
  int getKeyDataCount();
  int32_t getTTL();
  const std::string& getApplKey() const { return applKey_; }
  const std::string& getTableName() const { return tableName_; }
  const std::string& getSourceName() const { return sourceName_; }

 private:
  // All below with lock_ held.
  char sampleTypeLocked() const;
  // Whether sets older than the TTL are dropped: an event table without a time to live keeps its
  // sets as it keeps its single rows, bounded by the cap alone.
  bool setsAge(char sampleType) const;
  using RowRing = std::pmr::list<dataListEntry>;
  struct RowView {
    const char* data;
    size_t size;
  };
  template <class Bytes>
  static RowView view(const Bytes& bytes) {
    return RowView{bytes.data(), bytes.size()};
  }
  bool keysMatch(RowView a, RowView b, bool firstKeyOnly) const;
  // The row's key values, one after the other; false when a key lies outside the row.
  bool keyOf(RowView row, std::string* key) const;
  RowRing::iterator findByKeys(RowView row);
  void rebuildKeyIndex();
  int addSetRow(uint16_t controlField, std::vector<char>* row);
  // Event tables: drops the oldest rows of either ring (arrival order) until one more fits the
  // cap.
  void makeRoomForEvent();
  void dropOldestEvent();
  // Deletes a set with its rows.
  std::list<std::shared_ptr<beginEndList>>::iterator eraseSet(
      std::list<std::shared_ptr<beginEndList>>::iterator set);
  void noteTaken(const void* entry, char* row);
  void forgetTaken(const void* entry);
  int addSingleRow(uint16_t controlField, std::vector<char>* row, uint16_t noValueFlag,
                   const std::vector<int>& missingColumns);
  bool cleanupKeyData(const std::vector<char>& row, bool firstKeyOnly);
  void cleanupLocked(char sampleType, int mode);
  void removeRow(RowRing::iterator row);
  int emitSet(beginEndList& set, RowConsumer* request, const std::string& originNode);
  void countRemoved();

  const std::string applKey_;
  const std::string tableName_;
  const std::string sourceName_;
  const int16_t rowSize_;
  zox::Clock* clock_;

  std::mutex lock_;
  // The rows' nodes and buffers (declared before the ring, which must go first).
  std::pmr::unsynchronized_pool_resource pool_;
  RowRing _list;               // row mode
  std::list<std::shared_ptr<beginEndList>> _BE_list;  // set mode
  std::shared_ptr<beginEndList> _last_BE_Entry;       // the set 0x00 and 0x10 rows go to
  // The row taken last, in either ring, and the entry that holds it (null: none, or gone).
  const void* lastTakenEntry_ = nullptr;
  char* lastTakenRow_ = nullptr;
  // Entries held in the sets (rows and empty entries alike), and the arrival number of each, so
  // that an event table's cap drops the oldest of either ring.
  uint32_t setEntries_ = 0;
  uint64_t nextArrival_ = 0;
  bool haveDefinition_ = false;
  RowLayout layout_;
  int32_t TTL_;
  uint32_t noOfElements_ = 0;
  KeyInfo keys_[kMaxKeys];
  int16_t sampleSetType_ = 0;  // 0 row mode, 1 set mode
  int16_t _keyDataCount = 0;
  int16_t cleanupCounter_ = 0;
  // Keyed rows by their key values (each key in the ring at most once), so that a keyed update
  // finds its row at once. Unusable (linear walks instead) when key descriptors added after rows
  // made two rows share their keys.
  std::unordered_map<std::string, RowRing::iterator> keyIndex_;
  bool keyIndexUsable_ = true;
  // True while the rows' stamps do not decrease along the ring (rows are stamped as they come and
  // nothing re-stamped them out of order), so that a clean-up can stop at the first row young
  // enough to stay.
  bool rowsInStampOrder_ = true;
};
