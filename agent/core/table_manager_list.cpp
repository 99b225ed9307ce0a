/*
 * Keeps a list of table managers in memory together with a text file that holds one application
 * name, table name and SNMP flag per line. Construction settles the path, takes a lock, opens the
 * file for appending, drops bad and superseded lines, and creates a manager for each line that is
 * left. Later addEntry calls append through the same descriptor, and getTblMgr looks managers up.
 * Public methods take mutex_, while setHeadOfList, loadApplNameList and nameListed expect the
 * caller to hold it. A value left in failed_ makes addEntry refuse further entries.
 */
#include "agent/core/table_manager_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/core/definition_files.h"
#include "agent/core/table_adapters.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/agentutil/paths.h"
#include "platform/agentutil/productspec.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

// The pause follows each failed attempt but the last, so a second copy gives up after four pauses,
// about 12 seconds.
constexpr int kGuardAttempts = 5;
constexpr std::chrono::seconds kGuardPause{3};
// The limit includes the two release digits, which leaves at most 20 characters for the name
// itself.
constexpr size_t kMaxApplNameRR = 22;
constexpr size_t kMaxTableName = 10;
constexpr size_t kMaxPath = 255;

// Unlike std::isdigit, this accepts a negative char without undefined behaviour, so bytes from
// 0x80 up simply count as no digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Names in the file are printable, blank-free characters.
bool plainName(const std::string& name) {
  // As unsigned char, bytes from 0x80 up compare greater than the blank and pass; as signed values
  // they would be refused.
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Must hold before releaseOf is called, which indexes the last two characters without a check.
bool releaseIsNumeric(const std::string& applName) {
  return applName.size() >= 2 && isDigit(applName[applName.size() - 2]) &&
         isDigit(applName[applName.size() - 1]);
}

// Cuts the last two characters whatever they are. Table names pass through here too, although
// their endings are not checked for digits.
std::string withoutRelease(const std::string& name) {
  return name.size() >= 2 ? name.substr(0, name.size() - 2) : std::string();
}

// "ABC47" gives 4 * 10 + 7 = 47.
int releaseOf(const std::string& applName) {
  return (applName[applName.size() - 2] - '0') * 10 + (applName[applName.size() - 1] - '0');
}

// This is the canonical form of a line. processWorkFile compares its output with the file byte for
// byte, so a doubled blank, a carriage return or a missing last newline is enough to cause a
// rewrite.
std::string formatLine(const std::string& applName, const std::string& tableName,
                       int16_t snmpFlag) {
  return applName + " " + tableName + " " + std::to_string(snmpFlag) + "\n";
}

// Reads the whole file into `text`; false with errno on failure, or with EFBIG when it is larger
// than the bound. A missing file reads as empty.
bool readWholeFile(const std::string& path, std::string& text) {
  int result = fileaccess::readBoundedFile(path, kMaxTableFileBytes, &text);
  if (result == ENOENT) return true;
  // The helper hands back an error code, but the caller logs errno, so the code is stored there.
  errno = result;
  return result == 0;
}

}  // namespace

// ---- the file's text ----------------------------------------------------------------------

