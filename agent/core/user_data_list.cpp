/*
 * Keeps the attribute groups of one application in a ring of entries and rebuilds that ring on
 * activation. activate collects its inputs in a fixed order (affinity, work file path, definition
 * texts, checksums, previous work file), settles the version from them, and then has buildGroups
 * fill the ring through addAttrGroup and addAttrInfo. On a first activation or a new version, the
 * output of groupFiles goes on to the file generator. A failure on the way empties the ring and
 * leaves the failing status behind. Lookups, name lists and emptyList all walk the ring with
 * userDataListIter.
 */
#include "agent/core/user_data_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "agent/core/settings.h"
#include "platform/agentutil/brisktime.h"
#include "platform/agentutil/paths.h"
#include "platform/agentutil/productspec.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"

namespace {
// Exclusive limit: a record of 199 characters is accepted, one of 200 is refused.
constexpr size_t kMaxGroupRecord = 200;
}

// The head is read afresh on each call, so emptyList can move it between calls. A walk ends when
// the backward link returns to the head; in a ring of one entry that happens on the second call,
// because the entry links to itself.
userDataListEntry* userDataListIter::next() {
  userDataListEntry* first = list_.getList();
  if (first == nullptr) {
    current_ = nullptr;
  } else if (current_ == nullptr) {
    current_ = first;
  } else {
    current_ = current_->getPrev();
    if (current_ == first) current_ = nullptr;
  }
  return current_;
}

userDataList::userDataList(const char* applName, const char* cvrm, const char* pvrm)
    : applName_(applName ? std::string(applName).substr(0, 20) : ""),
      cvrm_(cvrm ? std::string(cvrm).substr(0, 8) : ""),
      pvrm_(pvrm ? std::string(pvrm).substr(0, 8) : "") {
  // The release is the two characters after the first dot: "06.02.01" gives "02", and application
  // "APP" then gets applNameRR_ "APP02". A version shorter than five characters gives an empty
  // release, which also keeps substr from throwing on a start position past the end.
  RR_ = cvrm_.size() >= 5 ? cvrm_.substr(3, 2) : std::string();
  applKey_ = applName_.substr(0, 3);
  applNameRR_ = applName_ + RR_;
}

// A refused activation still leaves a constructed object with an empty list, so the caller has to
// check getError() before using it.
userDataList::userDataList(const char* applName) : userDataList(applName, nullptr, nullptr) {
  activate();
}

userDataList::~userDataList() { emptyList(); }

namespace {

// Product-specification items the files carry.
constexpr int kAffinityNameItem = 6;
constexpr int kAffinityItem = 7;

// kAbsent and kUnusable are kept apart because the first lets activation go on as a first one,
// while the second must stop it.
enum class WorkFileRead { kRead, kAbsent, kUnusable };

// Reads the work file at `path`. kAbsent when there is none (a first activation). The name is
// opened without waiting and checked on the descriptor, so a FIFO or a device put in its place
// gives kUnusable (with a trace line) instead of a hang. A file above kMaxWorkFileBytes is read
// one byte past that, for the parser to report.
WorkFileRead readWorkFile(const std::string& path, std::string& text) {
  text.clear();
  fileaccess::FileDescriptor fd;
  int error = fileaccess::openChecked(path, fileaccess::Kind::kRegularFile, &fd);
  // Only a missing name counts as absent. Any other open error, such as a permission failure, must
  // not look like a first activation.
  if (error == ENOENT) return WorkFileRead::kAbsent;
  if (error != 0) {
    LOQ1_Printf(loq1::kError, "Error: workfile <%s> cannot be read: %s", path.c_str(),
                std::strerror(error));
    return WorkFileRead::kUnusable;
  }
  char chunk[8192];
  while (text.size() <= udl::kMaxWorkFileBytes) {
    ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      LOQ1_Printf(loq1::kError, "Error: workfile <%s> cannot be read: %s", path.c_str(),
                  std::strerror(errno));
      return WorkFileRead::kUnusable;
    }
    if (count == 0) break;
    text.append(chunk, static_cast<size_t>(count));
  }
  return WorkFileRead::kRead;
}

