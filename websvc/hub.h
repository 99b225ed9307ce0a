// The hub model: one WSQL_Hub per monitoring hub that the server answers for, with its names, the
// state of its data-server path, its user lists and a cache of what the server has read from the
// hub's own tables (situations with their templates, the managed objects of each template, nodes
// and node lists with their online state, and the applications on each node).
//
// Ownership and lifetime: the hub list code creates and deletes hubs; a hub outlives every request
// and listener of it. A hub owns every cached Situation and SitTemplate, and the nodes that lists,
// templates and managed objects refer to: pointers to them stay valid, and their names, members and
// templates unchanged, for the hub's life. A node that nothing refers to (a name a request looked
// up that is no list) is shared with the caller; the cache keeps at most kMaxLooseNodes of them
// and forgets them all when that many are kept, so names from clients cannot grow it without end.
// The node cache is keyed by Node::keyOf, the form the node keeps its name in.
//
// Locks, in the order they may be taken:
//   - the fill lock is held while a cache is filled or extended, including the hub reads that this
//     takes, so that each situation, template and node is read once per hub however many request
//     threads ask at once. Only a look-up that misses takes it.
//   - the cache lock guards the three caches' contents; held only to find or insert, never across
//     a statement, so a look-up of what is cached never waits for the hub.
//   - the refresh lock is held for the whole of refreshCachedNodeStatus, which takes the kept
//     node-status query out of the hub for its use; never taken under the cache lock.
//   - the hub lock guards the server path text, node name, probe results, global path and the
//     kept node-status query. Held only for short steps, never across a statement.
// A node's online character and last refresh time are atomics; its application list is set once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zox {
class Clock;
}

class WSQL_Hub;
class DS_SQLSelect;
struct HubGlobalPath;

// One application installed on a node.
class Application {
 public:
  // The name is cut at its first blank and to 8 characters, the version to 10, the level to 2
  // and the timestamp to 16.
  Application(const char* name, size_t nameLength, const char* version, size_t versionLength,
              const char* level, size_t levelLength, const char* timestamp,
              size_t timestampLength);
  virtual ~Application() = default;

  const std::string& getName() const { return name_; }
  const std::string& getVersion() const { return version_; }
  const std::string& getLevel() const { return level_; }
  const std::string& getTimestamp() const { return timestamp_; }

 private:
  std::string name_;
  std::string version_;
  std::string level_;
  std::string timestamp_;
};

// A node, or a node list whose members are nodes of the hub's node cache.
class Node {
 public:
  static constexpr size_t kNameLength = 32;

  // The form a node keeps its name in, and the node cache's key: the name cut to 32 characters,
  // trailing blanks removed.
  static std::string keyOf(std::string_view name);

  // The name as keyOf gives it.
  explicit Node(std::string_view name);
  Node(const char* name, size_t length);
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& getName() const { return name_; }
  // Set while the node is being built (or under the hub's cache lock), read afterwards.
  const std::string& getThrunode() const { return thrunode_; }
  void setThrunode(std::string_view thrunode);
  // The online character as read from the node-status table; 0 until the first refresh.
  char getOnline() const { return online_.load(); }
  void setOnline(char online) { online_.store(online); }
  // Seconds on the hub's clock of the last refresh; nullopt before the first.
  std::optional<int64_t> getLastRefresh() const;
  void setLastRefresh(int64_t seconds) { lastRefresh_.store(seconds); }
  // The members of a node list (nodes of the hub's cache, not owned); empty for a plain node.
  const std::vector<Node*>& getMembers() const { return members_; }
  void setMembers(std::vector<Node*> members) { members_ = std::move(members); }

  // Reads the node's applications from the hub when it has none yet: 0, or the failing
  // statement's status. A query that returns no row leaves the node without a list, so it is read
  // again at its next use. Takes no lock of the hub's across the statement.
  int getNodeAppls(WSQL_Hub& hub);
  // The first application of that name, or null (also while the list has not been read).
  const Application* lookupAppl(std::string_view name) const;
  bool hasApplications() const;

 private:
  std::string name_;
  std::string thrunode_;
  std::atomic<char> online_{0};
  std::atomic<int64_t> lastRefresh_{kNever};
  std::vector<Node*> members_;
  // Guarded by the hub's cache lock: a list, template or managed object refers to the node, so the
  // cache keeps it for the hub's life.
  bool kept_ = false;
  friend class WSQL_Hub;
  mutable std::mutex applicationsLock_;
  // Set once; never changed afterwards, so a pointer into it stays valid.
  std::shared_ptr<const std::vector<Application>> applications_;

  static constexpr int64_t kNever = INT64_MIN;
};

// A managed object of a template: its name, its node text as read from the hub ("A" or "A,B")
// and the nodes that the text resolves to.
class ManagedObj {
 public:
  // The name cut to 51 characters, trailing blanks removed.
  ManagedObj(const char* name, size_t nameLength, const char* nodeText, size_t nodeTextLength);
  virtual ~ManagedObj() = default;

