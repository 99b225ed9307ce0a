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
  name_.assign(name, std::min<size_t>(nameLength, 8));
  size_t blank = name_.find(' ');
  if (blank != std::string::npos) name_.erase(blank);
  version_.assign(version, std::min<size_t>(versionLength, 10));
  level_.assign(level, std::min<size_t>(levelLength, 2));
  timestamp_.assign(timestamp, std::min<size_t>(timestampLength, 16));
}

// ---- Node ----

Node::Node(std::string_view name) : name_(name.substr(0, kNameLength)) {}

Node::Node(const char* name, size_t length) : name_(cutTrimmed(name, length, kNameLength)) {}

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

int Node::getNodeAppls(WSQL_Hub& hub) {
  if (hasApplications()) return 0;
  std::string target;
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

void SitTemplate::buildMSLists(WSQL_Hub& hub) {
  for (const auto& object : objects_) {
    std::string_view text = object->getNodeText();
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      std::string name = trimTrailingBlanks(text.substr(start, comma - start));
      if (!name.empty()) {
        if (Node* node = hub.lookupCachedNodeHeld(name)) object->addMS(node);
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
    query = std::move(nodeStatusQuery_);
  }
  query.reset();  // may still report to this hub
  std::lock_guard<std::mutex> guard(lock_);
  if (globalPath_ && globalPath_->created) SQL1_ClosePath(globalPath_->handle);
  globalPath_.reset();
}

int WSQL_Hub::verifyUser(const char* user) const {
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

const std::vector<SitTemplate*>* WSQL_Hub::getCachedTempsForSit(std::string_view situation) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  if (!situations_) situations_.emplace();
  for (const auto& cached : *situations_) {
    if (cached->getName() == situation) return cached->getTemplates();
  }
  situations_->push_back(std::make_unique<Situation>(situation, getTempsForSitHeld(situation)));
  return situations_->back()->getTemplates();
}

std::optional<std::vector<SitTemplate*>> WSQL_Hub::getTempsForSit(std::string_view situation) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return getTempsForSitHeld(situation);
}

std::optional<std::vector<SitTemplate*>> WSQL_Hub::getTempsForSitHeld(std::string_view situation) {
  std::optional<std::vector<SitTemplate*>> result;
  WSQL_Request request(this, nullptr);
  request.InitializeAuxReq("SELECT TEMPLATE, STATE FROM Y6HUB.TTMPLSIT WHERE NAME = ?",
                           {std::string(situation)});
  if (request.Start() == 0) {
    std::unique_ptr<WSQL_ResultList> found = request.GetResults(WSQL_Request::kTemplates, nullptr, 0);
    if (found) result = getMOsForTempsHeld(std::move(found->templates));
  }
  request.Done(0);
  return result;
}

std::optional<std::vector<SitTemplate*>> WSQL_Hub::getMOsForTempsHeld(
    std::vector<std::unique_ptr<SitTemplate>> templates) {
  std::vector<SitTemplate*> result;
  if (!templates_) templates_.emplace();
  for (std::unique_ptr<SitTemplate>& sitTemplate : templates) {
    SitTemplate* cached = nullptr;
    for (const auto& known : *templates_) {
      if (known->getName() == sitTemplate->getName()) {
        cached = known.get();
        break;
      }
    }
    if (cached != nullptr) {
      if (!cached->getManagedObjects().empty()) result.push_back(cached);
      continue;  // the new copy is deleted with the given list
    }
    uint16_t count = getMOsForTempHeld(*sitTemplate);
    templates_->push_back(std::move(sitTemplate));
    if (count > 0) result.push_back(templates_->back().get());
  }
  if (result.empty()) return std::nullopt;
  return result;
}

uint16_t WSQL_Hub::getMOsForTempHeld(SitTemplate& sitTemplate) {
  uint16_t count = 0;
  WSQL_Request request(this, nullptr);
  request.InitializeAuxReq("SELECT NAME,NODE FROM Y6HUB.TMANOBJS WHERE TEMPLATE = ?",
                           {sitTemplate.getName()});
  if (request.Start() == 0) {
    std::unique_ptr<WSQL_ResultList> found =
        request.GetResults(WSQL_Request::kManagedObjects, nullptr, 0);
    if (found && !found->managedObjects.empty()) {
      count = static_cast<uint16_t>(std::min<size_t>(found->managedObjects.size(), UINT16_MAX));
      sitTemplate.setManagedObjects(std::move(found->managedObjects));
      sitTemplate.buildMSLists(*this);
    }
  }
  request.Done(0);
  return count;
}

// ---- nodes ----

Node* WSQL_Hub::lookupCachedNode(std::string_view name) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return lookupCachedNodeHeld(name);
}

Node* WSQL_Hub::lookupNode(std::string_view name) {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return lookupNodeHeld(name);
}

Node* WSQL_Hub::findCachedNodeHeld(std::string_view name) const {
  if (!nodes_) return nullptr;
  for (const auto& node : *nodes_) {
    if (node->getName() == name) return node.get();
  }
  return nullptr;
}

Node* WSQL_Hub::lookupCachedNodeHeld(std::string_view name) {
  if (!nodes_) {
    nodes_.emplace();
    if (Node* all = lookupNodeHeld(kAllHubs)) {
      for (Node* member : all->getMembers()) member->setThrunode(member->getName());
    }
  }
  if (Node* cached = findCachedNodeHeld(name)) return cached;
  return lookupNodeHeld(name);
}

Node* WSQL_Hub::lookupNodeHeld(std::string_view name) {
  WSQL_Request request(this, nullptr);
  if (name == kAllHubs) {
    request.InitializeAuxReq(
        "SELECT NODE,NODETYPE FROM Y6HUB.TNODELST WHERE NODELIST = \"*ALL_VHX\" OR NODELIST = "
        "\"*HUB\"");
  } else {
    request.InitializeAuxReq("SELECT NODE,NODETYPE FROM Y6HUB.TNODELST WHERE NODELIST = ?",
                             {std::string(name)});
  }
  if (request.Start() != 0) {
    request.Done(0);
    return nullptr;
  }
  auto node = std::make_unique<Node>(name);
  std::string thrunode;
  std::unique_ptr<WSQL_ResultList> found =
      request.GetResults(WSQL_Request::kNodes, &thrunode, Node::kNameLength);
  request.Done(0);
  node->setThrunode(thrunode.empty() ? node->getName() : thrunode);
  if (!nodes_) nodes_.emplace();
  Node* listNode = node.get();
  nodes_->push_back(std::move(node));
  std::vector<Node*> members;
  if (found) {
    for (std::unique_ptr<Node>& member : found->nodes) {
      if (Node* cached = findCachedNodeHeld(member->getName())) {
        members.push_back(cached);  // the new copy is deleted with the result list
      } else {
        members.push_back(member.get());
        nodes_->push_back(std::move(member));
      }
    }
  }
  listNode->setMembers(std::move(members));
  return listNode;
}

int WSQL_Hub::refreshCachedNodeStatus(std::string_view nodeList) {
  Node* list = lookupCachedNode(nodeList);
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> refresh(refreshLock_);
  const int64_t now = clockSeconds(clock_);
  std::optional<int64_t> last = list->getLastRefresh();
  if (last && now <= *last + kRefreshSeconds) return 0;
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
