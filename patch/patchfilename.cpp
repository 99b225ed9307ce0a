/*
 * Splits the name at "_" and checks the pieces from left to right, stopping at the first bad one.
 * Members set before the failure keep their values, so the getters can return text from an invalid
 * name and isValid() has to be asked as well.
 */
#include "patch/patchfilename.h"

#include <vector>

#include "patch/log.h"
#include "patch/util.h"

PatchFileName::PatchFileName(const std::string& fileName) {
  std::vector<std::string> pieces = Util::tokenize(fileName, "_");
  if (pieces.size() != 4) {
    PATCH_LOG_TRACE("invalid patch file name: %s", fileName.c_str());
    valid_ = false;
    return;
  }
  const std::string& product = pieces[0];
  if (product.size() != 3 || !Util::isLettersAndDigits(product)) {
    PATCH_LOG_TRACE("invalid product in patch file name: %s", fileName.c_str());
    valid_ = false;
    return;
  }
  product_ = product;
  fullPlatform_ = pieces[1];
  // The first match wins, so "lia" must stand before "li": otherwise "lia266" would give "li".
  static const char* const kFamilies[] = {"lia", "li", "ls", "lx", "lpp", "vyn", "hp", "sol"};
  for (const char* family : kFamilies) {
    if (fullPlatform_.rfind(family, 0) == 0) {
      platform_ = family;
      break;
    }
  }
  // Names beginning with "winnt" or "unix" keep the whole piece as platform: "winnt64" stays
  // "winnt64".
  if (platform_.empty()) {
    platform_ = fullPlatform_;
    if (fullPlatform_.rfind("winnt", 0) != 0 && fullPlatform_.rfind("unix", 0) != 0) {
      PATCH_LOG_TRACE("invalid platform architecture in patch file name: %s", platform_.c_str());
      valid_ = false;
      return;
    }
  }
  target_ = pieces[2];
  if (target_ != "pexa" && target_ != "qova" && target_ != "qopi" && target_ != "qolu" &&
      target_ != "qire") {
    PATCH_LOG_TRACE("Invalid target: %s", target_.c_str());
    valid_ = false;
    return;
  }
  fixpack_ = pieces[3];
  size_t dot = fixpack_.find('.');
  if (dot == std::string::npos) {
    PATCH_LOG_TRACE("invalid fixpack level in patch file name: %s", fixpack_.c_str());
    valid_ = false;
    return;
  }
  fixpack_.resize(dot);
}