void logMessages(unsigned level, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) LOQ1_Printf(level, "%s", m.c_str());
}

}  // namespace

int16_t userDataList::activate() {
  generated_ = false;
  notFetched_ = false;
  emptyList();
  // emptyList only reports a count that does not come down to zero, so the count is set here to
  // keep a leftover out of the new list. It must come after that call, whose check needs the old
  // value.
  noOfElements_ = 0;
  // Common exit for failures: entries built so far are destroyed and the status is stored and
  // returned. It leaves notFetched_ alone, so the flag set for a failed fetch survives it.
  auto refuse = [this](int16_t status) {
    emptyList();
    noOfElements_ = 0;
    return status_ = status;
  };

  udl::ApplicationFiles app;
  std::optional<std::string> affinity = ZOX0_QueryProductSpec(kAffinityItem);
  if (!affinity) {
    LOQ1_Printf(loq1::kError, "Error: ZOX0_QueryProductSpec(ZOX2_SUBNODE_AFF_STRING) returned NULL");
    return refuse(1);
  }
  app.affinity = *affinity;
  app.affinityName = ZOX0_QueryProductSpec(kAffinityNameItem).value_or("");
  const bool personality = isPersonalityMode();
  // Both stamps take the same text, read once. Without a time text they keep their default values
  // and the activation goes on.
  if (BriskTimeText now{ZOX0_GetBriskTime(0)}) app.timeStamp = app.odiTime = now.get();

  const std::string workFileName = "zoxaw" + applKey_;
  // The key comes from the caller's application name and becomes part of a path, so it is checked
  // before the name is built. Application "PRVA" has key "PRV" and work file "zoxawPRV". A refused
  // key and a failed path construction end in the same error.
  std::optional<std::string> workPath =
      udl::safeFileNamePart(applKey_)
          ? ZOX0_ConstructFullyQualifiedName(nullptr, workFileName.c_str())
          : std::nullopt;
  if (!workPath) {
    LOQ1_Printf(loq1::kError, "Error: Could not build fully qualified file name");
    return refuse(1);
  }

  // The texts and the checksums.
  udl::DefinitionTexts texts;
  udl::FetchResult fetched = udl::fetchDefinitionTexts(applName_, texts);
  if (fetched.status != 0) {
    LOQ1_Printf(loq1::kError, "%s", fetched.message.c_str());
    // Set only on this path, so definitionNotFetched() separates a failed fetch, worth trying
    // again, from definitions that were fetched but refused.
    notFetched_ = true;
    return refuse(static_cast<int16_t>(fetched.status));
  }
  std::vector<udl::checksumInfo> sums;
  // A non-empty text means failure, the convention the later parsing and version steps follow too.
  std::string error = udl::computeChecksums(texts, getMaxAttrGroupsPerAppl(), sums);
  if (!error.empty()) {
    LOQ1_Printf(loq1::kError, "%s", error.c_str());
    LOQ1_Printf(loq1::kError, "Errors encountered when building userDataList for application <%s>",
                applName_.c_str());
    return refuse(1);
  }

  // The version, against the work file of the previous activation.
  std::string workText;
  std::optional<udl::WorkFile> workFile;
  WorkFileRead workRead = readWorkFile(*workPath, workText);
  // Going on here would hand decideVersion no work file and so treat an existing application as
  // new.
  if (workRead == WorkFileRead::kUnusable) return refuse(1);
  if (workRead == WorkFileRead::kRead) {
    workFile.emplace();
    error = udl::parseWorkFile(workText, *workPath, static_cast<size_t>(getMaxAttrGroupsPerAppl()),
                               *workFile);
    // Logged before the error is tested, so the warnings are traced even when the work file is
    // refused.
    logMessages(loq1::kFlow, workFile->warnings);
    if (!error.empty()) {
      LOQ1_Printf(loq1::kError, "%s", error.c_str());
      return refuse(1);
    }
  }
  // A null work file tells decideVersion that there was no previous activation.
  udl::VersionDecision decision =
      udl::decideVersion(sums, workFile ? &*workFile : nullptr, texts.help, personality,
                         applName_);
  logMessages(loq1::kFlow, decision.notes);
  if (!decision.error.empty()) {
    LOQ1_Printf(loq1::kError, "%s", decision.error.c_str());
    return refuse(1);
  }
  // These fields must be final before buildGroups runs, because addAttrGroup passes the name with
  // release and both versions to each new entry.
  cvrm_ = decision.cvrm.substr(0, 8);
  pvrm_ = decision.pvrm.substr(0, 8);
  RR_ = cvrm_.size() >= 5 ? cvrm_.substr(3, 2) : std::string();
  applNameRR_ = applName_ + RR_;

  // The groups, then the files when the version is new.
  if (buildGroups(texts) != 0) return refuse(1);
  // This runs after the groups are built, so an error here also discards them through refuse.
  udl::HelpParameters help = udl::readHelpParameters(texts.help, applName_);
  if (!help.error.empty()) {
    LOQ1_Printf(loq1::kError, "%s", help.error.c_str());
    return refuse(1);
  }
  setProductCode(help.productCode);
  // With an unchanged version the list is complete and usable, but nothing is written and
  // filesGenerated() stays false.
  if (!decision.generate) return status_ = 0;

  app.applName = applName_;
  app.applKey = applKey_;
  app.RR = RR_;
  app.cvrm = app.lvrm = cvrm_;
  app.helpInfo = texts.help;
  app.whenValue = help.whenValue;
  app.productCode = productCode_;
  app.nodenameUsageNormal = getNodenameUsageNormal() == 'Y';
  app.enumIntFormat = getEnumintFormat() == 'Y';
  udl::GenerateResult written =
      udl::generateFiles(app, groupFiles(), sums, "", workFileName, VEN1_GetEnv("ATTRLIB", nullptr));
  // Traced whatever the status is, so messages from a successful generation are seen as well.
  logMessages(loq1::kError, written.messages);
  if (written.status != 0) {
    LOQ1_Printf(loq1::kError, "Error: generateFiles failed.");
    return refuse(1);
  }
  generated_ = true;
  return status_ = 0;
}

