/*
 * Checks the path from a raw command line to entry arguments: splitting into words, matching
 * abbreviated keywords, converting UUID texts, and parsing whole commands. The parsing tests feed
 * their lines through the real splitter, so a fault there can show up in them too. No session or
 * broker is involved; the previous texts are passed in as plain arrays.
 */
#include "broker/lobrad_args.h"

#include <gtest/gtest.h>

#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_tools.h"

namespace {

const std::string kStart[3] = {"*", "*", "*"};
constexpr const char* kUuid = "0123456789ab.02.c6.d2.23.0c.00.00.01";

std::vector<std::string> split(const std::string& line) {
  int count = 0;
  std::vector<std::string> words;
  // An EXPECT rather than an ASSERT, since a fatal gtest assertion can't be used in a function
  // that returns a value.
  ZOBM0_ArgsGet(line, &count, &words);
  EXPECT_EQ(count, static_cast<int>(words.size()));
  return words;
}

TEST(LobradWords, SplitsAtBlanksAndZeroBytes) {
  EXPECT_EQ(split("  lookup\t* *  \r"), (std::vector<std::string>{"lookup", "*", "*"}));
  // The explicit length 3 keeps the zero byte and the "b"; built from the bare literal, the string
  // would end after "a".
  EXPECT_EQ(split(std::string("a\0b", 3)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split(" \t ").empty());
}

TEST(LobradWords, MatchNeedsAPrefixOfTheMinimumLength) {
  // "set" fails because its 3 characters are below the minimum of 4, "set_timeouts" because it
  // runs past the keyword, and "Q" because case counts.
  struct Case {
    const char* keyword;
    const char* input;
    int minimum;
    bool matches;
  } cases[] = {
      {"set_timeout", "set_t", 4, true}, {"set_timeout", "set", 4, false},
      {"set_timeout", "set_timeouts", 4, false}, {"short", "sho", 5, false},
      {"gc", "g", 2, false}, {"", "", 0, true}, {"", "x", 0, false}, {"quit", "Q", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZOBM0_MatchCommand(c.keyword, c.input, c.minimum), c.matches) << c.keyword << " " << c.input;
  }
}

TEST(LobradUuidText, RoundTripsAndRefusesAnythingElse) {
  NcsUuid uuid{};
  // Starts nonzero so that the check for 0 proves the call wrote the status.
  uint32_t st = 1;
  ZOBU0_FromName(kUuid, &uuid, &st);
  ASSERT_EQ(st, 0u);
  char text[kUuidTextSize];
  ZOBU0_ToName(&uuid, text, sizeof text);
  EXPECT_STREQ(text, kUuid);
  for (const char* bad : {"", "0123456789ab.02.c6.d2.23.0c.00.00.0", "0123456789ab.02.c6.d2.23.0c.00.00.01x",
                          "0123456789ab.02.c6.d2.23.0c.00.00.0g", "0123456789ab-02.c6.d2.23.0c.00.00.01"}) {
    ZOBU0_FromName(bad, &uuid, &st);
    EXPECT_EQ(st, rpc_status::kInvalidName) << bad;
    // On the first pass uuid still holds the value parsed above, so nil here shows that a failed
    // conversion overwrites its output.
    EXPECT_TRUE(uuid__equal(&uuid, &uuid__nil)) << bad;
  }
}

TEST(LobradEntryArguments, TableOfCommands) {
  struct Case {
    std::string line;
    EntryCommand command;
    std::string error;     // prefix of the refusal, "" when accepted
    std::string location;  // when accepted
    uint32_t flags;
  } cases[] = {
      {"lookup", EntryCommand::kLookup, "", "", 1},
      {"lookup * * * ip:#127.0.0.1[5]", EntryCommand::kLookup, "", "", 1},
      {"u * * * *", EntryCommand::kUnregister, "", "", 1},
      {"u * * * ip:#127.0.0.1[5]", EntryCommand::kUnregister, "", "ip:#127.0.0.1[5]", 1},
      {"u * * * ip:#127.0.0.1[x", EntryCommand::kUnregister, "Invalid location 'ip:#127.0.0.1[x'", "", 1},
      {"u 0123456789ab.02 * * *", EntryCommand::kUnregister, "Invalid UUID '0123456789ab.02'", "", 1},
      {"u * " + std::string(40, 'a') + " * *", EntryCommand::kUnregister, "Invalid UUID", "", 1},
      {"r * * * ip:#1.2.3[5] a", EntryCommand::kRegister, "", "", 1},
      {"r * * * ip:#127.0.0.1[5] a g", EntryCommand::kRegister, "", "ip:#127.0.0.1[5]", 0},
      {"r * * * ip:#127.0.0.1[5] a g l", EntryCommand::kRegister, "", "ip:#127.0.0.1[5]", 1},
      {"r * * * ip:#127.0.0.1[5] a l global", EntryCommand::kRegister, "", "ip:#127.0.0.1[5]", 0},
  };
  for (const Case& c : cases) {
    EntryArguments args = parseEntryArguments(split(c.line), c.command, kStart);
    // Compares only as much as the row gives, so "Invalid UUID" is enough for the 40-character
    // text. An empty expectation matches anything here, which is why the next check is needed to
    // catch an unexpected refusal.
    EXPECT_EQ(args.error.substr(0, c.error.size()), c.error) << c.line;
    EXPECT_EQ(args.error.empty(), c.error.empty()) << c.line;
    // The other fields are unspecified after a refusal, so they are compared for accepted rows
    // only.
    if (!c.error.empty()) continue;
    EXPECT_EQ(args.location, c.location) << c.line;
    EXPECT_EQ(args.flags, c.flags) << c.line;
  }
}

TEST(LobradEntryArguments, MissingWordsRepeatThePreviousTextsAndAnnotationIsCut) {
  const std::string previous[3] = {kUuid, "*", "*"};
  // With the command word alone, all three texts come from previous.
  EntryArguments args = parseEntryArguments(split("lookup"), EntryCommand::kLookup, previous);
  ASSERT_EQ(args.error, "");
  EXPECT_EQ(args.texts[0], kUuid);
  EXPECT_FALSE(uuid__equal(&args.uuids[0], &uuid__nil));
  EXPECT_TRUE(uuid__equal(&args.uuids[1], &uuid__nil));

  args = parseEntryArguments(split("r * * * ip:#127.0.0.1[5] " + std::string(100, 'x') + " bogus"),
                             EntryCommand::kRegister, kStart);
  ASSERT_EQ(args.error, "");
  // The 64 bytes are full and carry no terminator, so the string is built with an explicit size.
  EXPECT_EQ(std::string(args.annotation, sizeof args.annotation), std::string(64, 'x'));
  EXPECT_EQ(args.unknownOptions, std::vector<std::string>{"bogus"});
}

}  // namespace
