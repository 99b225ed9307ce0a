// userDataList: one application's attribute groups, a ring of userDataListEntry records reached
// through its first entry, with the lookups and name lists the probe and the file writers use.
//
// The list owns its entries: emptyList (and the destructor) destroys them, each entry unlinking
// itself from the ring. The list lock guards setTableName, the name lists, anyNumericalAttrs and
// printList; getUserDataListEntry and emptyList take none (they run on the probe's thread, which
// owns the list).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/definition_fetch.h"
#include "agent/core/definition_files.h"
#include "agent/core/user_data.h"

class userDataList {
 public:
  // An empty list for application `applName` at version `cvrm` ("vv.rr.mm"), prior version
  // `pvrm`. applNameRR is the name followed by the release.
  userDataList(const char* applName, const char* cvrm, const char* pvrm);
  // Activates application `applName` (see activate). getError() is 0 when the list is usable.
  explicit userDataList(const char* applName);
  ~userDataList();
  userDataList(const userDataList&) = delete;
  userDataList& operator=(const userDataList&) = delete;

  // Builds the entries from the application's three definition texts: one entry per group
  // record of the application text, then each group's columns from its attribute block and the
  // matching help segment. 0 or 1 (the list's status is then 1).
  int16_t buildGroups(const udl::DefinitionTexts& texts);
  // What the file writers read of each group, in list order.
  std::vector<udl::GroupFiles> groupFiles() const;
  // Adds one entry for the group record "group,sampleType,TTL,DPtype". 0 or 1.
  int16_t addAttrGroup(const char* groupRecord);
  // Builds the columns of group `attrGroup`. 0 or 1 (also when no such group).
  int16_t addAttrInfo(const char* attrGroup, const char* attrList, const char* helpBlock);
  // The entry of `attrGroup`; none for an empty or absent name.
  userDataListEntry* getUserDataListEntry(const char* attrGroup) const;
  // Copies the table name of that group's definition into tableName; false when not found.
  bool setTableName(const char* attrGroup);
  // Type 1: every entry; type 2: the entries with a numerical attribute. Table names each
  // followed by ";"; null (status 1) for another type. Valid until the next call.
  const char* tableNameList(int listType);
  // The same for the group names, without the final ";".
  const char* attrGroupList(int listType);
  // Whether the named entry (or any entry when null) has a numerical attribute.
  bool anyNumericalAttrs(const char* attrGroup);
  // Destroys every entry.
  void emptyList();
  void printList();

  userDataListEntry* getList() const { return list_; }
  void setList(userDataListEntry* first) { list_ = first; }
  void clearList() { list_ = nullptr; }

  // The activation: fetches the three definition texts from the DCH server, computes the
  // groups' checksums, decides the version against the work file ("zoxaw" and the application
  // key, in the working directory), builds the groups and, on the first activation or a new
  // version, writes the CAT, ATR and ODI files (into the working directory, the ATR file also
  // into ATTRLIB) and the work file. Needs product-specification item 7 (the affinity). 0, or
  // the failing query's status or 1 (also kept as the list's status); a refused activation
  // writes nothing, so the files of the previous activation stay as they were.
  int16_t activate();
  // Whether the last activation wrote new files.
  bool filesGenerated() const { return generated_; }

  int16_t getError() const { return status_; }
  // Whether the last activation failed because the definition texts could not be fetched from
  // the DCH (not reached, or no answer): a later activation may succeed.
  bool definitionNotFetched() const { return notFetched_; }
  const char* getVersion() const { return cvrm_.c_str(); }
  const char* getRelease() const { return RR_.c_str(); }
  const char* getPriorVersion() const { return pvrm_.c_str(); }
  const char* getProductCode() const { return productCode_.c_str(); }
  void setProductCode(const std::string& code) { productCode_ = code.substr(0, 2); }
  int16_t getNoOfAttrGroups() const { return noOfElements_; }
  void setInitialized(int16_t flag) { initialized_ = flag; }
  int16_t isInitialized() const { return initialized_; }
  const char* getApplName() const { return applName_.c_str(); }
  const char* getApplNameRR() const { return applNameRR_.c_str(); }
  const char* getApplKey() const { return applKey_.c_str(); }
  const char* getTableName() const { return tableName_.c_str(); }
  // The list's lock; readers of the application's generated files hold it while they read.
  std::mutex& getLock() { return listLock_; }

 private:
  template <typename Pick>
  const char* nameList(int listType, std::string& out, bool finalSeparator, Pick pick);

  std::string applName_, applNameRR_, RR_, applKey_, productCode_, tableName_;
  std::string tableNameList_, attrGroupList_;
  std::string cvrm_, pvrm_;
  userDataListEntry* list_ = nullptr;
  int16_t noOfElements_ = 0;
  int16_t status_ = 0;
  int16_t initialized_ = 0;
  bool generated_ = false;
  bool notFetched_ = false;
  std::mutex listLock_;
};

// A cursor over a list: the first entry, then each entry reached by the backward link (the
// order the groups were added), then none, after which it starts again. The caller may destroy
// the current entry after reset().
class userDataListIter {
 public:
  explicit userDataListIter(const userDataList& list) : list_(list) {}
  userDataListEntry* next();
  userDataListEntry* getCurrent() const { return current_; }
  void reset() { current_ = nullptr; }

 private:
  const userDataList& list_;
  userDataListEntry* current_ = nullptr;
};
