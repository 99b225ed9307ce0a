#include "agent/tables/wait_on_dp.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "agent/core/settings.h"
#include "agent/core/table_manager_list.h"
#include "agent/core/user_data.h"
#include "agent/dch/registry/appl_space.h"
#include "agent/dch/registry/source_names.h"
#include "agent/tables/data_list.h"
#include "agent/tables/samples_list.h"
#include "agent/tables/zox_telmora.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/texts.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/zoxa.h"
#include "platform/framework/zil.h"
#include "platform/trace/trace.h"

namespace {

constexpr uint16_t kCloseSet = 0xFF;
// The pauses between tries to place the group's data wait: doubled from the first up to the
// longest, which then repeats.
constexpr std::chrono::milliseconds kPlaceRetryFirst{1000};
constexpr std::chrono::milliseconds kPlaceRetryLongest{30000};

bool isIntegerColumn(int16_t type) {
  return type == kAttrTypeInteger || type == kAttrTypeEnumInteger;
}

RowLayout layoutOf(const userDataInfo& definition) {
  RowLayout layout;
  layout.sampleType = definition.sampleType();
  for (int c = 0; c < definition.getNumberColumns(); ++c) {
    const attrInfo_t* column = definition.getAttrInfo(c);
    layout.columns.push_back({static_cast<uint16_t>(column->offset),
                              static_cast<uint16_t>(column->length)});
  }
  return layout;
}

// The rest of the row from `at`, as a terminated text of at most `width` characters.
std::string fieldText(const char* row, size_t at, size_t width, bool cutBlanks) {
  std::vector<char> buffer(width + 1, '\0');
  std::memcpy(buffer.data(), row + at, width);
  if (cutBlanks) {
    ZOX0_terminateString(buffer.data(), ' ', width + 1);
  }
  return std::string(buffer.data());
}

// Places the group's data wait and hands it to the definition. While it cannot be placed (the
// DCH unreachable, or refusing it) it tries again after a growing pause, each failure traced and
// written to the framework's message log, so a group never goes without its rows unnoticed.
// Null only when the definition is stopping.
DchWait* placeDataWait(userDataInfo& definition) {
  const std::string& applName = definition.applName();
  const std::string& attrGroup = definition.attrGroup();
  std::chrono::milliseconds pause = kPlaceRetryFirst;
  for (int failures = 0;; ++failures) {
    DchWait* wait = dc_waitOnDataInitialize(applName.c_str(), attrGroup.c_str());
    if (wait != nullptr) {
      if (!definition.attachClientObject(wait)) {
        dc_waitOnDataDestroy(wait);
        return nullptr;
      }
      if (failures > 0) {
        char line[160];
        std::snprintf(line, sizeof line, "data wait for %s %s placed after %d failed tries",
                      applName.c_str(), attrGroup.c_str(), failures);
        LOQ1_TRACE(loq1::kError, "Note: %s", line);
        QVAGX_insert_log("XODATAWAIT", line, "XO");
      }
      return wait;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "data wait for %s %s could not be placed (try %d); trying again in %lld seconds",
                  applName.c_str(), attrGroup.c_str(), failures + 1,
                  static_cast<long long>(pause.count() / 1000));
    LOQ1_TRACE(loq1::kError, "Error: %s", line);
    QVAGX_insert_log("XODATAWAIT", line, "XO");
    if (!definition.pauseBeforeRetry(pause)) return nullptr;
    pause = std::min(pause * 2, kPlaceRetryLongest);
  }
}

}  // namespace

