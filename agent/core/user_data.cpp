/*
 * Turns an attribute group definition into a table name, a column layout and a table manager that
 * serves it. A userDataListEntry splits the group record, joins a circular list and then creates
 * its userDataInfo, which finds or creates the manager. addAttrInfo later brings the attribute
 * list and help text, from which the columns are laid out; only then is the definition linked to
 * its manager and the data-arrival thread started. stop takes this back in order: unlink, cancel
 * the wait, join the thread. lock_ guards what that thread and stop share.
 */
#include "agent/core/user_data.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/settings.h"
#include "agent/core/table_adapters.h"
#include "agent/core/table_manager_list.h"
#include "agent/core/text_fields.h"
#include "platform/agentutil/productspec.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/zoxa.h"
#include "platform/framework/zil.h"
#include "platform/trace/trace.h"

namespace {

// Used when the configured maximum is zero or negative.
constexpr int kDefaultMaxColumns = 64;

// Counts the attributes of the definition only. The origin node column comes on top, hence the + 1
// where column vectors are reserved.
int maxAttributes() {
  int32_t configured = getMaxAttrsPerTable();
  return configured > 0 ? configured : kDefaultMaxColumns;
}

// A whole decimal number with an optional sign; nullopt otherwise or beyond 32 bits.
std::optional<long> strictNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an ERANGE left from earlier would
  // reject a good number.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN ||
      value > INT32_MAX) {
    return std::nullopt;
  }
  return value;
}

// The decimal value of at most the first 15 characters, as the help tokens are read.
int16_t helpNumber(const std::string& text) {
  // Text that does not start with a number gives 0.
  return static_cast<int16_t>(std::atoi(text.substr(0, 15).c_str()));
}

// True for empty text. The bytes are read as unsigned because a signed char of 0x80 or more would
// be negative and pass the comparison.
bool plainAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The column that stands first in a row, in bytes 0 to 31. It is not in the attribute list;
// layoutColumns puts it in front and starts the attributes at offset 32.
attrInfo_t originNodeColumn() {
  attrInfo_t column;
  column.attrName = "Node_Name";
  column.columnName = "ORIGINNODE";
  column.typeImage = "S32";
  column.type = kAttrTypeString;
  column.length = 32;
  column.offset = 0;
  return column;
}

