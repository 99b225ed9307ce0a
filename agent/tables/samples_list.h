// The agent's registry of sources (`samplesList`): one `samplesListEntry` for every
// (application key, table, source) a data provider brought online, and for every subnode a sample
// asked for before its source came online (a placeholder). An entry carries the source's subnode
// names and status, its row cache, the samples deferred until the source is online and the
// demand-report requests waiting for a provider's report.
//
// Who calls: the agent core's online and offline processing, the DCH request thread (report
// requests, demand option, clear prior data), the deferred-request monitor, the data-arrival
// threads and the framework's request objects. Every member may be called from any thread.
//
// Locks: the list lock guards the ring, its counters and every entry's names, status, option,
// row-cache pointer and deferred-sample slots; each entry's report queue has a lock of its own.
// Order: list lock, then a report-queue lock. Request objects are never called with either lock
// held: what must be redriven is collected under the locks and redriven after they are released
// (so a request object may call back into the list, and its last Drop may delete it).
//
// Results: names come back as copies; an entry and a row cache are shared (std::shared_ptr) with
// the caller, so they stay alive while in use even when the source goes offline meanwhile.
//
// Request objects are named by their framework handle only; every use resolves the handle
// (qvagx::UseHandle / Drop through RequestRedriver), so an ended request is never called.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "agent/tables/data_list.h"
#include "platform/agentutil/clock.h"

// A request object that defers its samples until its subnode's source is online implements this
// beside qvagx (the application-table adapter's request): the registry calls it once the source
// is online.
class DeferredSampleTarget {
 public:
  virtual ~DeferredSampleTarget() = default;
  virtual void redriveRequest(const std::string& subnodeName, const std::string& tableName,
                              int16_t eventRequest) = 0;
};

// How the registry reaches request objects. The default works on the framework's handle store;
// tests may pass their own. Called without the registry's locks.
class RequestRedriver {
 public:
  virtual ~RequestRedriver() = default;
  // Runs the request's held sample again (qvagx::RedriveSample); false when the handle names no
  // live request.
  virtual bool redriveSample(uint32_t handle);
  // Tells a deferred request that its subnode is online (DeferredSampleTarget::redriveRequest);
  // false when the handle names no live request.
  virtual bool redriveRequest(uint32_t handle, const std::string& subnodeName,
                              const std::string& tableName, int16_t eventRequest);
  // True while the handle names a live request (takes no use).
  virtual bool isLive(uint32_t handle);
};

// One deferred sample: free while handle is 0.
struct deferQueue_t {
  uint32_t handle = 0;
  int16_t eventRequest = 0;  // 1 for a deferral made by event monitoring
};

// One report request: free while requestObject is 0.
struct deferReportQueue_t {
  uint32_t requestObject = 0;  // the request's framework handle
  int32_t actionID = 0;        // > 0 while in use
  uint32_t requestTime = 0;    // seconds since the epoch, as the requester stamped it
};

class samplesList;

class samplesListEntry {
 public:
  // The accessors take the owning list's lock and return copies.
  std::string getSubnodeName() const;
  std::string getSubnodeNameUntouched() const;
  std::string getTableName() const;
  std::string getAttrGroup() const;
  std::string getSourceName() const;
  std::string getApplKey() const;
  uint16_t getSubnodeStatus() const;
  int16_t getDemandReportingOption() const;
  // Counters of the report queue (under its lock).
  int16_t getDeferredReportRequestCount() const;
  int16_t getExpiredCount() const;
  int16_t getDeferredCount() const;

  // Redrives the queued report requests older than ZOXA_REPORT_REQUEST_EXPIRATION seconds.
  void cancelExpiredReportRequests();

 private:
  friend class samplesList;
  samplesListEntry(samplesList* list, std::string applKey, std::string tableName,
                   std::string sourceName);
  void initializeDemandReporting();
  // Report-queue operations: each returns the handles to redrive (after the locks are released).
  int addDeferredReportRequest(int32_t actionID, uint32_t handle, uint32_t requestTime,
                               std::vector<uint32_t>* redrive);
  void redriveDeferredReportRequest(int32_t actionID, std::vector<uint32_t>* redrive);
  void removeDeferredReportRequests(std::vector<uint32_t>* redrive);
  void expiredReportRequests(std::vector<uint32_t>* redrive);
  int AddDeferRequest(uint32_t handle, int16_t eventRequest);
  bool setSubnodeName(const std::string& subnodeName, const std::string& untouched);
  void printSelf() const;
  template <class Read>
  auto underListLock(Read read) const;

