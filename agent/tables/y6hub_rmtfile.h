// Y6HUB.RMTFILE, the remote-file table: serves the generated catalogue (CAT), attribute (ATR)
// and object-definition (ODI) files of an application as rows of whole lines, so that the
// monitoring server can fetch them. A demand request names the file by two filter values:
// ORIGINNODE "<source>:<table name>" and RMTFILE "*CAT", "*ATTR" or "*ODI" (only the beginning
// counts). The table name is the application key (3 name characters), the checksum and the
// two-digit release; the file read is "<key>CAT<release>", "<key>ATR<release>" or
// "<key>ODI<release>" in the agent's file directory, and it must be a regular file there.
//
// A sample reads the file while holding the application's definition (a counted reference from
// the definition look-up) and its lock, so the application may go offline meanwhile without the
// definition going away. An ODI file is served also for an application that is not online.
//
// Lines are gathered into rows of at most 511 characters (plain) or 1023 (UTF-8: ODI files when
// the management server takes UTF-8 rows), cut at the last line feed; a row holds its lines
// joined by line feeds, without the last one. Text after a row's last line feed (a line longer
// than a row, or a last line without line feed) is dropped with a trace line; a row without any
// line feed fails the request. A request that failed once answers no rows from then on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/zil.h"

class userDataList;

// Creates the manager of Y6HUB.RMTFILE (application "Y6HUB", table "RMTFILE") with the
// process-wide definition look-up (setRmtfileDefinitionLookup) and the working directory as the
// file directory, and registers it with TableManager::RegisterWithManager, whose status it
// returns (0, or 3 when the table is already registered); zil::kManagerNotCreated when the
// manager cannot be created. Once registered, the manager is kept in the process-wide pointer
// (getRmtfileManager). Called once by the agent loader; the framework owns the manager.
int32_t y6hub_rmtfile_init();

// Finds an application's definition by the first three characters of `name` (its application
// key): a counted reference that keeps the definition alive while it is held, or null.
using RmtfileDefinitionLookup = std::function<std::shared_ptr<userDataList>(const char* name)>;

// The look-up that managers created afterwards by y6hub_rmtfile_init use. Without one no
// definition is ever found (ODI files are still served, CAT and ATR files are not).
void setRmtfileDefinitionLookup(RmtfileDefinitionLookup lookup);

namespace rmtfile {
constexpr int kRowSize = 1600;
constexpr size_t kFileRowOffset = 0, kFileRowLength = 512;
constexpr size_t kOriginNodeOffset = 512, kOriginNodeLength = 32;
constexpr size_t kRmtFileOffset = 544, kRmtFileLength = 32;
constexpr size_t kFileRowU8Offset = 576, kFileRowU8Length = 1024;
// Characters a row holds in each mode (the column less its terminating zero).
constexpr size_t kPlainCapacity = kFileRowLength - 1;
constexpr size_t kUtf8Capacity = kFileRowU8Length - 1;

enum FileType : int16_t { kNone = 0, kCatalog = 1, kAttribute = 2, kObjectDefinition = 3 };
}  // namespace rmtfile

struct RmtfileOptions {
  // Empty: the process-wide look-up at the time of each sample.
  RmtfileDefinitionLookup lookup;
  // Directory of the generated files; empty: the working directory (where the agent core writes
  // them).
  std::string directory;
};

class y6hub_rmtfile_manager : public TableManager {
 public:
  explicit y6hub_rmtfile_manager(RmtfileOptions options = {});
  ~y6hub_rmtfile_manager() override;
  qvagx* CreateQvagx(RequestDetail* detail, ContextInfo* context) override;
  const RmtfileOptions& options() const { return options_; }
  // The definition of `name`'s application through the manager's look-up, or null.
  std::shared_ptr<userDataList> findDefinition(const char* name) const;

 private:
  RmtfileOptions options_;
};

// The manager y6hub_rmtfile_init created, while the framework keeps it; null otherwise.
y6hub_rmtfile_manager* getRmtfileManager();

// The request object's columns and row hand-over.
class y6hub_rmtfile_base : public qvagx {
 public:
  y6hub_rmtfile_base(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  void PrintSelf() override;
  int NumColumns() override { return 3; }  // the highest column number
  int GetColumnInfo(ColumnInfo* info, int column) override;
  int ColumnIsException(const void* row, const char* column, int op, const char* value) override;
  // Passes each of `count` consecutive rows that the filter accepts to InsertRow; stops at the
  // first non-zero InsertRow result.
  virtual int AddData(const char* rows, int count);
};

class y6hub_rmtfile_agent : public y6hub_rmtfile_base {
 public:
  // Reads the file selector and origin node from the filter and builds the file's path; a
  // problem sets the error flag (traced).
  y6hub_rmtfile_agent(RequestDetail* detail, ContextInfo* context, y6hub_rmtfile_manager* manager);
  ~y6hub_rmtfile_agent() override;
  // On a demand sample, answers the file's rows.
  void TakeSample() override;

  bool failed() const { return error_ != 0; }
  rmtfile::FileType fileType() const { return fileType_; }
  const std::string& fileName() const { return fileName_; }

 private:
  void fail(const char* reason, const std::string& detail);
  // Reads the open file into rows; the definition's lock is held by the caller.
  void serveFile(FILE* file);

  y6hub_rmtfile_manager* manager_;
  int16_t error_ = 0;
  rmtfile::FileType fileType_ = rmtfile::kNone;
  std::string fileName_;
  std::string applKeyTableName_;
  std::vector<char> row_;
};