DataMessageResult buildDataMessageRow(const uint8_t* message, size_t length,
                                      const userDataInfo& definition,
                                      const std::string& instancePrefix, DataMessageRow* out) {
  const uint8_t* cursor = message + kDchLengthWordSize;
  const uint8_t* end = message + length;
  DchField field;
  int tag = ZOX0_ExtractDataField(&cursor, end, &field);
  if (tag != dch::DCH_sourceName) {
    LOQ1_TRACE(loq1::kError, "Error: dataType <%d> of DCH_sourceName missing for <%s> <%s>", tag,
               definition.applKey().c_str(), definition.attrGroup().c_str());
    return DataMessageResult::kNoSourceName;
  }
  if (field.length == 0) {
    LOQ1_TRACE(loq1::kError, "Error: SourceName variable @%p is empty",
               static_cast<const void*>(field.value));
    out->sourceName.clear();
  } else {
    out->sourceName = dch::shortenSourceName(field.text(1024), instancePrefix);
  }
  tag = ZOX0_ExtractDataField(&cursor, end, &field);
  if (tag != dch::DCH_controlField || field.length != 2) {
    LOQ1_TRACE(loq1::kError, "Error: dataType <%d> of DCH_controlField missing for <%s> <%s>", tag,
               definition.applKey().c_str(), out->sourceName.c_str());
    return DataMessageResult::kNoControlField;
  }
  out->controlField = static_cast<uint16_t>(field.asInt16());

  const size_t rowSize = definition.rowSize();
  const int columns = definition.getNumberColumns();
  out->row.assign(rowSize, ' ');
  out->missingColumns.clear();
  out->noValueFlag = 0;
  int dropped = 0;
  for (int c = 1;; ++c) {
    const uint8_t* before = cursor;
    DchField peek;
    if (ZOX0_ExtractDataField(&before, end, &peek) != dch::DCH_value) break;
    if (c >= columns) {
      cursor = before;
      ++dropped;
      continue;
    }
    const attrInfo_t* column = definition.getAttrInfo(c);
    const size_t offset = static_cast<size_t>(std::max<int16_t>(column->offset, 0));
    const size_t width = static_cast<size_t>(std::max<int16_t>(column->length, 0));
    const bool integer = isIntegerColumn(column->type) && (peek.length == 2 || peek.length == 4);
    ZOX0_ExtractDataField(&cursor, end, &field, integer ? 'C' : 0);
    if (offset + width > rowSize) {
      LOQ1_TRACE(loq1::kError, "Error: offset=%d > rowSize=%d", static_cast<int>(offset),
                 static_cast<int>(rowSize));
      definition.printSelf();
      continue;
    }
    char* target = out->row.data() + offset;
    if (field.length == 0) {
      if (isIntegerColumn(column->type)) {
        std::memset(target, 0, width);
      } else if (width > 0) {
        *target = '^';
      }
      out->noValueFlag = 1;
      out->missingColumns.push_back(c);
      continue;
    }
    size_t copy = field.length;
    if (copy > width) {
      LOQ1_TRACE(loq1::kError, "Warning: value of %u bytes for column %d of <%s> cut to %d",
                 field.length, c, definition.tableName().c_str(), static_cast<int>(width));
      copy = width;
    }
    if (integer) {
      // A 2-byte value in a 4-byte column keeps its sign over the column.
      int32_t number = field.asInt32();
      if (width == 4) {
        std::memcpy(target, &number, 4);
      } else if (width == 2) {
        int16_t shortNumber = static_cast<int16_t>(number);
        std::memcpy(target, &shortNumber, 2);
      } else {
        std::memcpy(target, field.value, copy);
      }
    } else {
      std::memcpy(target, field.value, copy);
    }
  }
  if (dropped > 0) {
    LOQ1_TRACE(loq1::kError, "Warning: %d values beyond the %d columns of <%s> dropped", dropped,
               columns, definition.tableName().c_str());
  }
  return DataMessageResult::kRow;
}

