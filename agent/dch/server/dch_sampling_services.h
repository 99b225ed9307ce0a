// What the DCH server's take-action and report requests ask of the sampling subsystem and the
// agent's framework side: the sources list (deferred and demand report requests, cached rows),
// the atomic-situation list, the table-manager name list and the live framework request objects.
//
// Every member has a default that stands for "that subsystem is not there": no sources list, no
// situations, no names, no request objects. The agent core overrides them; tests use doubles.
// The request thread calls every member; implementations guard their own shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dch {

class DchSamplingServices {
 public:
  virtual ~DchSamplingServices() = default;

  // ---- the sources list ------------------------------------------------------------------
  // True once the agent core has created the process-wide sources list.
  virtual bool hasSamplesList() { return false; }
  // `requestObject` is the framework handle of a live request object (0: none); the
  // implementation resolves it in the framework's handle store at every use.
  virtual int addDeferredReportRequest(const std::string& /*applKey*/,
                                       const std::string& /*tableName*/,
                                       const std::string& /*sourceName*/, int32_t /*actionID*/,
                                       uint32_t /*requestObject*/, int32_t /*time*/) {
    return 0;
  }
  virtual int redriveDeferredReportRequest(const std::string& /*applKey*/,
                                           const std::string& /*attrGroup*/,
                                           const std::string& /*sourceName*/,
                                           int32_t /*actionID*/) {
    return 0;
  }
  virtual bool hasSamplesListEntry(const std::string& /*applKey*/, const std::string& /*attrGroup*/,
                                   const std::string& /*sourceName*/) {
    return false;
  }
  virtual void setDemandReportingOption(const std::string& /*applKey*/,
                                        const std::string& /*attrGroup*/,
                                        const std::string& /*sourceName*/, int /*option*/) {}
  virtual void initializeDemandReporting(const std::string& /*applKey*/,
                                         const std::string& /*attrGroup*/,
                                         const std::string& /*sourceName*/) {}
  virtual void removeDeferredReportRequests(const std::string& /*applKey*/,
                                            const std::string& /*attrGroup*/,
                                            const std::string& /*sourceName*/) {}
  // The table name of the entry (applKey, attrGroup, sourceName); nullopt without an entry.
  virtual std::optional<std::string> getTableName(const std::string& /*applKey*/,
                                                  const std::string& /*attrGroup*/,
                                                  const std::string& /*sourceName*/) {
    return std::nullopt;
  }
  // Empties the row cache of (applKey, tableName, sourceName); false when there is none.
  virtual bool emptyDataList(const std::string& /*applKey*/, const std::string& /*tableName*/,
                             const std::string& /*sourceName*/) {
    return false;
  }

  // ---- atomic situations -----------------------------------------------------------------
  virtual int32_t getNoOfAtomicSituations() { return 0; }
  // Drops the recent atomic values of the situation: true when it had an event list.
  virtual bool removeAtomicEventList(const std::string& /*situationName*/) { return false; }

  // ---- table-manager registry ------------------------------------------------------------
  // The application name list; nullopt or empty when no names are remembered.
  virtual std::optional<std::string> getApplNameList() { return std::nullopt; }

  // ---- framework request objects ---------------------------------------------------------
  // True when the identifier names a live request object (0 never does). The identifier is the
  // request's framework handle: a number from the network is never taken for an address.
  virtual bool requestObjectKnown(uint32_t /*requestObject*/) { return false; }
};

}  // namespace dch
