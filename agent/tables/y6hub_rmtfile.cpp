/*
 * Serves one definition file (catalog, attribute or object definition) as rows of text. The
 * request's constructor turns two filter values, origin node and file selector, into a file name;
 * TakeSample then locks the matching definition list and opens the file, and serveFile packs whole
 * lines into rows and hands each to AddData. Failures go through fail, whose error flag makes
 * TakeSample return at once, so sampling does nothing unless construction succeeded. The manager
 * creates the requests and finds definition lists through its own look-up or a process-wide one
 * guarded by a mutex.
 */
#include "agent/tables/y6hub_rmtfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "agent/core/user_data_list.h"
#include "agent/tables/static_table_rows.h"
#include "platform/agentutil/paths.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"

namespace {

using namespace rmtfile;

constexpr size_t kFilterValueCapacity = 32;
// Caps the key given to the definition look-up: a 17-character table name leaves 15 once its
// release is cut off, and the first 13 of those are used.
constexpr size_t kApplKeyTableNameCapacity = 13;
// Application key and release around the checksum: the shortest table name is key and release.
constexpr size_t kMinTableName = 5;

std::atomic<y6hub_rmtfile_manager*> theManager{nullptr};

// Guards the object that processLookup returns; hold it while assigning or copying the look-up.
std::mutex lookupMutex;
RmtfileDefinitionLookup& processLookup() {
  static RmtfileDefinitionLookup* lookup = new RmtfileDefinitionLookup();  // used until exit
  return *lookup;
}

using static_table::ColumnSpec;
const ColumnSpec kColumns[] = {
    {"filerow", "FILEROW", kFileRowOffset, kFileRowLength, zil::kColumnText},
    {"originnode", "ORIGINNODE", kOriginNodeOffset, kOriginNodeLength, zil::kColumnText},
    {"rmtfile", "RMTFILE", kRmtFileOffset, kRmtFileLength, zil::kColumnText},
    {"filerowU8", "FILEROWU8", kFileRowU8Offset, kFileRowU8Length, zil::kColumnUnicode},
};

bool isNameCharacter(char c) {
  // Explicit ASCII ranges keep the answer independent of the locale and defined for negative char
  // values, which isalnum does not promise.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

// ---- process-wide look-up and manager ----------------------------------------------------

void setRmtfileDefinitionLookup(RmtfileDefinitionLookup lookup) {
  std::lock_guard<std::mutex> lock(lookupMutex);
  processLookup() = std::move(lookup);
}

y6hub_rmtfile_manager::y6hub_rmtfile_manager(RmtfileOptions options)
    : TableManager("Y6HUB", "RMTFILE"), options_(std::move(options)) {}

y6hub_rmtfile_manager::~y6hub_rmtfile_manager() {
  y6hub_rmtfile_manager* self = this;
  // Clears the published pointer only while it still names this object, so destroying another
  // manager leaves the registered one in place.
  theManager.compare_exchange_strong(self, nullptr);
}

qvagx* y6hub_rmtfile_manager::CreateQvagx(RequestDetail* detail, ContextInfo* context) {
  return new (std::nothrow) y6hub_rmtfile_agent(detail, context, this);
}

std::shared_ptr<userDataList> y6hub_rmtfile_manager::findDefinition(const char* name) const {
  // A look-up set in the options takes precedence over the process-wide one.
  if (options_.lookup) return options_.lookup(name);
  RmtfileDefinitionLookup lookup;
  {
    // The look-up is copied under the mutex and called after its release, so a slow look-up blocks
    // nobody and one that sets a new look-up does not deadlock.
    std::lock_guard<std::mutex> lock(lookupMutex);
    lookup = processLookup();
  }
  return lookup ? lookup(name) : nullptr;
}

y6hub_rmtfile_manager* getRmtfileManager() { return theManager.load(); }

int32_t y6hub_rmtfile_init() {
  return static_table::createAndRegister(theManager, "Y6HUB.RMTFILE");
}

// ---- request object: columns ----------------------------------------------------------------

y6hub_rmtfile_base::y6hub_rmtfile_base(RequestDetail* detail, ContextInfo* context,
                                       TableManager* manager)
    : qvagx(detail, context, manager) {
  SetRowSize(kRowSize);
  SetAllocationDefault(30);
}

int y6hub_rmtfile_base::GetColumnInfo(ColumnInfo* info, int column) {
  return static_table::describeColumn(kColumns, info, column);
}

int y6hub_rmtfile_base::ColumnIsException(const void* row, const char* column, int op,
                                          const char* value) {
  return static_table::compareColumn(kColumns, row, column, op, value);
}

int y6hub_rmtfile_base::AddData(const char* rows, int count) {
  return static_table::addRows(*this, rows, count);
}

void y6hub_rmtfile_base::PrintSelf() {
  static_table::traceRequest(*this, "y6hub_rmtfile");
  for (int i = 0; i < NumDataItems(); ++i) {
    const char* row = Data(i);
    if (row == nullptr) continue;
    // The precisions bound each read, because a column filled to its full length need not end in a
    // NUL.
    LOQ1_Printf(loq1::kError, "  row %d: filerow <%.511s> originnode <%.32s> rmtfile <%.32s> "
                "filerowU8 <%.1023s>", i, row + kFileRowOffset, row + kOriginNodeOffset,
                row + kRmtFileOffset, row + kFileRowU8Offset);
  }
}

// ---- request object: the file ----------------------------------------------------------------

void y6hub_rmtfile_agent::fail(const char* reason, const std::string& detail) {
  LOQ1_TRACE(loq1::kError, "Error: Y6HUB.RMTFILE request %u: %s <%s>", Handle(), reason,
             detail.c_str());
  // No method here clears the flag, so a failed sample also turns the request's later samples into
  // no-ops.
  error_ = 1;
}

y6hub_rmtfile_agent::y6hub_rmtfile_agent(RequestDetail* detail, ContextInfo* context,
                                         y6hub_rmtfile_manager* manager)
    : y6hub_rmtfile_base(detail, context, manager), manager_(manager), row_(kRowSize, '\0') {
  std::string originNode, selector;
  bool haveOrigin = false, haveSelector = false;
  FLT1_FILTERINFO* triplet = nullptr;
  // Column names are matched by prefix and other filters are ignored; if a column comes twice, the
  // last value wins.
  while (GetFilterInfo(&triplet) != zil::kNoMoreFilters) {
    if (triplet->columnName.starts_with("ORIGINNODE")) {
      originNode = static_table::filterText(*triplet, kFilterValueCapacity);
      haveOrigin = true;
    } else if (triplet->columnName.starts_with("RMTFILE")) {
      selector = static_table::filterText(*triplet, kFilterValueCapacity);
      haveSelector = true;
    }
  }
  if (!haveOrigin || !haveSelector) {
    fail("missing origin node or file selector", originNode + "/" + selector);
  }
  // Origin node and selector are written once here and go out with every row, since serveFile
  // rewrites only the two text columns.
  static_table::putText(row_.data() + kOriginNodeOffset, kOriginNodeLength, originNode);
  static_table::putText(row_.data() + kRmtFileOffset, kRmtFileLength, selector);
  if (error_ != 0) return;

  const char* kind = nullptr;
  if (selector.starts_with("*CAT")) {
    fileType_ = kCatalog;
    kind = "CAT";
  } else if (selector.starts_with("*ATTR")) {
    fileType_ = kAttribute;
    kind = "ATR";
  } else if (selector.starts_with("*ODI")) {
    fileType_ = kObjectDefinition;
    kind = "ODI";
  } else {
    fail("unrecognised file selector", selector);
    return;
  }

  size_t colon = originNode.find(':');
  if (colon == std::string::npos || colon + 1 >= originNode.size()) {
    fail("missing source or table name", originNode);
    return;
  }
  std::string tableName = originNode.substr(colon + 1);
  if (tableName.size() < kMinTableName) {
    fail("table name too short", tableName);
    return;
  }
  // For origin node "n1:ABCxyz06" and selector "*CAT", the table name is "ABCxyz06", the look-up
  // key "ABCxyz", the prefix "ABC" and the release "06", giving the file name "ABCCAT06". The
  // minimum length of five guarantees that at least three characters remain for the prefix.
  applKeyTableName_ = tableName.substr(0, std::min(tableName.size() - 2, kApplKeyTableNameCapacity));
  std::string prefix = applKeyTableName_.substr(0, 3);
  std::string release = tableName.substr(tableName.size() - 2);
  // Prefix and release become part of a file name, so this check also keeps path separators and
  // dots out of it.
  if (!isNameCharacter(prefix[0]) || !isNameCharacter(prefix[1]) || !isNameCharacter(prefix[2]) ||
      !isDigit(release[0]) || !isDigit(release[1])) {
    fail("table name is not an application key, checksum and release", tableName);
    return;
  }
  std::string name = prefix + kind + release;
  const std::string& directory = manager_->options().directory;
  auto path = ZOX0_ConstructFullyQualifiedName(directory.empty() ? nullptr : directory.c_str(),
                                               name.c_str());
  if (!path) {
    fail("path not built", name);
    return;
  }
  fileName_ = *path;
}

y6hub_rmtfile_agent::~y6hub_rmtfile_agent() = default;

void y6hub_rmtfile_agent::TakeSample() {
  if (error_ != 0) return;
  std::shared_ptr<userDataList> definition = manager_->findDefinition(applKeyTableName_.c_str());
  // An object definition file is served even without a definition list; it is then read without a
  // lock.
  if (!definition && fileType_ != kObjectDefinition) {
    return fail("definition list not found", applKeyTableName_);
  }

  ClearCount();
  int type = _get_sampletype();
  // Exception and interval samples end without rows and without an error; only a demand sample
  // reads the file.
  if (type == IntfSampleType_exception || type == IntfSampleType_interval) return;
  if (type != IntfSampleType_demand) {
    LOQ1_TRACE(loq1::kError, "Error: Y6HUB.RMTFILE request %u: sample type %d refused", Handle(),
               type);
    return;
  }

  // The definition (held by its counted reference until the end of the sample) is locked for the
  // whole reading, so the agent core does not regenerate the files meanwhile.
  std::unique_lock<std::mutex> lock;
  // Declaration order matters: on return the file closes first, then the lock is released, and
  // only then is the reference to the list that supplied the mutex dropped.
  if (definition) lock = std::unique_lock<std::mutex>(definition->getLock());
  // A link put in the file's place is not followed, nor a FIFO or device waited on.
  fileaccess::OpenOptions options;
  options.followLinks = false;
  std::unique_ptr<FILE, FileClose> file(fileaccess::openReadableStream(fileName_, options));
  if (!file) return fail("file not opened", fileName_ + ": " + std::strerror(errno));
  serveFile(file.get());
}

void y6hub_rmtfile_agent::serveFile(FILE* file) {
  const bool utf8 = fileType_ == kObjectDefinition && AGX_IsInternationalizedVHX() != 0;
  const size_t capacity = utf8 ? kUtf8Capacity : kPlainCapacity;
  char* const target = row_.data() + (utf8 ? kFileRowU8Offset : kFileRowOffset);
  const size_t targetLength = utf8 ? kFileRowU8Length : kFileRowLength;
  // Both text columns are reset because only one carries text: in the UTF-8 case FILEROW stays
  // blank, otherwise FILEROWU8 stays zero.
  std::memset(row_.data() + kFileRowOffset, utf8 ? ' ' : '\0', kFileRowLength);
  std::memset(row_.data() + kFileRowU8Offset, 0, kFileRowU8Length);

  bool stopped = false;
  // Sends the chunk up to its last line feed as one row; false (request failed) without one.
  auto emit = [&](const std::string& chunk) {
    size_t lastLineFeed = chunk.rfind('\n');
    if (lastLineFeed == std::string::npos) {
      fail("no line feed in a row's text of", fileName_);
      return false;
    }
    if (size_t dropped = chunk.size() - lastLineFeed - 1; dropped > 0) {
      LOQ1_TRACE(loq1::kError,
                 "Warning: Y6HUB.RMTFILE request %u: %zu characters after the last line feed of a "
                 "row of <%s> dropped",
                 Handle(), dropped, fileName_.c_str());
    }
    std::memset(target, 0, targetLength);
    // The last line feed itself is not copied, so at most capacity - 1 bytes are written; the
    // capacities must stay within the column lengths. The memset before it clears what a longer
    // previous row left behind.
    std::memcpy(target, chunk.data(), lastLineFeed);
    if (!stopped && AddData(row_.data(), 1) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: Y6HUB.RMTFILE request %u: the sample takes no more rows",
                 Handle());
      // A full sample is not a failure: emit still returns true, and this flag ends the reading
      // loop.
      stopped = true;
    }
    return true;
  };

  std::string chunk;
  bool anyText = false;
  // The extra byte holds the NUL of fgets, so one read yields at most capacity characters and
  // always fits an empty chunk. A longer line arrives in pieces, and a chunk holding only such a
  // piece has no line feed and fails the request.
  std::vector<char> line(capacity + 1);
  while (!stopped && std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
    size_t length = std::strlen(line.data());
    if (length == 0) continue;
    anyText = true;
    // With a capacity of 10, a chunk of 8 and a line of 3 make 11, so the 8 are sent as a row and
    // the 3 start the next chunk.
    if (chunk.size() + length <= capacity) {
      chunk.append(line.data(), length);
      continue;
    }
    if (!emit(chunk)) return;
    chunk.assign(line.data(), length);
  }
  // Checked before the last chunk goes out, because fgets returns null for a read error as well as
  // at the end; rows already added are not taken back.
  if (std::ferror(file)) return fail("file not read", fileName_);
  // Sends what remains after the last read; a file whose whole text is one line feed yields one
  // row with empty text.
  if (!chunk.empty() && !stopped && !emit(chunk)) return;
  if (!anyText) fail("no records in", fileName_);
}