TableFileContent parseTableManagerFile(const std::string& text, const std::string& fileName) {
  // A bad line costs only itself: it leaves a message in the result and parsing goes on with the
  // next one.
  TableFileContent content;
  size_t position = 0;
  int lineNumber = 0;
  char message[512];
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(position, end - position);
    // Advanced before any continue, so a skipped line is not read again. For a last line without a
    // newline this becomes size + 1, which ends the loop.
    position = end + 1;
    // Counted before the blank and bad lines are skipped, so the number in a message matches the
    // line in the file.
    ++lineNumber;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() > kMaxTableFileLine) {
      std::snprintf(message, sizeof message,
                    "Error: line %d of table manager file %s is longer than %zu characters; "
                    "skipped.",
                    lineNumber, fileName.c_str(), kMaxTableFileLine);
      content.messages.push_back(message);
      continue;
    }
    std::vector<std::string> fields;
    size_t i = 0;
    bool control = false;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') {
        // Only the blank separates fields. A tab is below ' ', so it rejects the whole line
        // instead of splitting it.
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < ' ' || c == 0x7f) control = true;
        ++i;
      }
      fields.push_back(line.substr(start, i - start));
    }
    if (fields.empty()) continue;  // a blank line
    // Messages show a shortened copy with unprintable bytes replaced; the fields were already cut
    // from the untouched line.
    std::string shown = line.substr(0, 64);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    // Only records the message. The caller must follow it with continue, or the bad line would
    // still become an entry.
    auto bad = [&](const char* why) {
      std::snprintf(message, sizeof message,
                    "Error: line %d [%s] of table manager file %s %s; skipped.", lineNumber,
                    shown.c_str(), fileName.c_str(), why);
      content.messages.push_back(message);
    };
    if (control) {
      bad("holds control characters");
      continue;
    }
    if (fields.size() < 2) {
      std::snprintf(message, sizeof message,
                    "Error: applName [%s] missing corresponding tableName in table manager file "
                    "%s (line %d); skipped.",
                    shown.c_str(), fileName.c_str(), lineNumber);
      content.messages.push_back(message);
      continue;
    }
    TableFileEntry entry;
    entry.applName = fields[0];
    entry.tableName = fields[1];
    // Three characters are the least that leave one for the name beside the two release digits.
    // addEntry applies the same limits, so an entry accepted here is not refused there.
    if (entry.applName.size() < 3 || entry.applName.size() > kMaxApplNameRR) {
      bad("has an application name that is not 3 to 22 characters long");
      continue;
    }
    if (!releaseIsNumeric(entry.applName)) {
      bad("has a release that is not two digits");
      continue;
    }
    if (entry.tableName.size() < 3 || entry.tableName.size() > kMaxTableName) {
      bad("has a table name that is not 3 to 10 characters long");
      continue;
    }
    // A line without a flag is kept with the value TableFileEntry starts with. formatLine writes
    // that value out, so the rewritten file no longer causes this warning. Fields after the third
    // are ignored and also vanish in the rewrite.
    if (fields.size() < 3) {
      std::snprintf(message, sizeof message,
                    "Warning: missing SNMP token in applName [%s] tableName [%s]",
                    entry.applName.c_str(), entry.tableName.c_str());
      content.messages.push_back(message);
    } else {
      const std::string& flag = fields[2];
      if (flag != "0" && flag != "1") {
        bad("has an SNMP flag that is not 0 or 1");
        continue;
      }
      entry.snmpFlag = static_cast<int16_t>(flag[0] - '0');
    }
    content.entries.push_back(std::move(entry));
  }
  return content;
}

// Leaves one live entry for each application and table, both compared without their last two
// characters. Only the application name supplies the release. Given ABC10 TAB10, ABC12 TAB12 and
// ABC12 TAB13 in that order, the first loses to release 12, the second loses to the later line,
// and the third stays.
void markSupersededEntries(std::vector<TableFileEntry>& entries) {
  // An entry that is already marked still takes its turn as a. That does no harm, because whatever
  // beat it also beats everything it can mark.
  for (size_t a = 0; a < entries.size(); ++a) {
    const std::string applA = withoutRelease(entries[a].applName);
    const std::string tableA = withoutRelease(entries[a].tableName);
    for (size_t b = 0; b < entries.size(); ++b) {
      if (b == a || entries[b].skip) continue;
      if (withoutRelease(entries[b].applName) != applA ||
          withoutRelease(entries[b].tableName) != tableA) {
        continue;
      }
      int releaseA = releaseOf(entries[a].applName);
      int releaseB = releaseOf(entries[b].applName);
      // Among equal releases the later line wins.
      if (releaseB > releaseA || (releaseB == releaseA && b > a)) {
        entries[a].skip = true;
        break;
      }
      entries[b].skip = true;
    }
  }
}

