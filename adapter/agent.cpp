/*
 * Runs the framework's main loop on its own thread for a parent process and fills the framework's
 * samples with rows fetched from that parent. The order of calls is prepareTask, then table
 * definitions, then start, which launches the framework thread; there LoadAgents registers a
 * manager for each stored table. A manager creates request objects, and their samples go back
 * through the facade to the parent. The main thread sits in waitForShutdown and closes the link
 * before it joins the framework thread. A stop is final: once ended_ is set, later tables and
 * starts are refused.
 */
#include "adapter/agent.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "adapter/log.h"
#include "platform/trace/trace.h"

namespace brokal {
namespace {

// Set by the constructor and cleared by the destructor, so it also finds a facade that getInstance
// did not make; programFacade holds only the one that destroyInstance must delete.
std::atomic<AgentFascade*> activeFacade{nullptr};
std::mutex instanceMutex;  // guards the creation of the program's facade
AgentFascade* programFacade = nullptr;
std::atomic<int> receivedSignal{0};

// The pointer leads into the given string, so that string must outlive its use.
const char* noneWhenEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// ---- zilmainTask ----

void zilmainTask::run() {
  // stopFrameworkLocked reads this flag from another thread to decide whether zilmain needs a
  // shutdown call.
  running_ = true;
  zilmain(0, argv_);
  running_ = false;
  logMessage(kLogDetail, "Returned from zilmain()");
}

// ---- AgentFascade ----

AgentFascade* AgentFascade::getInstance() {
  AgentFascade* facade = activeFacade.load();
  if (facade != nullptr) return facade;
  std::lock_guard<std::mutex> hold(instanceMutex);
  // Checked again under the lock, since another thread may have created the facade while this one
  // waited. The constructor itself stores the pointer that the next line returns.
  if (activeFacade.load() == nullptr) programFacade = new AgentFascade(nullptr);
  return activeFacade.load();
}

void AgentFascade::destroyInstance() {
  std::lock_guard<std::mutex> hold(instanceMutex);
  delete programFacade;
  programFacade = nullptr;
}

AgentFascade* AgentFascade::current() { return activeFacade.load(); }

AgentFascade::AgentFascade(std::unique_ptr<AgentIPCHandler> handler)
    : mutex_(qbrt::IMutex::Create(true)),
      handler_(std::move(handler)),
      shutdownEvent_(qbrt::IEvent::Create()),
      wake_(qbrt::IEvent::Create()),
      parent_(getppid()) {
  shutdownEvent_->reset();
  activeFacade = this;
  if (handler_) handler_->setFacade(this);
  AGX_SetCurrency(0, 1);
}

void AgentFascade::openTransport() {
  // Under the mutex: a start request waits here, so the framework's samples see the handler.
  qbrt::Lock hold(*mutex_);
  // Does nothing when a handler was given to the constructor or the transport is already open.
  if (!handler_) handler_ = std::make_unique<AgentIPCHandler>(this);
}

AgentFascade::~AgentFascade() {
  // Fails the exchanges that samples wait on; otherwise the join below could wait for a reply that
  // never comes.
  if (handler_) handler_->service().closeLink();
  {
    qbrt::Lock hold(*mutex_);
    stopFrameworkLocked();
  }
  // Done without the mutex: a transport thread may be waiting for it in start, addTable or
  // onIPCDown, and joining that thread while holding it would deadlock.
  handler_.reset();  // joins the transport threads: no request reaches this facade any more
  {
    qbrt::Lock hold(*mutex_);
    stopFrameworkLocked();  // a start that came while the transport was stopping
  }
  AgentFascade* self = this;
  // Clears the pointer only if it still names this facade.
  activeFacade.compare_exchange_strong(self, nullptr);
}

// Must come before addTable and start, which refuse to work without a task, and not after start,
// because the thread runs the task through a bare pointer.
void AgentFascade::prepareTask(int argc, char** argv) {
  qbrt::Lock hold(*mutex_);
  task_ = std::make_unique<zilmainTask>(argc, argv);
}

void AgentFascade::start(const AgentInfoMessage& info) {
  qbrt::Lock hold(*mutex_);
  // Refused without a log line when the framework already runs, no task was prepared, or a stop
  // has happened.
  if (frameworkThread_ || !task_ || ended_) return;
  if (info.productCode.size() > kMaxProductCode) {
    logFormatted(kLogError, "Product code '%s' is longer than %zu characters - start refused",
                 info.productCode.c_str(), kMaxProductCode);
    return;
  }
  // Stored before the thread starts, because LoadAgents reads it there without the mutex.
  info_ = std::make_unique<AgentInfoMessage>(info);
  logFormatted(kLogDetail, "Launching zilmain() with product code '%s' and affinity '%s'",
               info_->productCode.c_str(), info_->affinity.c_str());
  AGX_SetProduct(info_->productCode.c_str(), kProductVersion);
  AGX_RegisterAgentLoader(LoadAgents);
  frameworkThread_ = pqe::Thread::Create(task_.get());
  frameworkThread_->start();
}

void AgentFascade::shutdown(const AgentInfoMessage*) {
  // The flag is set before the event, so the main loop finds it when it wakes.
  stopWanted_ = true;
  wake_->set();
}

// May be called repeatedly: after the first stop no thread is left and running() is false, so a
// further call only sets ended_ again.
void AgentFascade::stopFrameworkLocked() {
  ended_ = true;
  // A framework thread that has not yet entered zilmain is stopped too: the framework keeps a
  // shutdown that comes first, and zilmain then returns at once.
  if (task_ && (task_->running() || frameworkThread_)) AGX_Shutdown(1);
  if (frameworkThread_) {
    logMessage(kLogDetail, "Waiting for zilmain thread to finish...");
    // The mutex stays held during the join, so nothing the framework thread runs may take it;
    // getAffinity, productCode and loadTables do without it for that reason.
    frameworkThread_->join();
    logMessage(kLogDetail, "zilmain thread finished");
    frameworkThread_.reset();
  }
}

void AgentFascade::runShutdown() {
  // A sample or an acknowledgement may be stuck writing to a parent that stopped reading; the
  // framework cannot end before it does.
  if (handler_) handler_->service().closeLink();
  {
    qbrt::Lock hold(*mutex_);
    stopFrameworkLocked();
  }
  logMessage(kLogDetail, "Signalling shutdown event...");
  // Set last, so whoever sees the event finds the framework thread already joined. It is set even
  // if no framework was ever started.
  shutdownEvent_->set();
}

// Leaves shutdownEvent_ unset, so waitForShutdown goes on until a stop request, an interrupt or
// the end of the parent.
void AgentFascade::onIPCDown() {
  {
    qbrt::Lock hold(*mutex_);
    stopFrameworkLocked();
  }
  logMessage(kLogDetail, "onIPCDown completed");
}

void AgentFascade::addTable(const TableDefMessage& table) {
  qbrt::Lock hold(*mutex_);
  if (frameworkThread_ || !task_ || ended_) {
    logMessage(kLogError,
               "Table can only be added after the subsystem is running and before zilmain() is called");
    return;
  }
  // Summed in 64 bits: columns of 0xFFFFFFF0 and 0x20 bytes give 4294967312, which would wrap to
  // 16 in 32 bits and pass the limit. The limit also keeps the offsets in GetColumnInfo within 16
  // bits.
  uint64_t rowBytes = table.fullRowSize();
  if (rowBytes > kMaxRowBytes) {
    logFormatted(kLogError, "Table %s refused: its row of %llu bytes exceeds %llu bytes",
                 table.name().c_str(), static_cast<unsigned long long>(rowBytes),
                 static_cast<unsigned long long>(kMaxRowBytes));
    return;
  }
  logFormatted(kLogDetail, "Adding table %s", table.name().c_str());
  tables_.push_back(table.clone());
}

int AgentFascade::createMessage(const CreateMessageRequest& request) {
  logFormatted(kLogDetail, "AGX_CreateMessage( \"%s\", \"%s\", \"%s\", \"%s\");",
               request.severity.c_str(), request.category.c_str(), request.text.c_str(),
               request.fourthText.c_str());
  // Empty severity, category and fourth text are passed as null, while the text itself is passed
  // even when empty.
  return AGX_CreateMessage(noneWhenEmpty(request.severity), noneWhenEmpty(request.category),
                           request.text.c_str(), noneWhenEmpty(request.fourthText));
}

bool AgentFascade::sendAndWait(IpcMessage* message,
                               std::optional<std::chrono::milliseconds> limit) {
  // Without a handler this is false and the message stays as it was, so a sample ends with no
  // rows.
  return handler_ && handler_->sendAndWait(message, limit);
}

std::string AgentFascade::getAffinity() {
  std::string affinity = info_ ? info_->affinity : "";
  logFormatted(kLogDetail, "Return affinity: %s", affinity.c_str());
  return affinity;
}

std::string AgentFascade::productCode() { return info_ ? info_->productCode : ""; }

void AgentFascade::loadTables() {
  // Product code "ab" gives the application name "Zab".
  std::string application = "Z" + productCode();
  for (const auto& table : tables_) {
    auto* manager = new GenAgxManager(application.c_str(), *table, this);
    TableManager::RegisterWithManager(manager);  // the framework owns the manager from here
    logFormatted(kLogDetail, "Table manager registered with app ID: %s", application.c_str());
    logFormatted(kLogDetail, "Table name registered: %s", table->name().c_str());
  }
}

bool AgentFascade::frameworkThreadExists() {
  // Waits while a stop joins the thread, so false means not started or fully ended, not merely
  // ending.
  qbrt::Lock hold(*mutex_);
  return frameworkThread_ != nullptr;
}

size_t AgentFascade::tableCount() {
  qbrt::Lock hold(*mutex_);
  return tables_.size();
}

// Runs in signal context, so it only stores an atomic; locking and logging are left to the main
// loop.
void AgentFascade::onSignal(int signal) { receivedSignal = signal; }

void AgentFascade::installSignalHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &AgentFascade::onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool AgentFascade::parentEnded() {
  // A parent id of 1 or less names no parent worth watching, and kill would take 0 or a negative
  // id as a process group.
  if (parent_ <= 1) return false;
  if (getppid() != parent_) return true;  // re-parented: the parent has ended
  // Signal 0 delivers nothing and only tests for existence; any error other than ESRCH, such as a
  // lack of permission, still counts as alive.
  return kill(parent_, 0) != 0 && errno == ESRCH;
}

void AgentFascade::waitForShutdown() {
  logMessage(kLogDetail, "Waiting for shutdown event...");
  for (;;) {
    if (shutdownEvent_->test()) break;
    // Repeated on each turn, so a SIGINT handler installed by other code in the process is
    // replaced again.
    installSignalHandler();
    // Reads and clears in one step, so a signal arriving just afterwards is kept for the next
    // turn.
    int signal = receivedSignal.exchange(0);
    if (signal != 0) {
      logFormatted(kLogDetail, "Signal %d recv. Waiting to be shutdown.", signal);
      runShutdown();
      continue;
    }
    if (stopWanted_) {
      runShutdown();
      continue;
    }
    if (parentEnded()) {
      logFormatted(kLogDetail, "Parent process %d has terminated. Shutting Down.",
                   static_cast<int>(parent_));
      runShutdown();
      break;
    }
    // Only a stop request sets this event; an interrupt or the parent's end is noticed when the
    // interval runs out, 500 ms by default.
    wake_->waitFor(checkInterval_);
    // A stop that arrives just before this reset loses its event but not its flag, which the next
    // turn reads.
    wake_->reset();
  }
  logMessage(kLogDetail, "ShutdownEvent received - quitting...");
}

int LoadAgents() {
  logMessage(kLogDetail, "LoadAgents called");
  // Uses current rather than getInstance, so that a missing facade is not created here.
  AgentFascade* facade = AgentFascade::current();
  if (facade == nullptr) return 0;
  AGX_SetAffinity(facade->getAffinity().c_str());
  facade->loadTables();
  return 0;
}

// ---- GenAgxManager ----

GenAgxManager::GenAgxManager(const char* application, const TableDefMessage& table,
                             AgentFascade* facade)
    : TableManager(application, table.name().c_str()), table_(table.clone()), facade_(facade) {}

qvagx* GenAgxManager::CreateQvagx(RequestDetail* detail, ContextInfo* context) {
  logMessage(kLogDetail, "GenAgxManager::CreateQvagx() called");
  logMessage(kLogDetail, "RequestDetail {");
  logFormatted(kLogDetail, "   sample_type = 0x%x", static_cast<unsigned>(detail->sample_type));
  logFormatted(kLogDetail, "   interval = %d ms", detail->interval);
  logFormatted(kLogDetail, "   situation = '%s'", detail->situation.c_str());
  logFormatted(kLogDetail, "   predicates = 0x%x", static_cast<unsigned>(detail->predicates.size()));
  logFormatted(kLogDetail, "   destination = %s", detail->destination.c_str());
  logMessage(kLogDetail, "   }");
  // The agent keeps a bare pointer to this manager and reads its table and facade in every sample,
  // so the manager must outlive it.
  auto* agent = new GenAgxAgent(detail, context, this);
  agent->Init(static_cast<int>(table_->rowSize()), 1);
  return agent;
}

// ---- GenAgxAgent ----

GenAgxAgent::GenAgxAgent(RequestDetail* detail, ContextInfo* context, GenAgxManager* manager)
    : qvagx(detail, context, manager), manager_(manager) {
  LOQ1_SCOPE();
}

void GenAgxAgent::Init(int rowSize, int allocationDefault) {
  LOQ1_SCOPE();
  SetRowSize(rowSize);
  SetAllocationDefault(allocationDefault);
}

void GenAgxAgent::PrintSelf() { logMessage(kLogDetail, "PrintSelf() - NOT Implemented"); }

std::vector<uint8_t> GenAgxAgent::fitRow(const TableDefMessage& table,
                                         const std::vector<uint8_t>& row) {
  // Padding is laid down first and the row copied over it. With columns of 4, 10 and 4 bytes, a
  // 6-byte row keeps its count and two characters, followed by 8 blanks and 4 zeros.
  std::vector<uint8_t> fitted(table.rowSize(), 0);
  size_t offset = 0;
  for (const ColumnDefMessage& column : table.columns()) {
    if (!column.isInteger()) std::fill_n(fitted.begin() + offset, column.size, ' ');
    offset += column.size;
  }
  // The smaller size bounds both the read and the write: a 20-byte row for an 18-byte table loses
  // its last 2 bytes.
  std::copy_n(row.begin(), std::min(row.size(), fitted.size()), fitted.begin());
  return fitted;
}

// One message object serves the whole sample: each reply overwrites it, and its strings go back
// with the next request, so the parent can keep a cursor there.
void GenAgxAgent::TakeSample() {
  LOQ1_SCOPE();
  const TableDefMessage& table = manager_->table();
  AgentFascade* facade = manager_->facade();
  SampleMessage message(table.name().c_str());
  const char* origin = AGX_GetOriginnode();
  message.originNode = origin ? origin : "";
  // Limits are read once, so a change made during a sample applies from the next one.
  const size_t rowLimit = facade->sampleRowLimit();
  const std::chrono::milliseconds timeLimit = facade->sampleTimeLimit();
  // One deadline covers all exchanges: with a 30 s limit, a sample that has used 29 s gives its
  // next exchange 1 s.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  auto timeLeft = [&] {
    // Clamped at zero, so a passed deadline never yields a negative wait.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  size_t rows = 0;
  bool replied = facade->sendAndWait(&message, timeLeft());
  while (!message.row.empty()) {
    if (message.row.size() > table.rowSize()) {
      logFormatted(kLogError, "Row of %zu bytes for table %s cut to its row size of %u bytes",
                   message.row.size(), table.name().c_str(), table.rowSize());
    }
    std::vector<uint8_t> row = fitRow(table, message.row);
    // A table without columns gives an empty row; nothing is inserted, but it still counts towards
    // the row limit.
    if (!row.empty()) InsertRow(row.data());
    ++rows;
    // The next request must carry no row, and if its exchange fails the empty row ends the loop.
    message.setRow(nullptr, 0);
    if (rows >= rowLimit) {
      logFormatted(kLogError, "Sample of table %s ended at its limit of %zu rows",
                   table.name().c_str(), rowLimit);
      break;
    }
    // Without a reply the message keeps no row, and the sample ends.
    replied = facade->sendAndWait(&message, timeLeft());
  }
  // A link that fails before the deadline is not reported as a time limit, nor is a sample ended
  // by its row limit, whose last exchange was answered.
  if (!replied && timeLeft().count() == 0) {
    logFormatted(kLogError, "Sample of table %s ended at its time limit of %lld ms",
                 table.name().c_str(), static_cast<long long>(timeLimit.count()));
  }
  logFormatted(kLogDetail, "GenAgxAgent::TakeSample(%s) returns %d rows", message.tableName.c_str(),
               static_cast<int>(rows));
}

int GenAgxAgent::NumColumns() { return static_cast<int>(manager_->table().columns().size()); }

int GenAgxAgent::GetColumnInfo(ColumnInfo* info, int column) {
  logFormatted(kLogDetail, "GetColumnInfo(%d)", column);
  const auto& columns = manager_->table().columns();
  // On this return info is left untouched; with three columns, 0 to 2 are valid.
  if (column < 0 || static_cast<size_t>(column) >= columns.size()) return zil::kColumnOutOfRange;
  const ColumnDefMessage& definition = columns[static_cast<size_t>(column)];
  info->name = definition.name;
  logFormatted(kLogDetail, "GetColumnInfo(%d) name = %s", column, info->name.c_str());
  if (definition.isInteger()) {
    info->type = zil::kColumnInteger;
    logFormatted(kLogDetail, "GetColumnInfo(%d) type = int", column);
  } else {
    info->type = zil::kColumnText;
    logFormatted(kLogDetail, "GetColumnInfo(%d) type = char", column);
  }
  info->length = static_cast<uint16_t>(definition.size);
  uint32_t offset = 0;
  // The offset is the sum of the sizes before the column, the same layout fitRow uses: sizes 4, 10
  // and 4 give 0, 4 and 14.
  for (int i = 0; i < column; ++i) offset += columns[static_cast<size_t>(i)].size;
  info->offset = static_cast<uint16_t>(offset);
  logFormatted(kLogDetail, "GetColumnInfo(%d) offset = %d", column, static_cast<int>(info->offset));
  return 0;
}

int GenAgxAgent::ColumnIsException(const void*, const char*, int, const char*) { return 0; }

}  // namespace brokal
