/*
 * Keeps registered applications and their attribute groups in two levels of owning ring lists,
 * with a hash index from handle to group that owns nothing. Registration builds a group, links it
 * into its application and then indexes it; every path that releases a group unindexes it first.
 * Searches by name walk the lists, while calls by handle go through the index.
 * allocApplicationSpace creates groups as templates, markOnline ties one to a connection and
 * markOffline takes it off again. freeApplicationSpace refuses while a group is online, so sources
 * have to be marked offline before their application can go.
 */
#include "agent/dch/registry/appl_space.h"

#include <algorithm>

#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace.h"

namespace dch {
namespace {

// A text equal to the prefix matches as well, and an empty prefix matches every text.
bool beginsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Only traces; each caller picks its own failure result (1 from the mark functions, nullopt from
// getSourceName).
void notFound(uint32_t handle) {
  LOQ1_TRACE(loq1::kError, "Error: attrInfoList with handle %u not found.\n", handle);
}

}  // namespace

// ---- applSpaceEntry ------------------------------------------------------------------------

applSpaceEntry::applSpaceEntry(applSpaceList* registry, std::string_view applName)
    : registry_(registry), applName_(applName.substr(0, std::min(applName.size(), kApplNameMax))) {}

// Goes through emptyList so that the registry's index keeps no pointer to a destroyed group. The
// registry, index included, must therefore still be alive when an application dies.
applSpaceEntry::~applSpaceEntry() { emptyList(); }

// The group constructor checks the definition and draws a handle from the registry's numbering, so
// even a rejected definition leaves a gap in the handles. The result is neither listed nor indexed
// yet; the caller does both.
std::unique_ptr<attrInfoList> applSpaceEntry::buildGroup(std::string_view attrGroup,
                                                         std::string_view sourceName,
                                                         char attrType, int32_t TTL,
                                                         std::string_view attrRegister,
                                                         char clearValues, int32_t connectedDP) {
  auto group = std::make_unique<attrInfoList>(this, attrGroup, sourceName, attrType, TTL,
                                              attrRegister, clearValues, connectedDP,
                                              registry_->handles_, registry_->options_);
  if (group->getError()) return nullptr;
  return group;
}

// Nothing is linked or indexed until the definition has been accepted, so a failure needs no
// undoing.
uint32_t applSpaceEntry::allocateAttrInfoList(std::string_view attrGroup,
                                              std::string_view sourceName, char attrType,
                                              int32_t TTL, std::string_view attrRegister,
                                              char clearValues, int32_t connectedDP,
                                              char initialStatus) {
  auto group =
      buildGroup(attrGroup, sourceName, attrType, TTL, attrRegister, clearValues, connectedDP);
  if (group == nullptr) return 0;
  // Only the online status is passed on; with any other value the group keeps the status its
  // constructor gave it.
  if (initialStatus == DP_STATUS_ONLINE) group->setStatus(DP_STATUS_ONLINE);
  // The list takes ownership here; the plain pointer it hands back is what the index stores.
  attrInfoList* added = groups_.add(std::move(group));
  registry_->indexGroup(added);
  return added->getHandle();
}

// Takes no initial status, so the new group keeps its constructor's. It also gets a new handle:
// the old one stops resolving, and anyone holding it must switch to the returned value.
uint32_t applSpaceEntry::replaceAttrInfoList(attrInfoList* old, std::string_view attrGroup,
                                             std::string_view sourceName, char attrType,
                                             int32_t TTL, std::string_view attrRegister,
                                             char clearValues, int32_t connectedDP) {
  // A group of another application is refused, since it is not in this list and could not be
  // replaced here.
  if (old == nullptr || old->getApplSpaceEntry() != this) return 0;
  auto group =
      buildGroup(attrGroup, sourceName, attrType, TTL, attrRegister, clearValues, connectedDP);
  if (group == nullptr) return 0;
  // Taken before the move below, which leaves the unique_ptr empty.
  attrInfoList* added = group.get();
  // Must come before the replacement: unindexGroup reads the handle out of the old group, which
  // replace() releases.
  registry_->unindexGroup(old);
  groups_.replace(old, std::move(group));
  registry_->indexGroup(added);
  return added->getHandle();
}

// The pointer is dead after this call. Online groups are released too; the online check sits in
// freeApplicationSpace, not here.
void applSpaceEntry::freeAttrInfoList(attrInfoList* group) {
  if (group == nullptr || group->getApplSpaceEntry() != this) return;
  registry_->unindexGroup(group);
  groups_.remove(group);
}

// A null argument means "do not compare this part", so (null, "G") finds the first group G of any
// source. With both null every group would match, which is why that case is turned away first.
attrInfoList* applSpaceEntry::searchAttrInfoList(const char* sourceName,
                                                 const char* attrGroup) const {
  if (sourceName == nullptr && attrGroup == nullptr) return nullptr;
  for (const auto& group : groups_) {
    if (sourceName != nullptr && group->getSourceName() != sourceName) continue;
    if (attrGroup != nullptr && group->getAttrGroup() != attrGroup) continue;
    return group.get();
  }
  return nullptr;
}

int applSpaceEntry::checkForOnline() const {
  for (const auto& group : groups_) {
    if (group->getStatus() == DP_STATUS_ONLINE) return 1;
  }
  return 0;
}

// An empty text counts as stored and differs from one never set, for which the getter returns
// null. emplace destroys the old string before building the new one, so `text` must not be a view
// into the text being replaced.
int applSpaceEntry::setApplInfo(std::string_view text) {
  applInfo_.emplace(text);
  return 0;
}

int applSpaceEntry::setAttrInfo(std::string_view text) {
  attrInfo_.emplace(text);
  return 0;
}

int applSpaceEntry::setApplHelp(std::string_view text) {
  applHelp_.emplace(text);
  return 0;
}

// The first group of that name decides: if its help cannot be built the result is -1, even when a
// later group of the same name could have supplied it.
int applSpaceEntry::getAttributeHelp(std::string_view attrGroup, std::string* text) const {
  for (const auto& group : groups_) {
    if (group->getAttrGroup() == attrGroup) return group->getAttributeHelp(text) == 0 ? 0 : -1;
  }
  return -1;
}

// Two passes, because unindexing needs the groups alive: all index entries go first, then the
// groups themselves. The application stays registered, and its three texts are kept.
void applSpaceEntry::emptyList() {
  for (const auto& group : groups_) registry_->unindexGroup(group.get());
  groups_.clear();
}

void applSpaceEntry::printSelf() const {
  LOQ1_TRACE(loq1::kFlow, " applSpaceEntry applName<%s> noOfElements<%d> _applInfo<%s>\n",
             applName_.c_str(), getNoOfElements(), applInfo_ ? applInfo_->c_str() : "(null)");
}

void applSpaceEntry::printList() const {
  printSelf();
  for (const auto& group : groups_) group->printList();
}

// ---- applSpaceList -------------------------------------------------------------------------

applSpaceList::applSpaceList(const RegistryOptions& options, zox::Clock& clock)
    : options_(options), handles_(clock) {}

// Members are destroyed in reverse order of declaration, and byHandle_ is declared after
// applications_. Without the explicit clear the index would be gone by the time the groups try to
// leave it.
applSpaceList::~applSpaceList() {
  // The applications unindex their groups as they go, so they go before the index does.
  applications_.clear();
}

// An entry already present under the same handle would be overwritten, so this relies on handles
// being unique.
void applSpaceList::indexGroup(attrInfoList* group) { byHandle_[group->getHandle()] = group; }

// Erases only when the entry points to this very group, so a group that was never indexed, or
// whose handle now leads to another one, does no harm to the index.
void applSpaceList::unindexGroup(const attrInfoList* group) {
  auto found = byHandle_.find(group->getHandle());
  if (found != byHandle_.end() && found->second == group) byHandle_.erase(found);
}

// Takes one of two paths. An unknown application is created with its first group and yields 0
// whatever `init` says. For a known one, a request with groups A (`init` 1) and B (`init` 0)
// yields 1 for A and 0 for B if both are accepted.
int applSpaceList::allocApplicationSpace(std::string_view applName, std::string_view attrGroup,
                                         char attrType, int32_t TTL,
                                         std::string_view attrRegister, int16_t init,
                                         char clearValues, int32_t connectedDP) {
  // Cut exactly as the applSpaceEntry constructor cuts it. Searching with the uncut name would
  // miss an application stored under its shortened name and register it a second time.
  std::string name(applName.substr(0, std::min(applName.size(), kApplNameMax)));
  std::string sourceName = name + "_" + std::to_string(defaultSourceCounter_);
  // Advances on every call, failed ones included, and is shared by all applications: registering
  // APP, then XYZ, then APP again on a new registry gives APP_0, XYZ_1 and APP_2.
  ++defaultSourceCounter_;

  applSpaceEntry* application = searchApplSpaceNames(name);
  if (application == nullptr) {
    application = applications_.add(std::make_unique<applSpaceEntry>(this, name));
    if (application->allocateAttrInfoList(attrGroup, sourceName, attrType, TTL, attrRegister,
                                          clearValues, connectedDP, kStatusTemplate) == 0) {
      // The application stays registered without groups, as a later registration may fix it.
      LOQ1_TRACE(loq1::kError, "Error: allocateAttrInfoList failed.\n");
      return -1;
    }
    return 0;
  }

  int result = 0;
  // The agent's own application skips the warning but still gets result 1.
  if (init != 0) {
    result = 1;
    if (name != kAgentApplName) {
      LOQ1_TRACE(loq1::kError, "Warning: applSpaceEntry <%s> already exists.\n", name.c_str());
    }
  }
  // The cut name serves the duplicate check, the template search and the new group alike, so all
  // three compare the same text.
  std::string group(attrGroup.substr(0, std::min(attrGroup.size(), kAttrGroupMax)));
  // The source name carries a fresh counter value, so a hit means that some group already bears
  // this exact name, for instance after a rename through setSourceName.
  if (application->searchAttrInfoList(sourceName.c_str(), group.c_str()) != nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: attrInfoList[%s/%s] already exists.\n", name.c_str(),
               group.c_str());
    return -1;
  }
  // The templates earlier registrations left for this group: the first is replaced in its
  // place, any further one released.
  std::vector<attrInfoList*> templates;
  // Collected first and changed afterwards, because replacing or freeing groups inside this loop
  // would alter the list being walked. Groups that are online or offline are not templates and are
  // left alone.
  for (const auto& existing : application->groups()) {
    if (existing->getAttrGroup() == group && existing->getStatus() == kStatusTemplate) {
      templates.push_back(existing.get());
    }
  }
  // Example: APP holds the template G/APP_0 and G is registered again while the counter is 4. The
  // new group G/APP_4 takes the same position with a new handle, and APP_0 disappears.
  uint32_t handle =
      templates.empty()
          ? application->allocateAttrInfoList(group, sourceName, attrType, TTL, attrRegister,
                                              clearValues, connectedDP, kStatusTemplate)
          : application->replaceAttrInfoList(templates.front(), group, sourceName, attrType, TTL,
                                             attrRegister, clearValues, connectedDP);
  if (handle == 0) {
    // A rejected definition leaves the application as it was.
    LOQ1_TRACE(loq1::kError, "Error: allocateAttrInfoList failed.\n");
    return -1;
  }
  // Starts at 1 because templates[0] was already released by the replacement and its pointer is
  // dangling. With no templates the loop does not run. Running it only after success keeps the old
  // templates when a definition is rejected.
  for (size_t i = 1; i < templates.size(); ++i) application->freeAttrInfoList(templates[i]);
  return result;
}

// The scratch group has no application, an empty source name and connection 0, and it is never
// indexed. It uses the registry's own options, so it is judged by the same settings as a real
// registration.
bool applSpaceList::definitionAccepted(std::string_view attrGroup, char attrType, int32_t TTL,
                                       std::string_view attrRegister, char clearValues) const {
  // A scratch group of its own numbering: the check takes no handle from the registry's.
  HandleNumbering scratch(zox::systemClock());
  attrInfoList group(nullptr, attrGroup, "", attrType, TTL, attrRegister, clearValues, 0, scratch,
                     options_);
  return !group.getError();
}

// Removing the application destroys its groups and their index entries, so pointers and handles to
// them end here. On result 3 nothing has changed, and the call can be repeated once the sources
// are offline.
int applSpaceList::freeApplicationSpace(std::string_view applName) {
  applSpaceEntry* application = searchApplSpaceNames(applName);
  // A string_view need not end in a null character, which the %s in the traces requires.
  std::string name(applName);
  if (application == nullptr) {
    LOQ1_TRACE(loq1::kError, "Warning: No applSpaceEntry[%s] found\n", name.c_str());
    return -1;
  }
  if (application->checkForOnline() != 0) {
    LOQ1_TRACE(loq1::kError, "Warning: Cannot remove applSpaceEntry[%s]. DP is still online\n",
               name.c_str());
    return 3;
  }
  applications_.remove(application);
  return 0;
}

// Compares with the stored name, which was cut to 20 characters. The argument is not cut here, so
// a longer name finds nothing; allocApplicationSpace shortens it beforehand.
applSpaceEntry* applSpaceList::searchApplSpaceNames(std::string_view applName) const {
  for (const auto& application : applications_) {
    if (application->getApplName() == applName) return application.get();
  }
  return nullptr;
}

// The index is keyed by handle, so a rename needs no reindexing and the group keeps its handle.
int applSpaceList::setSourceName(std::string_view applName, std::string_view attrGroup,
                                 std::string_view sourceName) {
  applSpaceEntry* application = searchApplSpaceNames(applName);
  if (application == nullptr) return 4;
  for (const auto& group : application->groups()) {
    if (group->getAttrGroup() == attrGroup && group->getSourceName() == applName) {
      group->setSourceName(sourceName);
      return 0;
    }
  }
  return 5;
}

// `definition` may be null when only existence matters. It is written only on a match, so after a
// null result it still holds whatever the caller put there.
applSpaceEntry* applSpaceList::searchApplNameAttrGroup(std::string_view applName,
                                                       std::string_view attrGroup,
                                                       GroupDefinition* definition) const {
  applSpaceEntry* application = searchApplSpaceNames(applName);
  if (application == nullptr) return nullptr;
  for (const auto& group : application->groups()) {
    if (group->getAttrGroup() != attrGroup) continue;
    if (definition != nullptr) {
      definition->attrType = group->getAttrGroupType();
      definition->TTL = group->getTTL();
      definition->attrRegister = group->getAttrRegister();
      definition->clearValues = group->getClearValues();
      definition->connectedDP = group->getConnectedDP();
    }
    return application;
  }
  return nullptr;
}

// Requires exact source names, unlike searchAttrInfoList: asking for source APP does not find the
// default source APP_0.
uint32_t applSpaceList::getHandle(std::string_view applName, std::string_view attrGroup,
                                  std::string_view sourceName) const {
  for (const auto& application : applications_) {
    if (application->getApplName() != applName) continue;
    for (const auto& group : application->groups()) {
      if (group->getSourceName() == sourceName && group->getAttrGroup() == attrGroup) {
        return group->getHandle();
      }
    }
  }
  return 0;
}

attrInfoList* applSpaceList::searchAttrInfoList(std::string_view applName,
                                                std::string_view attrGroup,
                                                std::string_view sourceName) const {
  // Lets a caller that knows only the application name reach a default source: for APP with source
  // APP, the group of source APP_0 matches. Asking for APP_0 itself compares exactly and does not
  // match APP_01.
  bool byPrefix = sourceName == applName;
  for (const auto& application : applications_) {
    if (application->getApplName() != applName) continue;
    for (const auto& group : application->groups()) {
      if (group->getAttrGroup() != attrGroup) continue;
      if (byPrefix ? beginsWith(group->getSourceName(), sourceName)
                   : group->getSourceName() == sourceName) {
        return group.get();
      }
    }
  }
  return nullptr;
}

std::vector<SourceStatus> applSpaceList::currentStatus() const {
  std::vector<SourceStatus> statuses;
  for (const auto& application : applications_) {
    for (const auto& group : application->groups()) {
      // Templates have never had a provider online, so there is no status to tell about them. Of
      // the rest, whatever is not online is reported as offline.
      if (group->getStatus() == kStatusTemplate) continue;
      statuses.push_back({application->getApplName(), group->getAttrGroup(),
                          group->getSourceName(),
                          static_cast<uint16_t>(group->getStatus() == DP_STATUS_ONLINE
                                                    ? dp_online
                                                    : dp_offline)});
    }
  }
  return statuses;
}

// The results hold copies of the names and handles, so the caller can mark these sources offline
// or release their groups while going through the list.
std::vector<ConnectionSource> applSpaceList::onlineSourcesOf(int32_t connectedDP) const {
  std::vector<ConnectionSource> online;
  for (const auto& application : applications_) {
    for (const auto& group : application->groups()) {
      if (group->getStatus() == DP_STATUS_ONLINE && group->getConnectedDP() == connectedDP) {
        online.push_back({group->getHandle(), application->getApplName(), group->getAttrGroup(),
                          group->getSourceName()});
      }
    }
  }
  return online;
}

// The status of the groups plays no part here, so templates and offline groups also count as
// belonging to the connection.
std::vector<std::string> applSpaceList::applicationsOf(int32_t connectedDP) const {
  std::vector<std::string> names;
  // Walks backwards: end() lies past the last element, so the iterator is stepped down before it
  // is used. An empty list ends at once because both ends are equal.
  for (auto application = applications_.end(); application != applications_.begin();) {
    --application;
    if ((*application)->getApplName() == kAgentApplName) continue;
    for (const auto& group : (*application)->groups()) {
      if (group->getConnectedDP() == connectedDP) {
        names.push_back((*application)->getApplName());
        // One matching group is enough; going on would list the application once per group.
        break;
      }
    }
  }
  return names;
}

// The group stays listed and indexed. As its status is now offline rather than template, a later
// registration does not replace it, and currentStatus reports it as dp_offline.
int applSpaceList::markOffline(uint32_t handle) {
  attrInfoList* group = findAttrInfoList(handle);
  if (group == nullptr) {
    notFound(handle);
    return 1;
  }
  group->setStatus(kStatusOffline);
  return 0;
}

// Connects the source to `connectedDP`, which may differ from the connection that registered the
// group; onlineSourcesOf and applicationsOf go by this number afterwards.
int applSpaceList::markOnline(uint32_t handle, int32_t connectedDP) {
  attrInfoList* group = findAttrInfoList(handle);
  if (group == nullptr) {
    notFound(handle);
    return 1;
  }
  group->setStatus(DP_STATUS_ONLINE);
  group->setConnectedDP(connectedDP);
  group->forgetRow();
  return 0;
}

int applSpaceList::searchHandle(uint32_t handle) const {
  return findAttrInfoList(handle) != nullptr ? 1 : 0;
}

// All three texts are replaced together; an empty argument stores an empty text and does not keep
// the previous one.
int applSpaceList::setApplInfo(std::string_view applName, std::string_view applInfo,
                               std::string_view attrInfo, std::string_view helpInfo) {
  applSpaceEntry* application = searchApplSpaceNames(applName);
  if (application == nullptr) return -1;
  application->setApplInfo(applInfo);
  application->setAttrInfo(attrInfo);
  application->setApplHelp(helpInfo);
  return 0;
}

std::optional<std::string> applSpaceList::getApplInfo(const char* applName) const {
  // With a name, a missing application and one without a text give the same nullopt. With null,
  // the texts are joined without any separator, so "x" and "y" come back as "xy".
  if (applName != nullptr) {
    applSpaceEntry* application = searchApplSpaceNames(applName);
    if (application == nullptr || application->getApplInfo() == nullptr) return std::nullopt;
    return *application->getApplInfo();
  }
  // All applications; on an empty registry the empty text, so that a consumer asking for every
  // application gets an answer instead of waiting for one that never comes.
  // An application without texts (none is left so by a registration) is passed over.
  std::string all;
  for (const auto& application : applications_) {
    if (application->getApplInfo() != nullptr) all += *application->getApplInfo();
  }
  return all;
}

// Both a missing application and a missing text give null; only the trace tells them apart.
const std::string* applSpaceList::getAttrInfo(std::string_view applName) const {
  std::string name(applName);
  applSpaceEntry* application = searchApplSpaceNames(applName);
  if (application == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error:  applSpaceEntry<%s> not found\n", name.c_str());
    return nullptr;
  }
  if (application->getAttrInfo() == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error:  getAttrInfo<%s> was NULL\n", name.c_str());
  }
  return application->getAttrInfo();
}

const std::string* applSpaceList::getApplHelp(std::string_view applName) const {
  std::string name(applName);
  applSpaceEntry* application = searchApplSpaceNames(applName);
  if (application == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error:  applSpaceEntry<%s> not found\n", name.c_str());
    return nullptr;
  }
  if (application->getApplHelp() == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error:  getApplHelp<%s> was NULL\n", name.c_str());
  }
  return application->getApplHelp();
}

// Looks the group up before asking for its help, so that the trace can tell an unknown group from
// a text that could not be built. The caller sees 1 in either case.
int applSpaceList::getAttributeHelp(std::string_view applName, std::string_view attrGroup,
                                    std::string* text) const {
  std::string name(applName);
  std::string group(attrGroup);
  applSpaceEntry* application = searchApplSpaceNames(applName);
  if (application == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error:  applSpaceEntry<%s> not found\n", name.c_str());
    return 1;
  }
  if (application->searchAttrInfoList(nullptr, group.c_str()) == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: could not find attrInfoList<%s>\n", group.c_str());
    return 1;
  }
  if (application->getAttributeHelp(attrGroup, text) != 0) {
    LOQ1_TRACE(loq1::kError, "Error:  getAttributeHelp<%s> failed\n", group.c_str());
    return 1;
  }
  return 0;
}

// Several sources can share one group name, so the count may exceed 1. An unknown application
// counts as 0.
int applSpaceList::numberOnline(std::string_view applName, std::string_view attrGroup) const {
  applSpaceEntry* application = searchApplSpaceNames(applName);
  if (application == nullptr) return 0;
  int online = 0;
  for (const auto& group : application->groups()) {
    if (group->getAttrGroup() == attrGroup && group->getStatus() == DP_STATUS_ONLINE) ++online;
  }
  return online;
}

// Drops online applications as well, without the check in freeApplicationSpace. The applications
// clear their own index entries as they are destroyed. The handle numbering and the source counter
// are not reset, so later registrations carry on from where they were.
void applSpaceList::emptyList() { applications_.clear(); }

void applSpaceList::printList() const {
  LOQ1_TRACE(loq1::kFlow, "applSpaceList noOfElements<%d>\n", getNoOfElements());
  for (const auto& application : applications_) application->printList();
}

// Null for an unknown handle; the calls by handle below turn that into their own fallback value.
// The pointer lasts only until the group is released or replaced.
attrInfoList* applSpaceList::findAttrInfoList(uint32_t handle) const {
  auto found = byHandle_.find(handle);
  return found == byHandle_.end() ? nullptr : found->second;
}

std::optional<std::string> applSpaceList::getApplNameByHandle(uint32_t handle) const {
  attrInfoList* group = findAttrInfoList(handle);
  if (group == nullptr) return std::nullopt;
  // The owner is not checked for null because indexed groups are built by an applSpaceEntry that
  // passes itself as owner; the ownerless scratch group of definitionAccepted never enters the
  // index.
  return group->getApplSpaceEntry()->getApplName();
}

std::optional<std::string> applSpaceList::getAttrGroupByHandle(uint32_t handle) const {
  attrInfoList* group = findAttrInfoList(handle);
  if (group == nullptr) return std::nullopt;
  return group->getAttrGroup();
}

std::optional<std::string> applSpaceList::getSourceName(uint32_t handle) const {
  attrInfoList* group = findAttrInfoList(handle);
  if (group == nullptr) {
    notFound(handle);
    return std::nullopt;
  }
  return group->getSourceName();
}

char applSpaceList::getAttrTypeByHandle(uint32_t handle, const char* attrName) const {
  attrInfoList* group = findAttrInfoList(handle);
  return group == nullptr ? '?' : group->getAttrType(attrName);
}

char applSpaceList::getClearValuesByHandle(uint32_t handle) const {
  attrInfoList* group = findAttrInfoList(handle);
  return group == nullptr ? 'Y' : group->getClearValues();
}

// Result 2 is added here for an unknown handle; any other result comes straight from the group.
int applSpaceList::setAttrValueByHandle(uint32_t handle, uint16_t cntlField,
                                        const char* attrName, const void* value,
                                        uint32_t length) {
  attrInfoList* group = findAttrInfoList(handle);
  return group == nullptr ? 2 : group->setAttrValue(cntlField, attrName, value, length);
}

int applSpaceList::clearAttrValuesByHandle(uint32_t handle) {
  attrInfoList* group = findAttrInfoList(handle);
  return group == nullptr ? -1 : group->clearAttrValues();
}

// A null source name tells getAttrValues to leave the source out. This overload works on a
// caller-supplied buffer of fixed length, the one below on a vector.
int32_t applSpaceList::getData(uint8_t* buffer, size_t length, uint32_t handle,
                               int16_t withSource) {
  attrInfoList* group = findAttrInfoList(handle);
  if (group == nullptr) return -1;
  return group->getAttrValues(buffer, length,
                              withSource != 0 ? group->getSourceName().c_str() : nullptr);
}

int32_t applSpaceList::getData(std::vector<uint8_t>& buffer, uint32_t handle,
                               int16_t withSource) {
  attrInfoList* group = findAttrInfoList(handle);
  if (group == nullptr) return -1;
  return group->getAttrValues(buffer, withSource != 0 ? group->getSourceName().c_str() : nullptr);
}

}  // namespace dch
