// Language support of the product line's language-support library, as the framework calls it:
// the thread locale with its code page and language number, and the names of both.
#pragma once

#include <cstddef>
#include <string>

// A locale handed out by NLS2_GetThreadLocale; the caller gives it back with NLS2_ReleaseLocale.
struct NLS2_Locale {
  std::string name;     // the locale as the environment names it, e.g. "ja_JP.SJIS"
  int codepage = 0;     // CCSID of its character set, e.g. 943, 1208 for UTF-8
  int language = 0;     // language number, see the README's table
};

// The locale of the calling thread: the first of LC_ALL, LC_CTYPE and LANG that is set and not
// empty. Null when none is, when it names "C" or "POSIX", or when its character set is unknown to
// ICU or has no CCSID. A locale without a character set takes ICU's default converter.
NLS2_Locale* NLS2_GetThreadLocale();
void NLS2_ReleaseLocale(NLS2_Locale* locale);

// The language number of a locale name's language and territory (1 when the table lacks it).
int NLS2_LanguageOfLocaleName(const std::string& localeName);

// Write the name of a code page (ICU's converter name for that CCSID) or of a language number
// (its English display name) into `buffer`, cut to `size` - 1 characters and always terminated.
// Return 0, or -1 with an empty text when the number is unknown.
int NLS2_GetCodepageName(int codepage, char* buffer, size_t size);
int NLS2_GetLanguageName(int language, char* buffer, size_t size);

// The message locale: the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty. `name`
// is language[_TERRITORY] without character set or modifier (the directory of message catalogues
// and help files); `codepage` the CCSID of its character set (1208 when none is named).
// Null with *error 0 when no locale is set or it is "C" or "POSIX"; null with *error 1 when its
// character set is unknown. The three leading arguments are kept for the callers' form; pass 0.
NLS2_Locale* NLS2_GetLocale(int category, int flags, const char* requested, int* error);

// Converts `text` from one code page (CCSID) to another into `out` (which may be `text` itself). Text that goes from UTF-8 (1208)
// to UTF-8 is copied unchanged; any other pair goes through ICU, characters that the target lacks
// becoming its substitution character. 0, or -1 (out then empty) for an unknown code page.
int NLS2_TranslateString(int fromCodepage, int toCodepage, const std::string& text,
                         std::string* out);
