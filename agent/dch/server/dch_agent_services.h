// What the DCH server's request thread asks of the rest of the agent.
//
// The server does not link the agent core or the sampling subsystem: every call its handlers
// make into them goes through this one interface. The agent core implements it over its settled
// settings and process-wide lists; tests pass a double; DefaultDchAgentServices answers with the
// settings' documented defaults so that a server can run on its own.
//
// Threads: the request thread calls every member; an implementation that shares state with other
// threads guards it itself.
#pragma once

#include <cstdint>

#include "agent/dch/server/dch_sampling_services.h"

namespace dch {

// The sources list, the atomic situations, the table-manager name list and the live request
// objects are the members of DchSamplingServices; their defaults stand for a server that runs
// without the agent core.
class DchAgentServices : public DchSamplingServices {
 public:
  virtual ~DchAgentServices() = default;

  // ---- agent settings ----------------------------------------------------------------------
  // ZOXA_VALUES_BUF_SIZE: bytes of the buffer data messages for consumers are built in.
  virtual int32_t getValuesBufSize() = 0;
  // ZOXA_MAX_ATTRGROUPS_PER_APPL: attribute groups one registration may define.
  virtual int32_t getMaxAttrGroupsPerAppl() = 0;
  // ZOG_MAXCOLS: attribute definitions allowed in one group.
  virtual int32_t getMaxAttrsPerTable() = 0;
  // ZOXA_DEMAND_REPORT: the agent-wide demand-reporting letter ('Y' on), and its replacement.
  virtual char getDemandReport() = 0;
  virtual void setDemandReport(char letter) = 0;
  // ZOXA_IGNORE_CLEAR_PRIOR_DATA: 'Y' makes clear-prior-data requests do nothing.
  virtual char getIgnoreClearPriorData() = 0;
  // ZOXA_REPORT_REQUEST_EXPIRATION: seconds a deferred report request may wait.
  virtual int32_t getReportRequestExpiration() = 0;
};

// The documented defaults, for a server that runs without the agent core. The demand-report
// letter can be changed as the real setting can.
class DefaultDchAgentServices : public DchAgentServices {
 public:
  static constexpr int32_t kValuesBufSize = 8192;
  static constexpr int32_t kMaxAttrGroupsPerAppl = 64;
  static constexpr int32_t kMaxAttrsPerTable = 64;
  static constexpr int32_t kReportRequestExpiration = 15;

  int32_t getValuesBufSize() override { return kValuesBufSize; }
  int32_t getMaxAttrGroupsPerAppl() override { return kMaxAttrGroupsPerAppl; }
  int32_t getMaxAttrsPerTable() override { return kMaxAttrsPerTable; }
  char getDemandReport() override { return demandReport_; }
  void setDemandReport(char letter) override { demandReport_ = letter; }
  char getIgnoreClearPriorData() override { return 'N'; }
  int32_t getReportRequestExpiration() override { return kReportRequestExpiration; }

 private:
  char demandReport_ = 'N';  // request thread only
};

}  // namespace dch
