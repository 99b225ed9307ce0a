/*
 * Keeps what is known of one hub: the path to it, who may use it, and caches of nodes, situations
 * and templates filled by SQL requests. A cached lookup tries the map, then reads from the hub and
 * stores what it found; templates lead to managed objects and these to nodes. cacheLock_ covers
 * short looks at the maps, fillLock_ is held across the slow reads and is taken first, and methods
 * ending in Filling expect the caller to hold it. lock_ covers the path and the kept status query,
 * and refreshLock_ lets one status refresh run at a time.
 */
#include "websvc/hub.h"

#include <algorithm>
#include <cstring>

#include "platform/agentutil/clock.h"
#include "platform/trace/trace.h"
#include "websvc/anchor.h"
#include "websvc/request.h"
#include "websvc/sql_request.h"
#include "websvc/sql_text.h"

namespace {

constexpr const char* kAllHubs = "*ALL_VHX";
constexpr int64_t kRefreshSeconds = 120;
constexpr const char* kNodeStatusSql =
    "SELECT Y6ONLINE,ORIGINNODE,PRODUCT FROM Y6HUB.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";

// Takes a field that need not be zero-terminated: cuts it to the limit, then drops the padding.
// Null gives an empty text.
std::string cutTrimmed(const char* text, size_t length, size_t limit) {
  if (text == nullptr) return std::string();
  return trimTrailingBlanks(std::string_view(text, std::min(length, limit)));
}

int64_t clockSeconds(zox::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

// ---- Application ----

Application::Application(const char* name, size_t nameLength, const char* version,
                         size_t versionLength, const char* level, size_t levelLength,
                         const char* timestamp, size_t timestampLength) {
  // The name ends at its first blank, so "AB" padded to eight characters is kept as "AB"; the
  // other three fields are cut to their widths but keep trailing blanks. lookupAppl relies on the
  // unpadded name.
  name_.assign(name, std::min<size_t>(nameLength, 8));
  size_t blank = name_.find(' ');
  if (blank != std::string::npos) name_.erase(blank);
  version_.assign(version, std::min<size_t>(versionLength, 10));
  level_.assign(level, std::min<size_t>(levelLength, 2));
  timestamp_.assign(timestamp, std::min<size_t>(timestampLength, 16));
}

// ---- Node ----

std::string Node::keyOf(std::string_view name) {
  // Cutting before trimming makes a padded column value and a short typed name give the same key,
  // which the node cache depends on.
  return trimTrailingBlanks(name.substr(0, kNameLength));
}

Node::Node(std::string_view name) : name_(keyOf(name)) {}

Node::Node(const char* name, size_t length)
    : name_(name == nullptr ? std::string() : keyOf(std::string_view(name, length))) {}

void Node::setThrunode(std::string_view thrunode) {
  thrunode_.assign(thrunode.substr(0, kNameLength));
}

std::optional<int64_t> Node::getLastRefresh() const {
  int64_t seconds = lastRefresh_.load();
  if (seconds == kNever) return std::nullopt;
  return seconds;
}

bool Node::hasApplications() const {
  std::lock_guard<std::mutex> guard(applicationsLock_);
  return applications_ != nullptr;
}

// Reads the node's application list once; after that, calls return 0 at the test below. The hub
// query runs without applicationsLock_, so two threads may both read the list. An empty result is
// not stored, so the next call asks again.
int Node::getNodeAppls(WSQL_Hub& hub) {
  if (hasApplications()) return 0;
  std::string target;
  // The name goes into the AT clause as a quoted literal, not as a parameter, so one that cannot
  // be quoted ends the call with 5.
  if (!sqlLiteral(name_, '"', false, target)) return 5;
  const std::string sql =
      "SELECT APPL_NAME, VERSION, LEVEL, TIMESTAMP FROM SYSTEM.SYSAPPLS AT (" + target + ")";
  DS_SQLSelect query(&hub, sql.c_str());
  query.setGlobalPath(true);
  int status = query.login(0);
  if (status == 0) status = query.create(0, nullptr);
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Unable to Create Application query at %.32s. %d", name_.c_str(),
               status);
    return status;
  }
  status = query.open();
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Application query Open Error. %d at node %s", status, name_.c_str());
    return status;
  }
  auto applications = std::make_shared<std::vector<Application>>();
  while ((status = query.fetch()) == 0) {
    const SQL1_Descriptors* output = query.getOutput();
    if (output == nullptr || output->count < 4) {
      status = 5;
      break;
    }
    std::string text[4];
    for (int i = 0; i < 4; ++i) text[i] = columnText(output->columns[i]);
    applications->emplace_back(text[0].data(), text[0].size(), text[1].data(), text[1].size(),
                               text[2].data(), text[2].size(), text[3].data(), text[3].size());
  }
  if (status == SQL1_END_OF_ROWS) status = 0;
  query.close();
  query.drop();
  if (!applications->empty()) {
    std::lock_guard<std::mutex> guard(applicationsLock_);
    // Tested again because another thread may have stored its list meanwhile. Replacing that one
    // would leave the pointers given out by lookupAppl dangling.
    if (applications_ == nullptr) applications_ = std::move(applications);
  }
  return status;
}