  // Guarded by the list lock. What a look-up by table reads comes first, on as few cache lines
  // as possible.
  int64_t orderKey_ = 0;  // increases along the walk
  std::string _tableName;
  std::string applKey;
  std::string _sourceName;
  std::shared_ptr<dataList> dataList_;
  samplesList* const list_;
  std::string attrGroup;
  std::string subnodeName;
  std::string subnodeNameUntouched;
  std::vector<deferQueue_t> deferredRequestQueue;  // empty: no queue
  int16_t _deferredCount = 0;
  uint16_t _subnodeStatus = 0;  // 0 placeholder, 1 online, 3 subnode registered
  int16_t demandReportingOption = 0;

  // The report queue, guarded by its own lock. demandReportingSetUp tells whether it was set up
  // (and so whether it is there to drop).
  mutable std::mutex deferredReportRequestQueueLock;
  std::vector<deferReportQueue_t> _deferredReportRequestQueue;
  int16_t deferredReportRequestCount = 0;
  int16_t expiredCount = 0;
  bool demandReportingSetUp = false;
};

class samplesList {
 public:
  // `redriver` (null: the framework's handle store) and `clock` (null: the system clock) must
  // outlive the list.
  explicit samplesList(RequestRedriver* redriver = nullptr, zox::Clock* clock = nullptr);
  ~samplesList();
  samplesList(const samplesList&) = delete;
  samplesList& operator=(const samplesList&) = delete;

  // A source comes online: builds its subnode names, takes over a placeholder (or an entry online
  // again) or creates an entry, and redrives the samples deferred on it. The subnode name, or
  // nullopt on failure.
  std::optional<std::string> onlineEntry(const std::string& applName, const std::string& tableName,
                                         const std::string& attrGroup, const std::string& release,
                                         const std::string& sourceName, const char* subnodeSuffix);
  int updateDataList(const std::string& applKey, const std::string& attrGroup,
                     const std::string& sourceName, std::shared_ptr<dataList> cache);
  std::shared_ptr<dataList> getDataList(const std::string& applKey, const std::string& tableName,
                                        const std::string& sourceName);
  // The row cache of a source that has no entry (yet): rows can reach the agent before the online
  // processing of their source has made its entry, and after its offline processing removed it.
  // `made` is kept for the source, or the cache kept for it before is returned; the entry that
  // onlineEntry makes for the source takes the kept cache over. At most kMaxPendingCaches are
  // kept, each for kPendingCacheSeconds after it was made; null when none can be kept.
  std::shared_ptr<dataList> pendingDataList(const std::string& applKey,
                                            const std::string& attrGroup,
                                            const std::string& sourceName,
                                            std::shared_ptr<dataList> made);
  static constexpr size_t kMaxPendingCaches = 256;
  static constexpr int64_t kPendingCacheSeconds = 60;
  // Defers a sample of request `handle` until the subnode's source is online. 0 when recorded or
  // already recorded, 1 on failure (a subnode name over 32 characters included).
  int requestDefer(const std::string& applKey, const std::string& subnodeName, uint32_t handle,
                   int16_t eventRequest);
  // Withdraws the request's deferred sample from the entry of the subnode.
  void removeDeferRequest(const std::string& subnodeName, uint32_t handle);
  int addDeferredReportRequest(const std::string& applKey, const std::string& tableName,
                               const std::string& sourceName, int32_t actionID, uint32_t handle,
                               uint32_t requestTime);
  int redriveDeferredReportRequest(const std::string& applKey, const std::string& attrGroup,
                                   const std::string& sourceName, int32_t actionID);
  void removeDeferredReportRequests(const std::string& applKey, const std::string& attrGroup,
                                    const std::string& sourceName);
  int removeEntry(const std::string& applKey, const std::string& tableName,
                  const std::string& sourceName);
  int getSubnodeName(const std::string& applKey, const std::string& sourceName,
                     const std::string& attrGroup, const std::string& release, std::string* name);
  std::optional<std::string> getSourceNameFromSubnodeName(const std::string& subnodeName);
  // Marks the first entry with this subnode name registered (3) and returns its status before
  // (0 when there is none). Kept for callers that want the old ask-and-mark in one step; the
  // online processing and the take-action check use the two calls below instead.
  uint16_t subnodeOnline(const std::string& subnodeName);
  // The subnode's state, changing nothing: 3 when an entry of that subnode is marked registered,
  // else the first such entry's status (1 online, 0 placeholder), 0 when there is none.
  uint16_t getSubnodeStatus(const std::string& subnodeName);
  // Marks every online entry of the subnode registered (3), once the framework took the
  // subnode; entries of the subnode that come online later ask getSubnodeStatus. The number of
  // entries marked.
  int markSubnodeRegistered(const std::string& subnodeName);
  int countOfAttrGroups(const std::string& applKey, const std::string& sourceName);
  void initializeDemandReporting(const std::string& applKey, const std::string& attrGroup,
                                 const std::string& sourceName);
  // False when no entry matches.
  bool setDemandReportingOption(const std::string& applKey, const std::string& attrGroup,
                                const std::string& sourceName, int16_t option);
  std::shared_ptr<samplesListEntry> getSamplesListEntry(const std::string& applKey,
                                                        const std::string& attrGroup,
                                                        const std::string& sourceName);
  bool isSubnodeOnline(const std::string& subnodeName, const std::string& tableName);
  // The untouched name of the first online entry with this subnode and table name; nullopt when
  // none matches or its untouched name has more than 70 characters.
  std::optional<std::string> getSubnodeNameUntouched(const std::string& subnodeName,
                                                     const std::string& tableName);
  int16_t getDemandReportingOption(const std::string& applKey, const std::string& tableName,
                                   const std::string& sourceName);
  // The deferred-request monitor's pass: every entry whose option is on redrives its expired
  // report requests.
  void cancelExpiredReportRequests();
  void printList();