// ---- the registry ---------------------------------------------------------------------------

tableManagerList::tableManagerList() : tableManagerList(TableManagerListOptions{}) {}

// clock_ is chosen from options_, not from the moved-from parameter, so options_ must stay
// declared before clock_.
tableManagerList::tableManagerList(TableManagerListOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : zox::systemClock()) {
  if (!options_.createManager) {
    options_.createManager = [](const std::string& applNameRR, const std::string& tableName,
                                int16_t snmpFlag) -> TableManager* {
      // Looked up on each call rather than captured once. construct() already calls this for the
      // lines of the file, so adapters installed after construction come too late for those lines.
      TableAdapters adapters = getTableAdapters();
      return adapters.createManager ? adapters.createManager(applNameRR, tableName, snmpFlag)
                                    : nullptr;
    };
  }
  construct();
}

// The lock descriptor is closed last, so no other copy gains the guard while the table file is
// still open here. The managers in the list are not deleted.
tableManagerList::~tableManagerList() {
  closeWorkFile();
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Returns only when an exitHandler is set and itself returns. Callers must then stop at once, as
// construct does, with failed_ set.
void tableManagerList::fatal(const std::string& message) {
  LOQ1_Printf(loq1::kError, "%s", message.c_str());
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  if (options_.exitHandler) {
    options_.exitHandler(1);
  } else {
    clock_.sleepFor(std::chrono::seconds(1));
    std::exit(1);
  }
  failed_ = 1;
}

void tableManagerList::construct() {
  std::string fileName;
  // A path given in the options bypasses the product specification, but it still has to pass the
  // length check below.
  if (options_.path) {
    path_ = *options_.path;
  } else {
    std::optional<std::string> item31 = ZOX0_QueryProductSpec(31);
    if (item31 && !item31->empty()) {
      fileName = *item31;
    } else {
      std::optional<std::string> productCode = ZOX0_QueryProductSpec(1);
      if (!productCode) {
        fatal("Error: Query for ZOX2_PRODUCT_CODE failed.  Exiting...");
        return;
      }
      // Only this product code may fall back to the built-in file name; for others a missing name
      // is fatal.
      if (*productCode != "OX") {
        fatal("Error: Query for ZOX2_ZOXATBLS_FILENAME failed.  Exiting...");
        return;
      }
      fileName = "ZOXATBLS";
      LOQ1_Printf(loq1::kError,
                  "Warning: Query for ZOX2_ZOXATBLS_FILENAME failed. Using defaults <%s>",
                  fileName.c_str());
    }
    std::optional<std::string> full = ZOX0_ConstructFullyQualifiedName(nullptr, fileName.c_str());
    if (!full) {
      LOQ1_Printf(loq1::kError, "Error: Could not build fully qualified file name.");
      failed_ = 1;
      return;
    }
    path_ = *full;
  }
  if (path_.empty() || path_.size() > kMaxPath) {
    LOQ1_Printf(loq1::kError, "Error: Could not build fully qualified file name.");
    failed_ = 1;
    return;
  }
  // False means that fatal() came back, so nothing may be opened or changed.
  if (!takeSingleCopyGuard()) return;
  // Without the guard another copy may be in the middle of replacing its file, and its temporary
  // must not be removed.
  if (guardHeld_) removeOwnLeftovers();

  fileFd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fileFd_ < 0) {
    LOQ1_Printf(loq1::kError,
                "Error: unable to open table manager file <%s> in append mode, errno=%d",
                path_.c_str(), errno);
    failed_ = 1;
    return;
  }
  failed_ = processWorkFile();
}

