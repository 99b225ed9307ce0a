/*
 * Builds the paths of a product's stored files. The three public path functions differ only in the
 * tail they hand to productPath, which checks the product code, finds the directory and host name,
 * and joins the parts. *path is written only once all checks have passed.
 */
#include "platform/zem/zem_storage.h"

#include "platform/fileaccess/case_names.h"
#include "platform/trace/trace.h"
#include "platform/zem/zem_util.h"

namespace ZEM {

namespace {

// "<config dir><host>_<PC><tail>".
bool productPath(const String& productCode, const std::string& tail, std::string* path) {
  // Comes before any path is built, so a code holding a separator or dots never becomes part of
  // one.
  if (!isValidProductCode(productCode)) {
    LOQ1_TRACE(loq1::kError, "Error: product code \"%s\" refused", productCode.c_str());
    return false;
  }
  String directory;
  if (!Util::getBriskConfigDir(directory)) {
    LOQ1_TRACE(loq1::kError, "Error: BRISK_HOME is not defined");
    return false;
  }
  // The host name becomes part of the file name as well, so it must be a plain file name too.
  String host = Util::getHostName();
  if (host.isEmpty() || !Util::isPlainFileName(host)) {
    LOQ1_TRACE(loq1::kError, "Error: the host name cannot name a file");
    return false;
  }
  // A product code names one product however it is spelled: an existing file whose host and product
  // code differ only in case is that file (the tail, with the instance name, exactly as written).
  std::string head = host.toUtf8() + "_" + productCode.toUtf8();
  *path = fileaccess::findEntryIgnoringCase(directory.toUtf8(), head + tail, head.size(),
                                            tail.size());
  return true;
}

}  // namespace

namespace {

// Spelled-out ASCII ranges do not depend on the locale, as isalnum would.
bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// The size is in UTF-8 bytes. One accented letter may also take two bytes, but neither lies in the
// ASCII ranges, so it is refused.
bool isValidProductCode(const String& productCode) {
  std::string text = productCode.toUtf8();
  return text.size() == 2 && isLetterOrDigit(text[0]) && isLetterOrDigit(text[1]);
}

bool isValidInstanceName(const String& instance) {
  std::string text = instance.toUtf8();
  // The empty name is valid, and returning here also keeps text[0] below from being asked of an
  // empty string.
  if (text.empty()) return true;
  // Refusing a leading dot rules out "." and "..", while "a.b" is accepted. Only ASCII passes the
  // loop below, so 64 bytes means 64 characters.
  if (text.size() > 64 || text[0] == '.') return false;
  for (char c : text)
    if (!(isLetterOrDigit(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

bool instanceConfigPath(const String& productCode, const String& instance, std::string* path) {
  if (!isValidInstanceName(instance)) {
    LOQ1_TRACE(loq1::kError, "Error: instance name \"%s\" refused", instance.c_str());
    return false;
  }
  // For instance "inst1" the tail is "_inst1.cfg"; for the empty name it is "_.cfg", so the
  // underscore is always present.
  return productPath(productCode, "_" + instance.toUtf8() + ".cfg", path);
}

bool basicConfigPath(const String& productCode, std::string* path) {
  return productPath(productCode, ".basic", path);
}

bool vhxSettingsPath(const String& productCode, std::string* path) {
  return productPath(productCode, ".vhx", path);
}

}  // namespace ZEM