// Reads the help tokens and the enumeration of one column from the group's help block. 0, or 1
// on a structural error. `searchFrom` is where the previous attribute was found.
int16_t applyHelp(const std::string& help, attrInfo_t& column, size_t& searchFrom) {
  const std::string& name = column.attrName;
  // The commas on both sides make this a match of the whole name. The search starts at the
  // previous attribute's place, so help is found only when it stands in the order of the attribute
  // list.
  size_t match = help.find("," + name + ",", searchFrom);
  if (match == std::string::npos) {
    LOQ1_TRACE(loq1::kFlow, "Attribute <%s> does not appear in Help Text", name.c_str());
    // Missing help is no error: the column keeps its defaults and `searchFrom` stays, so the next
    // attribute can still be found.
    return 0;
  }
  searchFrom = match;
  // For ",Busy,text,CAPTION{Load},ENUM{ A=1 }" the match is at 0, nameComma is 5, descriptionComma
  // 10 and formatEnd 24. The tokens are looked for between the last two, and the enumeration
  // starts at formatEnd.
  size_t nameComma = match + 1 + name.size();
  size_t descriptionComma = help.find(',', nameComma + 1);
  if (descriptionComma == std::string::npos) {
    LOQ1_Printf(loq1::kError, "Error: parsing attrFormat <%s> for attribute <%s>",
                help.substr(nameComma + 1, 64).c_str(), name.c_str());
    return 1;
  }
  size_t formatEnd = help.find(',', descriptionComma + 1);
  // Accepts a token only if it starts before the comma that ends the format; a later one belongs
  // to another attribute. Without that comma no token is found at all.
  auto inFormat = [&](const char* token) -> size_t {
    size_t at = help.find(token, descriptionComma);
    return (at != std::string::npos && formatEnd != std::string::npos && at < formatEnd)
               ? at
               : std::string::npos;
  };
  // The text between the token's brace and the next closing one. Empty braces count as an absent
  // token, so the column's field keeps its default.
  auto braced = [&](const char* token) -> std::optional<std::string> {
    size_t at = inFormat(token);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + std::strlen(token);
    size_t close = help.find('}', start);
    if (close == std::string::npos || close == start) return std::nullopt;
    return help.substr(start, close - start);
  };
  if (auto text = braced("CAPTION{")) column.captionStr = *text;
  if (auto text = braced("PRECISION{")) column.precision = helpNumber(*text);
  if (auto text = braced("SCALE{")) column.scale = helpNumber(*text);
  if (auto text = braced("WHSC{")) column.whscStr = *text;
  if (auto text = braced("WHKEY{")) column.whkey = helpNumber(*text);
  if (auto text = braced("AGTYP{")) column.agtypStr = *text;
  if (auto text = braced("AGPRF{")) column.agprfStr = *text;
  // This token and DEPRECATED carry no value; their presence is enough.
  if (inFormat("AGTIM") != std::string::npos) column.agtim = 1;
  if (inFormat("DEPRECATED") != std::string::npos) column.deprecated = 1;
  if (auto text = braced("OPTION{")) column.optionStr = *text;
  if (auto text = braced("BEHAV{")) column.behavStr = *text;

  // Logged, but not a structural error: the column is kept without tokens or enumeration.
  if (formatEnd == std::string::npos) {
    LOQ1_Printf(loq1::kError, "Error: parsing ENUM <%s> for attribute <%s>",
                help.substr(descriptionComma, 64).c_str(), name.c_str());
    return 0;
  }
  // The enumeration must follow the format's comma directly; anything else there means the column
  // has none.
  if (help.compare(formatEnd, 6, ",ENUM{") != 0) {
    LOQ1_TRACE(loq1::kFlow, "No ENUM for attribute <%s>", name.c_str());
    return 0;
  }
  size_t contentStart = formatEnd + 6;
  size_t close = help.find('}', contentStart);
  // Measured from the comma before ENUM, so the six characters of ",ENUM{" count towards the
  // maximum.
  size_t limit = formatEnd + kMaxEnumLength;
  if (close == std::string::npos || close > limit) {
    // A brace beyond the limit implies a help text longer than the limit, so the other branch is
    // reached only when there is no closing brace at all.
    if (help.size() > limit) {
      LOQ1_Printf(loq1::kError,
                  "Error: parsing enumeration, ENUM string length: %d exceeds max ENUM length: %d",
                  static_cast<int>(std::min(help.size(), close) - formatEnd), kMaxEnumLength);
    } else {
      LOQ1_Printf(loq1::kError,
                  "Error: parsing enumeration, closing brace not found before end of ENUM string "
                  "at offset: %d",
                  static_cast<int>(help.size() - formatEnd));
    }
    return 1;
  }
  std::string content = help.substr(contentStart, close - contentStart);
  if (content.size() < 2) {
    // The enumeration drops its first and last character (blanks); less is no enumeration.
    LOQ1_TRACE(loq1::kFlow, "No ENUM for attribute <%s>", name.c_str());
    return 0;
  }
  // " A=1 " becomes "A=1".
  column.enumStr = content.substr(1, content.size() - 2);
  switch (column.type) {
    case kAttrTypeInteger:
      column.type = kAttrTypeEnumInteger;
      break;
    case kAttrTypeString:
    case kAttrTypeTimestamp:
    case kAttrTypeUnicode:
      // A byte of 0x80 or more in the enumeration makes the column a plain string, even if it was
      // a timestamp or Unicode column. enumStr stays set in both cases.
      column.type = plainAscii(*column.enumStr) ? kAttrTypeEnumString : kAttrTypeString;
      break;
    default:
      LOQ1_Printf(loq1::kError, "Error: invalid type <%d>", column.type);
      return 1;
  }
  return 0;
}

}  // namespace

// ==== userDataInfo ==============================================================================

