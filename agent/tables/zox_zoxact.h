// ZOX.ZOXACT, the trap-emission table. The monitoring server opens a request on it whose filter
// values carry one situation event (origin node, situation name and time, severity, category,
// trap destination, attribute values); each sample builds the trap text from them, sends it and
// answers one row that repeats the event with the outcome in `reqrc` (0 sent, -1 not).
//
// A trap goes out through the DCH as the take action "TRAPEMIT" (type 1, for the data provider on
// the event's origin node), unless it comes less than 500 ms after the agent's previous trap: then
// it is sent at once with ZOXS_RapidTrapEmit, and through the DCH only when that fails. The time
// of the last trap (ZOX0_GetTimeOfDay) is one atomic value for the whole agent.
//
// The trap destination is checked when the request is built: it must be empty or "host" /
// "host:port" (platform/snmptrap); any other destination answers -1 and no trap leaves by either
// route. A trap text longer than a take action's parameters (1024 characters) cannot go through
// the DCH, which would drop it unanswered: that route then answers -1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/framework/zil.h"

// Creates the manager of ZOX.ZOXACT (application "ZOX", table "ZOXACT") and registers it with
// TableManager::RegisterWithManager, whose status it returns (0, or 3 when the table is already
// registered); zil::kManagerNotCreated when the manager cannot be created. Once registered, the
// manager is kept in the process-wide pointer (getZoxactManager). Called once by the agent
// loader; the framework owns the manager from then on.
int32_t zox_zoxact_init();

// The two ways out of a trap. Empty members take ZOXS_RapidTrapEmit and dc_provideAction.
struct ZoxactRoutes {
  // 0 when the trap was sent.
  std::function<int(const char* destination, const char* text)> rapidTrapEmit;
  // dc_provideAction(actionType, owner, node, subnode, name, actionID, utf8, parameters): 0 when
  // handed to the DCH.
  std::function<int(uint16_t actionType, const char* owner, const char* node, const char* subnode,
                    const char* name, int32_t actionID, uint16_t utf8, const char* parameters)>
      provideAction;
};

// Row of ZOX.ZOXACT.
namespace zoxact {
constexpr int kRowSize = 7704;
constexpr size_t kOriginNodeOffset = 0, kOriginNodeLength = 64;
constexpr size_t kReqrcOffset = 64;  // 32-bit integer, host byte order
constexpr size_t kSitNameOffset = 68, kSitNameLength = 32;
constexpr size_t kSitOrgOffset = 100, kSitOrgLength = 64;
constexpr size_t kSitTimeOffset = 164, kSitTimeLength = 20;
constexpr size_t kSeverityOffset = 184, kSeverityLength = 32;
constexpr size_t kCategoryOffset = 216, kCategoryLength = 32;
constexpr size_t kTrapDestOffset = 248, kTrapDestLength = 256;
constexpr size_t kAttrValsOffset = 504, kAttrValsLength = 3200;
constexpr size_t kAttrValsUOffset = 3704, kAttrValsULength = 4000;
// A trap less than this many milliseconds after the previous one is sent directly.
constexpr uint32_t kRapidTrapMs = 500;
}  // namespace zoxact

class zox_zoxact_manager : public TableManager {
 public:
  explicit zox_zoxact_manager(ZoxactRoutes routes = {});
  ~zox_zoxact_manager() override;
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override;
  // The routes with the defaults filled in.
  const ZoxactRoutes& routes() const { return routes_; }

 private:
  ZoxactRoutes routes_;
};

// The manager zox_zoxact_init created, while the framework keeps it; null otherwise.
zox_zoxact_manager* getZoxactManager();

// The request object's columns and row hand-over.
class zox_zoxact_base : public qvagx {
 public:
  zox_zoxact_base(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  void PrintSelf() override;
  int NumColumns() override { return 9; }  // the highest column number
  int GetColumnInfo(ColumnInfo* info, int column) override;
  int ColumnIsException(const void* row, const char* column, int op, const char* value) override;
  // Passes each of `count` consecutive rows that the filter accepts to InsertRow; stops at the
  // first non-zero InsertRow result.
  virtual int AddData(const char* rows, int count);
};

class zox_zoxact_agent : public zox_zoxact_base {
 public:
  // Reads the event from the request's filter; a problem is kept in `errors` and answered at
  // the sample.
  zox_zoxact_agent(RequestDetail* detail, ContextInfo* context, zox_zoxact_manager* manager);
  ~zox_zoxact_agent() override;
  // Sends the trap (when the event is sound) and answers one row.
  void TakeSample() override;

  int errors() const { return errors_; }

 private:
  // Splits the value list and sets the situation origin node and the attribute list; false
  // (with its trace line) when a field or marker is missing.
  bool parseValueList(const std::string& values, std::string* sitOrigin, std::string* attrList);
  int sendTrap(const std::string& text, int32_t actionID);
  void addAnswerRow(const std::string& sitOrigin);

  ZoxactRoutes routes_;
  uint32_t handle_ = 0;
  int errors_ = 0;
  std::string originNode_, sitName_, sitTime_, severity_, category_, trapDestination_;
  std::string attrValues_, attrValuesU_;
  std::vector<char> row_;
};
