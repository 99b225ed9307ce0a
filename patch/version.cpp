/*
 * Parses a product level from text into four fields and orders levels field by field. New field
 * texts come through field or setDefault, so none is longer than two characters, and compareField
 * relies on that when it converts them to int. Parsing goes by length first and then by the dots;
 * it does not ask for digits, so letters are kept and later compared as bytes.
 */
#include "patch/version.h"

#include "patch/log.h"

namespace {

std::string field(const std::string& text) { return text.substr(0, 2); }

bool allDigits(const std::string& text) {
  // An empty field does not count as a number, which keeps it away from std::stoi, where it would
  // throw.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int compareField(const std::string& a, const std::string& b) {
  if (allDigits(a) && allDigits(b)) {
    int x = std::stoi(a), y = std::stoi(b);  // at most two digits each
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Reached when either side is not all digits: "00" against "0a" gives -1 because "0" sorts
  // before "a", and an empty field sorts below any other text.
  int byBytes = a.compare(b);
  return byBytes < 0 ? -1 : (byBytes > 0 ? 1 : 0);
}

}  // namespace

Version::Version() { setDefault(); }

Version::Version(const std::string& vv, const std::string& rr, const std::string& mm,
                 const std::string& ff)
    : vv_(field(vv)), rr_(field(rr)), mm_(field(mm)), ff_(field(ff)) {}

Version::Version(const std::string& text) { setVersion(text); }

void Version::setDefault() {
  vv_ = "06";
  rr_ = "10";
  mm_ = "00";
  ff_ = "00";
}

void Version::setVersion(const std::string& text) {
  const char* s = text.c_str();
  switch (text.size()) {
    case 6:
      PATCH_LOG_TRACE("Version string provided: %s. Will pad with 00 on the end.", s);
      *this = Version(text.substr(0, 2), text.substr(2, 2), text.substr(4, 2), "00");
      return;
    case 8:
      // Two forms have eight characters and the dots at 2 and 5 decide between them: "12.34.56"
      // gives 12, 34, 56 and 00, "12345678" gives 12, 34, 56 and 78.
      if (text[2] == '.' && text[5] == '.') {
        PATCH_LOG_TRACE("Version string provided: %s. Will pad ff with 00.", s);
        *this = Version(text.substr(0, 2), text.substr(3, 2), text.substr(6, 2), "00");
      } else {
        PATCH_LOG_TRACE("Version string provided: %s.", s);
        *this = Version(text.substr(0, 2), text.substr(2, 2), text.substr(4, 2), text.substr(6, 2));
      }
      return;
    case 11:
      if (text[2] == '.' && text[5] == '.' && text[8] == '.') {
        PATCH_LOG_TRACE("Version string provided: %s.", s);
        *this = Version(text.substr(0, 2), text.substr(3, 2), text.substr(6, 2), text.substr(9, 2));
        return;
      }
      // Eleven characters without the three dots fall through to the default below.
      break;
    case 0:
      PATCH_LOG_TRACE("Missing VVRRMMFF version string:  Defaulting to 06100000");
      setDefault();
      return;
    default:
      break;
  }
  PATCH_LOG_TRACE(
      "Unrecognized VVRRMMFF version string format provided: %s. Defaulting to 06100000", s);
  setDefault();
}

std::string Version::getVersionString() const { return vv_ + rr_ + mm_ + ff_; }

std::string Version::getDottedVersionString() const {
  return vv_ + "." + rr_ + "." + mm_ + "." + ff_;
}

bool Version::operator==(const Version& other) const {
  return vv_ == other.vv_ && rr_ == other.rr_ && mm_ == other.mm_ && ff_ == other.ff_;
}

int Version::compare(const Version& other) const {
  // All four results are worked out first and the leftmost that is not zero wins: 06100500 against
  // 06200000 gives 0, -1, 1, 0, so the answer is -1.
  for (int result : {compareField(vv_, other.vv_), compareField(rr_, other.rr_),
                     compareField(mm_, other.mm_), compareField(ff_, other.ff_)}) {
    if (result != 0) return result;
  }
  return 0;
}
