/*
 * Checks locale lookup, names and text conversion against the real ICU library. The two locale
 * tests run tables of environment settings: each row sets three variables, asks for the locale and
 * compares the outcome, null included. The other checks call the naming and converting functions
 * directly and also look at what a failure leaves in the output.
 */
#include "platform/nls/nls.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/base/testsupport/base_testing.h"
#include "platform/trace/trace_capture.h"

namespace {

// The code page and language are compared only where `exists` is true; the zeros in the other rows
// are fillers.
struct LocaleCase {
  const char* lcAll;
  const char* lcCtype;
  const char* lang;
  bool exists;
  int codepage;
  int language;
};

TEST(ThreadLocaleTest, FollowsTheEnvironment) {
  // Has to exist before the rows run, since the message it is asked for at the end comes from the
  // row with the unknown character set.
  TraceCapture trace("error");
  // The rows cover the order of the variables, empty values and the table lookup: "el_GR" matches
  // with its territory, while "el_CY" and "xx_YY" fall back to 1. "C.UTF-8" yields no locale
  // although its character set is known, because only the part before the dot is compared with
  // "C".
  const LocaleCase cases[] = {
      {nullptr, nullptr, nullptr, false, 0, 0},
      {"", "", "", false, 0, 0},
      {nullptr, nullptr, "ja_JP.SJIS", true, 943, 7},
      {nullptr, nullptr, "ja_JP.ibm-943", true, 943, 7},
      {"en_US.UTF-8", "de_DE.ISO-8859-1", "ja_JP.SJIS", true, 1208, 1},
      {nullptr, "de_DE.ISO-8859-1@euro", "ja_JP.SJIS", true, 819, 2},
      {"", "", "el_GR.UTF-8", true, 1208, 0x012C0019},
      {nullptr, nullptr, "el_CY.UTF-8", true, 1208, 1},
      {nullptr, nullptr, "xx_YY.UTF-8", true, 1208, 1},
      {nullptr, nullptr, "C", false, 0, 0},
      {nullptr, nullptr, "POSIX", false, 0, 0},
      {nullptr, nullptr, "C.UTF-8", false, 0, 0},
      {nullptr, nullptr, "de_DE.no-such-charset", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + "/" + (c.lcCtype ? c.lcCtype : "-") + "/" +
                 (c.lang ? c.lang : "-"));
    ScopedEnvironment env;
    env.set("LC_ALL", c.lcAll).set("LC_CTYPE", c.lcCtype).set("LANG", c.lang);
    NLS2_Locale* locale = NLS2_GetThreadLocale();
    ASSERT_EQ(locale != nullptr, c.exists);
    if (locale == nullptr) continue;
    EXPECT_EQ(locale->codepage, c.codepage);
    EXPECT_EQ(locale->language, c.language);
    NLS2_ReleaseLocale(locale);
  }
  EXPECT_TRUE(trace.contains("Error: character set <no-such-charset> of locale "
                             "<de_DE.no-such-charset> is unknown"));
}

TEST(NamesTest, CodepageAndLanguageNames) {
  char buffer[80];
  EXPECT_EQ(NLS2_GetCodepageName(1208, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "UTF-8");
  EXPECT_EQ(NLS2_GetCodepageName(37, buffer, sizeof(buffer)), 0);
  // Looks only for the number, so the test does not depend on ICU's exact spelling of the
  // converter name.
  EXPECT_NE(std::string(buffer).find("37"), std::string::npos) << buffer;
  EXPECT_EQ(NLS2_GetLanguageName(1, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "English");
  EXPECT_EQ(NLS2_GetLanguageName(0x012C0019, buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "Greek (Greece)");

  // The buffer still holds the last language name, so an empty text proves that the failed call
  // cleared it.
  EXPECT_EQ(NLS2_GetCodepageName(-5, buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(NLS2_GetLanguageName(999, buffer, sizeof(buffer)), -1);
  EXPECT_STREQ(buffer, "");

  // Four bytes leave room for three letters and the terminator.
  char small[4];
  EXPECT_EQ(NLS2_GetLanguageName(1, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "Eng");
}

}  // namespace

namespace {

TEST(MessageLocaleTest, FollowsMessageVariablesAndConverts) {
  TraceCapture trace("error");
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* name;  // null: no locale
    int codepage;
    int error;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 0, 0},
      {nullptr, nullptr, "C.UTF-8", nullptr, 0, 0},
      {nullptr, nullptr, "de_DE", "de_DE", 1208, 0},
      {nullptr, "fr_FR.ISO-8859-1", "de_DE.UTF-8", "fr_FR", 819, 0},
      {"ja_JP.SJIS", "fr_FR.ISO-8859-1", "de_DE", "ja_JP", 943, 0},
      {nullptr, nullptr, "de_DE.no-such-charset", nullptr, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "-");
    ScopedEnvironment env;
    env.set("LC_ALL", c.lcAll).set("LC_MESSAGES", c.lcMessages).set("LANG", c.lang);
    // Starts at a value the call does not produce, so an expected 0 shows that it was really
    // written.
    int error = -1;
    // The deleter releases the locale even when an ASSERT leaves the test early, and it is not run
    // for null.
    std::unique_ptr<NLS2_Locale, void (*)(NLS2_Locale*)> locale(NLS2_GetLocale(0, 0, nullptr, &error),
                                                                NLS2_ReleaseLocale);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(locale != nullptr, c.name != nullptr);
    if (!locale) continue;
    EXPECT_EQ(locale->name, c.name);
    EXPECT_EQ(locale->codepage, c.codepage);
  }
  std::string out;
  // The literal is split before "e" because e is a hex digit and would otherwise become part of
  // the \x9f escape.
  EXPECT_EQ(NLS2_TranslateString(1208, 819, "Gr\xc3\xbc\xc3\x9f" "e", &out), 0);
  EXPECT_EQ(out, "Gr\xfc\xdf" "e");
  // Input and output are the same string here, which works only if the input is read in full
  // before it is replaced.
  EXPECT_EQ(NLS2_TranslateString(819, 1208, out, &out), 0);
  EXPECT_EQ(out, "Gr\xc3\xbc\xc3\x9f" "e");
  // A lone 0xff is not valid UTF-8, so getting it back shows that this pair skips ICU.
  EXPECT_EQ(NLS2_TranslateString(1208, 1208, "\xff", &out), 0);  // UTF-8 to UTF-8: unchanged
  EXPECT_EQ(out, "\xff");
  // `out` still holds the byte from the previous call, so its being empty afterwards shows that
  // the failure cleared it.
  EXPECT_EQ(NLS2_TranslateString(1208, 999999, "x", &out), -1);
  EXPECT_TRUE(out.empty());
}

}  // namespace
