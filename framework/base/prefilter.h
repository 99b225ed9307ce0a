// Single-column pre-filters: a set of literal values for one character column of the framework's
// data rows, so that a row can be tested for membership before it goes any further.
//
// One array serves one thread at a time (ProcessRow uses a value buffer of the array), and its
// values are added before rows are processed.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/base/ordered_array.h"

class PFSingleColumnArray {
 public:
  // The column is name1.name2.name3 (each cut to 11 characters), `len` bytes at `offset` in rows
  // of `rowlen` bytes; `oper` is kept and printed only. The status is 1 (traced) unless the type
  // is 9 (character), 0 < len, 0 <= offset and offset + len <= rowlen.
  PFSingleColumnArray(const char* name1, const char* name2, const char* name3, int oper, int type,
                      int len, int rowlen, int offset);
  ~PFSingleColumnArray();
  PFSingleColumnArray(const PFSingleColumnArray&) = delete;
  PFSingleColumnArray& operator=(const PFSingleColumnArray&) = delete;

  // Adds a value (`length` bytes, or a terminated text when `length` is 0), padded with blanks to
  // the column's width. 0 added; 3 already in the set; 1 error (traced) or a status other than 0,
  // which is answered as it is.
  int AddFilter(const char* value, int length);
  // The stored form of a value: `length` bytes (a terminated text with 0) padded with blanks to
  // the column's width and terminated, in *text (new[], the caller's), its width in *size.
  // 0, or 1 (traced) for a value longer than the column or an allocation failure.
  int MakeCharFilter(const char* value, int length, char** text, int* size);
  // 1 when the row's column value is in the set (compared exactly, up to a first zero byte), else
  // 0. The row holds at least rowlen bytes.
  int ProcessRow(const char* row);
  // 1 when the text is in the set, else 0.
  int FindEntry(const char* text);
  void PrintSelf();

  int status() const { return status_; }
  long count() const { return values_.Count(); }

 private:
  // The ordered array with its search open to the filter.
  class Values : public OrderedArray {
   public:
    Values() : OrderedArray(QVAGX_strcmp, 50) {}
    using OrderedArray::match;
  };

  int32_t status_ = 0;
  Values values_;  // key and value are the same padded text, new[] of this object
  char name1_[12];
  char name2_[12];
  char name3_[12];
  int32_t len_;
  int32_t oper_;
  int32_t type_;
  int32_t rowlen_;
  int32_t offset_;
  std::unique_ptr<char[]> valueBuffer_;  // len + 1 bytes: blanks, then the terminator
};

class PreFilterSingleColumn {
 public:
  // Builds the array; when it cannot be allocated, traces that prefiltering is ignored for the
  // column (whatever the trace level) and keeps none.
  PreFilterSingleColumn(const char* name1, const char* name2, const char* name3, int oper,
                        int type, int len, int rowlen, int offset);
  ~PreFilterSingleColumn();
  PreFilterSingleColumn(const PreFilterSingleColumn&) = delete;
  PreFilterSingleColumn& operator=(const PreFilterSingleColumn&) = delete;

  // The array's answers; 0 without a usable array.
  int AddFilter(const char* value, int length);
  int ProcessRow(const char* row);

  PFSingleColumnArray* array() const { return array_; }

 private:
  PFSingleColumnArray* array_;
};
