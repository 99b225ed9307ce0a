// The one seam through which table definitions and the table-manager registry reach the table
// adapters of the sampling subsystem (the table managers and the data-arrival thread), which
// build on the agent core and so cannot be called from it directly.
//
// Start-up installs the adapters before the table-manager registry is created and clears them
// after every table definition is gone. Tests install framework TableManagers and a data-arrival
// routine that really waits on a DCH server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TableManager;
class userDataInfo;

struct TableAdapters {
  // Creates and registers the manager of a table (application name with release, table name,
  // SNMP flag); null when it cannot be created.
  std::function<TableManager*(const std::string& applNameRR, const std::string& tableName,
                              int16_t snmpFlag)>
      createManager;
  // Links the manager to its table definition; a null definition unlinks. The manager keeps the
  // counted reference, so a sample that took the definition keeps it while it reads. 0 on
  // success.
  std::function<int(TableManager* manager, std::shared_ptr<userDataInfo> definition)> linkManager;
  // The data-arrival thread of one attribute group. It opens its DCH wait, hands it to
  // userDataInfo::attachClientObject, waits until cancelled or failed, then calls
  // detachClientObject before destroying the wait (see user_data.h).
  std::function<void(userDataInfo& definition)> waitOnDP;
};

void setTableAdapters(TableAdapters adapters);
// A copy of the installed adapters (empty functions when none are installed).
TableAdapters getTableAdapters();
