/*
 * Cuts, splits, folds and compares zero-terminated texts in the caller's buffers, keeping no state
 * between calls. AGX_NextToken and AGX_SplitAtPattern find the separator and leave the copy and
 * the answer to splitAt; AGX_NextTokenFromOption scans for itself because it must also stop at
 * ")". All three copy through copyToken, which holds the size check. A caller walks a list by
 * passing each non-null answer back as the next source.
 */
#include "framework/base/agx_text.h"

#include <cctype>
#include <cstring>

#include "platform/trace/trace.h"

namespace {

// Copies `length` characters and a zero when they fit; otherwise leaves an empty text.
bool copyToken(char* destination, size_t destinationSize, const char* from, size_t length) {
  if (destination == nullptr || destinationSize == 0) return false;
  // The terminating zero needs a byte too: 8 characters do not fit 8 bytes, 7 do.
  if (length >= destinationSize) {
    destination[0] = '\0';
    LOQ1_TRACE(loq1::kError, "Error: token of %zu characters does not fit %zu bytes", length,
               destinationSize);
    return false;
  }
  std::memcpy(destination, from, length);
  destination[length] = '\0';
  return true;
}

void clear(char* destination, size_t destinationSize) {
  if (destination != nullptr && destinationSize > 0) destination[0] = '\0';
}

const char kFeatureAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz*#";

// Position of `symbol` in the feature alphabet, or -1.
int featureValue(char symbol) {
  // strchr also finds the zero that ends the alphabet, which would give the zero character the
  // position 64.
  if (symbol == '\0') return -1;
  const char* at = std::strchr(kFeatureAlphabet, symbol);
  return at != nullptr ? static_cast<int>(at - kFeatureAlphabet) : -1;
}

}  // namespace

char* AGX_CopyUnpad(char* destination, char* source, size_t length) {
  if (source == nullptr) return nullptr;
  if (length == 0) length = std::strlen(source);
  while (length > 0 && source[length - 1] == ' ') --length;
  if (destination == nullptr) {
    source[length] = '\0';
    return source;
  }
  // memmove allows the destination to overlap the source.
  std::memmove(destination, source, length);
  destination[length] = '\0';
  return destination;
}

namespace {
// Copies the source up to `found` (the whole source when `found` is null) and answers `after`, or
// null when there was no separator or the token did not fit.
const char* splitAt(char* destination, size_t destinationSize, const char* source,
                    const char* found, const char* after) {
  if (found == nullptr) {
    copyToken(destination, destinationSize, source, std::strlen(source));
    return nullptr;
  }
  if (!copyToken(destination, destinationSize, source, static_cast<size_t>(found - source))) {
    return nullptr;
  }
  return after;
}
}  // namespace

const char* AGX_NextToken(char* destination, size_t destinationSize, const char* source,
                          const char* delimiters) {
  if (source == nullptr) {
    clear(destination, destinationSize);
    return nullptr;
  }
  const char* found =
      delimiters != nullptr && *delimiters != '\0' ? std::strpbrk(source, delimiters) : nullptr;
  // The whole run is skipped, so "a,,b" gives "a" and answers "b". A leading delimiter still ends
  // an empty token: ",a" gives "" and answers "a".
  return splitAt(destination, destinationSize, source, found,
                 found != nullptr ? found + std::strspn(found, delimiters) : nullptr);
}

const char* AGX_SplitAtPattern(char* destination, size_t destinationSize, const char* source,
                               const char* pattern) {
  if (source == nullptr) {
    clear(destination, destinationSize);
    return nullptr;
  }
  // strstr finds an empty pattern at the start of any text; the answer would then be the source
  // itself and a caller's loop would not advance.
  const char* found =
      pattern != nullptr && *pattern != '\0' ? std::strstr(source, pattern) : nullptr;
  return splitAt(destination, destinationSize, source, found,
                 found != nullptr ? found + std::strlen(pattern) : nullptr);
}

const char* AGX_NextTokenFromOption(char* destination, size_t destinationSize, const char* option,
                                    const char* delimiters) {
  if (delimiters == nullptr) delimiters = "";
  size_t delimiterCount = std::strlen(delimiters);
  if (delimiterCount > kMaxOptionDelimiters) {
    LOQ1_TRACE(loq1::kError, "Error: option delimiter set of %zu characters, at most %zu",
               delimiterCount, kMaxOptionDelimiters);
    return nullptr;
  }
  if (option == nullptr) {
    clear(destination, destinationSize);
    return nullptr;
  }
  // Room for the caller's delimiters, the ")" and the zero.
  char stops[kMaxOptionDelimiters + 2];
  std::memcpy(stops, delimiters, delimiterCount);
  stops[delimiterCount] = ')';
  stops[delimiterCount + 1] = '\0';

  // Unlike in AGX_NextToken, leading delimiters are skipped and give no empty token.
  const char* at = option + std::strspn(option, delimiters);
  if (*at != ')' && *at != '\0') {
    const char* stop = std::strpbrk(at, stops);
    if (stop == nullptr) {
      LOQ1_TRACE(loq1::kError, "Invalid option string, no closing parenthesis found.");
      return nullptr;
    }
    if (!copyToken(destination, destinationSize, at, static_cast<size_t>(stop - at))) {
      return nullptr;
    }
    // Skipping the delimiters now shows whether another token follows: after "y" in "y  )" the
    // scan lands on ")" and the answer is null.
    at = stop + std::strspn(stop, delimiters);
  }
  if (*at == ')') return nullptr;
  // The token is already copied when the missing ")" is noticed: "x " leaves "x" in the
  // destination and answers null.
  if (*at == '\0') {
    LOQ1_TRACE(loq1::kError, "Invalid option string, no closing parenthesis found.");
    return nullptr;
  }
  return at;
}

char* AGX_ConvertToLower(char* text) {
  if (text == nullptr) return nullptr;
  // Without the cast, a byte above 127 could reach tolower as a negative value, for which its
  // behaviour is undefined.
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

char* AGX_ConvertToUpper(char* text) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

int AGX_CaseCompare(const char* first, const char* second) {
  auto folded = [](char c) {
    // The cast gives the same order whether the platform's plain char is signed or unsigned.
    int value = static_cast<signed char>(c);
    return value >= 'a' && value <= 'z' ? value - 'a' + 'A' : value;
  };
  for (size_t i = 0;; ++i) {
    int difference = folded(first[i]) - folded(second[i]);
    if (difference != 0) return difference;
    if (first[i] == '\0') return 0;
  }
}

int AGX_CheckForFeatureBit(const char* affinity, const char* feature) {
  if (affinity == nullptr || feature == nullptr || *affinity == '\0' || *feature == '\0') return 0;
  size_t featureLength = std::strlen(feature);
  size_t position = std::strspn(feature, "0");
  // With a feature of zeros alone f is 0, so any non-empty affinity passes.
  if (position == featureLength) position = featureLength - 1;
  int f = featureValue(feature[position]);
  if (f < 0) return 0;
  // 64 stands for an affinity too short to have this position. It shares no bit with f, which is
  // at most 63, so the test passes just for f 0.
  int a = position < std::strlen(affinity) ? featureValue(affinity[position]) : 64;
  // -1 has all its bits set and would pass any feature, so an unknown symbol must become 0.
  if (a < 0) a = 0;
  // Affinity "0A" has 10 (binary 1010) at position 1: feature "02" gives 10 & 2 = 2 and passes,
  // "04" gives 10 & 4 = 0 and fails.
  return (f & a) == f ? 1 : 0;
}