const Application* Node::lookupAppl(std::string_view name) const {
  std::shared_ptr<const std::vector<Application>> applications;
  {
    std::lock_guard<std::mutex> guard(applicationsLock_);
    applications = applications_;
  }
  // The name is a view without a terminator, so the traces need a length; 8 is the longest stored
  // name. The comparison uses the whole view, so a padded name finds nothing.
  const int nameLength = static_cast<int>(std::min<size_t>(name.size(), 8));
  if (applications == nullptr) {
    LOQ1_TRACE(loq1::kDetail, "Appl list not initialized yet from Node: %.*s Appl %.*s Not Found",
               32, name_.c_str(), nameLength, name.data());
    return nullptr;
  }
  for (const Application& application : *applications) {
    if (application.getName() == name) {
      LOQ1_TRACE(loq1::kDetail, "Appl %.*s found at Node: %.*s", nameLength, name.data(), 32,
                 name_.c_str());
      return &application;  // the list is never changed once set, and lives with the node
    }
  }
  LOQ1_TRACE(loq1::kDetail, "Appl %.*s Not Found at Node: %.*s", nameLength, name.data(), 32,
             name_.c_str());
  return nullptr;
}

// ---- ManagedObj, SitTemplate, Situation ----

ManagedObj::ManagedObj(const char* name, size_t nameLength, const char* nodeText,
                       size_t nodeTextLength)
    : name_(cutTrimmed(name, nameLength, 51)),
      nodeText_(cutTrimmed(nodeText, nodeTextLength, nodeTextLength)) {}

// A node with members stands for a list and is replaced by them, one level deep; a member that
// several lists share goes in once. The pointers are plain, so the nodes must stay alive by other
// means, which buildMSLists arranges.
void ManagedObj::addMS(Node* node) {
  if (node == nullptr) return;
  if (node->getMembers().empty()) {
    managedSystems_.push_back(node);
    return;
  }
  for (Node* member : node->getMembers()) {
    if (std::find(managedSystems_.begin(), managedSystems_.end(), member) == managedSystems_.end()) {
      managedSystems_.push_back(member);
    }
  }
}

SitTemplate::SitTemplate(const char* name, size_t nameLength, const char* state,
                         size_t stateLength)
    : name_(cutTrimmed(name, nameLength, 32)), state_(cutTrimmed(state, stateLength, 34)) {}

// Turns each object's comma-separated node text into nodes: "A ,B,,C" gives A, B and C, as
// trailing blanks and empty pieces are dropped. The caller holds fillLock_, because a name not in
// the cache is read from the hub. Names whose read fails are skipped.
void SitTemplate::buildMSLists(WSQL_Hub& hub) {
  for (const auto& object : objects_) {
    std::string_view text = object->getNodeText();
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      std::string name = trimTrailingBlanks(text.substr(start, comma - start));
      if (!name.empty()) {
        if (std::shared_ptr<Node> node = hub.lookupCachedNodeFilling(Node::keyOf(name))) {
          {
            // Taken only now, since the lookup above locks cacheLock_ itself and one thread cannot
            // lock the mutex twice.
            std::lock_guard<std::mutex> cache(hub.cacheLock_);
            hub.keepNodeLocked(node);  // the managed object refers to it for the hub's life
          }
          object->addMS(node.get());
        }
      }
      start = comma + 1;
    }
  }
}