// True means that start-up may go on, not that the lock is held: a missing product name or a
// failed lock file also gives true. guardHeld_ tells the two apart.
bool tableManagerList::takeSingleCopyGuard() {
  std::optional<std::string> productName =
      options_.productName ? options_.productName : ZOX0_QueryProductSpec(3);
  if (!productName) {
    LOQ1_Printf(loq1::kError, "Warning: Query for ZOX2_PRODUCT_NAME failed.");
    return true;
  }
  // The lock has its own file because processWorkFile may replace the table file. A lock on the
  // replaced file would not stop a copy that opens the new one.
  std::string lockPath = path_ + ".lock";
  // O_CLOEXEC keeps programs started by the agent from inheriting the descriptor, which would hold
  // the lock after the agent has ended.
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) {
    // Without a lock file there is no guard; the table file itself still works.
    LOQ1_Printf(loq1::kError, "Error: unable to open table manager lock file <%s> errno=%d",
                lockPath.c_str(), errno);
    return true;
  }
  for (int attempt = 1; attempt <= kGuardAttempts; ++attempt) {
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
      guardHeld_ = true;
      if (attempt > 1) {
        LOQ1_Printf(loq1::kFlow, "Successfully renamed table manager file <%s>", path_.c_str());
      }
      return true;
    }
    int error = errno;
    if (error == EINTR) {
      // Offsets the loop's increment, so an interrupted call does not use up an attempt.
      --attempt;
      continue;
    }
    LOQ1_Printf(loq1::kError, "Error: unable to rename table manager file <%s> errno=%d, rc=%d",
                path_.c_str(), error, -1);
    if (error != EWOULDBLOCK) return true;  // not held by another copy: go on unguarded
    if (attempt < kGuardAttempts) {
      LOQ1_Printf(loq1::kError, "Table manager file <%s> is currently in use, retrying...",
                  path_.c_str());
      clock_.sleepFor(kGuardPause);
    }
  }
  // Reached only when the last attempt still found the lock held elsewhere.
  std::string instance = ZOXA_GetInstanceName();
  char message[512];
  if (!instance.empty()) {
    std::snprintf(message, sizeof message,
                  "Determine if another copy of %s with instance name <%s> is already active on "
                  "this system.  Exiting...",
                  productName->c_str(), instance.c_str());
  } else {
    std::snprintf(message, sizeof message,
                  "Determine if another copy of %s is already active on this system.  Exiting...",
                  productName->c_str());
  }
  fatal(message);
  return false;
}

void tableManagerList::removeOwnLeftovers() {
  // Under the guard no other copy of the agent writes in this directory, and nothing of this
  // one writes yet: a temporary found now was left by a replacement that was interrupted.
  std::string directory = std::filesystem::path(path_).parent_path().string();
  std::size_t removed = zox::removeLeftoverTemporaries(path_) +
                        udl::removeLeftoverTemporaries(directory, VEN1_GetEnv("ATTRLIB", nullptr));
  if (removed > 0) {
    LOQ1_Printf(loq1::kFlow, "Removed %zu temporary files left by an interrupted write in <%s>",
                removed, directory.c_str());
  }
}

