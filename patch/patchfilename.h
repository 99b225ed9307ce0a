// The name of a patch archive: product "_" platform "_" target "_" fix pack "." extension, for
// example "zeh_li6243_pexa_fp0001.tar". The name is split at "_" with empty pieces skipped;
// exactly four pieces make a name. The product is three ASCII letters or digits (it becomes part
// of paths later); the platform begins with one of the known families; the target is one of
// "pexa", "qova", "qopi", "qolu", "qire" exactly; the fix pack is the fourth piece up to its
// first "." and must have one. A malformed name is no error: the object says invalid, and a
// TRACE line says why.
#pragma once

#include <string>

class PatchFileName {
 public:
  explicit PatchFileName(const std::string& fileName);

  const std::string& getProduct() const { return product_; }
  const std::string& getPlatform() const { return platform_; }
  const std::string& getFullPlatform() const { return fullPlatform_; }
  const std::string& getTarget() const { return target_; }
  const std::string& getFixpack() const { return fixpack_; }
  bool isValid() const { return valid_; }

 private:
  std::string fullPlatform_;
  std::string platform_;
  std::string target_;
  std::string product_;
  std::string fixpack_;
  bool valid_ = true;
};
