// The in-memory definition of an application's attribute groups: one userDataListEntry per
// group, owning the group's table definition (userDataInfo) with its columns (attrInfo_t), row
// layout, table name, table-manager link and data-arrival thread.
//
// Ownership and lifetime:
//  - An entry owns its table definition through a std::shared_ptr; the table manager's link (set
//    through the adapter seam, table_adapters.h) holds another counted reference, so a sample that
//    took the definition from its manager keeps it alive while the application goes offline.
//  - The definition is linked to its manager only once its columns are complete
//    (prepareAttributesImages); after that its fields do not change except the DCH wait handle,
//    so readers take no lock.
//  - The entry's destructor stops the definition (stop()): unlinks the manager, cancels the
//    thread's DCH wait and joins the thread. A definition never set up has no thread to stop.
//
// Threads: entries are built on the application's probe thread; the data-arrival thread reads the
// definition and attaches/detaches its DCH wait under the definition's lock; framework threads
// read the definition through the adapters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TableManager;
class DchWait;
class userDataListEntry;

// Column type codes.
constexpr int16_t kAttrTypeInteger = 1;
constexpr int16_t kAttrTypeString = 2;
constexpr int16_t kAttrTypeEnumInteger = 4;
constexpr int16_t kAttrTypeEnumString = 5;
constexpr int16_t kAttrTypeTimestamp = 9;
constexpr int16_t kAttrTypeUnicode = 10;

// Longest enumeration text scanned for its closing brace.
constexpr int kMaxEnumLength = 8192;
// Largest column length and offset (the catalogue holds four digits) and row size.
constexpr int kMaxColumnLength = 9999;
constexpr int kMaxColumnOffset = 9999;
constexpr int kMaxRowSize = 32767;

// One column.
struct attrInfo_t {
  std::string attrName;
  std::string columnName;  // "ORIGINNODE", or "XO" and the column number
  std::string typeImage;
  std::optional<std::string> enumStr;
  std::optional<std::string> captionStr, whscStr, agtypStr, agprfStr, optionStr, behavStr;
  int32_t min = 0;
  int32_t max = 0;
  int16_t type = 0;
  int16_t length = 0;
  int16_t keyed = 0;
  int16_t atomic = 0;
  int16_t precision = 0;
  int16_t scale = 0;
  int16_t unicode = 0;
  int16_t whkey = -1;
  int16_t agtim = 0;
  int16_t deprecated = 0;
  int16_t offset = 0;
};

// The table definition of one attribute group.
class userDataInfo : public std::enable_shared_from_this<userDataInfo> {
 public:
  // Builds the names and table name, shuts the previous release's manager down when the release
  // changed, and finds or creates the table's manager (not yet linked to this definition). An
  // entry in error gets a definition that is not set up.
  explicit userDataInfo(userDataListEntry* entry);
  ~userDataInfo();
  userDataInfo(const userDataInfo&) = delete;
  userDataInfo& operator=(const userDataInfo&) = delete;

  // Builds the columns from the attribute list ("name,type,length:" tokens) and the help block,
  // then links the manager and starts the data-arrival thread. 0 or 1. Called once.
  int16_t prepareAttributesImages(const char* attrList, const char* helpBlock);
  int16_t startWaitOnDPthread();
  // Unlinks the manager, cancels the thread's DCH wait and joins the thread. Idempotent; the
  // owning entry calls it before it lets its reference go.
  void stop();

  // Writes tableName: application key, checksum of the group name, release (`release` or RR).
  void generateTableName(const char* release);
  // Offset, length and type of the column named `columnName`; type -1 when none.
  void columnInfo(const char* columnName, int* offset, int* length, int* type) const;
  // The column `index` (column 0 is the origin node); unchecked, as the callers in the
  // definition's own code know their range.
  const attrInfo_t* getAttrInfo(int index) const { return &attrInfo_[index]; }
  // The column `index`, or null outside the table's columns (numbers from filter text).
  const attrInfo_t* getAttrInfoChecked(int index) const;
  int16_t getNumberColumns() const { return noOfColumns_; }
  const char* getTableName() const { return tableName_.c_str(); }
  void printSelf() const;

