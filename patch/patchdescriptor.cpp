/*
 * Turns an ini file into the description of one patch. parseFile reads the file and hands it to
 * parse, which insists on [ProductInfo] and then runs one builder for each further section that is
 * present, as long as nothing has failed. The builders fill the members that the getters return,
 * and component codes are brought to one spelling on the way in, so lookups must use that
 * spelling. Dependents are appended and prerequisites merged into what is already there, so a
 * descriptor object is meant for a single parse.
 */
#include "patch/patchdescriptor.h"

#include "patch/log.h"
#include "patch/messages.h"
#include "patch/util.h"
#include "platform/fileaccess/case_names.h"

namespace {

// A component code as the installer keeps it: lower case, and three characters where two were
// written.
std::string componentCode(const std::string& written) {
  // "ui" becomes "zui" and "EH" becomes "zeh"; a code of another length is only lower-cased, and
  // its characters are not checked here.
  std::string code = fileaccess::lowerCase(written);
  return code.size() == 2 ? "z" + code : code;
}

// Applied to the code as written, before lower-casing and before the "z" is added, so "EH" passes
// while an empty code or "abcd" fails on its length.
bool isProductCode(const std::string& code) {
  return (code.size() == 2 || code.size() == 3) && Util::isLettersAndDigits(code);
}

bool isPlainFileName(const std::string& name) {
  // Two dots in a row are refused anywhere in the name, even in "a..b"; single dots and blanks are
  // accepted, as in "zaa agent.v2.exe".
  if (name == "." || name.find("..") != std::string::npos) return false;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, fall below
  // 0x20 and be refused as a control character.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<PatchDescriptor> PatchDescriptor::parseFile(const std::string& path,
                                                            ErrorInfo* error) {
  std::unique_ptr<IniFile> iniFile = IniFile::parse(path, error);
  if (iniFile == nullptr) return nullptr;
  auto descriptor = std::make_unique<PatchDescriptor>();
  // On failure the partly filled descriptor is dropped here, so a caller of parseFile never gets
  // one with missing properties.
  if (!descriptor->parse(*iniFile, error)) {
    PATCH_LOG_ERROR("%s", getMessage("ERROR_PATCH_PARSE").c_str());
    return nullptr;
  }
  return descriptor;
}

bool PatchDescriptor::parse(const IniFile& iniFile, ErrorInfo* error) {
  const IniSection* info = iniFile.getSection("ProductInfo");
  bool result;
  if (info == nullptr) {
    PATCH_REPORT_ERROR(error, kErrorPatchMissingSection,
                       formatMessage("ERROR_PATCH_MISSING_SECTION", "ProductInfo"));
    result = false;
  } else {
    result = buildInfoSection(*info, error);
    using Builder = bool (PatchDescriptor::*)(const IniSection&, ErrorInfo*);
    // The table order is the order in which the sections are built; a new optional section needs a
    // builder of the same signature and a row here.
    const std::pair<const char*, Builder> builders[] = {
        {"PreReqs", &PatchDescriptor::buildPreReqsSection},
        {"Dependents", &PatchDescriptor::buildDependentsSection},
        {"PrePatchCommands", &PatchDescriptor::buildPrePatchCmdsSection},
        {"PreCommands", &PatchDescriptor::buildPreCmdsSection},
        {"PostCommands", &PatchDescriptor::buildPostCmdsSection},
    };
    for (const auto& [name, build] : builders) {
      const IniSection* section = iniFile.getSection(name);
      if (section != nullptr && result) {
        result = (this->*build)(*section, error);
      } else {
        PATCH_LOG_TRACE("No %s section found", name);
      }
    }
  }
  PATCH_LOG_TRACE("PatchDescriptor::parse = %d", result ? 1 : 0);
  return result;
}

// Reading goes on after a failure, so the record ends up naming the last bad property in reading
// order: with patchName and productLvl both absent it names productLvl.
bool PatchDescriptor::buildInfoSection(const IniSection& section, ErrorInfo* error) {
  bool result = true;
  // What the record must say about the required properties: code 0, or the last one missing.
  ErrorInfo required;
  // The failure is kept in `required` as well as in the caller's record, because the optional
  // reads further down overwrite the latter.
  auto fail = [&](const std::string& name) {
    result = false;
    required.code = kErrorPatchMissingProperty;
    required.message = formatMessage("ERROR_PATCH_MISSING_PROP", name);
    if (error != nullptr) *error = required;
  };
  auto readRequired = [&](const char* name, std::string* value) {
    if (getRequiredProperty(section, name, value, error)) return true;
    fail(name);
    return false;
  };

  // An absent code has already failed in readRequired and skips the format check. A malformed one
  // is cleared and then reported in the same way as an absent one.
  if (readRequired("productCode", &productCode_) && !isProductCode(productCode_)) {
    PATCH_LOG_ERROR("productCode is not two or three letters or digits");
    productCode_.clear();
    fail("productCode");
  }
  productCode_ = fileaccess::lowerCase(productCode_);
  // An absent or refused code is empty at this point, so it gets no "z".
  if (productCode_.size() == 2) {
    productCode_ = componentCode(productCode_);
    PATCH_LOG_TRACE("2 letter product code, prepending the letter z, result: %s",
                    productCode_.c_str());
  }
  readRequired("patchName", &patchName_);
  readRequired("patchDescriptiveName", &patchDescriptiveName_);
  std::string vv, rr, mm, ff;
  readRequired("productVer", &vv);
  readRequired("productRel", &rr);
  readRequired("productMod", &mm);
  readRequired("productLvl", &ff);
  // The four texts are joined as written: 06, 20, 00, 01 give "06200001", while 6, 10, 00, 05 give
  // the seven characters "6100005".
  productVersion_ = Version(vv, rr, mm, ff);

  // Reading an absent optional property puts code 7 into the record. Copying `required` back
  // restores code 0, or the required property that really failed.
  if (!getListProperty(section, "productBinArch", &productBinArch_, error)) {
    PATCH_LOG_TRACE("skipping optional property productBinArch");
    if (error != nullptr) *error = required;
  }
  // Absence is fine here, but a value that is present and not a plain file name fails the whole
  // section.
  if (!getRequiredProperty(section, "productEXE", &productEXE_, error)) {
    PATCH_LOG_TRACE("skipping optional property productEXE");
    productEXE_.clear();
    if (error != nullptr) *error = required;
  } else if (!isPlainFileName(productEXE_)) {
    PATCH_LOG_ERROR("productEXE is not a plain file name");
    productEXE_.clear();
    fail("productEXE");
  }
  PATCH_LOG_TRACE("PatchDescriptor::buildInfoSection = %d", result ? 1 : 0);
  return result;
}

bool PatchDescriptor::buildPreReqsSection(const IniSection& section, ErrorInfo*) {
  for (const std::string& name : section.getPropertyNames()) {
    std::string value;
    section.getProperty(name, &value);
    if (name.size() == 2) PATCH_LOG_TRACE("2 letter pre-req, prepending a 'z'");
    std::string code = componentCode(name);
    bool replaced = false;
    // Two spellings can name one code. "AB" and "zab" both become "zab": the entry keeps the place
    // of the first and takes the version text of the later one.
    for (auto& prereq : prereqs_) {
      if (prereq.first == code) {
        prereq.second = value;
        replaced = true;
      }
    }
    if (!replaced) prereqs_.emplace_back(code, value);
  }
  PATCH_LOG_TRACE("PatchDescriptor::buildPreReqsSection = %d", 1);
  return true;
}

// Only the property names count; a value after "=" is ignored. Codes are not merged as in
// buildPreReqsSection.
bool PatchDescriptor::buildDependentsSection(const IniSection& section, ErrorInfo*) {
  for (const std::string& name : section.getPropertyNames()) {
    if (name.size() == 2) PATCH_LOG_TRACE("read a two-letter dependent, prepending 'z' to it");
    dependents_.push_back(componentCode(name));
  }
  PATCH_LOG_TRACE("PatchDescriptor::buildDependentsSection = %d", 1);
  return true;
}

bool PatchDescriptor::buildPrePatchCmdsSection(const IniSection& section, ErrorInfo*) {
  // Lines rather than property names, since names come sorted and once each, which would lose the
  // order and the repeats that a command list depends on. The two builders below do the same.
  prePatchCommands_ = section.getLines();
  PATCH_LOG_TRACE("PatchDescriptor::buildPrePatchCmdsSection = %d", 1);
  return true;
}

bool PatchDescriptor::buildPreCmdsSection(const IniSection& section, ErrorInfo*) {
  preCommands_ = section.getLines();
  PATCH_LOG_TRACE("PatchDescriptor::buildPreCmdsSection = %d", 1);
  return true;
}

bool PatchDescriptor::buildPostCmdsSection(const IniSection& section, ErrorInfo*) {
  postCommands_ = section.getLines();
  PATCH_LOG_TRACE("PatchDescriptor::buildPostCmdsSection = %d", 1);
  return true;
}

// The record is written only on failure; success leaves an earlier code in it.
bool PatchDescriptor::getRequiredProperty(const IniSection& section, const std::string& name,
                                          std::string* value, ErrorInfo* error) {
  if (section.getProperty(name, value)) return true;
  if (error != nullptr) {
    error->code = kErrorPatchMissingProperty;
    error->message = formatMessage("ERROR_PATCH_MISSING_PROP", name);
  }
  return false;
}

// On success the old contents of the list are replaced; when the property is absent the list stays
// as it was.
bool PatchDescriptor::getListProperty(const IniSection& section, const std::string& name,
                                      std::vector<std::string>* list, ErrorInfo* error) {
  std::string value;
  if (!getRequiredProperty(section, name, &value, error)) return false;
  *list = Util::tokenize(value, ", ");
  return true;
}

std::vector<std::string> PatchDescriptor::getPrereqs() const {
  std::vector<std::string> codes;
  for (const auto& prereq : prereqs_) codes.push_back(prereq.first);
  return codes;
}

// The match is exact against the stored spelling, so a prerequisite written "ui" is found as "zui"
// only.
bool PatchDescriptor::getPrereqVersion(const std::string& code, Version* version) const {
  for (const auto& prereq : prereqs_) {
    if (prereq.first == code) {
      version->setVersion(prereq.second);
      return true;
    }
  }
  return false;
}