bool processOptLog(const char* row, size_t rowSize) {
  if (row == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: data was NULL.");
    return false;
  }
  constexpr size_t kActionRowMinimum = 1748;
  if (rowSize < kActionRowMinimum) {
    LOQ1_TRACE(loq1::kError, "Error: action row of %zu bytes is shorter than %zu; not logged",
               rowSize, kActionRowMinimum);
    return false;
  }
  int32_t actionID = 0;
  std::memcpy(&actionID, row + 1744, 4);
  char number[16];
  std::snprintf(number, sizeof(number), "%" PRId32, actionID);
  const std::string line = std::string(number) + " " + fieldText(row, 48, 64, true) + " " +
                           fieldText(row, 112, 32, true) + " STATUS=" +
                           fieldText(row, 1424, 64, true) + " " + fieldText(row, 144, 256, true) +
                           " " + fieldText(row, 400, 1024, true);
  QVAGX_insert_log("XOACTION", line.c_str(), "XO");
  for (size_t i = 0; i < 32; ++i) {
    if (row[1488 + i] != ' ') {
      const std::string second =
          std::string(number) + " " + fieldText(row, 1488 + i, 256 - i, false);
      QVAGX_insert_log("XOACTION", second.c_str(), "XO");
      break;
    }
  }
  return true;
}

namespace {

// One group's data-arrival thread: its state, set up once from the table definition, and the
// steps of one message.
class DataArrival {
 public:
  explicit DataArrival(userDataInfo& definition);
  void run();

 private:
  enum class Outcome { kNext, kError, kCancelled };

  // Places the wait again after it was lost; false when the definition is stopping.
  bool placeLostWaitAgain();
  Outcome processMessage(uint32_t length);
  // The row cache of the source, made and recorded in the source's registry entry on its first
  // row; for a source without an entry, the cache the registry keeps aside for it
  // (cachePending_), or none (the row is dropped) when it keeps no more.
  Outcome cacheOf(const std::string& source, std::shared_ptr<dataList>* cache);
  // Event tables: the table manager, and the subnode name of the source in eventSubnode_.
  Outcome eventManagerFor(const std::string& source, TableManager** manager);
  void registerKeys(dataList& cache);
  void traceEnd(bool error) const;

  userDataInfo& definition_;
  const std::string applKey_;
  const std::string tableName_;
  const std::string attrGroup_;
  const std::string release_;
  const std::string prefix_;
  const std::string subnodeSuffix_;
  const bool writeOptlog_;
  const bool actionGroup_;
  const bool eventTable_;
  const RowLayout layout_;
  std::vector<uint8_t> buffer_;
  DchWait* wait_ = nullptr;
  // Whether the wait brought a message since it was placed, and the pause before a wait lost
  // without one is placed again.
  bool delivered_ = false;
  std::chrono::milliseconds lostPause_ = kPlaceRetryFirst;
  bool keysRegistered_ = false;
  bool cachePending_ = false;  // the last row's cache waits for its source's entry
  std::string lastSource_;
  std::string eventSubnode_;
  std::string eventSubnodeSource_;
  bool eventSubnodeBuilt_ = false;
  DataMessageRow message_;
};

std::string subnodeSuffixOf(const userDataInfo& definition) {
  const char* suffix =
      definition.entry() != nullptr ? definition.entry()->getSubnodeSuffix() : nullptr;
  return suffix != nullptr ? suffix : "";
}

DataArrival::DataArrival(userDataInfo& definition)
    : definition_(definition),
      applKey_(definition.applKey()),
      tableName_(definition.tableName()),
      attrGroup_(definition.attrGroup()),
      release_(tableName_.size() >= 2 ? tableName_.substr(tableName_.size() - 2) : std::string()),
      prefix_(ZOX0_QueryProductSpec(dch::kProductSpecInstanceName).value_or("")),
      subnodeSuffix_(subnodeSuffixOf(definition)),
      writeOptlog_(getWriteOptlog() == 'Y'),
      actionGroup_(definition.applName() == dch::kAgentApplName && attrGroup_ == "ACTION"),
      eventTable_(definition.sampleType() == 'E'),
      layout_(layoutOf(definition)) {}

void DataArrival::run() {
  const size_t columns =
      static_cast<size_t>(std::max<int16_t>(definition_.getNumberColumns(), 0));
  // Each value is a field of its own, with a 6-byte header, besides the row's bytes.
  const size_t bufferSize =
      size_t{definition_.rowSize()} + (kDchFieldHeaderSize + 4) * (columns + 1) + 352;
  try {
    buffer_.resize(bufferSize);
  } catch (const std::bad_alloc&) {
    LOQ1_TRACE(loq1::kError, "Error: unable to allocate buffer of %zu bytes.", bufferSize);
    return;
  }
  wait_ = placeDataWait(definition_);
  if (wait_ == nullptr) return;

  Outcome outcome = Outcome::kNext;
  while (outcome == Outcome::kNext) {
    int rc = dc_waitOnData(wait_, buffer_.data(), buffer_.size());
    if (rc == -1) {
      outcome = Outcome::kCancelled;
    } else if (rc != 0) {
      if (!placeLostWaitAgain()) outcome = Outcome::kCancelled;
    } else {
      delivered_ = true;
      const uint32_t length = dchMessageLength(buffer_.data(), buffer_.size());
      if (length < kDchLengthWordSize || length > buffer_.size()) continue;
      outcome = processMessage(length);
    }
  }

  traceEnd(outcome == Outcome::kError);
  definition_.detachClientObject(outcome == Outcome::kCancelled);
  if (wait_ != nullptr && dc_waitOnDataDestroy(wait_) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dc_waitOnDataDestroy failed for applKey <%s> attrGroup <%s>",
               applKey_.c_str(), attrGroup_.c_str());
  }
}