// The file is brought into its final form before any manager is created, so a failed rewrite
// returns 1 with the list still empty.
int16_t tableManagerList::processWorkFile() {
  std::string text;
  if (!readWholeFile(path_, text)) {
    LOQ1_Printf(loq1::kError, "Error: unable to read table manager file <%s>, errno=%d",
                path_.c_str(), errno);
    closeWorkFile();
    return 1;
  }
  TableFileContent content = parseTableManagerFile(text, path_);
  for (const std::string& message : content.messages) {
    LOQ1_Printf(loq1::kError, "%s", message.c_str());
  }
  markSupersededEntries(content.entries);

  // Rejected lines never reached content.entries, so a rewrite removes them from the file along
  // with the superseded ones. The remaining lines keep their order.
  std::string compacted;
  for (const TableFileEntry& entry : content.entries) {
    if (!entry.skip) compacted += formatLine(entry.applName, entry.tableName, entry.snmpFlag);
  }
  // An already canonical file is left untouched, so an ordinary restart writes nothing.
  if (compacted != text) {
    if (!zox::replaceFileAtomically(path_, compacted)) {
      LOQ1_Printf(loq1::kError,
                  "Error: unable to open table manager file <%s> in write mode, errno=%d",
                  path_.c_str(), errno);
      closeWorkFile();
      return 1;
    }
    // The open descriptor still names the replaced file: open the new one.
    ::close(fileFd_);
    fileFd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fileFd_ < 0) {
      LOQ1_Printf(loq1::kError,
                  "Error: unable to open table manager file <%s> in append mode, errno=%d",
                  path_.c_str(), errno);
      return 1;
    }
  }

  for (const TableFileEntry& entry : content.entries) {
    if (entry.skip) {
      LOQ1_Printf(loq1::kFlow,
                  "Note: Skipping old or duplicate entry for applName [%s] tableName [%s]",
                  entry.applName.c_str(), entry.tableName.c_str());
      continue;
    }
    TableManager* manager = options_.createManager(entry.applName, entry.tableName,
                                                   entry.snmpFlag);
    if (manager == nullptr) {
      // The line stays in the file; the table is created again when its application comes.
      LOQ1_Printf(loq1::kError, "Error: allocating TblMgr for applName [%s] tableName [%s]",
                  entry.applName.c_str(), entry.tableName.c_str());
      continue;
    }
    // The write flag is 0 because the line is already in the file; 1 would append it a second
    // time.
    addEntry(entry.applName.c_str(), entry.tableName.c_str(), manager, 0, entry.snmpFlag);
  }
  // Taken only after the loop, because addEntry locks the same mutex itself and would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  loadApplNameList();
  return 0;
}

// Does not look for duplicates. A repeated pair is listed behind the first one, which getTblMgr
// keeps returning, and a repeated line in the file is dropped at the next start.
int16_t tableManagerList::addEntry(const char* applName, const char* tableName,
                                   TableManager* manager, int16_t writeFlag, int16_t snmpFlag) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return failed_;
  std::string appl = applName ? applName : "";
  std::string table = tableName ? tableName : "";
  if (!releaseIsNumeric(appl)) {
    std::string release = appl.size() >= 2 ? appl.substr(appl.size() - 2) : appl;
    LOQ1_Printf(loq1::kError, "Error: applName<%s> tableName<%s> RR<%s> not numeric.",
                appl.c_str(), table.c_str(), release.c_str());
    // A release that is not numeric blocks all later calls through failed_, whereas a bad length
    // or character below refuses just this entry.
    failed_ = 1;
    return failed_;
  }
  // The same bounds as in the parser, so a line written here is accepted when the file is next
  // read.
  if (appl.size() < 3 || appl.size() > kMaxApplNameRR || table.size() < 3 ||
      table.size() > kMaxTableName || !plainName(appl) || !plainName(table)) {
    LOQ1_Printf(loq1::kError, "Error: applName<%s> tableName<%s> do not fit the table manager file",
                appl.c_str(), table.c_str());
    return 1;
  }
  entries_.push_back(Entry{appl, table, manager});
  if (writeFlag == 1) {
    std::string line = formatLine(appl, table, snmpFlag);
    // The entry is already in the list, so after a failed write getTblMgr still finds it although
    // the caller gets 1. A closed work file counts as a failed write.
    if (fileFd_ < 0 || !zox::writeAll(fileFd_, line)) {
      LOQ1_Printf(loq1::kError, "Error: errno=%d wrote=%d writing [%s]", errno, -1,
                  line.c_str());
      failed_ = 1;
    }
  }
  std::string name = withoutRelease(appl);
  // The name list is unset while the file is being loaded, so this step is skipped then and
  // loadApplNameList builds the list in one go.
  if (applNameList_ && !nameListed(name)) *applNameList_ += name + ";";
  return failed_;
}

