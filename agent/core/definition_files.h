// The three files that describe an application's tables to the monitoring server: the catalogue
// (CAT, fixed-column records), the attribute file (ATR, keyword lines, also copied into the
// directory named by ATTRLIB) and the object-definition file (ODI, "*KEYWORD: value" lines),
// and generateFiles, which writes them with the work file.
//
// The writer collects each file's text group by group; generateFiles then replaces every file
// whole (temporary file, fsync, rename), so a crash or a full disk leaves the old file or the
// new one, never a short one. Values that came from a data provider (help texts, enumeration
// items, attribute names) have their control characters turned into blanks, so they can never
// start a line of their own, and no description line of the ODI file starts with "*".
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/core/definition_version.h"
#include "agent/core/user_data.h"

namespace udl {

// What the writers read of one attribute group.
struct GroupFiles {
  std::string attrGroup;
  char sampleType = 'P';
  int16_t snmpFlag = 0;
  std::string tableName;
  std::vector<attrInfo_t> columns;  // column 0 is the origin node
};

// What the writers read of the application.
struct ApplicationFiles {
  std::string applName;   // as registered
  std::string applKey;    // first three characters
  std::string RR;         // two-digit release
  std::string cvrm, lvrm;
  std::string timeStamp;  // 16-character time when the definition was built
  std::string affinity;   // product-specification item 7
  std::string affinityName;  // product-specification item 6
  std::string helpInfo;   // the whole help text
  char whenValue = 0;
  std::string productCode;
  bool nodenameUsageNormal = false;  // ZOXA_NODENAME_USAGE_NORMAL is "Y"
  bool enumIntFormat = false;        // ZOXA_ENUMINT_FORMAT is "Y"
  std::string odiTime;  // time text of the ODI header (ZOX0_GetBriskTime when written)
};

// File names of the application: "%sCAT%s", "%sATR%s", "%sODI%s" with applKey and RR.
std::string catFileName(const ApplicationFiles& a);
std::string atrFileName(const ApplicationFiles& a);
std::string odiFileName(const ApplicationFiles& a);

// True when `name` is the base name of a file generateFiles writes: a work file "zoxaw" and an
// application key, or a CAT, ATR or ODI file (application key, kind, two-digit release).
bool isGeneratedFileName(std::string_view name);

// Removes the temporaries that an interrupted generateFiles left behind: those of the generated
// files in `directory` ("" for the working directory) and of the ATR copy in `attrlib` (none or
// empty: not looked at). Call it only while no activation can run (at start, under the lock the
// agent holds on its working directory). Returns how many were removed.
std::size_t removeLeftoverTemporaries(const std::string& directory, const char* attrlib);

// A name from a data provider that may become part of a file name: not empty, no "/", no "..",
// no control characters.
bool safeFileNamePart(const std::string& name);

// Builds the three files' texts, group by group in list order.
class DefinitionFileWriter {
 public:
  explicit DefinitionFileWriter(const ApplicationFiles& application);

  // Appends group `groupIndex` (counted from 1) to the three texts; `all` are every group of the
  // application (for the longest UTF-8 column of the ODI header). Empty on success, else the
  // message; the texts are then incomplete and must not be written.
  std::string addGroup(const GroupFiles& group, int groupIndex, const std::vector<GroupFiles>& all);

  // Makes room for the texts of `groups` up front (optional; saves regrowing large texts).
  void reserve(const std::vector<GroupFiles>& groups);

  const std::string& cat() const { return cat_; }
  const std::string& atr() const { return atr_; }
  const std::string& odi() const { return odi_; }
  // Domains whose D record was written, in order (the list grows as needed).
  const std::vector<std::string>& domainsWritten() const { return domainsWritten_; }

 private:
  std::string catGroup(const GroupFiles& g);
  std::string atrGroup(const GroupFiles& g, int groupIndex);
  std::string odiGroup(const GroupFiles& g, int groupIndex, const std::vector<GroupFiles>& all);
  // The help segment of group `groupIndex` split at commas (the last one asked is kept); the
  // fields point into help_.
  const std::vector<std::string_view>& segmentOf(int groupIndex);

  const ApplicationFiles& a_;
  std::string applKeyRR_;
  HelpSegments help_;  // the help text split once
  int segmentIndex_ = 0;
  std::vector<std::string_view> segment_;
  std::string domainSet_;                // each domain followed by ";" (at most 639)
  std::vector<std::string> domainList_;  // the same names, in order
  std::unordered_set<std::string> domainIndex_;  // the same names, to look up
  std::vector<std::string> domainsWritten_;      // always the first ones of domainList_
  int32_t columnSequence_ = 0;
  std::string cat_, atr_, odi_;
};

// The greatest length of a UTF-8 (type 10) column over `groups`; 0 when none.
int16_t longestUTF8attribute(const std::vector<GroupFiles>& groups);

struct GenerateResult {
  int16_t status = 0;  // 0 written, 1 failed
  std::vector<std::string> messages;
};

// Writes CAT, ATR and ODI into `directory` ("" for the working directory), then the work file
// `workFileName` with `checksums`, each file replaced whole; nothing is written when a group
// fails. Copies the ATR file into `attrlib` (none or empty: no copy, logged), once; a failed
// copy is only reported.
GenerateResult generateFiles(const ApplicationFiles& application,
                             const std::vector<GroupFiles>& groups,
                             const std::vector<checksumInfo>& checksums,
                             const std::string& directory, const std::string& workFileName,
                             const char* attrlib);

}  // namespace udl