Situation::Situation(std::string_view name, std::optional<std::vector<SitTemplate*>> templates)
    : name_(name), templates_(std::move(templates)) {}

// ---- WSQL_Hub: names, users, path ----

WSQL_Hub::WSQL_Hub(std::string_view name, std::string_view serviceName, std::string_view alias,
                   const char* extra)
    : WSQL_Hub(name, serviceName, alias, extra, zox::systemClock()) {}

WSQL_Hub::WSQL_Hub(std::string_view name, std::string_view serviceName, std::string_view alias,
                   const char* extra, zox::Clock& clock)
    : name_(name), serviceName_(serviceName), alias_(alias), clock_(clock) {
  if (extra != nullptr) name_ += "[" + std::string(extra) + "]";
  std::transform(serviceName_.begin(), serviceName_.end(), serviceName_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

WSQL_Hub::~WSQL_Hub() {
  if (listenerThread_.joinable()) listenerThread_.join();  // a listener thread reads the hub
  std::unique_ptr<DS_SQLSelect> query;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Moved out under the lock but destroyed after it is released: the query may report to this
    // hub while it goes, and a method such as setGlobalPathStatus locks lock_ again. The path
    // closes last, after the query that was using it.
    query = std::move(nodeStatusQuery_);
  }
  query.reset();  // may still report to this hub
  std::lock_guard<std::mutex> guard(lock_);
  if (globalPath_ && globalPath_->created) SQL1_ClosePath(globalPath_->handle);
  globalPath_.reset();
}

int WSQL_Hub::verifyUser(const char* user) const {
  // Without either list everybody has update access, even a null user. Once one list exists, users
  // outside it get nothing: with only the query list {"A"}, A gets query access and B none. A user
  // on both lists gets update access, as that list is tried first.
  if (!queryUsers_ && !updateUsers_) return kAccessUpdate;
  if (user == nullptr) return kAccessNone;
  auto holds = [user](const std::optional<std::vector<std::string>>& users) {
    return users && std::find(users->begin(), users->end(), user) != users->end();
  };
  if (holds(updateUsers_)) return kAccessUpdate;
  if (holds(queryUsers_)) return kAccessQuery;
  return kAccessNone;
}

size_t WSQL_Hub::setServerPath(std::string_view socketAddress, std::string_view nodeName) {
  std::lock_guard<std::mutex> guard(lock_);
  return setServerPathHeld(socketAddress, nodeName);
}

// The caller holds lock_. When the node name is the alias of the local hub in the current anchor,
// the path needs no socket, and validation and versions are set from the anchor; otherwise only
// the node name and path change. Returns the length of the path.
size_t WSQL_Hub::setServerPathHeld(std::string_view socketAddress, std::string_view nodeName) {
  nodeName_.assign(nodeName);
  const WSQL_Anchor* anchor = WSQL_GetCurrentAnchor();
  const WSQL_LocalHubDescription* local = anchor != nullptr ? anchor->localHub : nullptr;
  if (local != nullptr && nodeName == local->alias) {
    serverPath_ = "QV/DS:{SERVER=SRVR01 USER=ZAF}";
    validate_ = anchor->validates() ? 3 : 1;
    version_ = local->version;
    secondVersion_ = local->secondVersion;
    if ((local->flags & WSQL_LocalHubDescription::kCompatibleBits) ==
        WSQL_LocalHubDescription::kCompatibleBits) {
      capabilities_ |= kVersionCompatible;
    }
  } else {
    serverPath_ = "NCS:{SOCKET=" + std::string(socketAddress) +
                  "} QV/DS:{SERVER=SRVR01 USER=ZAF TERMPATH=INVOWNER OWNER=ZAF}";
  }
  LOQ1_TRACE(loq1::kFlow, "Path to VHX %s(%s) set to %s", name_.c_str(), nodeName_.c_str(),
             serverPath_->c_str());
  return serverPath_->size();
}

// The caller holds lock_ and receives the status query, so that it can destroy it after unlocking.
// Does nothing unless a path was created.
std::unique_ptr<DS_SQLSelect> WSQL_Hub::releaseGlobalPathHeld() {
  std::unique_ptr<DS_SQLSelect> query;
  if (globalPath_ && globalPath_->created) {
    if (nodeStatusQuery_) {
      LOQ1_TRACE(loq1::kFlow, "Dropping Global Node Status Request to VHX %s(%s) set to %s",
                 name_.c_str(), nodeName_.c_str(), serverPath_ ? serverPath_->c_str() : "");
      query = std::move(nodeStatusQuery_);
    }
    LOQ1_TRACE(loq1::kFlow, "Dropping Global Path to VHX %s(%s) set to %s", name_.c_str(),
               nodeName_.c_str(), serverPath_ ? serverPath_->c_str() : "");
    SQL1_ClosePath(globalPath_->handle);
    globalPath_.reset();
    validate_ = 0;
  }
  return query;
}

int WSQL_Hub::setGlobalPathStatus(int status) {
  if (status < kFirstCommunicationFailure || status > kLastCommunicationFailure) return 0;
  std::unique_ptr<DS_SQLSelect> query;
  {
    std::lock_guard<std::mutex> guard(lock_);
    query = releaseGlobalPathHeld();
    serverPath_.reset();
    // Tells a refresh that has the query out that it belongs to a dropped path and must not be put
    // back.
    ++pathGeneration_;
  }
  return 0;  // the query, if any, is deleted here, with the lock released
}

std::optional<std::string> WSQL_Hub::getServerPath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return serverPath_;
}