bool DataArrival::placeLostWaitAgain() {
  // The wait is lost (its connection went, or the DCH dropped it): the group's rows would go
  // nowhere, so it is placed again.
  LOQ1_TRACE(loq1::kError, "Error: from dc_waitOnData for <%s/%s>; placing the wait again.",
             applKey_.c_str(), attrGroup_.c_str());
  definition_.detachClientObject(false);
  dc_waitOnDataDestroy(wait_);
  wait_ = nullptr;
  // Lost before it brought anything (a DCH that refuses it, or closes each new connection):
  // placed again at once, it would be lost again at once, as fast as the DCH answers.
  if (delivered_) {
    lostPause_ = kPlaceRetryFirst;
  } else {
    if (!definition_.pauseBeforeRetry(lostPause_)) return false;
    lostPause_ = std::min(lostPause_ * 2, kPlaceRetryLongest);
  }
  delivered_ = false;
  wait_ = placeDataWait(definition_);
  return wait_ != nullptr;
}

DataArrival::Outcome DataArrival::processMessage(uint32_t length) {
  // A message that is not a row (traced) loses only itself.
  if (buildDataMessageRow(buffer_.data(), length, definition_, prefix_, &message_) !=
      DataMessageResult::kRow) {
    return Outcome::kNext;
  }
  lastSource_ = message_.sourceName;
  std::shared_ptr<dataList> cache;
  Outcome outcome = cacheOf(message_.sourceName, &cache);
  if (outcome != Outcome::kNext || !cache) return outcome;
  TableManager* manager = nullptr;
  if (eventTable_) {
    outcome = eventManagerFor(message_.sourceName, &manager);
    if (outcome != Outcome::kNext) return outcome;
  }
  registerKeys(*cache);
  cache->setTableDefinition(layout_);

  if (writeOptlog_ && actionGroup_) processOptLog(message_.row.data(), message_.row.size());

  bool taken = false;
  if (message_.controlField == kCloseSet) {
    cache->addEntry(0x10, nullptr, 0);
  } else {
    std::vector<char> row = std::move(message_.row);
    taken = cache->addEntry(message_.controlField, &row, message_.noValueFlag,
                            message_.missingColumns) == 0;
  }
  // Only a row the cache took is pushed; otherwise the previous row would go again. A source
  // without its entry has no subnode to push to yet: its rows wait in the cache.
  if (eventTable_ && taken && !cachePending_) {
    if (auto* consumer = dynamic_cast<EventConsumer*>(manager)) {
      cache->emitEvent(consumer, eventSubnode_);
    }
  }
  return Outcome::kNext;
}