userDataInfo::userDataInfo(userDataListEntry* entry) : entry_(entry) {
  // The entry's record did not parse. setUp_ is still false on this return, so
  // prepareAttributesImages refuses the definition later.
  if (entry->getStatus() != 0) {
    LOQ1_Printf(loq1::kError,
                "Error: unable to create attrInfo structure for userDataListEntry @%p. Cannot "
                "continue!",
                static_cast<void*>(entry));
    status_ = 1;
    return;
  }
  attrInfo_.reserve(static_cast<size_t>(maxAttributes()) + 1);
  applNameRR_ = entry->getApplNameRR();
  attrGroup_ = entry->getAttrGroup();
  sampleType_ = entry->getSampleType();
  TTL_ = entry->getTTL();
  CVRM_ = LVRM_ = entry->getCvrm();
  PVRM_ = entry->getPvrm();
  // The entry has checked that the name has at least three characters.
  applKey_ = applNameRR_.substr(0, 3);
  // The release is the fourth and fifth character: "ABC02000" gives "02". A shorter text gives an
  // empty release.
  RR_ = CVRM_.size() >= 5 ? CVRM_.substr(3, 2) : std::string();
  std::string priorRelease = PVRM_.size() >= 5 ? PVRM_.substr(3, 2) : std::string();
  applName_ = applNameRR_.size() >= 2 ? applNameRR_.substr(0, applNameRR_.size() - 2) : "";
  // From here on the columns can be prepared even when no table manager is found; only the
  // duplicate check below takes this back.
  setUp_ = true;

  tableManagerList* registry = getTableManagerList();
  // On a change of release the manager of the previous one is shut down before the new one is
  // looked up. An entry without a previous version has an empty prior release and takes this path
  // too.
  if (RR_ != priorRelease && registry != nullptr) {
    generateTableName(priorRelease.c_str());
    std::string priorTable = tableName_;
    std::string priorAppl = applName_ + priorRelease;
    TableManager* prior = registry->getTblMgr(priorAppl.c_str(), priorTable.c_str());
    if (prior != nullptr) {
      if (prior->Shutdown(zil::kShutdownPreviousRelease) != 0) {
        LOQ1_Printf(loq1::kError,
                    "Error: TableManager::Shutdown failed. Cannot stop QOVA request for previous "
                    "version of applName <%s> tableName<%s>",
                    priorAppl.c_str(), priorTable.c_str());
      }
    } else {
      LOQ1_Printf(loq1::kFlow, "Warning: no table manager for previous version <%s/%s>",
                  priorAppl.c_str(), priorTable.c_str());
    }
  }
  // Needed again because the lookup of the previous release left that release's name in
  // tableName_.
  generateTableName(nullptr);

  // Two groups of one application with one table name would share one manager.
  for (userDataListEntry* other = entry->getNext(); other != nullptr && other != entry;
       other = other->getNext()) {
    // The table name holds a checksum of the group name and is cut to ten characters, so two
    // different groups can end up with the same one.
    userDataInfo* definition = other->getUserDataInfo();
    if (definition != nullptr && definition->tableName_ == tableName_) {
      LOQ1_Printf(loq1::kError,
                  "Error: attribute group <%s> of applName <%s> gives table name <%s>, already "
                  "used by attribute group <%s>",
                  attrGroup_.c_str(), applNameRR_.c_str(), tableName_.c_str(),
                  other->getAttrGroup());
      // Clearing setUp_ as well makes a later prepareAttributesImages fail, so this definition
      // never gets a manager or a thread.
      status_ = 1;
      setUp_ = false;
      return;
    }
  }

  // setUp_ stays true, so the columns can still be prepared; there is just no manager to link them
  // to.
  if (registry == nullptr) {
    LOQ1_Printf(loq1::kError, "Error: <@%p> Allocating TblMgr<%s/%s>", static_cast<void*>(this),
                applNameRR_.c_str(), tableName_.c_str());
    return;
  }
  tableManager_ = registry->getTblMgr(applNameRR_.c_str(), tableName_.c_str());
  // Already known, from the table-manager file or an earlier definition, so there is nothing to
  // record or announce.
  if (tableManager_ != nullptr) return;
  TableAdapters adapters = getTableAdapters();
  if (adapters.createManager) {
    tableManager_ = adapters.createManager(applNameRR_, tableName_, entry->getSnmpFlag());
  }
  if (tableManager_ == nullptr) {
    LOQ1_Printf(loq1::kError, "Error: <@%p> Allocating TblMgr<%s/%s>", static_cast<void*>(this),
                applNameRR_.c_str(), tableName_.c_str());
    return;
  }
  // The write flag 1 appends the table to the file, so that it is known again after a restart.
  registry->addEntry(applNameRR_.c_str(), tableName_.c_str(), tableManager_, 1,
                     entry->getSnmpFlag());
  if (LOQ1_On(loq1::kFlow) && XO_Debug() == 1) registry->printList();
  if (!isPersonalityMode() && registry->getApplNameList()) {
    int rc = dc_sendApplNameList();
    if (rc != 0) LOQ1_Printf(loq1::kError, "Error: dc_sendApplNameList returned %d", rc);
  }
}

