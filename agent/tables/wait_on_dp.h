// The data-arrival thread of one application table (one attribute group): it waits as a DCH
// data consumer for the rows that the DCH server forwards for the group, turns each data message
// into one row of the table's layout, finds or creates the row cache of the message's source,
// records a new cache with the source's registry entry, adds the row, pushes event rows to the
// table's manager at once, and copies the agent's own action rows to the framework log.
//
// The table definition starts it (through the agent core's seam) and stops it by cancelling its
// DCH wait (userDataInfo::stop); the thread hands its wait over with attachClientObject and takes
// it back with detachClientObject before destroying it, so a stop at any time, after an error
// included, never hangs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class userDataInfo;

// The thread's body; returns when the wait is cancelled. A wait that cannot be placed, or is
// lost, is placed again after a growing pause (traced and in the framework's message log).
void waitOnDP(userDataInfo& definition);

// A row built from one data message.
struct DataMessageRow {
  std::string sourceName;           // after the shortening rules (may be empty)
  uint16_t controlField = 0;
  std::vector<char> row;            // row size bytes, blanks where nothing was written
  std::vector<int> missingColumns;  // columns whose value was missing
  uint16_t noValueFlag = 0;
};

enum class DataMessageResult {
  kRow,            // a row was built
  kNoSourceName,   // the first field is not the source name: the message is skipped
  kNoControlField, // the second field is not the control field: the message is skipped
};

// Builds the row of one data message (`message`, `length` bytes, length word included) for
// `definition`. Values are copied at their column's offset, at most the column's length; values
// past the last column are dropped; both traced. Never writes outside the row.
DataMessageResult buildDataMessageRow(const uint8_t* message, size_t length,
                                      const userDataInfo& definition,
                                      const std::string& instancePrefix, DataMessageRow* out);

// Writes the action row (of the agent's own ACTION group) to the framework log as one or two
// "XOACTION" lines. False when the row is null or shorter than the fields it is read from.
bool processOptLog(const char* row, size_t rowSize);