std::string WSQL_Hub::getNodeName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return nodeName_;
}

int WSQL_Hub::getValidate() const {
  std::lock_guard<std::mutex> guard(lock_);
  return validate_;
}

int32_t WSQL_Hub::getVersion() const {
  std::lock_guard<std::mutex> guard(lock_);
  return version_;
}

int32_t WSQL_Hub::getSecondVersion() const {
  std::lock_guard<std::mutex> guard(lock_);
  return secondVersion_;
}

uint32_t WSQL_Hub::getCapabilities() const {
  std::lock_guard<std::mutex> guard(lock_);
  return capabilities_;
}

bool WSQL_Hub::isGlobalPathCreated() const {
  std::lock_guard<std::mutex> guard(lock_);
  return globalPath_ && globalPath_->created;
}

// ---- situations and templates ----

std::shared_ptr<const std::vector<SitTemplate*>> WSQL_Hub::getCachedTempsForSit(
    std::string_view situation) {
  const std::string key(situation);
  // The returned pointer refers to the vector but shares ownership of the whole Situation, so a
  // caller's list outlives the clearing of the cache. Null means that no templates were found.
  auto templatesOf = [](const std::shared_ptr<const Situation>& found) {
    const std::vector<SitTemplate*>* templates = found->getTemplates();
    return templates == nullptr ? nullptr
                                : std::shared_ptr<const std::vector<SitTemplate*>>(found, templates);
  };
  auto findCached = [this, &key](std::shared_ptr<const Situation>* found) {
    std::lock_guard<std::mutex> cache(cacheLock_);
    auto cached = situations_.find(key);
    if (cached == situations_.end()) return false;
    *found = cached->second;
    return true;
  };
  std::shared_ptr<const Situation> found;
  if (findCached(&found)) return templatesOf(found);
  std::lock_guard<std::mutex> fill(fillLock_);
  if (findCached(&found)) return templatesOf(found);  // read while this thread waited
  // A result without templates is stored as well, so the same situation is not asked for again
  // while it stays cached. cacheLock_ is free during the read, so hits on other situations go on.
  found = std::make_shared<const Situation>(situation, getTempsForSitFilling(situation));
  std::lock_guard<std::mutex> cache(cacheLock_);
  if (situations_.size() >= kMaxCachedSituations) {
    LOQ1_TRACE(loq1::kFlow, "Situation cache of hub %s full (%zu): forgotten", name_.c_str(),
               situations_.size());
    // All entries go at once. The templates themselves belong to templates_, so SitTemplate
    // pointers in use stay valid.
    situations_.clear();
  }
  situations_.emplace(key, found);
  return templatesOf(found);
}

size_t WSQL_Hub::cachedSituationCount() {
  std::lock_guard<std::mutex> cache(cacheLock_);
  return situations_.size();
}

std::optional<std::vector<SitTemplate*>> WSQL_Hub::getTempsForSit(std::string_view situation) {
  std::lock_guard<std::mutex> fill(fillLock_);
  return getTempsForSitFilling(situation);
}

