// The patch descriptor "patch.ini" of a patch archive.
//
//   [ProductInfo]       required: productCode, patchName, patchDescriptiveName, productVer,
//                       productRel, productMod, productLvl; optional: productBinArch, productEXE
//   [PreReqs]           component code = required version, one a line
//   [Dependents]        one component code a line
//   [PrePatchCommands]  one command line a line; likewise [PreCommands] and [PostCommands]
//
// Prerequisites and dependents are the property names of their sections: sorted byte-wise as
// written, each once, lower-cased, a two-letter code given "z" in front. Command lists are the
// section's lines as written (trimmed), in file order, repeats kept, "=" and all.
//
// productCode must be two or three ASCII letters or digits and productEXE a plain file name
// (no "/", "\", "..", control characters): both end up in paths. Otherwise the record gets
// code 7 naming the property, as for a missing one.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patch/errorinfo.h"
#include "patch/inifile.h"
#include "patch/version.h"

class PatchDescriptor {
 public:
  // Reads and interprets the file. nullptr when it cannot be read (the ini reader has logged and
  // set code 5) or when the descriptor is not valid (ERROR "Error parsing patch file"; code 6 or
  // 7 in the record).
  static std::unique_ptr<PatchDescriptor> parseFile(const std::string& path, ErrorInfo* error);

  bool parse(const IniFile& iniFile, ErrorInfo* error);
  bool buildInfoSection(const IniSection& section, ErrorInfo* error);
  bool buildPreReqsSection(const IniSection& section, ErrorInfo* error);
  bool buildDependentsSection(const IniSection& section, ErrorInfo* error);
  bool buildPrePatchCmdsSection(const IniSection& section, ErrorInfo* error);
  bool buildPreCmdsSection(const IniSection& section, ErrorInfo* error);
  bool buildPostCmdsSection(const IniSection& section, ErrorInfo* error);

  // True and the value; when absent false and, when error is given, code 7 with
  // "Missing required property: <name>" (no log line: optional properties are read this way too).
  static bool getRequiredProperty(const IniSection& section, const std::string& name,
                                  std::string* value, ErrorInfo* error);
  // getRequiredProperty, then the value split at commas and blanks.
  static bool getListProperty(const IniSection& section, const std::string& name,
                              std::vector<std::string>* list, ErrorInfo* error);

  const std::string& getProductCode() const { return productCode_; }
  const std::string& getPatchName() const { return patchName_; }
  const std::string& getPatchDescriptiveName() const { return patchDescriptiveName_; }
  const Version& getProductVersion() const { return productVersion_; }
  const std::string& getProductEXE() const { return productEXE_; }
  const std::vector<std::string>& getProductBinArch() const { return productBinArch_; }
  // Prerequisite codes in order.
  std::vector<std::string> getPrereqs() const;
  // When `code` is a prerequisite, sets *version from its required text and answers true; else
  // false with *version untouched.
  bool getPrereqVersion(const std::string& code, Version* version) const;
  const std::vector<std::string>& getDependents() const { return dependents_; }
  const std::vector<std::string>& getPrePatchCommands() const { return prePatchCommands_; }
  const std::vector<std::string>& getPreCommands() const { return preCommands_; }
  const std::vector<std::string>& getPostCommands() const { return postCommands_; }

 private:
  std::string productCode_;
  std::string patchName_;
  std::string patchDescriptiveName_;
  Version productVersion_;
  std::vector<std::string> productBinArch_;
  std::string productEXE_;
  std::vector<std::pair<std::string, std::string>> prereqs_;  // code, required version text
  std::vector<std::string> dependents_;
  std::vector<std::string> prePatchCommands_;
  std::vector<std::string> preCommands_;
  std::vector<std::string> postCommands_;
};