DataArrival::Outcome DataArrival::cacheOf(const std::string& source,
                                          std::shared_ptr<dataList>* cache) {
  samplesList* registry = getSamplesList();
  *cache = registry != nullptr ? registry->getDataList(applKey_, tableName_, source) : nullptr;
  if (*cache) {
    (*cache)->setTTL(definition_.TTL());
    cachePending_ = false;
    return Outcome::kNext;
  }
  std::shared_ptr<dataList> made;
  try {
    made = std::make_shared<dataList>(applKey_, tableName_, source,
                                      static_cast<int16_t>(definition_.rowSize()),
                                      definition_.TTL());
  } catch (const std::bad_alloc&) {
    LOQ1_TRACE(loq1::kError, "Error: dataList creation failed");
    return Outcome::kError;
  }
  keysRegistered_ = false;
  cachePending_ = false;
  if (registry != nullptr && registry->updateDataList(applKey_, attrGroup_, source, made) == 0) {
    *cache = std::move(made);
    return Outcome::kNext;
  }
  // A source without a registry entry is not yet known (its online processing is still under
  // way: the first rows of a source, or those sent again when the wait is placed, can come
  // first) or has gone offline while its rows were on their way. Its rows are kept aside for
  // the entry its online processing makes, never waited for, so that the rows of the group's
  // other sources behind them are never held up; they are dropped only when too many sources
  // are set aside.
  *cache = registry != nullptr ? registry->pendingDataList(applKey_, attrGroup_, source, made)
                               : nullptr;
  cachePending_ = *cache != nullptr;
  if (!*cache) {
    LOQ1_TRACE(loq1::kError, "Warning: row of <%s/%s/%s> dropped: the source has no registry entry",
               applKey_.c_str(), attrGroup_.c_str(), source.c_str());
  } else if (*cache == made) {
    LOQ1_TRACE(loq1::kError,
               "Note: rows of <%s/%s/%s> are kept for the source, which has no registry entry yet",
               applKey_.c_str(), attrGroup_.c_str(), source.c_str());
  }
  return Outcome::kNext;
}

DataArrival::Outcome DataArrival::eventManagerFor(const std::string& source,
                                                  TableManager** manager) {
  tableManagerList* managers = getTableManagerList();
  *manager = managers != nullptr
                 ? managers->getTblMgr(definition_.applNameRR().c_str(), tableName_.c_str())
                 : definition_.tableManager();
  if (*manager == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: getting TableManager for <%s/%s>",
               definition_.applNameRR().c_str(), tableName_.c_str());
    return Outcome::kError;
  }
  if (!eventSubnodeBuilt_ || source != eventSubnodeSource_) {
    char name[kSubnodeNameMax + 1] = {};
    if (ZOXA_SetSubnodeName(definition_.applName().c_str(), attrGroup_.c_str(), source.c_str(),
                            release_.c_str(), name, nullptr,
                            subnodeSuffix_.empty() ? nullptr : subnodeSuffix_.c_str()) == 0) {
      eventSubnode_ = name;
    } else {
      eventSubnode_ = source;
    }
    eventSubnodeSource_ = source;
    eventSubnodeBuilt_ = true;
  }
  return Outcome::kNext;
}

void DataArrival::registerKeys(dataList& cache) {
  // A cache that has its keys already (the thread of an earlier definition gave them) keeps
  // them: a second set would match no row.
  if (!keysRegistered_ && cache.getKeyDataCount() == 0) {
    for (int c = 1; c < definition_.getNumberColumns(); ++c) {
      const attrInfo_t* column = definition_.getAttrInfo(c);
      if (column->keyed) cache.addKey(c, column->type, column->offset, column->length);
    }
  }
  keysRegistered_ = true;
}

void DataArrival::traceEnd(bool error) const {
  if (!error) return;
  if (applKey_.empty() || attrGroup_.empty() || lastSource_.empty()) {
    LOQ1_TRACE(loq1::kError, "Exiting data collection thread because of previous error");
  } else {
    LOQ1_TRACE(loq1::kError,
               "Exiting data collection thread for applKey <%s> attrGroup <%s> sourceName <%s> "
               "because of previous error",
               applKey_.c_str(), attrGroup_.c_str(), lastSource_.c_str());
  }
}

}  // namespace

void waitOnDP(userDataInfo& definition) { DataArrival(definition).run(); }
