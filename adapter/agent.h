// The agent side of brokal: the facade that the parent's requests reach, the thread that runs
// the framework's main loop, and the framework classes of the parent's tables.
//
// Threads:
//   - main thread: waitForShutdown, which runs the shutdown itself (after a stop request, an
//     interrupt, or the end of the parent process) so that no transport thread ever waits for
//     the framework;
//   - processor thread (transport): start, addTable, createMessage, shutdown (records a stop);
//   - receive thread (transport): onIPCDown, after every pending exchange has been failed;
//   - framework thread: zilmain, LoadAgents; the framework's workers: CreateQvagx, TakeSample.
// The facade mutex covers prepareTask, start, addTable and the stopping of the framework (it
// is held while the framework thread is joined). LoadAgents reads the tables without it: by
// then addTable refuses every change.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/handler.h"
#include "adapter/messages.h"
#include "platform/framework/zil.h"
#include "platform/qbrt/qbrt.h"

namespace brokal {

constexpr const char* kProductVersion = "06.12.01";
constexpr size_t kMaxProductCode = 6;   // the application name "Z%s" holds 7 characters
constexpr uint64_t kMaxRowBytes = 2048;  // a reply row carries at most this many bytes
// One sample ends at this many rows, or when this time is up, whether or not the parent has sent
// its empty row: a parent that never does would otherwise keep it running and growing. A request
// of the sample that cannot be written by then (the parent stopped reading) ends the link.
constexpr size_t kMaxSampleRows = 10000;
constexpr std::chrono::milliseconds kMaxSampleTime{30000};

// Runs zilmain on the framework thread.
class zilmainTask : public pqe::Task {
 public:
  zilmainTask(int argc, char** argv) : argc_(argc), argv_(argv) {}
  void run() override;
  bool running() const { return running_.load(); }

 private:
  int argc_;
  char** argv_;
  std::atomic<bool> running_{false};
};

class AgentFascade : public IAgentFascade {
 public:
  // The process's facade, created on first use; its transport starts with openTransport.
  static AgentFascade* getInstance();
  // Stops the framework and the transport and destroys the facade made by getInstance.
  static void destroyInstance();

  // A facade over a given handler (tests), or none until openTransport; LoadAgents reaches it
  // until it is destroyed. At most one facade exists at a time.
  explicit AgentFascade(std::unique_ptr<AgentIPCHandler> handler);
  // Starts the transport over the standard pipes with this facade already attached, so that
  // no request of the parent can arrive before the facade and its task are ready.
  void openTransport();
  ~AgentFascade() override;

  void prepareTask(int argc, char** argv);
  void start(const AgentInfoMessage& info) override;
  // A stop request: recorded here (processor thread); the main loop runs the shutdown.
  void shutdown(const AgentInfoMessage* info) override;
  void addTable(const TableDefMessage& table) override;
  int createMessage(const CreateMessageRequest& request) override;
  void onIPCDown() override;

  bool sendAndWait(IpcMessage* message,
                   std::optional<std::chrono::milliseconds> limit = std::nullopt);
  std::string getAffinity();
  std::string productCode();
  void loadTables();

  // Main thread: returns once the shutdown has run (stop request, interrupt, parent ended).
  void waitForShutdown();
  // Closes the link (which fails the pending exchanges and wakes a write to a parent that does
  // not read), ends the framework, joins its thread, sets the shutdown event.
  void runShutdown();
  bool shutdownSignalled() { return shutdownEvent_->test(); }
  bool frameworkThreadExists();
  size_t tableCount();

  // Tests: how often the main loop looks at its parent and its flags.
  void setCheckInterval(std::chrono::milliseconds interval) { checkInterval_ = interval; }
  // Tests: the process whose end ends the agent (by default the parent at creation).
  void setParentProcess(pid_t parent) { parent_ = parent; }
  // Tests: the bounds of one sample (by default kMaxSampleRows and kMaxSampleTime).
  void setSampleLimits(size_t rows, std::chrono::milliseconds time) {
    sampleRows_ = rows;
    sampleTime_ = time;
  }
  size_t sampleRowLimit() const { return sampleRows_.load(); }
  std::chrono::milliseconds sampleTimeLimit() const { return sampleTime_.load(); }

  // The interrupt handler only records the signal; waitForShutdown does the rest.
  static void onSignal(int signal);
  static void installSignalHandler();

 private:
  static AgentFascade* current();
  void stopFrameworkLocked();  // facade mutex held
  bool parentEnded();

  std::unique_ptr<qbrt::IMutex> mutex_;
  std::unique_ptr<pqe::Thread> frameworkThread_;
  std::unique_ptr<zilmainTask> task_;
  std::unique_ptr<AgentInfoMessage> info_;
  std::vector<std::unique_ptr<TableDefMessage>> tables_;
  std::unique_ptr<AgentIPCHandler> handler_;
  std::unique_ptr<qbrt::IEvent> shutdownEvent_;
  std::unique_ptr<qbrt::IEvent> wake_;  // wakes the main loop for a stop request
  std::atomic<bool> stopWanted_{false};
  bool ended_ = false;  // the framework was stopped; no new start (facade mutex)
  pid_t parent_;
  std::chrono::milliseconds checkInterval_{500};
  std::atomic<size_t> sampleRows_{kMaxSampleRows};
  std::atomic<std::chrono::milliseconds> sampleTime_{kMaxSampleTime};

  friend int LoadAgents();
};

// The agent loader registered with the framework: sets the affinity and registers the tables.
int LoadAgents();

// The table manager of one parent table.
class GenAgxManager : public TableManager {
 public:
  GenAgxManager(const char* application, const TableDefMessage& table, AgentFascade* facade);
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override;
  const TableDefMessage& table() const { return *table_; }
  AgentFascade* facade() const { return facade_; }

 private:
  std::unique_ptr<TableDefMessage> table_;
  AgentFascade* facade_;
};

// The request object: each sample asks the parent for rows, one per exchange.
class GenAgxAgent : public qvagx {
 public:
  GenAgxAgent(RequestDetail* detail, ContextInfo* context, GenAgxManager* manager);
  void Init(int rowSize, int allocationDefault);
  void PrintSelf() override;
  void TakeSample() override;
  int NumColumns() override;
  int GetColumnInfo(ColumnInfo* info, int column) override;
  int ColumnIsException(const void* row, const char* column, int op, const char* value) override;

  // The parent's row fitted to the table's row size: a short row is padded (blanks in
  // character columns, zeros in integer ones), a long one cut.
  static std::vector<uint8_t> fitRow(const TableDefMessage& table, const std::vector<uint8_t>& row);

 private:
  GenAgxManager* manager_;
};

}  // namespace brokal