int16_t userDataList::addAttrGroup(const char* groupRecord) {
  const std::string record = groupRecord ? groupRecord : "";
  if (record.size() >= kMaxGroupRecord) {
    LOQ1_Printf(loq1::kError, "Error: length of attrGroupInfo %d > %d",
                static_cast<int>(record.size()), static_cast<int>(kMaxGroupRecord));
    return 1;
  }
  // The group name is the text before the first comma, or the whole record if it has none.
  // Checking it first keeps names unique, which getUserDataListEntry relies on because it returns
  // the first match.
  const std::string group = record.substr(0, record.find(','));
  if (getUserDataListEntry(group.c_str()) != nullptr) {
    LOQ1_Printf(loq1::kError, "Error: Found existing userDataListEntry<%s>", group.c_str());
    return 1;
  }
  // The entry gets the current head, null for the first group, and is linked into the ring from
  // there. The nothrow form turns an allocation failure of the entry itself into the error return
  // below.
  auto* entry = new (std::nothrow)
      userDataListEntry(list_, applNameRR_.c_str(), record.c_str(), cvrm_.c_str(), pvrm_.c_str());
  if (entry == nullptr) {
    LOQ1_Printf(loq1::kError, "Error: allocating userDataListEntry[%s/%s]", applNameRR_.c_str(),
                group.c_str());
    return 1;
  }
  // Counted even when the record turns out to be bad, because emptyList subtracts one for each
  // entry it destroys.
  ++noOfElements_;
  // The head stays at the first group added, which makes a walk along the backward links follow
  // the order of adding.
  if (list_ == nullptr) list_ = entry;
  // A record the entry could not parse still joins the list (so it is destroyed with it), but
  // fails the group.
  return entry->getStatus() == 0 ? 0 : 1;
}

