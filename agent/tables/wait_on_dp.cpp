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

void waitOnDP(userDataInfo& definition) {
  const std::string applKey = definition.applKey();
  const std::string tableName = definition.tableName();
  const std::string attrGroup = definition.attrGroup();
  const std::string release =
      tableName.size() >= 2 ? tableName.substr(tableName.size() - 2) : std::string();
  const size_t columns = static_cast<size_t>(std::max<int16_t>(definition.getNumberColumns(), 0));
  // Each value is a field of its own, with a 6-byte header, besides the row's bytes.
  const size_t bufferSize =
      size_t{definition.rowSize()} + (kDchFieldHeaderSize + 4) * (columns + 1) + 352;
  const std::string prefix = ZOX0_QueryProductSpec(dch::kProductSpecInstanceName).value_or("");
  const bool writeOptlog = getWriteOptlog() == 'Y';
  const bool actionGroup = definition.applName() == dch::kAgentApplName && attrGroup == "ACTION";
  const bool eventTable = definition.sampleType() == 'E';
  const RowLayout layout = layoutOf(definition);
  const char* suffix =
      definition.entry() != nullptr ? definition.entry()->getSubnodeSuffix() : nullptr;
  const std::string subnodeSuffix = suffix != nullptr ? suffix : "";

  std::vector<uint8_t> buffer;
  try {
    buffer.resize(bufferSize);
  } catch (const std::bad_alloc&) {
    LOQ1_TRACE(loq1::kError, "Error: unable to allocate buffer of %zu bytes.", bufferSize);
    return;
  }
  DchWait* wait = placeDataWait(definition);
  if (wait == nullptr) return;

  enum { kRunning, kError, kCancelled } state = kRunning;
  // Whether the wait brought a message since it was placed, and the pause before a wait lost
  // without one is placed again.
  bool delivered = false;
  std::chrono::milliseconds lostPause = kPlaceRetryFirst;
  bool keysRegistered = false;
  std::string lastSource;
  std::string eventSubnode;
  std::string eventSubnodeSource;
  bool eventSubnodeBuilt = false;
  DataMessageRow message;
  while (state == kRunning) {
    int rc = dc_waitOnData(wait, buffer.data(), buffer.size());
    if (rc == -1) {
      state = kCancelled;
      break;
    }
    if (rc != 0) {
      // The wait is lost (its connection went, or the DCH dropped it): the group's rows would
      // go nowhere, so it is placed again.
      LOQ1_TRACE(loq1::kError, "Error: from dc_waitOnData for <%s/%s>; placing the wait again.",
                 applKey.c_str(), attrGroup.c_str());
      definition.detachClientObject(false);
      dc_waitOnDataDestroy(wait);
      wait = nullptr;
      // Lost before it brought anything (a DCH that refuses it, or closes each new connection):
      // placed again at once, it would be lost again at once, as fast as the DCH answers.
      if (delivered) {
        lostPause = kPlaceRetryFirst;
      } else {
        if (!definition.pauseBeforeRetry(lostPause)) {
          state = kCancelled;
          break;
        }
        lostPause = std::min(lostPause * 2, kPlaceRetryLongest);
      }
      delivered = false;
      wait = placeDataWait(definition);
      if (wait == nullptr) {
        state = kCancelled;
        break;
      }
      continue;
    }
    delivered = true;
    const uint32_t length = dchMessageLength(buffer.data(), buffer.size());
    if (length < kDchLengthWordSize || length > buffer.size()) continue;
    // A message that is not a row (traced) loses only itself.
    if (buildDataMessageRow(buffer.data(), length, definition, prefix, &message) !=
        DataMessageResult::kRow) {
      continue;
    }
    lastSource = message.sourceName;

    samplesList* registry = getSamplesList();
    std::shared_ptr<dataList> cache =
        registry != nullptr ? registry->getDataList(applKey, tableName, message.sourceName)
                            : nullptr;
    if (cache) {
      cache->setTTL(definition.TTL());
    } else {
      try {
        cache = std::make_shared<dataList>(applKey, tableName, message.sourceName,
                                           static_cast<int16_t>(definition.rowSize()),
                                           definition.TTL());
      } catch (const std::bad_alloc&) {
        LOQ1_TRACE(loq1::kError, "Error: dataList creation failed");
        state = kError;
        break;
      }
      // A source without a registry entry has gone offline (its rows may still be on their way)
      // or is not yet known: its row is dropped, so that the rows of the group's other sources
      // behind it are never held up.
      registry = getSamplesList();
      if (registry == nullptr ||
          registry->updateDataList(applKey, attrGroup, message.sourceName, cache) != 0) {
        LOQ1_TRACE(loq1::kError,
                   "Warning: row of <%s/%s/%s> dropped: the source has no registry entry",
                   applKey.c_str(), attrGroup.c_str(), message.sourceName.c_str());
        continue;
      }
      keysRegistered = false;
    }

    TableManager* manager = nullptr;
    if (eventTable) {
      tableManagerList* managers = getTableManagerList();
      manager = managers != nullptr
                    ? managers->getTblMgr(definition.applNameRR().c_str(), tableName.c_str())
                    : definition.tableManager();
      if (manager == nullptr) {
        LOQ1_TRACE(loq1::kError, "Error: getting TableManager for <%s/%s>",
                   definition.applNameRR().c_str(), tableName.c_str());
        state = kError;
        break;
      }
      if (!eventSubnodeBuilt || message.sourceName != eventSubnodeSource) {
        char name[kSubnodeNameMax + 1] = {};
        if (ZOXA_SetSubnodeName(definition.applName().c_str(), attrGroup.c_str(),
                                message.sourceName.c_str(), release.c_str(), name, nullptr,
                                subnodeSuffix.empty() ? nullptr : subnodeSuffix.c_str()) == 0) {
          eventSubnode = name;
        } else {
          eventSubnode = message.sourceName;
        }
        eventSubnodeSource = message.sourceName;
        eventSubnodeBuilt = true;
      }
    }

    // A cache that has its keys already (the thread of an earlier definition gave them) keeps
    // them: a second set would match no row.
    if (!keysRegistered && cache->getKeyDataCount() == 0) {
      for (int c = 1; c < definition.getNumberColumns(); ++c) {
        const attrInfo_t* column = definition.getAttrInfo(c);
        if (column->keyed) cache->addKey(c, column->type, column->offset, column->length);
      }
    }
    keysRegistered = true;
    cache->setTableDefinition(layout);

    if (writeOptlog && actionGroup) processOptLog(message.row.data(), message.row.size());

    bool taken = false;
    if (message.controlField == kCloseSet) {
      cache->addEntry(0x10, nullptr, 0);
    } else {
      std::vector<char> row = std::move(message.row);
      taken = cache->addEntry(message.controlField, &row, message.noValueFlag,
                              message.missingColumns) == 0;
    }
    // Only a row the cache took is pushed; otherwise the previous row would go again.
    if (eventTable && taken) {
      if (auto* consumer = dynamic_cast<EventConsumer*>(manager)) {
        cache->emitEvent(consumer, eventSubnode);
      }
    }
  }

  if (state == kError) {
    if (applKey.empty() || attrGroup.empty() || lastSource.empty()) {
      LOQ1_TRACE(loq1::kError, "Exiting data collection thread because of previous error");
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Exiting data collection thread for applKey <%s> attrGroup <%s> sourceName <%s> "
                 "because of previous error",
                 applKey.c_str(), attrGroup.c_str(), lastSource.c_str());
    }
  }
  definition.detachClientObject(state == kCancelled);
  if (wait != nullptr && dc_waitOnDataDestroy(wait) != 0) {
    LOQ1_TRACE(loq1::kError, "Error: dc_waitOnDataDestroy failed for applKey <%s> attrGroup <%s>",
               applKey.c_str(), attrGroup.c_str());
  }
}