// The list entry calls stop before it drops its reference; this second call then returns at once.
userDataInfo::~userDataInfo() { stop(); }

// Overwrites tableName_ with key, checksum and release, cut to ten characters. Three for the key
// and two for the release leave five for the checksum; a longer one would push the release out of
// the name. A null release means the current one.
void userDataInfo::generateTableName(const char* release) {
  std::string checksum = ZOXA_ComputeChecksumOnAttrGroup(attrGroup_.c_str());
  std::string name = applKey_ + checksum + (release != nullptr ? release : RR_.c_str());
  tableName_ = name.substr(0, 10);
}

// Succeeds once per definition. A further call returns 1 and leaves the finished layout alone,
// while a call after a failed layout may try again.
int16_t userDataInfo::prepareAttributesImages(const char* attrList, const char* helpBlock) {
  if (!setUp_ || prepared_) {
    status_ = 1;
    return status_;
  }
  status_ = 0;
  // Filled aside, so that a failure halfway leaves the members as they were.
  std::vector<attrInfo_t> columns;
  columns.reserve(static_cast<size_t>(maxAttributes()) + 1);
  int rowSize = 0;
  status_ = layoutColumns(attrList != nullptr ? attrList : "", helpBlock, columns, rowSize);
  if (status_ != 0) return status_;

  noOfColumns_ = static_cast<int16_t>(columns.size());
  rowSize_ = static_cast<uint16_t>(rowSize);
  // Moving would keep the large reservation, so a small table is copied into a vector of its own
  // size. With a maximum of 64, 10 columns are copied and 32 are moved.
  if (noOfColumns_ < maxAttributes() / 2) {
    attrInfo_ = std::vector<attrInfo_t>(columns.begin(), columns.end());
  } else {
    attrInfo_ = std::move(columns);
  }
  prepared_ = true;

  // Complete: only now may the framework's threads reach it through the manager.
  TableAdapters adapters = getTableAdapters();
  if (tableManager_ != nullptr) {
    // Without a link routine this counts as a failure, which is logged but leaves status_ at 0.
    // shared_from_this works only once a shared_ptr owns the object, so this could not be done in
    // the constructor.
    int rc = adapters.linkManager ? adapters.linkManager(tableManager_, shared_from_this()) : 1;
    if (rc != 0) {
      LOQ1_Printf(loq1::kError, "Error: Setting userDataInfo<@%p> ptr for TblMgr<@%p/%s/%s>",
                  static_cast<void*>(this), static_cast<void*>(tableManager_),
                  applNameRR_.c_str(), tableName_.c_str());
    } else {
      linked_ = true;
    }
  }
  // Started last, because its routine receives this object and must find the columns complete.
  if (startWaitOnDPthread() != 0) status_ = 1;
  return status_;
}