  const std::string& getName() const { return name_; }
  const std::string& getNodeText() const { return nodeText_; }
  const std::vector<Node*>& getManagedSystems() const { return managedSystems_; }
  // A node list adds each of its members not held yet; a plain node is appended itself.
  void addMS(Node* node);

 private:
  std::string name_;
  std::string nodeText_;
  std::vector<Node*> managedSystems_;
};

// A situation template with its state and managed objects (owned).
class SitTemplate {
 public:
  // The name cut to 32 characters and the state to 34, trailing blanks removed from both.
  SitTemplate(const char* name, size_t nameLength, const char* state, size_t stateLength);
  virtual ~SitTemplate() = default;

  const std::string& getName() const { return name_; }
  const std::string& getState() const { return state_; }
  const std::vector<std::unique_ptr<ManagedObj>>& getManagedObjects() const { return objects_; }
  void setManagedObjects(std::vector<std::unique_ptr<ManagedObj>> objects) {
    objects_ = std::move(objects);
  }
  // Resolves each managed object's node text ("," separated) through the hub's node cache; a name
  // that resolves to no node is passed over. Called with the hub's fill lock held.
  void buildMSLists(WSQL_Hub& hub);

 private:
  std::string name_;
  std::string state_;
  std::vector<std::unique_ptr<ManagedObj>> objects_;
};

// A situation and the templates found for it (templates of the hub's template cache), or none.
class Situation {
 public:
  Situation(std::string_view name, std::optional<std::vector<SitTemplate*>> templates);
  virtual ~Situation() = default;

  const std::string& getName() const { return name_; }
  const std::vector<SitTemplate*>* getTemplates() const {
    return templates_ ? &*templates_ : nullptr;
  }

 private:
  std::string name_;
  std::optional<std::vector<SitTemplate*>> templates_;
};

class WSQL_Hub {
 public:
  // Communication failures: statuses in this range drop the global path.
  static constexpr int kFirstCommunicationFailure = 150;
  static constexpr int kLastCommunicationFailure = 199;
  static constexpr uint32_t kVersionCompatible = 0x10;
  // Access levels of verifyUser.
  static constexpr int kAccessQuery = 1;
  static constexpr int kAccessUpdate = 2;
  static constexpr int kAccessNone = 3;

  // The name is "name[extra]" when an extra text is given; the service name is kept in lower
  // case. The clock times the node-status refreshes; it must outlive the hub.
  WSQL_Hub(std::string_view name, std::string_view serviceName, std::string_view alias,
           const char* extra = nullptr);
  WSQL_Hub(std::string_view name, std::string_view serviceName, std::string_view alias,
           const char* extra, zox::Clock& clock);
  // Call only when no request or model reader of the hub is left; a listener thread still
  // joinable is joined first (stop the listener before).
  virtual ~WSQL_Hub();
  WSQL_Hub(const WSQL_Hub&) = delete;
  WSQL_Hub& operator=(const WSQL_Hub&) = delete;

  // Names, fixed at construction.
  const std::string& getName() const { return name_; }
  const std::string& getServiceName() const { return serviceName_; }
  const std::string& getAlias() const { return alias_; }

  // The listener of the hub's service point: its handle (0 while there is none), written by the
  // listener thread and read by the stop from other threads; and the listener thread, started
  // and joined by the server start (the hub list code), one thread at a time.
  std::atomic<uint32_t>& listenerHandle() { return listenerHandle_; }
  std::thread& listenerThread() { return listenerThread_; }
  // Set by the listener thread as the last thing it does with the hub: from then on joining it
  // cannot wait. Cleared when a thread is started.
  std::atomic<bool>& listenerEnded() { return listenerEnded_; }

  // User lists, set by the hub list code before the hub is listed and only read afterwards.
  // nullopt: no list.
  void setQueryUsers(std::optional<std::vector<std::string>> users) { queryUsers_ = std::move(users); }
  void setUpdateUsers(std::optional<std::vector<std::string>> users) { updateUsers_ = std::move(users); }
  const std::optional<std::vector<std::string>>& getQueryUsers() const { return queryUsers_; }
  const std::optional<std::vector<std::string>>& getUpdateUsers() const { return updateUsers_; }
  // 1 query, 2 update (which includes query), 3 none. With neither list everyone gets 2; with a
  // list, a request without user (null) gets 3. Names compare exactly.
  int verifyUser(const char* user) const;

  // Sets the server path from the location broker's socket address (other hubs) or makes the
  // hub the local hub when the node name is the current start record's local hub alias. Answers
  // the length of the server path text. Takes the hub lock.
  size_t setServerPath(std::string_view socketAddress, std::string_view nodeName);
  // Statuses 150 to 199 drop the node-status query, the global path (its handle, created flag
  // and the validate attribute) and the server path text, so that the next login looks the hub up
  // again; every other status changes nothing. Answers 0. Takes the hub lock.
  int setGlobalPathStatus(int status);

