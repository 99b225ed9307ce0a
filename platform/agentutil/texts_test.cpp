/*
 * Checks the text functions mainly with tables of inputs and expected results. Many of the
 * functions write in place, so rows are first copied into a fresh char vector with a terminator
 * added. The tokenizer is driven through scan, which passes one delimiter set per call, and also
 * from several threads at once. Where a function must stay within a given size, a guard byte
 * behind the buffer reveals a write past the end.
 */
#include "platform/agentutil/texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace_capture.h"

namespace {

// Runs one scan over `text`: the first call with the text, later calls continue with nullptr.
// Each step uses its own delimiter set. Returns the tokens; "<null>" marks a nullptr result.
std::vector<std::string> scan(const std::string& text, const std::vector<const char*>& delims) {
  // The tokenizer overwrites delimiters, so it gets a writable copy that lives until the last call
  // of the scan.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  std::vector<std::string> tokens;
  // The number of delimiter sets decides the number of calls, so a case can go on asking after the
  // text is used up.
  for (size_t i = 0; i < delims.size(); ++i) {
    char* token = ZOX0_strtok(i == 0 ? buffer.data() : nullptr, delims[i]);
    // The characters are copied out, because the token points into a buffer that ends with this
    // function.
    tokens.push_back(token != nullptr ? token : "<null>");
  }
  return tokens;
}

TEST(Strtok, TokensOfAScan) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<const char*> delims;
    // Holds one entry per delimiter set, since scan records a result for each call.
    std::vector<std::string> expected;
  } cases[] = {
      {"plain fields", "a,b,c", {",", ",", ",", ","}, {"a", "b", "c", "<null>"}},
      {"empty part keeps positions", "a,,c", {",", ",", ","}, {"a", "", "c"}},
      {"leading delimiter gives empty first", ",a", {",", ","}, {"", "a"}},
      {"final delimiter ends the scan", "a;", {";", ";"}, {"a", "<null>"}},
      {"empty text has no token", "", {","}, {"<null>"}},
      {"empty set gives the rest", "n,t,help, with, commas", {",", ",", ""}, {"n", "t", "help, with, commas"}},
      {"nullptr set gives the rest", "a b c", {" ", nullptr}, {"a", "b c"}},
      {"rest then nothing", "x,y", {"", ","}, {"x,y", "<null>"}},
      {"several delimiters", "host.domain:suffix", {".:", ".:", ".:"}, {"host", "domain", "suffix"}},
      {"delimiter changes per call", "a=1;b=2", {"=", ";", "=", ";"}, {"a", "1", "b", "2"}},
      {"no delimiter present", "hostname", {"."}, {"hostname"}},
      {"missing help after five parts", "n,t,4, , ", {",", ",", ",", ",", ",", ""},
       {"n", "t", "4", " ", " ", "<null>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.text, c.delims), c.expected);
  }
}

TEST(Strtok, OverwritesOnlyTheDelimiter) {
  char text[] = "ab,cd;ef";
  char* first = ZOX0_strtok(text, ",");
  ASSERT_EQ(first, text);
  // All 9 bytes are compared, terminator included; a string comparison would stop at the zero that
  // replaced the comma.
  EXPECT_EQ(std::memcmp(text, "ab\0cd;ef", 9), 0);
  char* second = ZOX0_strtok(nullptr, ";");
  // The second token starts right behind the overwritten comma at index 2.
  EXPECT_EQ(second, text + 3);
  EXPECT_EQ(std::memcmp(text, "ab\0cd\0ef", 9), 0);
}

TEST(Strtok, ContinuingWithoutAScanGivesNothing) {
  char text[] = "a";
  ASSERT_NE(ZOX0_strtok(text, ","), nullptr);
  // The text held no delimiter, so the first call already cleared the position. Asking again keeps
  // giving nullptr.
  EXPECT_EQ(ZOX0_strtok(nullptr, ","), nullptr);
  EXPECT_EQ(ZOX0_strtok(nullptr, ","), nullptr);
}

// Scans on several threads interleave freely; each continues its own text.
TEST(Strtok, ScanStateIsPerThread) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  // Each thread counts into its own element, so no lock is needed; the counts are read only after
  // the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The number is captured by value, because the loop variable moves on while the thread runs.
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        // The thread number and round are part of the text, so a token taken from another thread's
        // scan would not match.
        std::string expected[3] = {"t" + std::to_string(t), std::to_string(round), "end"};
        std::string text = expected[0] + "," + expected[1] + "," + expected[2];
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        char* token = ZOX0_strtok(buffer.data(), ",");
        for (int i = 0; i < 3; ++i) {
          if (token == nullptr || expected[i] != token) ++failures[t];
          // Invites a switch to another thread in the middle of a scan, where a shared position
          // would do harm.
          std::this_thread::yield();
          token = ZOX0_strtok(nullptr, ",");
        }
        // "end" has no delimiter behind it, so the call after the third token must give nullptr.
        if (token != nullptr) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Texts, IsThisAddressString) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"10.0.0.1", 3},       {"255.255.255.255", 3}, {"0.0.0.0", 3},   {"192.168.001.010", 3},
      {"256.1.1.1", 0},      {"1.2.3", 0},           {"1.2.3.4.5", 0}, {"1..3.4", 0},
      {"1.2.3.4 ", 0},       {" 1.2.3.4", 0},        {"1.2.3.4x", 0},  {"host.domain.com", 0},
      {"1234.1.1.1", 0},     {"", 0},                {".1.2.3", 0},    {"1.2.3.", 0},
      {"-1.2.3.4", 0},       {nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(ZOX0_IsThisAddressString(c.text), c.expected);
  }
}

