// Request objects, table managers, the manager registry and the command capsule.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/framework/internal.h"
#include "platform/trace/trace.h"

namespace {

// Implements what an agent sees of a request: its identity, its filters, the rows it collects, and
// thin calls into the framework object. Rows take one of two paths: the thread running the sample
// fills the sample set, other threads fill the push set, and ThreadRole decides which, both when
// writing and when reading back. Filter checks go from CheckForException through the column lookup
// to the typed IsException overloads. Deferring, dispatching and handle lookup are passed on to
// FrameworkImpl, so a request or manager the framework has not taken yet refuses them or does
// nothing.
std::atomic<uint32_t> nextHandle{1};

// Handles are never 0 and never repeat within the process; once the 32-bit range is used up
// (never in practice) requests are refused with handle 0.
uint32_t takeHandle() {
  uint32_t handle = nextHandle.load();
  // A failed exchange reloads `handle`, so the loop retries with the current value. Handing out
  // 4294967295 stores 0 as the next value, and from then on the loop ends at once and 0 is
  // returned.
  while (handle != 0 && !nextHandle.compare_exchange_weak(handle, handle + 1)) {
  }
  return handle;
}

// Text of a column: at most `length` bytes, up to a zero byte, without trailing blanks.
std::string columnText(const char* column, int length) {
  // The column need not end in a zero byte, so the scan is bounded by `length`. "AB  " with length
  // 4 gives "AB"; a column of blanks gives an empty text.
  if (!column || length <= 0) return "";
  size_t size = 0;
  while (size < static_cast<size_t>(length) && column[size] != '\0') ++size;
  while (size > 0 && column[size - 1] == ' ') --size;
  return std::string(column, size);
}

// Wildcard match: * any run of characters, ? one character.
bool likeMatch(const char* text, const char* pattern) {
  // Position of the last * seen, and the text position from which its run is retried. Only the
  // latest * needs to be remembered, so there is no recursion.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    // The * is excluded from the literal comparison so that it stays a wildcard even where the
    // text itself holds a *.
    if (*pattern == '?' || (*pattern != '*' && *pattern == *text)) {
      ++text;
      ++pattern;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (star) {
      // Mismatch after a *: let the * take one more character and try the rest again. For "abcbd"
      // and "a*bd", the b at index 1 matches but c is not d, so the retry moves on until "bd"
      // matches at index 3.
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// `order` is negative, zero or positive, as from a comparison. LIKE has no order and must be
// handled before this call; like an unknown operator it gives 0 here.
int compareResult(int op, int order) {
  switch (op) {
    case zil::kCompareEQ: return order == 0;
    case zil::kCompareNE: return order != 0;
    case zil::kCompareGE: return order >= 0;
    case zil::kCompareLE: return order <= 0;
    case zil::kCompareLT: return order < 0;
    case zil::kCompareGT: return order > 0;
    default: return 0;
  }
}

bool readInteger(const char* value, long long* out) {
  if (!value) return false;
  while (*value == ' ') ++value;
  if (*value == '\0') return false;
  // strtoll reports overflow only through errno, which it never clears itself, so a stale value
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(value, &end, 10);
  if (errno != 0 || end == value) return false;
  while (*end == ' ') ++end;
  // Only blanks may follow the digits: "12 " is read as 12, "12a" is refused.
  if (*end != '\0') return false;
  *out = number;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// qvagx

qvagx::qvagx(RequestDetail* detail, ContextInfo* context, TableManager* manager)
    : state_(std::make_unique<zil::RequestState>()) {
  // Detail and context are copied, and either may be null, which leaves the defaults. The
  // framework pointer stays null until the framework takes the request.
  if (detail) state_->detail = *detail;
  if (context) state_->context = *context;
  state_->manager = manager;
  state_->handle = takeHandle();
  // Each triplet's value length follows its value.
  for (auto& filter : state_->detail.predicates) {
    filter.valueLength = static_cast<int16_t>(filter.value.size());
  }
}

qvagx::~qvagx() = default;

void qvagx::PrintSelf() {
  LOQ1_TRACE(loq1::kFlow, "qvagx handle %u table <%s.%s> situation <%s> interval %d type %d",
             Handle(), ApplicationName(), TableName(), SituationName(), Interval(),
             static_cast<int>(_get_sampletype()));
}

void qvagx::TakeSample() {}

// With no columns here and GetColumnInfo refusing any index, GetColumnInfoByName finds nothing and
// a filter on any column is false.
int qvagx::NumColumns() { return 0; }

int qvagx::GetColumnInfo(ColumnInfo*, int) { return zil::kColumnOutOfRange; }

// Picks the callback by the first blank-delimited word but hands it the whole capsule. A missing
// capsule or framework returns 1 without a message; a missing callback also records the result and
// a message.
int32_t qvagx::ExecuteCommand(QvagxAutomationCapsule* capsule) {
  zil::FrameworkImpl* framework = state_->framework;
  if (!capsule || !framework) return 1;
  std::string command = capsule->Command();
  size_t start = command.find_first_not_of(' ');
  std::string action;
  // Without a second blank, find returns npos and substr cuts the count to the end of the text. "
  // start x" gives "start".
  if (start != std::string::npos) action = command.substr(start, command.find(' ', start) - start);
  AGX_CommandCallback callback = framework->findCallback(action);
  if (!callback) {
    capsule->SetResults(1);
    capsule->SetMessage("No command callback is registered for this command.");
    return 1;
  }
  return callback(capsule);
}

// Copies exactly RowSize() bytes, so the size must be set first and the buffer must hold that
// many. Returns 1, storing nothing, for a null row, a size of 0 or a full set.
int qvagx::InsertRow(const void* row) {
  int size = state_->rowSize.load();
  if (!row || size <= 0) return 1;
  size_t limit = state_->framework ? state_->framework->options().maxRowsPerSet : 100000;
  // The role belongs to the calling thread: a helper thread started by the agent's sample does not
  // have it, so its rows go to the push set.
  bool sampling = zil::threadRole().sampling == this;
  std::lock_guard<std::mutex> guard(state_->mutex);
  auto& set = sampling ? state_->sampleRows : state_->pushRows;
  if (set.size() >= limit) return 1;
  // Makes room for a further block of rows when the set is full. With an allocation of 50 and 100
  // rows in a capacity of 100, it asks for 150.
  if (set.capacity() == set.size()) {
    set.reserve(set.size() + static_cast<size_t>(std::max(1, state_->allocation.load())));
  }
  set.emplace_back(static_cast<const char*>(row), static_cast<size_t>(size));
  return 0;
}

// Returns 1 when the row passes the filters; a request without filters passes every row.
int qvagx::CheckForException(const void* row) {
  const auto& filters = state_->detail.predicates;
  if (filters.empty()) return 1;
  // Sum of products: a run of triplets joined by AND is one term; terms are joined by OR.
  bool term = true;
  for (size_t i = 0; i < filters.size(); ++i) {
    const FLT1_FILTERINFO& filter = filters[i];
    // Once one triplet of a term fails, the rest of that term is skipped. For A AND B OR C with A
    // false, B is not evaluated, the OR resets the term, and C alone decides.
    if (term) {
      term = ColumnIsException(row, filter.columnName.c_str(), filter.compareOperator,
                               filter.value.c_str()) != 0;
    }
    // A triplet's operator joins it to the next one, so a value below 1 ends the list even if more
    // entries follow.
    bool last = i + 1 == filters.size() || filter.logicalOperator < 1;
    if (last || filter.logicalOperator == zil::kLogicalOR) {
      if (term) return 1;
      if (last) return 0;
      term = true;
    }
  }
  return 0;
}

// Anything that cannot be compared (unknown column, unsupported type, column too short) counts as
// no match, whatever the operator, NE included.
int qvagx::ColumnIsException(const void* row, const char* column, int op, const char* value) {
  if (!row || !column || !value) return 0;
  ColumnInfo info;
  if (GetColumnInfoByName(&info, column) != 0) return 0;
  // The column must lie wholly inside the row, or the reads below would pass its end. A row size
  // still at 0 therefore makes columns of positive length fail.
  if (static_cast<int>(info.offset) + info.length > RowSize()) return 0;
  const char* bytes = static_cast<const char*>(row) + info.offset;
  switch (info.type) {
    case zil::kColumnInteger: {
      if (info.length < 4) return 0;
      int32_t number;
      // Copied rather than cast, since a column offset need not be aligned for an integer.
      std::memcpy(&number, bytes, sizeof number);
      return IsException(op, number, value);
    }
    case zil::kColumnShort: {
      if (info.length < 2) return 0;
      int16_t number;
      std::memcpy(&number, bytes, sizeof number);
      return IsException(op, static_cast<int32_t>(number), value);
    }
    case zil::kColumnText:
    case zil::kColumnUnicode:
      return IsException(op, bytes, value, info.length);
    default:
      return 0;
  }
}

void qvagx::CommandCompleted(QvagxAutomationCapsule*) {}

// A negative size becomes 0, which InsertRow refuses.
void qvagx::SetRowSize(int bytes) { state_->rowSize.store(bytes < 0 ? 0 : bytes); }
int qvagx::RowSize() const { return state_->rowSize.load(); }
void qvagx::SetAllocationDefault(int rows) { state_->allocation.store(rows < 1 ? 1 : rows); }

const char* qvagx::ApplicationName() const { return state_->detail.application.c_str(); }
const char* qvagx::TableName() const { return state_->detail.table.c_str(); }
const char* qvagx::SituationName() const { return state_->detail.situation.c_str(); }
uint32_t qvagx::Handle() const { return state_->handle; }
// Whole units only: 1500 gives 1, and 999 gives 0.
int qvagx::Interval() const { return state_->detail.interval / 1000; }
_IntfSampleType qvagx::_get_sampletype() const {
  int type = state_->detail.sample_type;
  return type >= 0 && type <= 4 ? static_cast<_IntfSampleType>(type) : IntfSampleType_undefined;
}
int qvagx::IsHistoryRequest() const { return state_->detail.history ? 1 : 0; }
const char* qvagx::User() const { return state_->context.user.c_str(); }
TableManager* qvagx::Manager() const { return state_->manager; }

void qvagx::ResetGetSubnode() { state_->subnodeCursor = 0; }

// The empty text marks the end and also rewinds, so subnodes A and B are returned as A, B, "", A.
// A walk given up early needs ResetGetSubnode before the next one.
const char* qvagx::GetSubnode() {
  const auto& subnodes = state_->detail.subnodes;
  if (state_->subnodeCursor >= subnodes.size()) {
    state_->subnodeCursor = 0;
    return "";
  }
  return subnodes[state_->subnodeCursor++].c_str();
}

// Hands out a pointer into the request's own filter list, which the caller must not free. The end
// rewinds the cursor, as in GetSubnode; a null `info` still advances it.
int qvagx::GetFilterInfo(FLT1_FILTERINFO** info) {
  auto& filters = state_->detail.predicates;
  if (state_->filterCursor >= filters.size()) {
    state_->filterCursor = 0;
    if (info) *info = nullptr;
    return zil::kNoMoreFilters;
  }
  FLT1_FILTERINFO* filter = &filters[state_->filterCursor++];
  if (info) *info = filter;
  return 0;
}

// Empties only the set the calling thread writes to, chosen as in InsertRow; the last finished
// sample is untouched.
void qvagx::ClearCount() {
  bool sampling = zil::threadRole().sampling == this;
  std::lock_guard<std::mutex> guard(state_->mutex);
  (sampling ? state_->sampleRows : state_->pushRows).clear();
}

// The count depends on the caller: the sampling thread sees the rows inserted so far, a command
// sees the rows it was given, and others see the last finished sample. Pushed rows are not
// counted.
int qvagx::NumDataItems() {
  zil::ThreadRole& role = zil::threadRole();
  if (role.sampling == this) return static_cast<int>(state_->sampleRows.size());
  if (role.commandRequest == this) return role.commandRows ? static_cast<int>(role.commandRows->size()) : 0;
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->lastSample ? static_cast<int>(state_->lastSample->size()) : 0;
}

// Chooses its row set as NumDataItems does, so an index below that count is valid on the same
// thread. The pointer leads into the set, not to a copy: during a sample, do not keep it across
// InsertRow or ClearCount, which can move or destroy the rows.
const char* qvagx::Data(int row) {
  if (row < 0) return nullptr;
  size_t index = static_cast<size_t>(row);
  zil::ThreadRole& role = zil::threadRole();
  // The sampling thread is the only writer of the sample set, so it reads it without the lock.
  if (role.sampling == this) {
    return index < state_->sampleRows.size() ? state_->sampleRows[index].data() : nullptr;
  }
  if (role.commandRequest == this) {
    return role.commandRows && index < role.commandRows->size() ? (*role.commandRows)[index].data()
                                                                : nullptr;
  }
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->lastSample || index >= state_->lastSample->size()) return nullptr;
  return (*state_->lastSample)[index].data();
}

int qvagx::DataSize() const { return RowSize(); }

int qvagx::Dispatch() {
  if (!state_->framework) return 1;
  return state_->framework->dispatch(this);
}

// LIKE works on the decimal text, so 1234 matches "12*". The other operators need `value` to be a
// whole number; it is read as 64 bits, so 5 LT 3000000000 holds instead of wrapping.
int qvagx::IsException(int op, int32_t integer, const char* value) {
  if (op == zil::kCompareLIKE) {
    return value && likeMatch(std::to_string(integer).c_str(), value) ? 1 : 0;
  }
  long long number;
  if (!readInteger(value, &number)) return 0;
  return compareResult(op, integer < number ? -1 : (integer > number ? 1 : 0));
}

int qvagx::IsException(int op, const char* text, const char* value) {
  if (!text || !value) return 0;
  if (op == zil::kCompareLIKE) return likeMatch(text, value) ? 1 : 0;
  // Text order is by bytes, not by number: "10" sorts before "9".
  int order = std::strcmp(text, value);
  return compareResult(op, order < 0 ? -1 : (order > 0 ? 1 : 0));
}

// For fixed-width columns: trailing blanks are dropped from the column only, and `value` is
// compared as given.
int qvagx::IsException(int op, const char* column, const char* value, int length) {
  if (!column) return 0;
  return IsException(op, columnText(column, length).c_str(), value);
}

int qvagx::GetColumnInfoByName(ColumnInfo* info, const char* name) {
  if (!info || !name) return zil::kColumnOutOfRange;
  int count = NumColumns();
  // Runs from 0 through the count inclusive, which covers tables numbered from 0 or from 1; an
  // index that GetColumnInfo refuses is skipped. `info` is written only on a match.
  for (int column = 0; column <= count; ++column) {
    ColumnInfo candidate;
    if (GetColumnInfo(&candidate, column) == 0 && candidate.name == name) {
      *info = candidate;
      return 0;
    }
  }
  return zil::kColumnOutOfRange;
}

void qvagx::DeferSample() {
  if (state_->framework) state_->framework->defer(this);
}

void qvagx::RedriveSample() {
  if (state_->framework) state_->framework->redrive(this);
}

// A non-null result carries a use of the request, to be given back with Drop.
qvagx* qvagx::UseHandle(uint32_t handle) {
  zil::FrameworkImpl* framework = zil::FrameworkImpl::current();
  return framework ? framework->useHandle(handle) : nullptr;
}

// Takes no use, so the answer may be out of date at once; call UseHandle to work with the request.
bool qvagx::IsLiveHandle(uint32_t handle) {
  zil::FrameworkImpl* framework = zil::FrameworkImpl::current();
  return framework != nullptr && framework->isLiveHandle(handle);
}

void qvagx::Drop() {
  if (state_->framework) {
    state_->framework->drop(this);
  }
}

void qvagx::FinishedAutomationCommand(QvagxAutomationCapsule* capsule) {
  if (!capsule) return;
  // Set before the call so that CommandCompleted already sees the capsule as finished.
  capsule->finished_ = true;
  CommandCompleted(capsule);
}

// ---------------------------------------------------------------------------------------------
// TableManager

TableManager::TableManager(const char* application, const char* table)
    : state_(std::make_unique<State>()) {
  state_->application = application ? application : "";
  state_->table = table ? table : "";
}

TableManager::~TableManager() = default;

// Returns 1 for a manager that was never registered, as the framework pointer is set by
// registration.
int TableManager::Shutdown(int32_t reason) {
  if (!state_->framework) return 1;
  return state_->framework->shutdownManager(this, reason);
}

qvagx* TableManager::CreateQvagx(RequestDetail*, ContextInfo*) { return nullptr; }

int TableManager::RegisterWithManager(TableManager* manager) {
  RemoteManager* registry = RemoteManager::GetManager();
  if (!registry) return 1;
  int status = registry->RegisterClass(manager);
  // Balances the use counted by GetManager, whether or not the registration succeeded.
  registry->Drop();
  return status;
}

// The mutex is recursive, so a thread holding it can still call QvagxListIter::Next, which locks
// it again.
void TableManager::lock() { state_->mutex.lock(); }
void TableManager::unlock() { state_->mutex.unlock(); }
const char* TableManager::ApplicationName() const { return state_->application.c_str(); }
const char* TableManager::TableName() const { return state_->table.c_str(); }
bool TableManager::IsShutDown() const { return state_->shutDown.load(); }
int32_t TableManager::ShutdownReason() const { return state_->reason.load(); }

QvagxListIter::QvagxListIter(TableManager* manager) : manager_(manager) {}

// The lock covers one step only and the position is a plain index, so hold the manager's lock for
// the whole walk if requests may open or close meanwhile. The returned request carries no use.
qvagx* QvagxListIter::Next() {
  if (!manager_) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(manager_->state_->mutex);
  const auto& requests = manager_->state_->requests;
  return next_ < requests.size() ? requests[next_++] : nullptr;
}

// ---------------------------------------------------------------------------------------------
// RemoteManager

RemoteManager* RemoteManager::GetManager() {
  zil::FrameworkImpl* framework = zil::FrameworkImpl::current();
  if (!framework) return nullptr;
  // Each non-null result must be matched by one Drop. The registry is a member of the framework
  // object, so Drop lowers a count and deletes nothing.
  framework->remoteUse();
  return framework->remoteManager();
}

void RemoteManager::Drop() { framework_->remoteDrop(); }

TableManager* RemoteManager::FindTableManager(const char* application, const char* table) {
  if (!application || !table) return nullptr;
  return framework_->findManager(application, table);
}

// A registered manager is deleted by the framework, so the agent must not delete it as well.
int RemoteManager::RegisterClass(TableManager* manager) { return framework_->registerManager(manager); }

// ---------------------------------------------------------------------------------------------
// QvagxAutomationCapsule

QvagxAutomationCapsule::QvagxAutomationCapsule(std::string command, std::string user, int utf8,
                                               int dataRowNum, qvagx* request)
    : command_(std::move(command)),
      user_(std::move(user)),
      utf8_(utf8),
      dataRowNum_(dataRowNum),
      request_(request) {}