// Each attribute is "name,type,length:" and takes the bytes behind the one before.
// "@Name,D,16:Busy,C,4:" gives XO1 as a keyed S16 at offset 32 and XO2 as an I4 at 48, with a row
// size of 52. The first error ends the layout with 1; an empty list gives just the origin node
// column and a row of 32 bytes.
int16_t userDataInfo::layoutColumns(const std::string& attrList, const char* helpBlock,
                                    std::vector<attrInfo_t>& columns, int& rowSize) {
  const int maxColumns = maxAttributes();
  const std::string help = helpBlock != nullptr ? helpBlock : "";
  if (helpBlock == nullptr) {
    LOQ1_TRACE(loq1::kFlow, "Note: no help defined for application<%s> group<%s>",
               applName_.c_str(), attrGroup_.c_str());
  }
  columns.push_back(originNodeColumn());
  int offset = 32;
  // Carried from column to column, so that the help search moves forward only.
  size_t helpFrom = 0;
  size_t position = 0;
  while (position < attrList.size()) {
    // The colon is an end mark, not a separator: the last attribute needs one too.
    size_t colon = attrList.find(':', position);
    if (colon == std::string::npos) {
      LOQ1_Printf(loq1::kError,
                  "Error: attribute <%s> of Appl<%s> Group<%s> is not ended by a colon",
                  attrList.substr(position, 64).c_str(), applName_.c_str(), attrGroup_.c_str());
      return 1;
    }
    std::string token = attrList.substr(position, colon - position);
    position = colon + 1;
    int columnNumber = static_cast<int>(columns.size());
    // The origin node column is already in the vector, so this is the attribute's number from 1
    // on. With a maximum of 64, attribute 64 still fits and 65 fails.
    if (columnNumber > maxColumns) {
      LOQ1_Printf(loq1::kError, "Error: Maximum attributes %d for Appl<%s> Group<%s>", maxColumns,
                  applName_.c_str(), attrGroup_.c_str());
      return 1;
    }
    size_t at = 0;
    std::string name(udl::nextField(token, at, ',').value_or(""));
    if (name.empty()) {
      LOQ1_Printf(loq1::kError, "Error: attribute name was NULL");
      return 1;
    }
    // A missing field and an empty one are treated alike. Fields after the third are not read.
    const std::string typeField(udl::nextField(token, at, ',').value_or(""));
    const std::string lengthField(udl::nextField(token, at, ',').value_or(""));
    const bool haveType = !typeField.empty();
    const bool haveLength = !lengthField.empty();

    attrInfo_t column;
    // Longer prefixes come first because the first match wins: if "@" were tried before "@$[", the
    // name "@$[Busy" would keep "$[Busy".
    static const struct {
      const char* prefix;
      int16_t keyed, atomic, unicode;
    } kMarkers[] = {{"@$[", 1, 1, 1}, {"@$", 1, 1, 0}, {"@[", 1, 0, 1}, {"$[", 0, 1, 1},
                    {"@", 1, 0, 0},   {"$", 0, 1, 0},  {"[", 0, 0, 1}};
    for (const auto& marker : kMarkers) {
      size_t length = std::strlen(marker.prefix);
      if (name.compare(0, length, marker.prefix) == 0) {
        column.keyed = marker.keyed;
        column.atomic = marker.atomic;
        column.unicode = marker.unicode;
        name.erase(0, length);
        break;
      }
    }
    if (name.empty()) {
      LOQ1_Printf(loq1::kError, "Error: attribute name was NULL");
      return 1;
    }
    column.attrName = name;
    if (!haveLength) {
      LOQ1_Printf(loq1::kError, "Error: lenStr was NULL");
      return 1;
    }
    std::optional<long> length = strictNumber(lengthField);
    // The range check comes before the cast to 16 bits, so the cast cannot change the value.
    if (!length || *length < 1 || *length > kMaxColumnLength) {
      LOQ1_Printf(loq1::kError,
                  "Error: length <%s> of attribute <%s> is not a number from 1 to %d",
                  lengthField.c_str(), name.c_str(), kMaxColumnLength);
      return 1;
    }
    column.length = static_cast<int16_t>(*length);
    if (!haveType) {
      LOQ1_Printf(loq1::kError, "Error: typeStr was NULL");
      return 1;
    }
    // Only the first character of the type field decides.
    switch (typeField[0]) {
      case 'A':
      case 'C':
      case 'G':
      case 'S':
        column.type = kAttrTypeInteger;
        if (column.length == 2) {
          column.typeImage = "I2";
          column.min = -32768;
          column.max = 32767;
        } else {
          column.typeImage = "I4";
          column.min = INT32_MIN;
          column.max = INT32_MAX;
        }
        break;
      case 'D':
        // The "[" marker turns this type into a Unicode column with image U instead of S.
        column.type = column.unicode ? kAttrTypeUnicode : kAttrTypeString;
        column.typeImage = (column.unicode ? "U" : "S") + std::to_string(column.length);
        break;
      case 'T':
        // Only the timestamp format 'Y' gives the column the timestamp type; the image is T16
        // either way.
        column.type = getTimestampFormat() == 'Y' ? kAttrTypeTimestamp : kAttrTypeString;
        column.typeImage = "T16";
        break;
      case 'U':
        column.type = kAttrTypeUnicode;
        column.typeImage = "U" + std::to_string(column.length);
        break;
      default:
        column.typeImage = "???";
        LOQ1_Printf(loq1::kError, "Error: attribute type of [%c] not recognized.", typeField[0]);
        return 1;
    }
    column.columnName = "XO" + std::to_string(columnNumber);
    // Two limits: the column must start within the allowed offsets and end within the row.
    // Checking before the assignment keeps the offset from overflowing its 16 bits.
    if (offset > kMaxColumnOffset || offset + column.length > kMaxRowSize) {
      LOQ1_Printf(loq1::kError,
                  "Error: attribute <%s> of Appl<%s> Group<%s> at offset %d with length %d does "
                  "not fit a row (offsets up to %d, rows up to %d bytes)",
                  name.c_str(), applName_.c_str(), attrGroup_.c_str(), offset, column.length,
                  kMaxColumnOffset, kMaxRowSize);
      return 1;
    }
    column.offset = static_cast<int16_t>(offset);
    offset += column.length;
    // Must come after the type is set, because an enumeration replaces it with an enumerated type.
    if (helpBlock != nullptr && applyHelp(help, column, helpFrom) != 0) return 1;
    columns.push_back(std::move(column));
  }
  rowSize = offset;
  return 0;
}