  // ---- data-arrival thread ---------------------------------------------------------------
  // The thread hands over its open DCH wait; false when the definition is stopping (the thread
  // then destroys the wait and ends).
  bool attachClientObject(DchWait* wait);
  // The thread takes its wait back before destroying it; a stop() after this cancels nothing.
  // `cancelled`: the wait ended because it was cancelled (signals the terminate condition).
  void detachClientObject(bool cancelled);
  // The thread's pause before it tries again to place its wait: false at once, or as soon as
  // stop() comes during it.
  bool pauseBeforeRetry(std::chrono::milliseconds pause);

  const std::string& applName() const { return applName_; }
  const std::string& applKey() const { return applKey_; }
  const std::string& applNameRR() const { return applNameRR_; }
  const std::string& tableName() const { return tableName_; }
  const std::string& attrGroup() const { return attrGroup_; }
  const std::string& RR() const { return RR_; }
  char sampleType() const { return sampleType_; }
  const std::string& CVRM() const { return CVRM_; }
  const std::string& PVRM() const { return PVRM_; }
  int32_t TTL() const { return TTL_; }
  int16_t status() const { return status_; }
  uint16_t rowSize() const { return rowSize_; }
  userDataListEntry* entry() const { return entry_; }
  TableManager* tableManager() const { return tableManager_; }
  bool setUp() const { return setUp_; }
  // Records in the column array (the exact count once shrunk).
  size_t columnCapacity() const { return attrInfo_.capacity(); }

 private:
  int16_t layoutColumns(const std::string& attrList, const char* helpBlock,
                        std::vector<attrInfo_t>& columns, int& rowSize);

  std::string applName_, applKey_, applNameRR_, tableName_, attrGroup_, RR_;
  char sampleType_ = 0;
  std::string CVRM_, LVRM_, PVRM_;
  int32_t TTL_ = 0;
  std::vector<attrInfo_t> attrInfo_;
  userDataListEntry* entry_;
  TableManager* tableManager_ = nullptr;
  bool linked_ = false;
  bool setUp_ = false;
  bool prepared_ = false;
  int16_t status_ = 0;
  int16_t noOfColumns_ = 0;
  uint16_t rowSize_ = 0;
  // Set by the first stop(): the entry stops the definition and its destructor asks again.
  std::atomic<bool> stopped_{false};

  std::mutex lock_;                    // guards the members below
  std::condition_variable terminate_;  // signalled when the thread's wait was cancelled
  std::condition_variable stopRequested_;  // signalled when stop() begins
  DchWait* clientObject_ = nullptr;
  bool stopping_ = false;
  bool terminated_ = false;
  std::thread thread_;
};

// One attribute group of an application, linked in its application's ring.
class userDataListEntry {
 public:
  // Parses the group record "group,sampleType,TTL,DPtype", links the entry behind `first` (or
  // as a ring of one) and constructs its table definition.
  userDataListEntry(userDataListEntry* first, const char* applNameRR, const char* groupRecord,
                    const char* cvrm, const char* pvrm);
  ~userDataListEntry();
  userDataListEntry(const userDataListEntry&) = delete;
  userDataListEntry& operator=(const userDataListEntry&) = delete;

  int16_t addAttrInfo(const char* attrList, const char* helpBlock);
  bool anyNumericalAttrs() const;
  void printSelf() const;

  const char* getApplNameRR() const { return applNameRR_.c_str(); }
  const char* getAttrGroup() const { return attrGroup_.c_str(); }
  char getSampleType() const { return sampleType_; }
  int32_t getTTL() const { return TTL_; }
  const char* getCvrm() const { return cvrm_.c_str(); }
  const char* getPvrm() const { return pvrm_.c_str(); }
  int16_t getStatus() const { return status_; }
  int16_t getSnmpFlag() const { return snmpFlag_; }
  userDataListEntry* getNext() const { return next_; }
  userDataListEntry* getPrev() const { return prev_; }
  userDataInfo* getUserDataInfo() const { return udi_.get(); }
  std::shared_ptr<userDataInfo> shareUserDataInfo() const { return udi_; }
  const char* getSubnodeSuffix() const {
    return subnodeSuffix_ ? subnodeSuffix_->c_str() : nullptr;
  }

 private:
  std::shared_ptr<userDataInfo> udi_;
  std::string applNameRR_;
  std::string attrGroup_;
  char sampleType_ = 0;
  int32_t TTL_ = 0;
  std::string cvrm_, pvrm_;
  std::optional<std::string> attrInfo_;
  std::optional<std::string> subnodeSuffix_;
  int16_t snmpFlag_ = 0;
  int16_t status_ = 0;
  userDataListEntry* next_;
  userDataListEntry* prev_;
};
