/*
 * Checks the version decision, the work file and the text splitters through their public
 * functions, with expected versions, notes and messages written out in full. The decision tests
 * run a whole round in memory: checksums() splits a definition and computes its group records,
 * formatWorkFile() writes them as text, parseWorkFile() reads that text back, and decideVersion()
 * compares it with the records of a second definition. Those definitions start from kBase and
 * change a detail of it. The remaining tests call single functions with short, odd or damaged
 * input.
 */
#include "agent/core/definition_version.h"

#include <gtest/gtest.h>

#include "platform/agentutil/checksum.h"

namespace udl {
namespace {

using namespace std::string_literals;

// The three texts as the splitters expect them: `appl` and `attrs` list the groups in the same
// order, and `help` begins with the application help, which ends at the first comma.
struct Definition {
  std::string appl, attrs, help;
};

// The checksum records of a definition, as the activation computes them.
std::vector<checksumInfo> checksums(const Definition& d) {
  std::vector<GroupRecord> records;
  // A failed split is reported but does not stop the helper: ASSERT_EQ cannot be used in a
  // function that returns a value.
  EXPECT_EQ(splitApplicationText(d.appl, records), "");
  std::vector<std::string> blocks = splitAttributeText(d.attrs);
  std::vector<checksumInfo> out;
  // Records and blocks are paired by position, not by group name, so both texts must keep the same
  // order.
  for (size_t i = 0; i < records.size(); ++i) {
    checksumInfo c;
    c.attrGroup = records[i].attrGroup;
    // The class letter has to be set before computeGroupChecksum(), because it begins attrInfo and
    // is covered by the checksum.
    c.sampleType = records[i].sampleType;
    // A record without a block of its own is computed from an empty block instead of reading past
    // the end.
    computeGroupChecksum(c, i < blocks.size() ? blocks[i] : "");
    out.push_back(std::move(c));
  }
  return out;
}

// Activates `before` with `version`, writes its work file, then decides for `after`.
// `withHelpLine` false drops the work file's last line (the help line).
VersionDecision activate(const Definition& before, const std::string& version,
                         const Definition& after, bool personality = false,
                         bool withHelpLine = true) {
  // The old help text goes in as well: a later help change is measured against its checksum.
  std::string text = formatWorkFile(checksums(before), version, before.help);
  // Searching from the end finds the help line even if a group name contains "@HELP". The text
  // must hold one, as erase() throws when rfind() finds nothing.
  if (!withHelpLine) text.erase(text.rfind("@HELP"));
  WorkFile wf;
  EXPECT_EQ(parseWorkFile(text, "zoxawABC", 64, wf), "");
  // decideVersion() takes the current groups by non-const reference, so they need a variable of
  // their own.
  std::vector<checksumInfo> current = checksums(after);
  return decideVersion(current, &wf, after.help, personality, "ABC");
}

// G1 registers as "P,G1,Host,2,32:Count,1,4:", which is 25 bytes, and G2 has class E. Expected
// lengths, notes and versions below depend on these exact texts.
const Definition kBase{"ABC,G1,S,60,1:G2,E,0,1:;", "G1,Host,2,32:Count,1,4:;G2,Msg,2,64:;",
                       "WHEN{Y}App help,G1,Group one,Host,the host,,,Count,a count,,:G2,Two,Msg,"
                       "text,,:;"};

// Takes all three texts; a caller passes kBase's own member for a text that is to stay as it is.
Definition with(std::string appl, std::string attrs, std::string help) {
  return {std::move(appl), std::move(attrs), std::move(help)};
}

// Level 2 raises rr and leaves mm alone, so 06.02.03 becomes 06.03.03. Level 1 raises mm, giving
// 06.02.04, and level 0 keeps the version.
TEST(DefinitionVersion, Decisions) {
  struct Case {
    const char* what;
    Definition after;
    std::string before;  // old version
    bool personality;
    int level;
    std::string cvrm;
  };
  const Definition& b = kBase;
  // S, K and N share class P, so moving between them changes nothing, while E is another class and
  // forces a release. Appending an attribute or a last group is a modification; changing, removing
  // or reordering existing ones is a release. In personality mode even a changed length gives
  // level 0. Version 04.03.07 is upgraded to 06.03.07 before the help change makes it 06.03.08. In
  // "06.ab.02" the part ab counts as 49 and rises to 50.
  const Case cases[] = {
      {"identical", b, "06.02.03", false, 0, "06.02.03"},
      {"appended attribute", with(b.appl, "G1,Host,2,32:Count,1,4:Extra,2,8:;G2,Msg,2,64:;", b.help),
       "06.02.03", false, 1, "06.02.04"},
      {"changed length", with(b.appl, "G1,Host,2,16:Count,1,4:;G2,Msg,2,64:;", b.help), "06.02.03",
       false, 2, "06.03.03"},
      {"S to K", with("ABC,G1,K,60,1:G2,E,0,1:;", b.attrs, b.help), "06.02.03", false, 0,
       "06.02.03"},
      {"S to N", with("ABC,G1,N,60,1:G2,E,0,1:;", b.attrs, b.help), "06.02.03", false, 0,
       "06.02.03"},
      {"S to E", with("ABC,G1,E,60,1:G2,E,0,1:;", b.attrs, b.help), "06.02.03", false, 2,
       "06.03.03"},
      {"atomic marker added", with(b.appl, "G1,$Host,2,32:Count,1,4:;G2,Msg,2,64:;", b.help),
       "06.02.03", false, 1, "06.02.04"},
      {"help only", with(b.appl, b.attrs, b.help + " "), "06.02.03", false, 1, "06.02.04"},
      {"help only, personality", with(b.appl, b.attrs, b.help + " "), "06.02.03", true, 0,
       "06.02.03"},
      {"length change, personality", with(b.appl, "G1,Host,2,16:Count,1,4:;G2,Msg,2,64:;", b.help),
       "06.02.03", true, 0, "06.02.03"},
      {"version 04", with(b.appl, b.attrs, b.help + " "), "04.03.07", false, 1, "06.03.08"},
      {"release 98 rises", with(b.appl, "G1,Host,2,16:Count,1,4:;G2,Msg,2,64:;", b.help),
       "06.98.00", false, 2, "06.99.00"},
      {"release ab", with(b.appl, "G1,Host,2,16:Count,1,4:;G2,Msg,2,64:;", b.help), "06.ab.02",
       false, 2, "06.50.02"},
      {"group removed", with("ABC,G1,S,60,1:;", "G1,Host,2,32:Count,1,4:;", b.help), "06.02.03",
       false, 2, "06.03.03"},
      {"groups reordered", with("ABC,G2,E,0,1:G1,S,60,1:;", "G2,Msg,2,64:;G1,Host,2,32:Count,1,4:;",
                                b.help),
       "06.02.03", false, 2, "06.03.03"},
      {"group added at the end",
       with("ABC,G1,S,60,1:G2,E,0,1:G3,S,60,1:;", b.attrs + "G3,X,1,4:;", b.help + "G3,h"),
       "06.02.03", false, 1, "06.02.04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VersionDecision d = activate(kBase, c.before, c.after, c.personality);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.level, c.level);
    EXPECT_EQ(d.cvrm, c.cvrm);
    // When a work file exists, generation goes with a raised version: levels 1 and 2 ask for it,
    // level 0 does not.
    EXPECT_EQ(d.generate, c.level > 0);
  }
}

// What the activation traces about the version, in order.
TEST(DefinitionVersion, Notes) {
  struct Case {
    const char* what;
    Definition before;
    std::string version;
    Definition after;
    bool withHelpLine;
    std::vector<std::string> notes;
  };
  const Definition& b = kBase;
  // Without their markers both texts equal kBase's attributes, which is why adding, swapping or
  // moving a marker ends in a modification and not in a release.
  const Definition atomic = with(b.appl, "G1,$Host,2,32:Count,1,4:;G2,Msg,2,64:;", b.help);
  const Definition unicode = with(b.appl, "G1,[Host,2,32:Count,1,4:;G2,Msg,2,64:;", b.help);
  const std::string keep = "Preserving existing version 06.02.03 for application <ABC>";
  const std::string mm = "Generating new CAT, ATR & ODI with version 06.02.04 for application <ABC>";
  // The appended attribute "Extra,2,8:" adds 10 bytes to the 25 on file, hence the 35 in the
  // length warning. The "Atomic and/or Unicode" note appears when markers join a group that had
  // none; swapping or moving them yields just the notes for the kind concerned. With the help line
  // gone there is no old help checksum, so the changed help of the last row leaves no note.
  const Case cases[] = {
      {"identical", b, "06.02.03", b, true, {keep}},
      {"help only", b, "06.02.03", with(b.appl, b.attrs, b.help + " "), true,
       {"Note: HelpText for application <ABC> version 06.02.03 has changed.", mm}},
      {"changed length", b, "06.02.03",
       with(b.appl, "G1,Host,2,16:Count,1,4:;G2,Msg,2,64:;", b.help), true,
       {"Note: attrGroup<G1> attributes for version 06.02.03 have changed",
        "The rr part of vv.rr.mm has changes",
        "Generating new CAT, ATR & ODI with version 06.03.03 for application <ABC>"}},
      {"appended attribute", b, "06.02.03",
       with(b.appl, "G1,Host,2,32:Count,1,4:Extra,2,8:;G2,Msg,2,64:;", b.help), true,
       {"Warning: attrGroup <G1> fileChecksumInfo[0]->length: 25 attrInfo length: 35",
        "Note: attrGroup<G1> attributes for version 06.02.03 have changed",
        "Only the mm part of vv.rr.mm has changes", mm}},
      {"version 04", b, "04.03.07", b, true,
       {"Note: Upgraded version for applName <ABC>",
        "Preserving existing version 06.03.07 for application <ABC>"}},
      {"atomic marker added", b, "06.02.03", atomic, true,
       {"Note: Atomic and/or Unicode attributes have changed in attrGroup<G1> for version "
        "06.02.03",
        "Note: Atomic attributes have changed in attrGroup<G1> for version 06.02.03", mm}},
      {"atomic marker made Unicode", atomic, "06.02.03", unicode, true,
       {"Note: Atomic attributes have changed in attrGroup<G1> for version 06.02.03",
        "Note: Unicode attributes have changed in attrGroup<G1> for version 06.02.03", mm}},
      {"atomic marker moved", atomic, "06.02.03",
       with(b.appl, "G1,Host,2,32:$Count,1,4:;G2,Msg,2,64:;", b.help), true,
       {"Note: Atomic attributes have changed in attrGroup<G1> for version 06.02.03", mm}},
      {"Unicode marker moved", unicode, "06.02.03",
       with(b.appl, "G1,Host,2,32:[Count,1,4:;G2,Msg,2,64:;", b.help), true,
       {"Note: Unicode attributes have changed in attrGroup<G1> for version 06.02.03", mm}},
      {"work file without its help line, a group added", b, "06.02.03",
       with("ABC,G1,S,60,1:G2,E,0,1:G3,S,60,1:;", b.attrs + "G3,X,1,4:;", b.help + "G3,h"), false,
       {"Note: AttrGroup<G3> has been added", mm}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VersionDecision d = activate(c.before, c.version, c.after, false, c.withHelpLine);
    EXPECT_EQ(d.error, "");
    // Whole lists are compared, so an extra note or a different order fails as well.
    EXPECT_EQ(d.notes, c.notes);
  }
  // Without a work file there is nothing to compare, and a single note about the first creation is
  // left.
  std::vector<checksumInfo> current = checksums(b);
  EXPECT_EQ(decideVersion(current, nullptr, b.help, false, "ABC").notes,
            std::vector<std::string>{
                "Initial creation of catalog/attribute tables for applName <ABC>"});
}

TEST(DefinitionVersion, FirstActivationAndLimits) {
  std::vector<checksumInfo> current = checksums(kBase);
  // The null pointer stands for a work file that could not be opened; numbering then starts at
  // 06.00.00 and the files are generated.
  VersionDecision first = decideVersion(current, nullptr, kBase.help, false, "ABC");
  EXPECT_EQ(first.cvrm, "06.00.00");
  EXPECT_TRUE(first.generate);

  // A changed length asks for a release, and rr 99 would become 100, which does not fit two
  // digits. The decision must fail and must not ask for generation.
  Definition changed = with(kBase.appl, "G1,Host,2,16:Count,1,4:;G2,Msg,2,64:;", kBase.help);
  VersionDecision release = activate(kBase, "06.99.00", changed);
  EXPECT_EQ(release.error, "Error: Application release level reached 100");
  EXPECT_FALSE(release.generate);
  // Here the help text alone differs, so it is mm that would go from 99 to 100.
  VersionDecision mod = activate(kBase, "06.10.99", with(kBase.appl, kBase.attrs, "x"));
  EXPECT_EQ(mod.error, "Error: Application modification level reached 100");
}

TEST(DefinitionVersion, IncrementVersion) {
  std::string out, error;
  EXPECT_TRUE(incrementVersion("06.98.07", out, 'R', &error));
  EXPECT_EQ(out, "06.99.07");
  EXPECT_TRUE(incrementVersion("06.98.07", out, 'M', &error));
  EXPECT_EQ(out, "06.98.08");
  // An unknown kind is no failure, but it must clear the "06.98.08" left in `out` by the call
  // before.
  EXPECT_TRUE(incrementVersion("06.98.07", out, 'X', &error));
  EXPECT_EQ(out, "");
  // Cleared so that the message checked below can only come from the next call.
  error.clear();
  // The call succeeds and fills `error` all the same: zz counts as 49 and becomes 50, and the
  // message shows the parts as read. Callers must judge failure by the return value, not by a
  // non-empty message.
  EXPECT_TRUE(incrementVersion("06.02.zz", out, 'M', &error));
  EXPECT_EQ(out, "06.02.50");
  EXPECT_EQ(error, "Error: type<M> oldver<06.02.zz> V<06> R<02> M<zz>");
}

TEST(DefinitionVersion, KeyMarkersCountAsZeroBytes) {
  checksumInfo plain, keyed;
  plain.sampleType = keyed.sampleType = 'P';
  computeGroupChecksum(plain, "G1,Host,2,32:");
  computeGroupChecksum(keyed, "G1,@Host,2,32:");
  // The key marker is dropped from the stored text but still has to move the checksum, or turning
  // an attribute into a key would go unnoticed.
  EXPECT_EQ(plain.attrInfo, keyed.attrInfo);
  EXPECT_NE(plain.checksum, keyed.checksum);
  // One "@" counts as one zero byte after the text. The byte is built with a count because
  // appending the literal "\0" would add nothing.
  std::string padded = "P,G1,Host,2,32:" + std::string(1, '\0');
  EXPECT_EQ(keyed.checksum, ZOX0_ComputeCheckSum(padded.data(), padded.size(), 0));

  checksumInfo marked;
  marked.sampleType = 'P';
  computeGroupChecksum(marked, "G1,$Host,2,32:[Name,10,8:");
  EXPECT_EQ(marked.atomicAttrs, 1);
  EXPECT_EQ(marked.unicodeAttrs, 1);
  // Offsets count from the start of the block, before the class letter is put in front and with
  // earlier markers still in place: "G1," puts "$" at 3, and "$Host,2,32:" takes 11 bytes, so "["
  // is at 14.
  EXPECT_EQ(marked.atomicOffsets, std::vector<uint32_t>{3});
  EXPECT_EQ(marked.unicodeOffsets, std::vector<uint32_t>{14});
  EXPECT_EQ(*marked.attrInfoWithoutAtomicUnicode, "P,G1,Host,2,32:Name,10,8:");
  const std::string& bare = *marked.attrInfoWithoutAtomicUnicode;
  // Unlike key markers, atomic and Unicode markers leave no trace in length or checksum; both
  // cover the bare text.
  EXPECT_EQ(marked.length, static_cast<int32_t>(bare.size()));
  EXPECT_EQ(marked.checksum, ZOX0_ComputeCheckSum(bare.data(), bare.size(), 0));
}

TEST(WorkFile, RoundTripsLongLinesBlanksAndCrlf) {
  std::string attrs = "G1,";
  // The 1500 attributes come to 27390 bytes with blanks inside their names, so a fixed line buffer
  // or splitting at blanks alone would break the record.
  for (int i = 0; i < 1500; ++i) attrs += "Attr name " + std::to_string(i) + ",2,8:";
  attrs += ";";
  Definition d{"ABC,G1,S,60,1:;", attrs, "help, with text"};
  std::vector<checksumInfo> cs = checksums(d);
  std::string text = formatWorkFile(cs, "06.01.02", d.help);
  ASSERT_GT(text.find('\n'), 20000u);
  // Four shapes are read: the text as written and without its last byte, both with LF and with
  // CRLF.
  for (std::string variant : {text, text.substr(0, text.size() - 1)}) {
    std::string crlf;
    for (char c : variant) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& t : {variant, crlf}) {
      WorkFile wf;
      ASSERT_EQ(parseWorkFile(t, "zoxawABC", 64, wf), "");
      ASSERT_EQ(wf.groups.size(), 1u);
      EXPECT_EQ(wf.groups[0].attrInfo, cs[0].attrInfo);
      EXPECT_EQ(wf.groups[0].checksum, cs[0].checksum);
      EXPECT_EQ(wf.version, "06.01.02");
      EXPECT_TRUE(wf.hasHelpLine);
      std::vector<checksumInfo> current = checksums(d);
      // Level 0 shows that the help checksum survived the trip too, since a differing one would
      // give level 1.
      EXPECT_EQ(decideVersion(current, &wf, d.help, false, "ABC").level, 0);
    }
  }
}

TEST(WorkFile, BadFilesGetClearErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The rows cut a group line off after one more field at a time, then damage single fields. 70000
  // does not fit the 16-bit checksum, "1x" has a digit followed by a letter, and "P,x" lacks its
  // angle brackets. The last row needs the s suffix, without which the text would end at the
  // embedded zero byte.
  const Case cases[] = {
      {"", "Error: no attribute group line in workfile <w>, unable to determine the application "
           "version"},
      {"@HELP 5 <x>\n", "Error: no attribute group line in workfile <w>, unable to determine the "
                        "application version"},
      {"06.00.00\n", "Error: attrGroup token missing from workfile <w>"},
      {"06.00.00 G1\n", "Error: checksum token missing from workfile <w>"},
      {"06.00.00 G1 12\n", "Error: registration string token missing from workfile <w>"},
      {"06.00.00 G1 12 P,x\n", "Error: registration string token missing from workfile <w>"},
      {"06.00.00 G1 70000 <P,x>\n", "Error: checksum token invalid in workfile <w>"},
      {"06.00.00 G1 1x <P,x>\n", "Error: checksum token invalid in workfile <w>"},
      {"06.00.00 G1 1 <P,x>\n@HELP\n", "Error: Help checksum token missing from workfile <w>"},
      {"0600 G1 1 <P,x>\n", "Error: version <0600> invalid in workfile <w>"},
      {"06.00.00 G\0\x01 1 <P,x>\n"s, "Error: attrGroup token invalid in workfile <w>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WorkFile wf;
    EXPECT_EQ(parseWorkFile(c.text, "w", 64, wf), c.error);
  }
}

// A group name the work file could write but never read back is refused when the application
// is activated, not found out at the next activation.
TEST(WorkFile, GroupNamesItCannotHoldAreRefusedAtActivation) {
  // Blanks separate the work file's fields, so a name containing one would be read back as two.
  // "\0" and "1" are separate literals because "\01" would be a single octal escape.
  for (const std::string& group :
       {"G 1"s, "G\t1"s, "G\0" "1"s}) {
    SCOPED_TRACE(lineSafe(group));
    std::vector<GroupRecord> records;
    // Tab and zero byte are shown as blanks, so all three names read "G 1" in the message.
    EXPECT_EQ(splitApplicationText("ABC," + group + ",S,60,1:;", records),
              "Error: checksum - attrGroup token <" + lineSafe(group) + "> invalid");
  }
}

TEST(WorkFile, HelpOnlyAsFirstFieldAndGroupsBeyondTheLimit) {
  // "@HELP" inside a group name or registration text must not turn the line into a help line; it
  // counts as the first field alone.
  std::string text = "06.01.00 G@HELP 7 <P,G@HELP,x,2,1:>\n";
  for (int i = 0; i < 5; ++i) text += "06.01.00 G" + std::to_string(i) + " 7 <P,a>b>\n";
  text += "@HELP 9 <help>\n";
  WorkFile wf;
  ASSERT_EQ(parseWorkFile(text, "w", 3, wf), "");
  // Six group lines meet a limit of three. The other three are skipped under a single warning, and
  // the help line after them is still read.
  ASSERT_EQ(wf.groups.size(), 3u);
  EXPECT_EQ(wf.groups[0].attrGroup, "G@HELP");
  // The ">" inside the registration text does not end it early.
  EXPECT_EQ(wf.groups[1].attrInfo, "P,a>b");
  EXPECT_EQ(wf.helpChecksum, 9);
  ASSERT_EQ(wf.warnings.size(), 1u);

  WorkFile old;
  ASSERT_EQ(parseWorkFile("04.03.07 G1 1 <P,x>\n", "w", 3, old), "");
  EXPECT_EQ(old.version, "06.03.07");
  EXPECT_TRUE(old.upgraded);
  EXPECT_FALSE(old.hasHelpLine);
}

TEST(HelpParameters, WhenAndProductCode) {
  struct Case {
    std::string help;
    char when;
    std::string pc;
    std::string error;
  };
  // WHEN must stand first and hold at most one character; an empty one counts as not given. PC may
  // stand anywhere in the application help, needs exactly two characters and is raised to upper
  // case. In "App,PC{abc}" the marker comes after the first comma, outside the application help,
  // and is ignored without an error.
  const Case cases[] = {
      {"WHEN{Y}App,G", 'Y', "", ""},
      {"WHEN{}App", 0, "", ""},
      {"WHEN{YES}App", 0, "", "Error: WHEN value <YES> invalid in application <APP>"},
      {"WHEN{Y", 0, "", "Error: WHEN value <Y> invalid in application <APP>"},
      {"App WHEN{Y}", 0, "", "Error: WHEN value should be at the beginning of help buffer <App "
                             "WHEN{Y}> in application <APP>"},
      {"WHEN{Y}PC{ab}App", 'Y', "AB", ""},
      {"App text PC{xy} more", 0, "XY", ""},
      {"PC{a}", 0, "", "Error: PC value <a}> invalid in application <APP>"},
      {"PC{abc}", 0, "", "Error: PC value <abc}> invalid in application <APP>"},
      {"App,PC{abc}", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.help);
    HelpParameters p = readHelpParameters(c.help, "APP");
    EXPECT_EQ(p.error, c.error);
    // Values are compared only for accepted texts; after an error the other fields are left
    // unchecked.
    if (c.error.empty()) {
      EXPECT_EQ(p.whenValue, c.when);
      EXPECT_EQ(p.productCode, c.pc);
    }
  }
  // With an empty application name the message drops its "in application" part.
  EXPECT_EQ(readHelpParameters("WHEN{YES}", "").error, "Error: WHEN value <YES> invalid");
  EXPECT_EQ(applicationHelpWithoutMarkers("WHEN{Y}PC{ab}Help"), "Help");
  // Just the marker is cut: the blanks on both sides stay, leaving two between the words.
  EXPECT_EQ(applicationHelpWithoutMarkers("Help PC{ab} more"), "Help  more");
  EXPECT_EQ(applicationHelpWithoutMarkers("WHEN{Y}Help"), "Help");
  EXPECT_EQ(lineSafe("a\nentr ATTR\r\tb"), "a entr ATTR  b");
}

// Every byte value at every position of a value longer than two words: only 0x00-0x1f and 0x7f
// become blanks, whatever surrounds them.
TEST(DefinitionTexts, LineSafeBlanksExactlyTheControlCharacters) {
  for (int byte = 0; byte < 256; ++byte) {
    // Where char is signed, bytes from 0x80 up become negative here, so a plain "less than blank"
    // test in lineSafe() would wrongly catch them.
    const char ch = static_cast<char>(byte);
    const bool control = byte < 0x20 || byte == 0x7f;
    // Length 19 is two 8-byte words and a rest of 3, so `at` visits each place within a word and
    // within the tail.
    for (size_t at = 0; at < 19; ++at) {
      // Neighbours are 0x80 for even bytes and "x" for odd ones, to show that high bytes next to
      // the tested one do not disturb the result.
      std::string text(19, byte % 2 == 0 ? '\x80' : 'x');
      text[at] = ch;
      std::string expected = text;
      if (control) expected[at] = ' ';
      // The leading "*" shows that the text is appended to what `out` holds and moves it off the
      // string's start.
      std::string appended = "*";
      appendLineSafe(appended, text);
      ASSERT_EQ(lineSafe(text), expected) << "byte " << byte << " at " << at;
      ASSERT_EQ(appended, "*" + expected) << "byte " << byte << " at " << at;
    }
  }
}

TEST(DefinitionTexts, ApplicationTextErrors) {
  std::vector<GroupRecord> r;
  // The DPtype field may be missing, as in G1's record, and G2's N is stored as class P.
  EXPECT_EQ(splitApplicationText("ABC,G1,S,60:G2,N,1,2:;", r), "");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].sampleType, 'P');
  // The closing ";" marks the text as complete; without it the text is refused even though its one
  // record is whole.
  EXPECT_EQ(splitApplicationText("ABC,G1,S,60:", r),
            "Error: incomplete application buffer for <ABC,G1,S,60:>, unable to activate "
            "application");
  EXPECT_EQ(splitApplicationText("ABC,G1,S:;", r),
            "Error: checksum - TTL token missing for attrGroup <G1>");
  EXPECT_EQ(splitApplicationText("ABC,G1:;", r), "Error: checksum - sampleType token missing");
  EXPECT_EQ(splitApplicationText("ABC,,S,1:;", r), "Error: checksum - attrGroup token missing");
  // The ":" and ";" separators are dropped, and a segment may stop after the group help, as G2's
  // does.
  HelpSegments h = splitHelpText("App,G1,h1,a,b,c,d:G2,h2:;");
  EXPECT_EQ(*h.applicationHelp, "App");
  EXPECT_EQ(h.segments, (std::vector<std::string>{"G1,h1,a,b,c,d", "G2,h2"}));
}

}  // namespace
}  // namespace udl
