// The table-manager registry: every application table the agent serves, named by (application
// name with its two-digit release, table name), mapped to the framework TableManager that answers
// for it, and the table-manager file that keeps those pairs across restarts.
//
// One registry per process, created by the agent's main routine after the DCH client library and
// published with setTableManagerList (settings.h). At construction it takes the single-copy guard,
// reads the file, keeps the newest release of every table, rewrites the file atomically (temporary
// file, fsync, rename) and creates a table manager for every kept line, so the framework knows the
// tables served before from start-up on.
//
// File format, one line per table: "%s %s %d\n" = application name with release, table name, SNMP
// flag. Reading is bounded: a line of more than 255 characters, a line with one field, a release
// that is not two digits, names that are too long or hold control bytes are skipped with a message
// that names the line; the rest of the file is kept.
//
// Single-copy guard: an exclusive flock on "<file>.lock" beside the file, held while the registry
// lives (a second agent on the same file fails to take it). Tried 5 times, 3 seconds apart, through
// the injected clock's sleeper; then the process ends through the injected exit handler.
//
// Threads: one lock guards the entries, the move-to-front counters, the name list and the file
// appends. addEntry runs on probe threads, getTblMgr also on data-arrival and framework threads,
// getApplNameList on the DCH request thread: it hands out a copy.
// The registry does not own the table managers (the framework does once they are registered).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/agentutil/clock.h"

class TableManager;

// Creates and registers the table manager of (application name with release, table name) for a
// table with no definition yet; null when it cannot be created. The adapters' zox_telmora_init
// fills this seam; tests pass framework TableManagers.
using TableManagerFactory =
    std::function<TableManager*(const std::string& applNameRR, const std::string& tableName,
                                int16_t snmpFlag)>;

// One line of the table-manager file as read.
struct TableFileEntry {
  std::string applName;   // with release; 3 to 22 characters
  std::string tableName;  // 3 to 10 characters
  int16_t snmpFlag = 0;
  bool skip = false;      // superseded by a newer or later line of the same table
};

// What the reader made of the file: the good lines in file order and a message per bad line.
struct TableFileContent {
  std::vector<TableFileEntry> entries;
  std::vector<std::string> messages;
};

// The largest table-manager file read; a bigger one is left untouched and the registry fails.
constexpr size_t kMaxTableFileBytes = 4 * 1024 * 1024;
// Longest line of the file (its buffer is 256 bytes).
constexpr size_t kMaxTableFileLine = 255;

// Parses the file's text (no I/O). `fileName` only names the file in messages.
TableFileContent parseTableManagerFile(const std::string& text, const std::string& fileName);

// Marks every line superseded by another of the same application (name without release) and
// table (name without release): the highest release survives, and among equal releases the last
// line in the file.
void markSupersededEntries(std::vector<TableFileEntry>& entries);

struct TableManagerListOptions {
  // Full path of the file; unset: product-specification item 31, or "ZOXATBLS" for product
  // code "OX", in the working directory.
  std::optional<std::string> path;
  // Product name for the single-copy guard; unset: product-specification item 3 (none: no
  // guard, with a warning).
  std::optional<std::string> productName;
  // Sleeper for the guard's pauses. Must outlive the registry.
  zox::Clock* clock = nullptr;  // null: the system clock
  // Ends the process with the status (after the fatal message was written). Null: flush
  // standard error and output, sleep one second, exit. When it returns (tests), construction
  // stops with the registry failed.
  std::function<void(int)> exitHandler;
  // Creates the manager of each kept line; null: the process-wide adapter seam
  // (table_adapters.h).
  TableManagerFactory createManager;
};

class tableManagerList {
 public:
  tableManagerList();
  explicit tableManagerList(TableManagerListOptions options);
  ~tableManagerList();
  tableManagerList(const tableManagerList&) = delete;
  tableManagerList& operator=(const tableManagerList&) = delete;

  // Records a table: 0, or 1 when the registry failed (then nothing changes). With writeFlag 1
  // the line is appended to the file. Refuses (1, registry failed) a release that is not two
  // digits; refuses (1, registry unchanged) names that do not fit the file.
  int16_t addEntry(const char* applName, const char* tableName, TableManager* manager,
                   int16_t writeFlag, int16_t snmpFlag);
  // The manager of exactly (applName, tableName), or null. Moves a match found deeper than the
  // threshold to the head.
  TableManager* getTblMgr(const char* applName, const char* tableName);
  // Closes the file: 0, or the close's result. Later appends fail.
  int closeWorkFile();
  // A copy of the application name list: ";" followed by each name without release and ";".
  // Always present once construction read the file (";" when no table is known yet).
  std::optional<std::string> getApplNameList();
  // 1 when ";name;" is in the list. Takes the lock.
  int isApplNameInList(const char* name);
  void printList();

  int16_t failed() const;
  uint32_t getNoOfElements();
  int16_t getHeadOfListThreshold();
  // The (applName, tableName) pairs in walk order.
  std::vector<std::pair<std::string, std::string>> walk();
  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::string applName;
    std::string tableName;
    TableManager* manager;
  };
  void construct();
  void fatal(const std::string& message);
  bool takeSingleCopyGuard();
  // Removes the temporaries an interrupted write of the agent's own files left (guard held).
  void removeOwnLeftovers();
  int16_t processWorkFile();
  void loadApplNameList();  // lock held
  bool nameListed(const std::string& name) const;  // lock held
  void setHeadOfList(std::list<Entry>::iterator entry);  // lock held

  TableManagerListOptions options_;
  zox::Clock& clock_;
  std::string path_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  int fileFd_ = -1;
  int lockFd_ = -1;
  bool guardHeld_ = false;  // this copy holds the single-copy guard
  std::optional<std::string> applNameList_;
  int16_t moveCounter_ = 0;
  int16_t setHeadOfListThreshold_ = 20;
  int16_t failed_ = 0;
};