TEST(Texts, ConvertStringToUpper) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"dudive", "DUDIVE"},
      {"Mixed_Case 09!", "MIXED_CASE 09!"},
      {"", ""},
      {"caf\xc3\xa9", "CAF\xc3\xa9"},  // bytes of a UTF-8 sequence are left alone
  };
  // The second argument is ignored by the function, so 0 stands for no particular setting.
  for (const auto& c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    EXPECT_EQ(ZOX0_ConvertStringToUpper(buffer.data(), 0), 1);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
  }
  EXPECT_EQ(ZOX0_ConvertStringToUpper(nullptr, 0), 0);
}

TEST(Texts, TruncateFromLeftKeepsTheLastCharacters) {
  struct Case {
    std::string text;
    // May be larger than the text or cut it short: with 5 only "abcde" counts, and keeping 2 of it
    // gives "de".
    size_t length;
    // The 39-character row keeps 32 and so loses its first 7, "inst_ve". Keeping 0 moves nothing
    // and leaves an empty text.
    size_t keep;
    std::string expected;
  } cases[] = {
      {"abcdefgh", 8, 3, "fgh"},
      {"abcdefgh", 8, 8, "abcdefgh"},
      {"abcdefgh", 8, 20, "abcdefgh"},
      {"abcdefgh", 8, 0, ""},
      {"abcdefgh", 100, 3, "fgh"},  // a length past the end stops at the terminator
      {"abcdefgh", 5, 2, "de"},     // only the first `length` characters count
      {"inst_verylongsourcenameofahostsomewhere", 39, 32, "rylongsourcenameofahostsomewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " keep " + std::to_string(c.keep));
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    EXPECT_EQ(ZOX0_TruncateFromLeft(buffer.data(), c.length, c.keep), 1);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
  }
  EXPECT_EQ(ZOX0_TruncateFromLeft(nullptr, 3, 1), 0);
}

TEST(Texts, SubValidNameCharacter) {
  struct Case {
    std::string text;
    std::string expected;
    // Counts bytes, so the accented letter, two bytes in UTF-8, adds 2 and becomes two
    // underscores.
    int replaced;
  } cases[] = {
      {"Disk_Name01", "Disk_Name01", 0},
      {"Disk Name", "Disk_Name", 1},
      {"a-b.c/d:e", "a_b_c_d_e", 4},
      {"%Used", "_Used", 1},
      {"caf\xc3\xa9", "caf__", 2},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    EXPECT_EQ(ZOX0_SubValidNameCharacter(buffer.data()), c.replaced);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
  }
  EXPECT_EQ(ZOX0_SubValidNameCharacter(nullptr), 0);
}

TEST(Texts, RemoveCRandLF) {
  // The trailing run may mix both characters in any order, as in "ABC\n\n\r", while a carriage
  // return inside the line stays.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"ABC 1 2\n", "ABC 1 2"}, {"ABC 1 2\r\n", "ABC 1 2"}, {"ABC\n\n\r", "ABC"},
      {"ABC", "ABC"},           {"\r\n", ""},               {"a\rb\n", "a\rb"},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    // The 66 has no effect, as the function does not use its second argument.
    EXPECT_EQ(ZOX0_RemoveCRandLF(buffer.data(), 66), 1);
    EXPECT_EQ(std::string(buffer.data()), c.expected);
  }
  EXPECT_EQ(ZOX0_RemoveCRandLF(nullptr, 66), 0);
}

