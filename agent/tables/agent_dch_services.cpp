/*
 * Answers the DCH server by passing each call on to a process-wide setting or list. The list
 * members fetch their list pointer on each call and test it; without a list they answer as if the
 * thing asked for were not there (0, false or nullopt) or do nothing. Entries and caches come back
 * as shared pointers, which keep them alive while a member works on them.
 */
#include "agent/tables/agent_dch_services.h"

#include "agent/core/settings.h"
#include "agent/core/table_manager_list.h"
#include "agent/tables/atomic_situations.h"
#include "agent/tables/samples_list.h"
#include "platform/framework/zil.h"

// The leading :: is needed in these members: without it the name would find the member itself and
// the call would recurse without end.
int32_t AgentDchServices::getValuesBufSize() { return ::getValuesBufSize(); }
int32_t AgentDchServices::getMaxAttrGroupsPerAppl() { return ::getMaxAttrGroupsPerAppl(); }
int32_t AgentDchServices::getMaxAttrsPerTable() { return ::getMaxAttrsPerTable(); }
char AgentDchServices::getDemandReport() { return ::getDemandReport(); }
void AgentDchServices::setDemandReport(char letter) { ::setDemandReport(letter); }
char AgentDchServices::getIgnoreClearPriorData() { return ::getIgnoreClearPriorData(); }
int32_t AgentDchServices::getReportRequestExpiration() { return ::getReportRequestExpiration(); }

// Speaks only for this moment; the other members test the pointer themselves and do not depend on
// this having been asked first.
bool AgentDchServices::hasSamplesList() { return getSamplesList() != nullptr; }

// 0 when there is no list; otherwise the list's own result is handed back unchanged.
int AgentDchServices::addDeferredReportRequest(const std::string& applKey,
                                               const std::string& tableName,
                                               const std::string& sourceName, int32_t actionID,
                                               uint32_t requestObject, int32_t time) {
  samplesList* list = getSamplesList();
  if (list == nullptr) return 0;
  // The time arrives signed and the list takes it unsigned. The conversion is modulo 2 to the
  // 32nd, so -1 would become 4294967295.
  return list->addDeferredReportRequest(applKey, tableName, sourceName, actionID, requestObject,
                                        static_cast<uint32_t>(time));
}

int AgentDchServices::redriveDeferredReportRequest(const std::string& applKey,
                                                   const std::string& attrGroup,
                                                   const std::string& sourceName,
                                                   int32_t actionID) {
  samplesList* list = getSamplesList();
  if (list == nullptr) return 0;
  return list->redriveDeferredReportRequest(applKey, attrGroup, sourceName, actionID);
}

bool AgentDchServices::hasSamplesListEntry(const std::string& applKey,
                                           const std::string& attrGroup,
                                           const std::string& sourceName) {
  samplesList* list = getSamplesList();
  return list != nullptr && list->getSamplesListEntry(applKey, attrGroup, sourceName) != nullptr;
}

// The list is given only 0 or 1: any other option, such as 5 or -1, counts as on.
void AgentDchServices::setDemandReportingOption(const std::string& applKey,
                                                const std::string& attrGroup,
                                                const std::string& sourceName, int option) {
  samplesList* list = getSamplesList();
  if (list == nullptr) return;
  list->setDemandReportingOption(applKey, attrGroup, sourceName, option != 0 ? 1 : 0);
}

void AgentDchServices::initializeDemandReporting(const std::string& applKey,
                                                 const std::string& attrGroup,
                                                 const std::string& sourceName) {
  samplesList* list = getSamplesList();
  if (list != nullptr) list->initializeDemandReporting(applKey, attrGroup, sourceName);
}

void AgentDchServices::removeDeferredReportRequests(const std::string& applKey,
                                                    const std::string& attrGroup,
                                                    const std::string& sourceName) {
  samplesList* list = getSamplesList();
  if (list != nullptr) list->removeDeferredReportRequests(applKey, attrGroup, sourceName);
}

// A missing list and a missing entry look the same to the caller. The shared pointer holds the
// entry until its name has been read, even if the list lets go of it meanwhile.
std::optional<std::string> AgentDchServices::getTableName(const std::string& applKey,
                                                          const std::string& attrGroup,
                                                          const std::string& sourceName) {
  samplesList* list = getSamplesList();
  if (list == nullptr) return std::nullopt;
  std::shared_ptr<samplesListEntry> entry = list->getSamplesListEntry(applKey, attrGroup, sourceName);
  if (!entry) return std::nullopt;
  return entry->getTableName();
}

// Empties the cache but leaves it in place, so whoever holds it sees it without rows. True means
// that a cache was found, not that it had rows; false covers both no list and no cache.
bool AgentDchServices::emptyDataList(const std::string& applKey, const std::string& tableName,
                                     const std::string& sourceName) {
  samplesList* list = getSamplesList();
  if (list == nullptr) return false;
  std::shared_ptr<dataList> cache = list->getDataList(applKey, tableName, sourceName);
  if (!cache) return false;
  cache->emptyList();
  return true;
}

int32_t AgentDchServices::getNoOfAtomicSituations() {
  atomicSituationList* list = getAtomicSituationList();
  return list != nullptr ? list->getNoOfElements() : 0;
}

// Drops the values kept for the situation, not the situation's entry. A second call for the same
// situation therefore finds the entry and returns false, as it does for an unknown name.
bool AgentDchServices::removeAtomicEventList(const std::string& situationName) {
  atomicSituationList* list = getAtomicSituationList();
  if (list == nullptr) return false;
  std::shared_ptr<atomicSituationEntry> entry = list->findEntry(situationName);
  return entry != nullptr && entry->removeAtomicEventList();
}

// Zero is refused before the framework is asked, so it never counts as a request.
bool AgentDchServices::requestObjectKnown(uint32_t requestObject) {
  return requestObject != 0 && qvagx::IsLiveHandle(requestObject);
}

std::optional<std::string> AgentDchServices::getApplNameList() {
  tableManagerList* registry = getTableManagerList();
  if (registry == nullptr) return std::nullopt;
  std::optional<std::string> list = registry->getApplNameList();
  // A registry without names gives a lone ";". It is turned into nullopt so that the caller has
  // one answer for "no names", with or without a registry.
  if (!list || *list == ";") return std::nullopt;
  return list;
}