// All group records are added before any attribute block is read, because addAttrInfo finds its
// group by name. On failure the entries added so far remain in the list; activate removes them
// through refuse, other callers keep them until emptyList or destruction.
int16_t userDataList::buildGroups(const udl::DefinitionTexts& texts) {
  std::vector<udl::GroupRecord> records;
  std::string error = udl::splitApplicationText(texts.appl, records);
  if (!error.empty()) {
    LOQ1_Printf(loq1::kError, "%s", error.c_str());
    return status_ = 1;
  }
  for (const udl::GroupRecord& record : records) {
    int16_t rc = addAttrGroup(record.text.c_str());
    if (rc != 0) {
      LOQ1_Printf(loq1::kError, "Error: addAttrGroup failed - status=%d", rc);
      return status_ = 1;
    }
  }
  const udl::HelpSegments help = udl::splitHelpText(texts.help);
  size_t helpIndex = 0;
  for (const std::string& block : udl::splitAttributeText(texts.attrs)) {
    // A block needs a non-empty group name followed by a comma; ",X,C,4:" fails with comma at 0.
    size_t comma = block.find(',');
    if (comma == 0 || comma == std::string::npos) {
      LOQ1_Printf(loq1::kError, "Error: tokenizing <%s>", block.c_str());
      return status_ = 1;
    }
    // "G1,Host,D,16:Count,C,4:" splits into group "G1" and attribute list "Host,D,16:Count,C,4:".
    const std::string group = block.substr(0, comma);
    const std::string attrList = block.substr(comma + 1);
    const char* helpBlock = nullptr;
    // Help segments are paired with attribute blocks by position, not by group name, so both texts
    // must list the groups in the same order. When the segments run out, the remaining blocks get
    // a null help pointer and are still built.
    if (helpIndex < help.segments.size()) {
      helpBlock = help.segments[helpIndex++].c_str();
    } else {
      LOQ1_Printf(loq1::kFlow, "Note: no attribute help available");
    }
    int16_t rc = addAttrInfo(group.c_str(), attrList.c_str(), helpBlock);
    if (rc != 0) {
      LOQ1_Printf(loq1::kError, "Error: addAttrInfo failed - status=%d", rc);
      return status_ = 1;
    }
  }
  return 0;
}