int16_t userDataInfo::startWaitOnDPthread() {
  TableAdapters adapters = getTableAdapters();
  if (!adapters.waitOnDP) {
    LOQ1_Printf(loq1::kError, "Warning: no data-arrival routine for applKey<%s> attrGroup<%s>",
                applKey_.c_str(), attrGroup_.c_str());
    // Not an error: the definition stays usable, but no thread runs for it.
    return 0;
  }
  LOQ1_TRACE(loq1::kFlow, "Creating thread to run waitOnDP for applKey<%s> attrGroup<%s>",
             applKey_.c_str(), attrGroup_.c_str());
  try {
    // Held while thread_ is assigned, so that stop finds either no thread or a complete one. The
    // new thread may have to wait for this lock when it attaches its client object.
    std::lock_guard<std::mutex> lock(lock_);
    // The thread works on a bare `this`, so the object must not go before stop has joined it.
    thread_ = std::thread([this, body = std::move(adapters.waitOnDP)] { body(*this); });
  } catch (const std::system_error&) {
    LOQ1_Printf(loq1::kError,
                "Error: waitOnDP thread creation failed for applKey<%s> attrGroup<%s>",
                applKey_.c_str(), attrGroup_.c_str());
    return 1;
  }
  return 0;
}

// Makes the wait known to stop, which can then cancel it. False means that stop has already begun:
// the caller must not start waiting, as nobody would cancel it.
bool userDataInfo::attachClientObject(DchWait* wait) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_) return false;
  clientObject_ = wait;
  return true;
}

// Clears the pointer under the lock, so that stop cannot cancel a wait that has ended. A cancelled
// wait also sets terminated_ and wakes those waiting for it.
void userDataInfo::detachClientObject(bool cancelled) {
  std::lock_guard<std::mutex> lock(lock_);
  clientObject_ = nullptr;
  if (cancelled) {
    terminated_ = true;
    terminate_.notify_all();
  }
}

// True when the pause ran its full length and a retry may follow; false as soon as stop is
// requested, also when that happened before the call.
bool userDataInfo::pauseBeforeRetry(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(lock_);
  return !stopRequested_.wait_for(lock, pause, [this] { return stopping_; });
}

// Must not be called on the data-arrival thread, which would then join itself.
void userDataInfo::stop() {
  // The first caller does the work; a later or simultaneous one returns without waiting for it to
  // finish.
  if (stopped_.exchange(true)) return;
  if (linked_) {
    TableAdapters adapters = getTableAdapters();
    // Unlinked before the thread is ended, so that the manager no longer leads to a definition
    // that is shutting down.
    if (adapters.linkManager) adapters.linkManager(tableManager_, nullptr);
    linked_ = false;
  } else if (setUp_ && prepared_) {
    LOQ1_TRACE(loq1::kFlow, "Warning: TableManager ptr for <%s/%s> not set", applNameRR_.c_str(),
               tableName_.c_str());
  }
  // Taken out under the lock but joined after its release: the ending thread needs lock_ in
  // detachClientObject, and a join under the lock would deadlock.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    stopRequested_.notify_all();
    if (clientObject_ != nullptr) {
      if (dc_waitOnDataCancel(clientObject_) > 0) {
        LOQ1_Printf(loq1::kError,
                    "Error: waitOnData thread for applName<%s> attrGroup<%s> cancellation failed",
                    applName_.c_str(), attrGroup_.c_str());
      }
    } else if (thread_.joinable()) {
      LOQ1_TRACE(loq1::kFlow,
                 "Warning: clientObject ptr <%s/%s> not set. Cannot stop waitOnDP thread",
                 applName_.c_str(), attrGroup_.c_str());
    }
    thread = std::move(thread_);
  }
  // The thread either sees stopping_ when it attaches its wait, or its wait was cancelled above,
  // or it already ended on an error: in every case it ends and can be joined.
  if (thread.joinable()) thread.join();
}