  uint32_t getNoOfElements();
  int16_t getHeadOfListThreshold();
  // The entries in walk order (a snapshot).
  std::vector<std::shared_ptr<samplesListEntry>> entries();

 private:
  friend class samplesListEntry;
  using Ring = std::list<std::shared_ptr<samplesListEntry>>;
  using OrderTree =
      __gnu_pbds::tree<int64_t, __gnu_pbds::null_type, std::less<int64_t>, __gnu_pbds::rb_tree_tag,
                       __gnu_pbds::tree_order_statistics_node_update>;
  // All below with lock_ held.
  // Moves a match found deeper than the threshold to the head.
  void noteMatch(Ring::iterator match);
  bool needsMove(Ring::iterator match, const samplesListEntry* entry = nullptr) const;
  void setHeadOfList(Ring::iterator entry);
  void linkAtEnd(std::shared_ptr<samplesListEntry> entry);
  void unlink(Ring::iterator entry);
  // The names an entry is found by (its keys in the indexes) change only here: the entry leaves
  // the indexes, takes the names (cut to their widths) and comes back.
  void rename(Ring::iterator entry, const std::string& applKey, const std::string& tableName,
              const std::string& attrGroup, const std::string& sourceName);
  void unindex(Ring::iterator entry);
  void index(Ring::iterator entry);
  // The first entry of the walk with (table name, application key, source name), or end().
  // `entry` (when given) receives the entry itself.
  Ring::iterator findByTable(const std::string& applKey, const std::string& tableName,
                             const std::string& sourceName, samplesListEntry** entry = nullptr);
  // The first entry of the walk with (application key, attribute group, source name), or end().
  Ring::iterator findByGroup(const std::string& applKey, const std::string& attrGroup,
                             const std::string& sourceName);
  // The first entry of the walk with this subnode name that `matches` accepts, or end().
  template <class Matches>
  Ring::iterator findBySubnode(const std::string& subnodeName, Matches matches);
  // Calls `visit` with every entry of this subnode name (in no particular order) until it
  // returns true.
  template <class Visit>
  void forEachOfSubnode(const std::string& subnodeName, Visit visit);
  std::shared_ptr<samplesListEntry> newEntry(const std::string& applKey,
                                             const std::string& tableName,
                                             const std::string& sourceName);
  std::string placeholderSourceName(const std::string& subnodeName);
  void redriveReports(const std::vector<uint32_t>& handles);

  // Gives the entry the cache kept for its source, if any (under the list lock).
  void adoptPendingDataList(samplesListEntry& entry);

  RequestRedriver* redriver_;
  zox::Clock* clock_;
  // The list lock: shared by look-ups that change nothing, exclusive otherwise.
  mutable std::shared_mutex lock_;
  // Caches of sources without an entry, by (application key, attribute group, source name), with
  // the wall-clock second each was made (under lock_).
  std::map<std::tuple<std::string, std::string, std::string>,
           std::pair<std::shared_ptr<dataList>, int64_t>>
      pending_;
  Ring ring_;
  // The walk order as ranks (the position of an entry at once) and the entries by (table name,
  // application key, source name), by (application key, attribute group, source name) and by
  // subnode name (which an entry keeps while it is in the ring), so that the frequent look-ups
  // do not walk the ring.
  OrderTree order_;
  int64_t frontKey_ = 1;
  int64_t backKey_ = 0;
  struct IndexSlot {
    Ring::iterator place;
    samplesListEntry* entry;
  };
  using IndexMap = std::unordered_multimap<uint64_t, IndexSlot>;
  static void eraseSlot(IndexMap& index, uint64_t key, Ring::iterator place);
  // The first entry of the walk among those of `index` under `key` that `matches` accepts.
  template <class Matches>
  Ring::iterator firstIndexed(const IndexMap& index, uint64_t key, Matches matches,
                              samplesListEntry** entry);
  IndexMap byTable_;  // by nameKey(table, key, source)
  IndexMap byGroup_;  // by nameKey(key, group, source)
  IndexMap bySubnode_;  // by nameKey(subnode, "", "")
  int16_t moveCounter_ = 0;
  int16_t _setHeadOfListThreshold = 20;
};