std::optional<std::vector<SitTemplate*>> WSQL_Hub::getTempsForSitFilling(
    std::string_view situation) {
  std::optional<std::vector<SitTemplate*>> result;
  WSQL_Request request(this, nullptr);
  request.InitializeAuxReq("SELECT TEMPLATE, STATE FROM Y6HUB.TTMPLSIT WHERE NAME = ?",
                           {std::string(situation)});
  if (request.Start() == 0) {
    std::unique_ptr<WSQL_ResultList> found = request.GetResults(WSQL_Request::kTemplates, nullptr, 0);
    if (found) result = getMOsForTempsFilling(std::move(found->templates));
  }
  request.Done(0);
  return result;
}

// Keeps one SitTemplate per name in templates_; on a repeat the first copy is used and the state
// of the new one is lost. Templates without managed objects are stored too, which saves reading
// them again, but are left out of the result. With nothing left the answer is nullopt.
std::optional<std::vector<SitTemplate*>> WSQL_Hub::getMOsForTempsFilling(
    std::vector<std::unique_ptr<SitTemplate>> templates) {
  std::vector<SitTemplate*> result;
  for (std::unique_ptr<SitTemplate>& sitTemplate : templates) {
    auto known = templates_.find(sitTemplate->getName());
    if (known != templates_.end()) {
      SitTemplate* cached = known->second.get();
      if (!cached->getManagedObjects().empty()) result.push_back(cached);
      continue;  // the new copy is deleted with the given list
    }
    uint16_t count = getMOsForTempFilling(*sitTemplate);
    SitTemplate* added = sitTemplate.get();
    templates_.emplace(added->getName(), std::move(sitTemplate));
    if (count > 0) result.push_back(added);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

uint16_t WSQL_Hub::getMOsForTempFilling(SitTemplate& sitTemplate) {
  std::unique_ptr<WSQL_ResultList> found;
  WSQL_Request request(this, nullptr);
  request.InitializeAuxReq("SELECT NAME,NODE FROM Y6HUB.TMANOBJS WHERE TEMPLATE = ?",
                           {sitTemplate.getName()});
  if (request.Start() == 0) found = request.GetResults(WSQL_Request::kManagedObjects, nullptr, 0);
  request.Done(0);
  if (!found || found->managedObjects.empty()) return 0;
  // Capped before narrowing: 65536 objects would otherwise become 0, which the caller takes as a
  // template without objects.
  auto count = static_cast<uint16_t>(std::min<size_t>(found->managedObjects.size(), UINT16_MAX));
  sitTemplate.setManagedObjects(std::move(found->managedObjects));
  sitTemplate.buildMSLists(*this);
  return count;
}

// ---- nodes ----

std::shared_ptr<Node> WSQL_Hub::lookupCachedNode(std::string_view name) {
  const std::string key = Node::keyOf(name);
  {
    std::lock_guard<std::mutex> cache(cacheLock_);
    // Until the list of all hubs has been loaded, the map is not consulted here; the way through
    // fillLock_ loads it first.
    if (nodesFilled_) {
      auto cached = nodes_.find(key);
      if (cached != nodes_.end()) return cached->second;
    }
  }
  std::lock_guard<std::mutex> fill(fillLock_);
  return lookupCachedNodeFilling(key);
}

std::shared_ptr<Node> WSQL_Hub::lookupNode(std::string_view name) {
  std::lock_guard<std::mutex> fill(fillLock_);
  // Asks the hub even when the node is cached. An existing entry is not replaced, so the node
  // returned can differ from the cached one.
  return readNodeFilling(Node::keyOf(name));
}

size_t WSQL_Hub::cachedNodeCount() {
  std::lock_guard<std::mutex> cache(cacheLock_);
  return nodes_.size();
}

std::shared_ptr<Node> WSQL_Hub::findCachedNode(const std::string& key) {
  std::lock_guard<std::mutex> cache(cacheLock_);
  auto cached = nodes_.find(key);
  return cached == nodes_.end() ? nullptr : cached->second;
}

// The caller holds cacheLock_. looseNodes_ counts the cached nodes without kept_, so a cached node
// that becomes kept leaves the count; one dropped earlier is put back already kept and was not in
// it.
void WSQL_Hub::keepNodeLocked(const std::shared_ptr<Node>& node) {
  if (node->kept_) return;
  node->kept_ = true;
  auto [cached, added] = nodes_.emplace(node->getName(), node);
  if (!added && cached->second == node && looseNodes_ > 0) --looseNodes_;
}

void WSQL_Hub::cacheNodeLocked(const std::shared_ptr<Node>& node) {
  // Runs before the insert, so at most kMaxLooseNodes loose nodes are cached. Kept nodes are
  // spared because lists and managed objects hold plain pointers to them.
  if (!node->kept_ && looseNodes_ >= kMaxLooseNodes) {
    // Loose nodes are what requests named: forget them all rather than track their use. Whoever
    // holds one keeps it alive.
    LOQ1_TRACE(loq1::kFlow, "Node cache of %s: %zu loose nodes dropped", alias_.c_str(),
               looseNodes_);
    for (auto entry = nodes_.begin(); entry != nodes_.end();) {
      entry = entry->second->kept_ ? std::next(entry) : nodes_.erase(entry);
    }
    looseNodes_ = 0;
  }
  if (nodes_.emplace(node->getName(), node).second && !node->kept_) ++looseNodes_;
}

std::shared_ptr<Node> WSQL_Hub::lookupCachedNodeFilling(const std::string& key) {
  bool filled;
  {
    std::lock_guard<std::mutex> cache(cacheLock_);
    filled = nodesFilled_;
  }
  if (!filled) {
    // The list of all hubs goes in first so that its members are cached with themselves as
    // thrunode; a later list naming one of them then reuses that node.
    readNodeFilling(kAllHubs);
    std::lock_guard<std::mutex> cache(cacheLock_);
    nodesFilled_ = true;
  }
  if (std::shared_ptr<Node> cached = findCachedNode(key)) return cached;
  return readNodeFilling(key);
}

// Reads one node or node list and caches it with its members; the caller holds fillLock_. A failed
// start gives null and caches nothing, while a name without rows still gives a node, without
// members.
std::shared_ptr<Node> WSQL_Hub::readNodeFilling(const std::string& key) {
  WSQL_Request request(this, nullptr);
  const bool allHubs = key == kAllHubs;
  if (allHubs) {
    request.InitializeAuxReq(
        "SELECT NODE,NODETYPE FROM Y6HUB.TNODELST WHERE NODELIST = \"*ALL_VHX\" OR NODELIST = "
        "\"*HUB\"");
  } else {
    request.InitializeAuxReq("SELECT NODE,NODETYPE FROM Y6HUB.TNODELST WHERE NODELIST = ?", {key});
  }
  if (request.Start() != 0) {
    request.Done(0);
    return nullptr;
  }
  auto node = std::make_shared<Node>(key);
  std::string thrunode;
  std::unique_ptr<WSQL_ResultList> found =
      request.GetResults(WSQL_Request::kNodes, &thrunode, Node::kNameLength);
  request.Done(0);
  node->setThrunode(thrunode.empty() ? node->getName() : thrunode);
  // The node and its new members are complete before other threads can see them.
  std::lock_guard<std::mutex> cache(cacheLock_);
  std::vector<Node*> members;
  std::vector<std::shared_ptr<Node>> added;
  if (found) {
    for (std::unique_ptr<Node>& member : found->nodes) {
      auto cached = nodes_.find(member->getName());
      if (cached != nodes_.end()) {
        members.push_back(cached->second.get());  // the new copy is deleted with the result list
        // The new list will hold a plain pointer to this node, so it must no longer be droppable
        // as a loose one.
        keepNodeLocked(cached->second);
        continue;
      }
      // Every member of "*ALL_VHX" is reached through itself.
      if (allHubs) member->setThrunode(member->getName());
      member->kept_ = true;
      added.push_back(std::shared_ptr<Node>(std::move(member)));
      members.push_back(added.back().get());
    }
  }
  node->setMembers(std::move(members));
  // Decided after the members are set: lists with members are kept for good, while a lone node
  // other than the list of all hubs is loose and may be dropped.
  node->kept_ = allHubs || !node->getMembers().empty();
  for (const std::shared_ptr<Node>& member : added) cacheNodeLocked(member);
  cacheNodeLocked(node);
  return node;
}

int WSQL_Hub::refreshCachedNodeStatus(std::string_view nodeList) {
  std::shared_ptr<Node> list = lookupCachedNode(nodeList);
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> refresh(refreshLock_);
  // Read after the lock is won, as is the last refresh, so a thread that waited for another's
  // refresh sees its time stamp and returns.
  const int64_t now = clockSeconds(clock_);
  std::optional<int64_t> last = list->getLastRefresh();
  // A refresh at second 1000 covers calls up to 1120; one at 1121 asks again.
  if (last && now <= *last + kRefreshSeconds) return 0;
  // Set before the query runs, so a failed refresh also holds off the next one for 120 seconds.
  list->setLastRefresh(now);

  // The kept query is taken out of the hub for the refresh, so that a communication failure on
  // any thread (this one included) cannot delete it while it is in use; it goes back only when
  // the path it was made on is still the hub's.
  std::unique_ptr<DS_SQLSelect> query;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(lock_);
    query = std::move(nodeStatusQuery_);
    generation = pathGeneration_;
  }
  int status = 0;
  if (!query) {
    query = std::make_unique<DS_SQLSelect>(this, kNodeStatusSql);
    query->setGlobalPath(true);
    status = query->login(0);
    if (status == 0) status = query->create(0, nullptr);
    if (status != 0) {
      query.reset();
      LOQ1_TRACE(loq1::kError, "Unable to Create NodeStatus query %s %s. status %d",
                 alias_.c_str(), name_.c_str(), status);
      return status;
    }
    ++nodeStatusQueriesCreated_;
  }
  status = query->setInputValue(0, "HV", 2);
  if (status == 0) status = query->setInputValue(1, "RV", 2);
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "NodeStatus query Set Input Error. %d node %s", status,
               list->getName().c_str());
  } else {
    status = query->open();
    if (status != 0) {
      LOQ1_TRACE(loq1::kError, "NodeStatus query Open Error. %d node %s", status,
                 list->getName().c_str());
    }
  }
  // Testing status first keeps a query that did not open from being fetched; the inner assignment
  // holds the reason why the loop ends.
  while (status == 0 && (status = query->fetch()) == 0) {
    const SQL1_Descriptors* output = query->getOutput();
    if (output == nullptr || output->count < 2) {
      status = 5;
      LOQ1_TRACE(loq1::kError, "NodeStatus query SQLDA error. %d", status);
      break;
    }
    std::string origin = trimTrailingBlanks(columnText(output->columns[1]));
    if (origin.size() > Node::kNameLength) {
      status = 5;
      LOQ1_TRACE(loq1::kDetail, "NodeStatus Node Name incorrect length=%d s/b 32. status=%d",
                 static_cast<int>(origin.size()), status);
      break;
    }
    const std::vector<Node*>& members = list->getMembers();
    auto found = std::find_if(members.begin(), members.end(),
                              [&origin](const Node* member) { return member->getName() == origin; });
    if (found == members.end()) continue;
    Node* member = *found;
    std::string online = columnText(output->columns[0]);
    if (!online.empty() && online[0] == 'Y' && !member->hasApplications()) {
      // Read before the member is marked online. A failure here is traced but does not end the
      // refresh.
      int applStatus = member->getNodeAppls(*this);
      if (applStatus != 0) {
        LOQ1_TRACE(loq1::kError, "Application query error. %d at %.32s", applStatus,
                   member->getName().c_str());
      }
    }
    member->setOnline(online.empty() ? ' ' : online[0]);
    member->setLastRefresh(now);
    LOQ1_TRACE(loq1::kDetail, "Node %s Online=%.1s", member->getName().c_str(), online.c_str());
  }
  if (status == SQL1_END_OF_ROWS) status = 0;
  // Closed after errors too; only a query in the created state passes the test below and is kept.
  if (query->getState() == DS_SQLRequest::kOpen) query->close();
  {
    // Kept only when still made on the hub's current path and ready to open again.
    std::lock_guard<std::mutex> guard(lock_);
    if (generation == pathGeneration_ && !nodeStatusQuery_ &&
        query->getState() == DS_SQLRequest::kCreated) {
      nodeStatusQuery_ = std::move(query);
    }
  }
  return status;  // a query not kept is deleted here, with the hub lock released
}