const attrInfo_t* userDataInfo::getAttrInfoChecked(int index) const {
  if (index < 0 || index >= noOfColumns_) return nullptr;
  return &attrInfo_[static_cast<size_t>(index)];
}

// Looks for the generated name, such as "XO1" or "ORIGINNODE", not the attribute's own. An unknown
// name sets the type to -1 and leaves offset and length untouched, so callers must test the type
// first.
void userDataInfo::columnInfo(const char* columnName, int* offset, int* length,
                              int* type) const {
  for (int i = 0; i < noOfColumns_; ++i) {
    const attrInfo_t& column = attrInfo_[static_cast<size_t>(i)];
    if (columnName != nullptr && column.columnName == columnName) {
      *offset = column.offset;
      *length = column.length;
      *type = column.type;
      return;
    }
  }
  *type = -1;
  LOQ1_Printf(loq1::kError, "Error: Could not find column <%s>", columnName ? columnName : "");
}

void userDataInfo::printSelf() const {
  LOQ1_Printf(loq1::kFlow,
              "userDataInfo @%p applNameRR<%s> tableName<%s> attrGroup<%s> RR<%s> sampleType<%c> "
              "TTL<%d> status<%d> noOfColumns<%d> rowSize<%d>",
              static_cast<const void*>(this), applNameRR_.c_str(), tableName_.c_str(),
              attrGroup_.c_str(), RR_.c_str(), sampleType_ ? sampleType_ : ' ', TTL_, status_,
              noOfColumns_, rowSize_);
  for (int i = 0; i < noOfColumns_; ++i) {
    const attrInfo_t& c = attrInfo_[static_cast<size_t>(i)];
    LOQ1_Printf(loq1::kFlow,
                "  %s <%s> %s type<%d> length<%d> offset<%d> keyed<%d> atomic<%d> unicode<%d>%s%s",
                c.columnName.c_str(), c.attrName.c_str(), c.typeImage.c_str(), c.type, c.length,
                c.offset, c.keyed, c.atomic, c.unicode, c.enumStr ? " enum " : "",
                c.enumStr ? c.enumStr->c_str() : "");
  }
}

// ==== userDataListEntry =========================================================================

