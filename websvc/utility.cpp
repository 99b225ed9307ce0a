#include "websvc/utility.h"

#include <cctype>

int caseCompareN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int left = std::toupper(static_cast<unsigned char>(a[i]));
    const int right = std::toupper(static_cast<unsigned char>(b[i]));
    if (left != right) return left - right;
    if (left == 0) return 0;
  }
  return 0;
}

int toIdentifier(std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') kept.push_back(c);
  }
  size_t first = 0;
  while (first < kept.size() && !std::isalpha(static_cast<unsigned char>(kept[first]))) ++first;
  text = kept.substr(first);
  return 0;
}
