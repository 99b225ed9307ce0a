// A product level VVRRMMFF (version, release, modification, fix level), two characters a field,
// as written in patch descriptors, prerequisites and component version files.
#pragma once

#include <string>

class Version {
 public:
  // 06100000.
  Version();
  // Each text cut to its first two characters (a shorter text stays shorter).
  Version(const std::string& vv, const std::string& rr, const std::string& mm,
          const std::string& ff);
  explicit Version(const std::string& text);

  // Accepts "VVRRMM", "VV.RR.MM", "VVRRMMFF" and "VV.RR.MM.FF" (a missing FF is "00"); anything
  // else gives 06100000. Never fails; a TRACE line says which form was taken.
  void setVersion(const std::string& text);

  const std::string& getVV() const { return vv_; }
  const std::string& getRR() const { return rr_; }
  const std::string& getMM() const { return mm_; }
  const std::string& getFF() const { return ff_; }
  std::string getVersionString() const;        // "VVRRMMFF"
  std::string getDottedVersionString() const;  // "VV.RR.MM.FF"

  // Equal when all four field texts are equal.
  bool operator==(const Version& other) const;
  bool operator!=(const Version& other) const { return !(*this == other); }

  // Order, field by field from VV to FF: two fields of digits compare as numbers, any other pair
  // byte by byte. So "6" and "06" are neither less nor greater than each other (though not
  // equal), and "6" stays below "10".
  int compare(const Version& other) const;
  bool operator<(const Version& other) const { return compare(other) < 0; }
  bool operator<=(const Version& other) const { return compare(other) <= 0; }
  bool operator>(const Version& other) const { return compare(other) > 0; }
  bool operator>=(const Version& other) const { return compare(other) >= 0; }

 private:
  void setDefault();

  std::string vv_, rr_, mm_, ff_;
};