userDataListEntry::userDataListEntry(userDataListEntry* first, const char* applNameRR,
                                     const char* groupRecord, const char* cvrm, const char* pvrm)
    : applNameRR_(applNameRR ? applNameRR : ""),
      cvrm_(cvrm ? std::string(cvrm).substr(0, 8) : ""),
      pvrm_(pvrm ? std::string(pvrm).substr(0, 8) : ""),
      next_(this),
      prev_(this) {
  // The record is "group,sample type,TTL,rest"; the last part keeps any commas it holds.
  const std::string record = groupRecord ? groupRecord : "";
  size_t at = 0;
  const std::string group(udl::nextField(record, at, ',').value_or(""));
  const std::string sampleType(udl::nextField(record, at, ',').value_or(""));
  const std::string ttl(udl::nextField(record, at, ',').value_or(""));
  const std::string dpType(udl::restField(record, at).value_or(""));
  // The checks form a chain, so only the first fault is logged. With a bad application name
  // attrGroup_ is not even assigned and stays empty.
  if (applNameRR_.size() < 3 || applNameRR_.size() > 22) {
    LOQ1_Printf(loq1::kError, "Error: applName <%.40s> is not 3 to 22 characters long",
                applNameRR_.c_str());
    status_ = 1;
  } else if (attrGroup_ = group; attrGroup_.empty()) {
    LOQ1_Printf(loq1::kError, "Error: attrGroup token missing for applName <%s>",
                applNameRR_.c_str());
    status_ = 1;
  } else if (attrGroup_.size() > 32) {
    LOQ1_Printf(loq1::kError,
                "Error: attrGroup <%.40s...> longer than 32 characters for applName <%s>",
                attrGroup_.c_str(), applNameRR_.c_str());
    status_ = 1;
  } else if (sampleType.empty()) {
    LOQ1_Printf(loq1::kError, "Error: sampleType token missing for applName <%s>",
                applNameRR_.c_str());
    status_ = 1;
  } else if (!strictNumber(ttl)) {
    LOQ1_Printf(loq1::kError, "Error: TTL token missing for applName <%s>", applNameRR_.c_str());
    status_ = 1;
  } else if (dpType.empty()) {
    LOQ1_Printf(loq1::kError, "Error: DP type token missing for applName <%s>",
                applNameRR_.c_str());
    status_ = 1;
  }
  if (status_ == 0) {
    // Sample type "N" is stored as 'K' with the SNMP flag set; for any other only the first
    // character is kept.
    if (sampleType == "N") {
      sampleType_ = 'K';
      snmpFlag_ = 1;
    } else {
      sampleType_ = sampleType[0];
    }
    TTL_ = static_cast<int32_t>(*strictNumber(ttl));
    if (isPersonalityMode() && dpType.size() == 4) {
      static const char* kDpTypes[] = {"APIS", "ASFS", "FILE", "HTTP", "ODBC",
                                       "POST", "SCRP", "SNMP", "SOCK"};
      // The types stand in the order of the product-specification items 35 to 43: "FILE" has index
      // 2 and takes its suffix from item 37.
      for (int i = 0; i < 9; ++i) {
        std::optional<std::string> suffix = ZOX0_QueryProductSpec(35 + i);
        if (suffix && dpType == kDpTypes[i]) {
          subnodeSuffix_ = *suffix;
          break;
        }
      }
    }
  }
  // Inserts the entry directly behind the first, also when its status is 1: adding B and then C to
  // A gives the ring A, C, B. Without a first entry it stays a ring of one.
  if (first != nullptr) {
    next_ = first->next_;
    prev_ = first;
    first->next_->prev_ = this;
    first->next_ = this;
  }
  // Created after the linking, because its constructor walks the ring for equal table names and
  // reads the status and fields set above.
  udi_ = std::make_shared<userDataInfo>(this);
}

userDataListEntry::~userDataListEntry() {
  // Joins the data-arrival thread while the entry is still whole. Dropping the reference alone
  // might not do that, since another holder can keep the definition alive.
  udi_->stop();
  udi_.reset();
  next_->prev_ = prev_;
  prev_->next_ = next_;
}

int16_t userDataListEntry::addAttrInfo(const char* attrList, const char* helpBlock) {
  // This does not revive an entry whose record was bad: its definition was never set up, so
  // prepareAttributesImages sets the status to 1 again.
  status_ = 0;
  if (attrList == nullptr) {
    LOQ1_Printf(loq1::kError, "Error: attrInfo buffer is NULL in userDataListEntry @%p",
                static_cast<void*>(this));
    status_ = 1;
    return status_;
  }
  attrInfo_ = attrList;
  if (udi_->prepareAttributesImages(attrList, helpBlock) != 0) status_ = 1;
  return status_;
}

// An integer column with an enumeration has the enumerated type and does not count. False before
// the columns are prepared.
bool userDataListEntry::anyNumericalAttrs() const {
  for (int i = 0; i < udi_->getNumberColumns(); ++i) {
    if (udi_->getAttrInfo(i)->type == kAttrTypeInteger) return true;
  }
  return false;
}

void userDataListEntry::printSelf() const {
  LOQ1_Printf(loq1::kFlow,
              "userDataListEntry @%p applNameRR<%s> attrGroup<%s> sampleType<%c> TTL<%d> cvrm<%s> "
              "pvrm<%s> snmpFlag<%d> status<%d>",
              static_cast<const void*>(this), applNameRR_.c_str(), attrGroup_.c_str(),
              sampleType_ ? sampleType_ : ' ', TTL_, cvrm_.c_str(), pvrm_.c_str(), snmpFlag_,
              status_);
  udi_->printSelf();
}
