// The commands of the local control channel, as a C++ API (zil::Control) and as text lines
// (parseCommandLine + executeCommand, which the socket server and tests share).
//
// A reply is any number of lines followed by one final line "OK ..." or "ERR <code> <text>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/zil.h"

namespace zil {

class FrameworkImpl;

// Error codes of the channel.
enum ControlError : int {
  kErrUnknownCommand = 1,
  kErrBadArgument = 2,   // bad or missing argument, number, operator
  kErrUnknownTable = 3,
  kErrUnknownHandle = 4,
  kErrLineTooLong = 5,
  kErrUnterminatedQuote = 6,
  kErrBinaryBytes = 7,
  kErrTimeout = 8,
  kErrTooManyClients = 9,
  kErrRefused = 10,      // the table or the agent refused
  kErrNotRunning = 11,   // the framework is not running or is shutting down
  kErrPeerNotAllowed = 12,
};

struct Status {
  int code = 0;  // 0 success, else a ControlError
  std::string text;
  bool ok() const { return code == 0; }
  static Status error(int code, std::string text) { return Status{code, std::move(text)}; }
};

struct OpenSpec {
  std::string application;
  std::string table;
  std::string situation;
  int intervalSeconds = 0;
  int sampleType = IntfSampleType_demand;
  bool history = false;
  std::vector<std::string> subnodes;
  std::vector<FLT1_FILTERINFO> filters;  // logicalOperator joins each to the next
  std::string user;
};

struct TableInfo {
  std::string application;
  std::string table;
  bool shutDown = false;
  int32_t reason = 0;
  size_t requests = 0;
};

struct SubnodeInfo {
  std::string name;
  bool online = false;
  std::string affinity;
  std::string product;
  std::string version;
  std::string hostAddress;
  std::string hostInfo;
};

struct LogEntry {
  std::string time;      // "YYYY-MM-DD HH:MM:SS" UTC
  std::string severity;
  std::string category;
  std::string text;
  std::string extra;
};

struct Identity {
  std::string hostName;
  std::string originNode;
  std::string nodeType;
  std::string subsystemId;
  std::string affinity;
  std::string product;
  std::string version;
  bool utf8Server = false;
  bool running = false;
  bool shuttingDown = false;
};

struct SampleResult {
  std::vector<ColumnInfo> columns;
  std::vector<std::string> rows;  // raw rows
};

struct ActionResult {
  int32_t result = 0;
  std::string message;
};

// Rows pushed to a watcher: kind "push" (Dispatch) or "sample" (a finished sample).
using RowSink = std::function<bool(const std::string& kind, const std::string& row)>;

class Control {
 public:
  explicit Control(FrameworkImpl* framework) : framework_(framework) {}

  Identity identity();
  std::vector<TableInfo> tables();
  std::vector<SubnodeInfo> subnodes();
  Status open(const OpenSpec& spec, uint32_t* handle);
  // Columns 0 to NumColumns; a column that fails or has no name is left out.
  Status columns(uint32_t handle, std::vector<ColumnInfo>* columns);
  // Runs a sample (or joins one that was asked for) and waits up to `timeout` for it to finish,
  // a deferred sample included.
  Status sample(uint32_t handle, std::chrono::milliseconds timeout, SampleResult* result);
  // Hands up to `count` pushed rows to `sink` as they come, for at most `timeout`; stops early
  // when the sink returns false or the request closes. `delivered` counts the rows.
  Status watch(uint32_t handle, size_t count, std::chrono::milliseconds timeout,
               const RowSink& sink, size_t* delivered);
  // A take-action command on row `row` of the request's last sample.
  Status action(uint32_t handle, int row, const std::string& command, const std::string& user,
                bool utf8, std::chrono::milliseconds timeout, ActionResult* result);
  // A policy command: comes with a request on table "CLACTRMT" carrying the subnodes.
  Status policy(const std::string& command, const std::vector<std::string>& subnodes,
                const std::string& user, bool utf8, std::chrono::milliseconds timeout,
                ActionResult* result);
  Status close(uint32_t handle);
  std::vector<LogEntry> log(size_t count);
  // The agent service's listings (control "messages" and "traces"); empty without a service.
  AGX_AgentService::Listing messages();
  AGX_AgentService::Listing traces();
  Status stop();

 private:
  FrameworkImpl* framework_;
};

// One parsed command line.
struct ParsedCommand {
  enum class Verb {
    kIdentity, kTables, kSubnodes, kOpen, kColumns, kSample, kWatch, kAction, kPolicy, kClose,
    kLog, kMessages, kTraces, kStop, kHelp, kQuit,
  };
  Verb verb = Verb::kHelp;
  OpenSpec open;
  uint32_t handle = 0;
  int row = 0;
  std::string command;
  std::string user;
  bool utf8 = false;
  std::vector<std::string> subnodes;
  int timeoutSeconds = 10;
  size_t count = 0;
};

constexpr size_t kMaxLineBytes = 4096;

// Splits a line into words: blanks and tabs separate, double quotes group (with \" and a
// doubled backslash inside). Errors: kErrLineTooLong, kErrUnterminatedQuote, kErrBinaryBytes
// (control bytes other than tab, or bytes that are not UTF-8).
Status splitWords(std::string_view line, std::vector<std::string>* words);
// Reads one command line (without its newline).
Status parseCommandLine(std::string_view line, ParsedCommand* command);
// Runs a parsed command and writes its reply lines (without newlines) through `write`, which
// returns false once the peer is gone. Returns false after "quit".
bool executeCommand(Control& control, const ParsedCommand& command,
                    const std::function<bool(const std::string&)>& write);
// parseCommandLine + executeCommand; a line that does not parse gets its ERR line.
bool executeLine(Control& control, std::string_view line,
                 const std::function<bool(const std::string&)>& write);

// The row as tab-separated values decoded by the columns (texts up to a zero byte without
// trailing blanks; tab, newline, backslash and other control bytes escaped as \t \n \\ \xHH).
std::string formatRow(const std::vector<ColumnInfo>& columns, const std::string& row);
std::string formatHeader(const std::vector<ColumnInfo>& columns);
// Quotes a word for a command line when it needs it.
std::string quoteWord(const std::string& word);

}  // namespace zil