// Both names must match exactly, release included; there is no fallback to another release.
TableManager* tableManagerList::getTblMgr(const char* applName, const char* tableName) {
  if (applName == nullptr || tableName == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    ++count;
    if (it->tableName == tableName && it->applName == applName) {
      TableManager* manager = it->manager;
      // count is the position starting at 1. Entries found beyond the threshold move to the front,
      // so tables in frequent use are reached in a few steps.
      if (count > setHeadOfListThreshold_) setHeadOfList(it);
      return manager;
    }
  }
  return nullptr;
}

void tableManagerList::setHeadOfList(std::list<Entry>::iterator entry) {
  // splice relinks the node without copying the entry, and iterators stay valid.
  entries_.splice(entries_.begin(), entries_, entry);
  // Counting from 0, the 101st move raises the threshold by 20. Moves thus become rarer, and they
  // stop once the threshold reaches the length of the list.
  if (++moveCounter_ > 100) {
    setHeadOfListThreshold_ = static_cast<int16_t>(setHeadOfListThreshold_ + 20);
    moveCounter_ = 0;
    LOQ1_Printf(loq1::kFlow, "_setHeadOfListThreshold now equals %d", setHeadOfListThreshold_);
  }
}

// May be called repeatedly; once the file is closed it returns 0. It takes mutex_, so a caller
// must not hold it.
int tableManagerList::closeWorkFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fileFd_ < 0) return 0;
  int rc = ::close(fileFd_);
  if (rc != 0) {
    LOQ1_Printf(loq1::kError, "Error: unable to close _tblMgrFile, rc: %d errno: %d", rc, errno);
  }
  // Cleared even when close fails, since the number may soon belong to another file and must not
  // be closed again.
  fileFd_ = -1;
  return rc;
}

// Starts and ends with a semicolon: ABC12, ABC13 and XY10 give ";ABC;XY;", and an empty list gives
// ";".
void tableManagerList::loadApplNameList() {
  applNameList_ = std::string(";");
  for (const Entry& entry : entries_) {
    std::string name = withoutRelease(entry.applName);
    if (!nameListed(name)) *applNameList_ += name + ";";
  }
}

// The semicolons on both sides force a whole-name match, so "AB" is not found in ";ABC;".
bool tableManagerList::nameListed(const std::string& name) const {
  return applNameList_ && applNameList_->find(";" + name + ";") != std::string::npos;
}

// Has no value until the work file has been loaded, which differs from ";" for a loaded but empty
// list.
std::optional<std::string> tableManagerList::getApplNameList() {
  std::lock_guard<std::mutex> lock(mutex_);
  return applNameList_;
}

// Expects the name without its release: with ABC12 as the only entry, "ABC" gives 1 and "ABC12"
// gives 0.
int tableManagerList::isApplNameInList(const char* name) {
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  return nameListed(name) ? 1 : 0;
}

// Shows the current search order, which getTblMgr changes as it moves entries forward.
void tableManagerList::printList() {
  std::lock_guard<std::mutex> lock(mutex_);
  LOQ1_Printf(loq1::kFlow, "tableManagerList @%p", static_cast<void*>(this));
  int count = 0;
  for (const Entry& entry : entries_) {
    LOQ1_Printf(loq1::kFlow, "%d: tableManagerListEntry applName<%s> tableName<%s> manager<@%p>",
                ++count, entry.applName.c_str(), entry.tableName.c_str(),
                static_cast<void*>(entry.manager));
  }
}

int16_t tableManagerList::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

uint32_t tableManagerList::getNoOfElements() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(entries_.size());
}

int16_t tableManagerList::getHeadOfListThreshold() {
  std::lock_guard<std::mutex> lock(mutex_);
  return setHeadOfListThreshold_;
}

// Returns copies, so the caller can go through the pairs without the lock and call getTblMgr for
// each. Later additions do not appear in the result.
std::vector<std::pair<std::string, std::string>> tableManagerList::walk() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Entry& entry : entries_) pairs.emplace_back(entry.applName, entry.tableName);
  return pairs;
}