TEST(Texts, TerminateStringCutsPadWithinTheBuffer) {
  // The row with an inner zero passes its length of 8 explicitly; without it the string would end
  // after "AB" and the case would be lost.
  struct Case {
    std::string field;  // the buffer's bytes, `length` of them
    char pad;
    std::string expected;
  } cases[] = {
      {std::string("host1:APP02     ") + '!', ' ', "host1:APP02"},  // last byte is overwritten
      {std::string("ABCDEFGH") + 'X', ' ', "ABCDEFGH"},             // full width, no pad
      {std::string("        ") + 'X', ' ', ""},                     // all pad
      {std::string("AB\0CD   ", 8) + 'X', ' ', "AB"},               // ends at the first zero
      {std::string("A B  ") + 'X', ' ', "A B"},                     // inner pad stays
      {std::string("value***") + 'X', '*', "value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The byte after the buffer must stay untouched.
    std::vector<char> memory(c.field.begin(), c.field.end());
    memory.push_back('#');
    // The size passed leaves out the guard byte, so the function has no right to touch it.
    size_t result = ZOX0_terminateString(memory.data(), c.pad, c.field.size());
    EXPECT_EQ(result, c.expected.size());
    EXPECT_EQ(std::string(memory.data()), c.expected);
    EXPECT_EQ(memory.back(), '#');
  }
  EXPECT_EQ(ZOX0_terminateString(nullptr, ' ', 10), 0u);
  // With a length of 1 the only byte belongs to the terminator, so the result is empty whatever it
  // held.
  char one[1] = {'x'};
  EXPECT_EQ(ZOX0_terminateString(one, ' ', 1), 0u);
  EXPECT_EQ(one[0], '\0');
  char untouched[1] = {'x'};
  // A length of 0 leaves no byte to write, not even for a terminator.
  EXPECT_EQ(ZOX0_terminateString(untouched, ' ', 0), 0u);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(Texts, IsSourceASCII) {
  EXPECT_NE(ZOX0_IsSourceASCII("NAME(1) OTHER(2)", 16), 0);
  // With no bytes to look at, none can fail; the null text below fails with the same length of 0.
  EXPECT_NE(ZOX0_IsSourceASCII("", 0), 0);
  EXPECT_EQ(ZOX0_IsSourceASCII("caf\xc3\xa9", 5), 0);
  EXPECT_NE(ZOX0_IsSourceASCII("caf\xc3\xa9", 3), 0);  // only `length` bytes are looked at
  // 0x7F is the highest ASCII value and passes, so the 0x80 behind it is what makes this fail.
  EXPECT_EQ(ZOX0_IsSourceASCII("\x7f\x80", 2), 0);
  const char withZero[] = {'a', '\0', 'b'};
  // The zero byte counts as ASCII and does not end the check, so the 'b' behind it is looked at
  // too.
  EXPECT_NE(ZOX0_IsSourceASCII(withZero, 3), 0);
  EXPECT_EQ(ZOX0_IsSourceASCII(nullptr, 0), 0);
}

TEST(Texts, ConvertUTF8CommandToDOS) {
  // The two overlong rows fail at different points: 0xC0 is refused as a lead byte, while E0 80 AF
  // decodes to 0x2F, below the 0x800 that three bytes must reach.
  struct Case {
    const char* name;
    // The Latin-1 byte 0xE9 looks like the lead of a three-byte sequence and fails because nothing
    // follows it.
    std::string text;
    // At 1024 the longest text that fits has 1023 bytes, as the terminator takes one.
    size_t bufferSize;
    bool ok;
  } cases[] = {
      {"ascii", "echo hello > /tmp/x", 1024, true},
      {"two-byte", "echo caf\xc3\xa9", 1024, true},
      {"three-byte", "echo \xe2\x82\xac", 1024, true},
      {"four-byte", "echo \xf0\x9f\x98\x80", 1024, true},
      {"lone continuation", "echo \x80", 1024, false},
      {"truncated sequence", "echo \xe2\x82", 1024, false},
      {"overlong slash", "echo \xc0\xaf", 1024, false},
      {"overlong three-byte", "echo \xe0\x80\xaf", 1024, false},
      {"surrogate", "echo \xed\xa0\x80", 1024, false},
      {"above U+10FFFF", "echo \xf4\x90\x80\x80", 1024, false},
      {"latin-1 byte", "echo caf\xe9", 1024, false},
      {"fits exactly", std::string(1023, 'a'), 1024, true},
      {"one too long", std::string(1024, 'a'), 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(c.bufferSize + 1, 'Z');  // one guard byte past the buffer
    int ok = ZOX0_ConvertUTF8CommandToDOS(c.text.data(), c.text.size(), buffer.data(),
                                          c.bufferSize);
    EXPECT_EQ(ok != 0, c.ok);
    // A refused command must leave an empty text, so neither the 'Z' fill nor a partial copy may
    // show.
    EXPECT_EQ(std::string(buffer.data()), c.ok ? c.text : "");
    EXPECT_EQ(buffer.back(), 'Z');
  }
  char buffer[8];
  EXPECT_EQ(ZOX0_ConvertUTF8CommandToDOS(nullptr, 3, buffer, sizeof buffer), 0);
  EXPECT_EQ(ZOX0_ConvertUTF8CommandToDOS("abc", 3, nullptr, 8), 0);
  // The length bounds what is read: only "ab" of "abc" is copied.
  EXPECT_NE(ZOX0_ConvertUTF8CommandToDOS("abc", 2, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "ab");
}

TEST(Texts, IsValidPointer) {
  int value = 0;
  EXPECT_NE(ZOX0_IsValidPointer(&value), 0);
  EXPECT_EQ(ZOX0_IsValidPointer(nullptr), 0);
}

TEST(Texts, PrintDumpWritesHexToTheTrace) {
  TraceCapture capture("all");
  // The zero byte shows that the dump goes by length, and 0xFF that bytes are printed unsigned.
  const unsigned char data[] = {'D', 'C', 'H', 0x00, 0xFF};
  ZOX0_PrintDump(data, 0, sizeof data);
  EXPECT_TRUE(capture.contains("44 43 48 00 FF", loq1::kDump));
  // Drops the first dump, so that no lines afterwards proves the null call traced nothing despite
  // its length of 16.
  capture.clear();
  ZOX0_PrintDump(nullptr, 0, 16);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(TrimBlanks, BlanksAndTabsGoFromBothEndsOnly) {
  // Line ends do not count as blanks here: " \r\n" loses only its leading space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b\t ", "a b"}, {"\t\t", ""}, {"", ""}, {"x", "x"}, {" \r\n", "\r\n"}};
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(zox::trimBlanks(text), trimmed) << text;
}

}  // namespace
