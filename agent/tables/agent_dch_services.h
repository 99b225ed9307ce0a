// The agent's side of the DCH server's seam (dch::DchAgentServices): the settings members read
// agent/core/settings.h, the sources-list and atomic members work on the process-wide lists that
// start-up publishes there (getSamplesList, getAtomicSituationList), and request objects are
// known by their framework handle (qvagx::IsLiveHandle).
//
// The DCH request thread calls every member; the lists guard themselves. A list pointer is read
// once per call: start-up publishes the lists before the DCH server starts and shutdown clears the
// pointers after it has stopped.
#pragma once

#include "agent/dch/server/dch_agent_services.h"

class AgentDchServices : public dch::DchAgentServices {
 public:
  int32_t getValuesBufSize() override;
  int32_t getMaxAttrGroupsPerAppl() override;
  int32_t getMaxAttrsPerTable() override;
  char getDemandReport() override;
  void setDemandReport(char letter) override;
  char getIgnoreClearPriorData() override;
  int32_t getReportRequestExpiration() override;

  bool hasSamplesList() override;
  int addDeferredReportRequest(const std::string& applKey, const std::string& tableName,
                               const std::string& sourceName, int32_t actionID,
                               uint32_t requestObject, int32_t time) override;
  int redriveDeferredReportRequest(const std::string& applKey, const std::string& attrGroup,
                                   const std::string& sourceName, int32_t actionID) override;
  bool hasSamplesListEntry(const std::string& applKey, const std::string& attrGroup,
                           const std::string& sourceName) override;
  void setDemandReportingOption(const std::string& applKey, const std::string& attrGroup,
                                const std::string& sourceName, int option) override;
  void initializeDemandReporting(const std::string& applKey, const std::string& attrGroup,
                                 const std::string& sourceName) override;
  void removeDeferredReportRequests(const std::string& applKey, const std::string& attrGroup,
                                    const std::string& sourceName) override;
  std::optional<std::string> getTableName(const std::string& applKey,
                                          const std::string& attrGroup,
                                          const std::string& sourceName) override;
  bool emptyDataList(const std::string& applKey, const std::string& tableName,
                     const std::string& sourceName) override;

  int32_t getNoOfAtomicSituations() override;
  bool removeAtomicEventList(const std::string& situationName) override;

  // The table-manager registry's name list (";A;B;"); nullopt without a registry or while it
  // names no application.
  std::optional<std::string> getApplNameList() override;

  bool requestObjectKnown(uint32_t requestObject) override;
};
