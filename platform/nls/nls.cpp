/*
 * Turns locale names from the environment into a code page and a language number, names both, and
 * converts text between code pages. A name such as "ja_JP.SJIS" is split: the part before the dot
 * is looked up in the language table, the part after it goes to ICU for its CCSID. The two locale
 * getters share these steps but read different variables and treat a missing character set
 * differently. The locales they return are heap objects that the caller releases.
 */
#include "platform/nls/nls.h"

#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cstring>

#include "platform/trace/trace.h"

namespace {

struct LanguageEntry {
  const char* locale;  // language, or language_TERRITORY when the territory matters
  int number;
};

// Matched first by language and territory, then by language alone. Keep in step with README.md.
const LanguageEntry kLanguages[] = {
    {"en", 1},          {"de", 2},          {"fr", 3},          {"it", 4},
    {"es", 5},          {"pt", 6},          {"ja", 7},          {"ko", 8},
    {"zh", 9},          {"nl", 10},         {"sv", 11},         {"pl", 12},
    {"ru", 13},         {"cs", 14},         {"hu", 15},         {"tr", 16},
    {"el_GR", 0x012C0019},
};

// Cuts by bytes and always leaves room for the terminator: "English" in a buffer of 4 becomes
// "Eng". Size 0 is turned away first because size - 1 would wrap to a huge value.
void copyCut(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// The locale named for `category` (LC_ALL first, LANG last); empty when none is set.
std::string environmentLocale(const char* category) {
  for (const char* variable : {"LC_ALL", category, "LANG"}) {
    const char* value = VEN1_GetEnv(variable, nullptr);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The CCSID of a character set (empty: ICU's default converter). False, traced, when ICU
// does not know it or it has none.
bool charsetCodepage(const std::string& charset, const std::string& localeName, int* codepage) {
  UErrorCode error = U_ZERO_ERROR;
  // A null name asks ICU for its default converter.
  UConverter* converter = ucnv_open(charset.empty() ? nullptr : charset.c_str(), &error);
  if (U_FAILURE(error)) {
    LOQ1_TRACE(loq1::kError, "Error: character set <%s> of locale <%s> is unknown: %s",
               charset.c_str(), localeName.c_str(), u_errorName(error));
    return false;
  }
  // ICU functions do nothing when handed a failed status, and the open may have left a warning in
  // it, so each step starts from zero.
  error = U_ZERO_ERROR;
  *codepage = ucnv_getCCSID(converter, &error);
  ucnv_close(converter);
  if (U_FAILURE(error) || *codepage <= 0) {
    LOQ1_TRACE(loq1::kError, "Error: character set <%s> of locale <%s> has no code page number",
               charset.c_str(), localeName.c_str());
    return false;
  }
  return true;
}

}  // namespace

int NLS2_LanguageOfLocaleName(const std::string& localeName) {
  // language[_territory][.charset][@modifier]
  std::string base = localeName.substr(0, localeName.find_first_of(".@"));
  std::string language = base.substr(0, base.find('_'));
  // The full name goes first so that an entry with a territory can win. "de_DE" has none and is
  // found as "de" in the second pass, giving 2; "el_CY" fails both, as the table has only "el_GR",
  // and ends at 1.
  for (const auto& entry : kLanguages) {
    if (base == entry.locale) return entry.number;
  }
  for (const auto& entry : kLanguages) {
    if (language == entry.locale) return entry.number;
  }
  return 1;
}

NLS2_Locale* NLS2_GetThreadLocale() {
  std::string name = environmentLocale("LC_CTYPE");
  if (name.empty()) return nullptr;
  std::string base = name.substr(0, name.find_first_of(".@"));
  if (base == "C" || base == "POSIX") return nullptr;

  std::string charset;
  size_t dot = name.find('.');
  // For "de_DE.ISO-8859-1@euro" the dot is at 5 and the "@" at 16, so 10 characters are taken:
  // "ISO-8859-1". Without an "@" the count is huge and substr stops at the end.
  if (dot != std::string::npos) charset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
  int codepage = 0;
  if (!charsetCodepage(charset, name, &codepage)) return nullptr;
  auto* locale = new NLS2_Locale();
  locale->name = name;
  locale->codepage = codepage;
  locale->language = NLS2_LanguageOfLocaleName(name);
  return locale;
}

void NLS2_ReleaseLocale(NLS2_Locale* locale) { delete locale; }

int NLS2_GetCodepageName(int codepage, char* buffer, size_t size) {
  // Emptied first, so every failure below leaves a terminated empty text.
  copyCut("", buffer, size);
  UErrorCode error = U_ZERO_ERROR;
  // The converter is opened only to ask for its name, which must be copied before ucnv_close
  // because ICU owns the text.
  UConverter* converter = ucnv_openCCSID(codepage, UCNV_IBM, &error);
  if (U_FAILURE(error)) return -1;
  error = U_ZERO_ERROR;
  const char* name = ucnv_getName(converter, &error);
  if (U_SUCCESS(error) && name != nullptr) copyCut(name, buffer, size);
  ucnv_close(converter);
  return U_SUCCESS(error) ? 0 : -1;
}

int NLS2_GetLanguageName(int language, char* buffer, size_t size) {
  copyCut("", buffer, size);
  for (const auto& entry : kLanguages) {
    if (entry.number != language) continue;
    UChar wide[128];
    UErrorCode error = U_ZERO_ERROR;
    // The name is built from the table's locale, so an entry with a territory shows it too:
    // "el_GR" gives "Greek (Greece)".
    int32_t length = uloc_getDisplayName(entry.locale, "en", wide, 128, &error);
    if (U_FAILURE(error)) return -1;
    char utf8[512];
    int32_t utf8Length = 0;
    // A UTF-16 unit needs at most 3 bytes in UTF-8, so 128 units take at most 384 of the 512
    // bytes.
    u_strToUTF8(utf8, sizeof(utf8), &utf8Length, wide, length, &error);
    if (U_FAILURE(error)) return -1;
    copyCut(std::string(utf8, static_cast<size_t>(utf8Length)), buffer, size);
    return 0;
  }
  return -1;
}

NLS2_Locale* NLS2_GetLocale(int /*category*/, int /*flags*/, const char* /*requested*/,
                            int* error) {
  if (error != nullptr) *error = 0;
  std::string name = environmentLocale("LC_MESSAGES");
  std::string base = name.substr(0, name.find_first_of(".@"));
  // When no variable is set the name is empty and so is its base, which makes this one test cover
  // that case as well.
  if (base.empty() || base == "C" || base == "POSIX") return nullptr;
  int codepage = 1208;
  size_t dot = name.find('.');
  if (dot != std::string::npos) {
    std::string charset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
    // A dot with nothing after it, as in "de_DE.", is an error here; passed on, the empty name
    // would select ICU's default converter.
    if (charset.empty() || !charsetCodepage(charset, name, &codepage)) {
      if (error != nullptr) *error = 1;
      return nullptr;
    }
  }
  auto* locale = new NLS2_Locale();
  // Keeps the base only, unlike NLS2_GetThreadLocale, which stores the name whole.
  locale->name = base;
  locale->codepage = codepage;
  locale->language = NLS2_LanguageOfLocaleName(base);
  return locale;
}

int NLS2_TranslateString(int fromCodepage, int toCodepage, const std::string& text,
                         std::string* out) {
  // `text` may be *out itself: it is read whole before *out changes.
  if (fromCodepage == 1208 && toCodepage == 1208) {
    if (&text != out) *out = text;
    return 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_openCCSID(fromCodepage, UCNV_IBM, &status);
  // If the first open failed, ICU returns null here at once, so one status check covers both and
  // either pointer may be null.
  UConverter* to = ucnv_openCCSID(toCodepage, UCNV_IBM, &status);
  if (U_FAILURE(status)) {
    if (from != nullptr) ucnv_close(from);
    if (to != nullptr) ucnv_close(to);
    out->clear();
    return -1;
  }
  // Four output bytes for each input byte plus 16: a text of 5 bytes gets 36. Should a result not
  // fit, ICU reports an overflow and the call ends with -1.
  std::string result(text.size() * 4 + 16, '\0');
  char* target = result.data();
  const char* source = text.data();
  ucnv_convertEx(to, from, &target, result.data() + result.size(), &source,
                 text.data() + text.size(), nullptr, nullptr, nullptr, nullptr, true, true,
                 &status);
  ucnv_close(from);
  ucnv_close(to);
  if (U_FAILURE(status)) {
    out->clear();
    return -1;
  }
  // ICU has moved target just past the last byte written; the rest of the buffer is cut off.
  result.resize(static_cast<size_t>(target - result.data()));
  *out = std::move(result);
  return 0;
}