  // Snapshots of the path state, each taken under the hub lock.
  std::optional<std::string> getServerPath() const;
  std::string getNodeName() const;
  int getValidate() const;
  int32_t getVersion() const;
  int32_t getSecondVersion() const;
  uint32_t getCapabilities() const;
  bool isVersionCompatible() const { return (getCapabilities() & kVersionCompatible) != 0; }
  bool isGlobalPathCreated() const;

  // Situation members (each reads the hub at most once per situation or template while it is
  // cached): the templates of a situation that have managed objects, or null. The result stays
  // valid while it is held. The cache keeps at most kMaxCachedSituations situations and forgets
  // them all when that many are kept, so names from a client's rows cannot grow it without end.
  std::shared_ptr<const std::vector<SitTemplate*>> getCachedTempsForSit(std::string_view situation);
  static constexpr size_t kMaxCachedSituations = 1024;
  // Situations the cache holds now, for tests and the trace.
  size_t cachedSituationCount();
  // Reads the hub every time (templates already cached are reused); the result is the caller's.
  std::optional<std::vector<SitTemplate*>> getTempsForSit(std::string_view situation);

  // Node cache: the cached node of that name (Node::keyOf), else the node read from the hub (then
  // cached), else null when the statement failed. The first call fills the cache from the list
  // "*ALL_VHX". The members of a node are kept for the hub's life.
  std::shared_ptr<Node> lookupCachedNode(std::string_view name);
  // Reads the node list of that name from the hub every time; the new node is cached when the
  // cache holds none of that name. Null when the statement failed.
  std::shared_ptr<Node> lookupNode(std::string_view name);
  // Most nodes the cache keeps that nothing refers to.
  static constexpr size_t kMaxLooseNodes = 1024;
  // Nodes the cache holds now, for tests and the trace.
  size_t cachedNodeCount();
  // Refreshes the online state of the list's members at most every 120 seconds: 0, 5, or the
  // failing statement's status.
  int refreshCachedNodeStatus(std::string_view nodeList);

  zox::Clock& clock() const { return clock_; }

  // Statement counts of the model's queries on the node-status query since the hub was made
  // (creations), for the logs of tests and the trace.
  int nodeStatusQueriesCreated() const { return nodeStatusQueriesCreated_.load(); }

 private:
  friend class DS_SQLRequest;
  friend class SitTemplate;

  // The cache operations with the fill lock held; each takes the cache lock only to find or
  // insert.
  std::optional<std::vector<SitTemplate*>> getTempsForSitFilling(std::string_view situation);
  std::optional<std::vector<SitTemplate*>> getMOsForTempsFilling(
      std::vector<std::unique_ptr<SitTemplate>> templates);
  uint16_t getMOsForTempFilling(SitTemplate& sitTemplate);
  std::shared_ptr<Node> lookupCachedNodeFilling(const std::string& key);
  std::shared_ptr<Node> readNodeFilling(const std::string& key);
  // Under the cache lock: the cached node of that key, or null.
  std::shared_ptr<Node> findCachedNode(const std::string& key);
  // The cache lock held: marks a cached node as referred to; caches a node.
  void keepNodeLocked(const std::shared_ptr<Node>& node);
  void cacheNodeLocked(const std::shared_ptr<Node>& node);
  // The hub lock held.
  size_t setServerPathHeld(std::string_view socketAddress, std::string_view nodeName);
  // Takes the node-status query out and releases the global path; the caller deletes the query
  // once the hub lock is released (its destructor may report to the hub).
  std::unique_ptr<DS_SQLSelect> releaseGlobalPathHeld();

  std::string name_;
  std::string serviceName_;
  std::string alias_;
  zox::Clock& clock_;

  std::atomic<uint32_t> listenerHandle_{0};
  std::thread listenerThread_;
  std::atomic<bool> listenerEnded_{false};

  std::optional<std::vector<std::string>> queryUsers_;
  std::optional<std::vector<std::string>> updateUsers_;

  // Guarded by lock_.
  mutable std::mutex lock_;
  std::optional<std::string> serverPath_;
  std::string nodeName_;
  int validate_ = 0;
  int32_t version_ = 0;
  int32_t secondVersion_ = 0;
  uint32_t capabilities_ = 0;
  std::unique_ptr<HubGlobalPath> globalPath_;
  // Increases each time the global path is dropped, so that a refresh can tell that the query
  // it took out was made on a path that is gone.
  uint64_t pathGeneration_ = 0;
  std::unique_ptr<DS_SQLSelect> nodeStatusQuery_;

  std::mutex refreshLock_;
  std::atomic<int> nodeStatusQueriesCreated_{0};

  std::mutex fillLock_;
  // Guarded by fillLock_ (only its holder reads or extends it).
  std::unordered_map<std::string, std::unique_ptr<SitTemplate>> templates_;
  // Guarded by cacheLock_; extended only by the holder of fillLock_.
  std::mutex cacheLock_;
  std::unordered_map<std::string, std::shared_ptr<const Situation>> situations_;
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes_;
  bool nodesFilled_ = false;  // "*ALL_VHX" was read
  size_t looseNodes_ = 0;     // cached nodes that are not kept
};
