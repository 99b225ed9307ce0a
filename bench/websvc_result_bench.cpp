// Result output of the web-services server: 100,000 rows of 20 mixed columns (integers with and
// without scale and enumerations, small integers, blank-padded character and Unicode texts, one
// of them with markup to escape) through WSQL_Request::writeRow, against a baseline in the same
// run that formats the same values, one snprintf each (element tags included), into a reserved
// string. Prints one line with both times and the ratio baseline / writeRow (target: 0.5 or more).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hub/sql1.h"
#include "websvc/catalog.h"
#include "websvc/hub.h"
#include "websvc/request.h"
#include "websvc/testsupport/recording_response.h"

namespace {

// Times two renderings of the same 20 fixed columns, one after the other. makeColumns builds the
// raw cell bytes, makeTable the matching table description, and main joins them through
// descriptors that point into the column data. Both loops then render the same bytes for every
// row, so the ratio compares only the formatting. All preparation stays outside the timed parts.
constexpr int kRows = 100000;
constexpr int kColumns = 20;
// Both loops count and empty their buffer after this many rows. As 100,000 is a multiple of 1,000,
// the last row is followed by such a step too and the byte totals are complete.
constexpr int kFlushRows = 1000;

struct Column {
  std::string name;
  int type;
  std::vector<unsigned char> data;
  uint16_t length;
};

std::vector<Column> makeColumns() {
  std::vector<Column> columns;
  for (int i = 0; i < kColumns; ++i) {
    Column column;
    column.name = "SMP.COL" + std::to_string(i);
    // Filled with blanks and not zeros, so that a text copied without its terminator is already
    // padded up to its column length.
    column.data.assign(64, ' ');
    switch (i % 5) {
      case 0: case 1: {
        column.type = 496;
        // Column 0 gets exactly 12345, the value that makeTable gives an enumeration entry;
        // columns 1, 5, 6 and so on get 12346, 12350, 12351.
        int32_t value = 12345 + i;
        std::memcpy(column.data.data(), &value, 4);
        column.length = 4;
        break;
      }
      case 2: {
        column.type = 500;
        int16_t value = static_cast<int16_t>(-7 * i);
        std::memcpy(column.data.data(), &value, 2);
        column.length = 2;
        break;
      }
      case 3: {
        column.type = 452;
        // Only column 3 holds characters that XML must escape; columns 8, 13 and 18 take the plain
        // text.
        const char* text = i == 3 ? "Disk <C:> & more" : "Primary:AGENT1:NT";
        std::memcpy(column.data.data(), text, std::strlen(text));
        column.length = 32;
        break;
      }
      default: {
        column.type = 1022;
        // The literal is split because "e" is a hex digit: written in one piece, the escape \xA9
        // would swallow it.
        const char* text = "Donn\xC3\xA9" "es";
        std::memcpy(column.data.data(), text, std::strlen(text));
        column.length = 24;
        break;
      }
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

std::unique_ptr<WSQL_Table> makeTable(const std::vector<Column>& columns) {
  auto table = std::make_unique<WSQL_Table>("SMP.BENCH", "Bench", "bench");
  for (int i = 0; i < kColumns; ++i) {
    // Drops the four characters of "SMP.", so "SMP.COL7" becomes "COL7".
    std::string name = columns[i].name.substr(4);
    std::string attribute = "Attribute_" + std::to_string(i);
    auto column = std::make_unique<WSQL_Column>(name, attribute.c_str(), false);
    column->SetType(columns[i].type);
    if (i == 1) column->SetScale(2);
    if (i == 0) {
      WSQL_Enum entry("Twelve", nullptr);
      entry.addVali("12345");
      column->SetEnumerations({entry});
    }
    table->AddColumn(std::move(column));
  }
  return table;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  std::vector<Column> columns = makeColumns();
  std::vector<SQL1_Column> descriptors(kColumns);
  for (int i = 0; i < kColumns; ++i) {
    // The data and name pointers lead into `columns`, which must therefore stay alive and
    // unchanged until the last row is written.
    descriptors[i] = SQL1_Column{static_cast<int16_t>(columns[i].type), columns[i].length, 64,
                                 columns[i].data.data(),
                                 static_cast<uint16_t>(columns[i].name.size()),
                                 columns[i].name.c_str()};
  }
  SQL1_Descriptors output{kColumns, descriptors.data()};

  WSQL_Hub hub("BENCH", "bench", "bench");
  RecordingResponse writer;
  WSQL_Request request(&hub, &writer);
  request.setTableForTest(makeTable(columns));
  std::vector<const WSQL_Column*> list;
  // Needs the table set just before. It runs once, ahead of the clock, and writeRow takes the same
  // `list` for every row.
  request.cacheAttributes(list, output);

  size_t written = 0;
  auto start = std::chrono::steady_clock::now();
  for (int row = 0; row < kRows; ++row) {
    request.writeRow(output, list);
    if ((row + 1) % kFlushRows == 0) {
      written += writer.getBuffer()->length();
      writer.getBuffer()->clear();
    }
  }
  auto writeRowTime = std::chrono::steady_clock::now() - start;

  // Baseline: the same values, one snprintf each, into a reserved string.
  std::string baseline;
  // One baseline row is 870 bytes, so 1,000 rows need 870,000, below the 1,048,576 reserved: the
  // string never has to grow while it is timed.
  baseline.reserve(1 << 20);
  size_t baselineBytes = 0;
  char piece[256];
  start = std::chrono::steady_clock::now();
  for (int row = 0; row < kRows; ++row) {
    baseline += "<ROW>\n";
    for (int i = 0; i < kColumns; ++i) {
      const Column& column = columns[i];
      int n;
      if (column.type == 496) {
        int32_t value;
        std::memcpy(&value, column.data.data(), 4);
        n = std::snprintf(piece, sizeof piece, "<Attribute_%d>%d</Attribute_%d>\n", i, value, i);
      } else if (column.type == 500) {
        int16_t value;
        std::memcpy(&value, column.data.data(), 2);
        n = std::snprintf(piece, sizeof piece, "<Attribute_%d>%d</Attribute_%d>\n", i, value, i);
      } else {
        // The precision is needed because the cell bytes have no terminator. Padding blanks and
        // markup are copied as they are, so the baseline does no trimming and no escaping.
        n = std::snprintf(piece, sizeof piece, "<Attribute_%d>%.*s</Attribute_%d>\n", i,
                          static_cast<int>(column.length), column.data.data(), i);
      }
      baseline.append(piece, static_cast<size_t>(n));
    }
    baseline += "</ROW>\n";
    if ((row + 1) % kFlushRows == 0) {
      baselineBytes += baseline.size();
      baseline.clear();
    }
  }
  auto baselineTime = std::chrono::steady_clock::now() - start;

  // A ratio of 0.5 means that writeRow took twice as long as the baseline; above 1 it was faster.
  // A missed target shows only in this line, not in the exit code.
  std::printf(
      "websvc_result_bench: %d rows x %d columns: writeRow %.3f s (%zu bytes), snprintf baseline "
      "%.3f s (%zu bytes), ratio baseline/writeRow %.2f (target >= 0.5)\n",
      kRows, kColumns, seconds(writeRowTime), written, seconds(baselineTime), baselineBytes,
      seconds(baselineTime) / seconds(writeRowTime));
  return 0;
}