std::vector<udl::GroupFiles> userDataList::groupFiles() const {
  std::vector<udl::GroupFiles> groups;
  userDataListIter it(*this);
  while (userDataListEntry* entry = it.next()) {
    udl::GroupFiles group;
    group.attrGroup = entry->getAttrGroup();
    group.sampleType = entry->getSampleType();
    group.snmpFlag = entry->getSnmpFlag();
    // An entry without a column definition is still returned, with no table name and no columns.
    // Columns are copied, so the result does not depend on the entries living on.
    if (const userDataInfo* table = entry->getUserDataInfo()) {
      group.tableName = table->tableName();
      for (int i = 0; i < table->getNumberColumns(); ++i) {
        group.columns.push_back(*table->getAttrInfo(i));
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

int16_t userDataList::addAttrInfo(const char* attrGroup, const char* attrList,
                                  const char* helpBlock) {
  userDataListEntry* entry = getUserDataListEntry(attrGroup);
  if (entry == nullptr) {
    LOQ1_Printf(loq1::kError, "Error: No match found for attrGroup <%s> attrInfo <%s>",
                attrGroup ? attrGroup : "", attrList ? attrList : "");
    return 1;
  }
  return entry->addAttrInfo(attrList, helpBlock);
}

// Takes no lock itself: setTableName and anyNumericalAttrs call it while holding listLock_, and a
// std::mutex must not be locked twice by one thread.
userDataListEntry* userDataList::getUserDataListEntry(const char* attrGroup) const {
  if (attrGroup == nullptr || *attrGroup == '\0') return nullptr;
  userDataListIter it(*this);
  while (userDataListEntry* entry = it.next()) {
    if (std::strcmp(entry->getAttrGroup(), attrGroup) == 0) return entry;
  }
  return nullptr;
}

bool userDataList::setTableName(const char* attrGroup) {
  std::lock_guard<std::mutex> lock(listLock_);
  userDataListEntry* entry = getUserDataListEntry(attrGroup);
  if (entry == nullptr || entry->getUserDataInfo() == nullptr) {
    LOQ1_Printf(loq1::kError, "Error: could not find userDataListEntry for <%s>",
                attrGroup ? attrGroup : "");
    return false;
  }
  // Reached only on success, so a failed lookup leaves the previously stored name in place.
  tableName_ = entry->getUserDataInfo()->tableName();
  return true;
}

// Shared body of the two name lists; it takes the lock, so its callers must not. The text is built
// in the member passed as out, and the returned pointer refers to that member after the lock is
// released.
template <typename Pick>
const char* userDataList::nameList(int listType, std::string& out, bool finalSeparator,
                                   Pick pick) {
  std::lock_guard<std::mutex> lock(listLock_);
  // An invalid type is refused before out is cleared, so the earlier list text survives.
  if (listType != 1 && listType != 2) {
    LOQ1_Printf(loq1::kError, "Error: Invalid listType of %d", listType);
    status_ = 1;
    return nullptr;
  }
  out.clear();
  userDataListIter it(*this);
  while (userDataListEntry* entry = it.next()) {
    if (listType == 2 && !entry->anyNumericalAttrs()) continue;
    out += pick(entry);
    out += ';';
  }
  // Names G1 and G2 give "G1;G2;", cut here to "G1;G2". The empty test matters because pop_back on
  // an empty string is undefined.
  if (!finalSeparator && !out.empty()) out.pop_back();
  return out.c_str();
}

const char* userDataList::tableNameList(int listType) {
  // An entry without a definition contributes an empty name but still its ";", so the positions of
  // the others hold.
  return nameList(listType, tableNameList_, true, [](userDataListEntry* e) -> std::string {
    return e->getUserDataInfo() ? e->getUserDataInfo()->tableName() : std::string();
  });
}

const char* userDataList::attrGroupList(int listType) {
  return nameList(listType, attrGroupList_, false,
                  [](userDataListEntry* e) -> std::string { return e->getAttrGroup(); });
}

bool userDataList::anyNumericalAttrs(const char* attrGroup) {
  std::lock_guard<std::mutex> lock(listLock_);
  // An unknown name answers false, just like a group with no numerical attribute.
  if (attrGroup != nullptr) {
    userDataListEntry* entry = getUserDataListEntry(attrGroup);
    return entry != nullptr && entry->anyNumericalAttrs();
  }
  userDataListIter it(*this);
  while (userDataListEntry* entry = it.next()) {
    if (entry->anyNumericalAttrs()) return true;
  }
  return false;
}

// Destroys from the head onward until the ring is empty. A ring of one entry links to itself,
// which is why the head then becomes null instead of the next entry.
void userDataList::emptyList() {
  userDataListIter it(*this);
  while (userDataListEntry* entry = it.next()) {
    // Move the head on first, so the walk restarts at the new first entry.
    list_ = entry->getPrev() == entry ? nullptr : entry->getPrev();
    // Without this the cursor would still point at the entry about to be deleted, and the next
    // step would read freed memory.
    it.reset();
    delete entry;
    --noOfElements_;
  }
  // A nonzero count means the ring and the counter disagree, for instance when clearList dropped
  // the head of a list that still had entries.
  if (noOfElements_ != 0) {
    LOQ1_Printf(loq1::kError, "Error: _noOfElements %d is not 0 at exit", noOfElements_);
  }
}

void userDataList::printList() {
  std::lock_guard<std::mutex> lock(listLock_);
  LOQ1_Printf(loq1::kDetail, "userDataList <%s> version %s, %d groups", applNameRR_.c_str(),
              cvrm_.c_str(), noOfElements_);
  userDataListIter it(*this);
  while (userDataListEntry* entry = it.next()) entry->printSelf();
}
