#include "framework/base/prefilter.h"

#include <cstring>
#include <new>

#include "platform/trace/trace.h"

namespace {

constexpr int kCharacterType = 9;

void copyName(char (&destination)[12], const char* name) {
  std::memset(destination, 0, sizeof destination);
  if (name != nullptr) std::strncpy(destination, name, sizeof destination - 1);
}

}  // namespace

PFSingleColumnArray::PFSingleColumnArray(const char* name1, const char* name2, const char* name3,
                                         int oper, int type, int len, int rowlen, int offset)
    : len_(len), oper_(oper), type_(type), rowlen_(rowlen), offset_(offset) {
  copyName(name1_, name1);
  copyName(name2_, name2);
  copyName(name3_, name3);
  if (type != kCharacterType) {
    LOQ1_TRACE(loq1::kError, "Unsupported prefilter datatype: %d, column: %s.%s.%s!", type, name1_,
               name2_, name3_);
    status_ = 1;
    return;
  }
  if (len <= 0) {
    LOQ1_TRACE(loq1::kError, "Invalid input row_column_len, column %s.%s.%s!", name1_, name2_,
               name3_);
    status_ = 1;
    return;
  }
  // A column outside the rows would make every ProcessRow read beyond its row.
  if (offset < 0 || rowlen < 0 || static_cast<int64_t>(offset) + len > rowlen) {
    LOQ1_TRACE(loq1::kError, "Invalid column offset %d, length %d, row length %d, column %s.%s.%s!",
               offset, len, rowlen, name1_, name2_, name3_);
    status_ = 1;
    return;
  }
  valueBuffer_.reset(new (std::nothrow) char[static_cast<size_t>(len) + 1]);
  if (!valueBuffer_) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate the value buffer, column %s.%s.%s!", name1_,
               name2_, name3_);
    status_ = 1;
    return;
  }
  std::memset(valueBuffer_.get(), ' ', static_cast<size_t>(len));
  valueBuffer_[len] = '\0';
}

PFSingleColumnArray::~PFSingleColumnArray() {
  for (long i = 0; i < values_.Count(); ++i) delete[] static_cast<char*>(values_[static_cast<int>(i)]);
}

int PFSingleColumnArray::MakeCharFilter(const char* value, int length, char** text, int* size) {
  size_t inputLength = length == 0 ? std::strlen(value) : static_cast<size_t>(length);
  if (inputLength > static_cast<size_t>(len_)) {
    LOQ1_TRACE(loq1::kError, "Input value too long, inputlen:%d, in_len:%d, in:\"%.*s\"!",
               static_cast<int>(inputLength), len_, static_cast<int>(inputLength > 256 ? 256 : inputLength),
               value);
    return 1;
  }
  char* padded = new (std::nothrow) char[static_cast<size_t>(len_) + 1];
  if (padded == nullptr) {
    LOQ1_TRACE(loq1::kError, "Unable to allocate filter value, column %s.%s.%s!", name1_, name2_,
               name3_);
    return 1;
  }
  std::memset(padded, ' ', static_cast<size_t>(len_));
  padded[len_] = '\0';
  std::memcpy(padded, value, inputLength);
  *text = padded;
  *size = len_;
  return 0;
}

int PFSingleColumnArray::AddFilter(const char* value, int length) {
  if (status_ != 0) return status_;
  if (value == nullptr) {
    LOQ1_TRACE(loq1::kError, "Input parm filter is null!");
    return 1;
  }
  if (length < 0) {
    LOQ1_TRACE(loq1::kError, "Input filter length is invalid!");
    return 1;
  }
  char* padded = nullptr;
  int size = 0;
  if (MakeCharFilter(value, length, &padded, &size) != 0) return 1;
  int added = values_.AddEntry(padded, padded);
  int result = added == 0 ? 0 : added == 3 ? 3 : 1;
  if (result == 1) {
    LOQ1_TRACE(loq1::kError, "Error %d adding filter \"%s\", column %s.%s.%s", added, padded,
               name1_, name2_, name3_);
  }
  if (result != 0) delete[] padded;
  return result;
}

int PFSingleColumnArray::ProcessRow(const char* row) {
  if (status_ != 0 || row == nullptr) return 0;
  std::memcpy(valueBuffer_.get(), row + offset_, static_cast<size_t>(len_));
  return values_.match(valueBuffer_.get(), nullptr) >= 0 ? 1 : 0;
}

int PFSingleColumnArray::FindEntry(const char* text) {
  if (text == nullptr) return 0;
  return values_.match(text, nullptr) >= 0 ? 1 : 0;
}

void PFSingleColumnArray::PrintSelf() {
  LOQ1_TRACE(loq1::kDetail,
             "PFSingleColumnArray obj: 0x%p, status: %d, %s.%s.%s, len:%d oper:%d type:%d rowlen:%d "
             "offset:%d",
             static_cast<void*>(this), status_, name1_, name2_, name3_, len_, oper_, type_, rowlen_,
             offset_);
}

PreFilterSingleColumn::PreFilterSingleColumn(const char* name1, const char* name2,
                                             const char* name3, int oper, int type, int len,
                                             int rowlen, int offset)
    : array_(new (std::nothrow)
                 PFSingleColumnArray(name1, name2, name3, oper, type, len, rowlen, offset)) {
  if (array_ == nullptr) {
    LOQ1_Printf(loq1::kError, "Unable to allocate PreFilterArray object!");
    LOQ1_Printf(loq1::kError, "Prefiltering ignored for %.11s.%.11s.%.11s!", name1 ? name1 : "",
                name2 ? name2 : "", name3 ? name3 : "");
  }
}

PreFilterSingleColumn::~PreFilterSingleColumn() { delete array_; }

int PreFilterSingleColumn::AddFilter(const char* value, int length) {
  if (array_ == nullptr || array_->status() != 0) return 0;
  return array_->AddFilter(value, length);
}

int PreFilterSingleColumn::ProcessRow(const char* row) {
  if (array_ == nullptr || array_->status() != 0) return 0;
  return array_->ProcessRow(row);
}
