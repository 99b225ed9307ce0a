/*
 * Builds the catalogue, attribute and ODI texts of an application in memory, group by group, and
 * then writes them to disk together with the work file. generateFiles drives this: for each group
 * the writer appends to three growing buffers, and each buffer gets its heading along with the
 * first group. Column numbers, known domains and the split help segment carry over between calls,
 * so groups must be added in order and numbered from 1. Files are replaced only after every group
 * has succeeded, and the work file comes last.
 */
#include "agent/core/definition_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/agentutil/atomic_file.h"
#include "platform/agentutil/paths.h"
#include "platform/agentutil/texts.h"

namespace udl {
namespace {

using namespace std::string_view_literals;

// Covers every distinct domain name plus one separator each, so D_I4 takes 5 of it; the total has
// to stay below this figure.
constexpr size_t kMaxDomainSet = 640;
// Limit for one column's ATTR entry, counted from its leading // line. The HIDDEN entry is not
// measured against it.
constexpr size_t kMaxAtrEntry = 8192;
// Counts the bytes of the help text alone; the keyword and the two quotes come on top.
constexpr size_t kMaxHelpValue = 247;

// A field padded with blanks to `width` and cut to it.
std::string pad(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}
std::string blanks(size_t width) { return std::string(width, ' '); }

// The decimal digits of `value`, in a buffer of the caller's.
std::string_view decimal(char (&buffer)[24], long long value) {
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;  // 24 characters hold every long long
  // to_chars writes no terminating zero, so the digits are usable only through this view, and the
  // next call on the same buffer overwrites them.
  return {buffer, static_cast<size_t>(end - buffer)};
}

// Appends `text` with its control characters as blanks.
void appendSafe(std::string& out, std::string_view text) { appendLineSafe(out, text); }

// Fixed-column records built in place and appended at once (the catalogue has two to three
// short records per column). Every piece is cut to what is left of the buffer, so a record can
// never overrun it; the records written here need less than half of it.
class FixedRecords {
 public:
  // The blanks are laid down once, here. Padding later only moves the position over them, so an
  // object serves one run of records and cannot be rewound.
  FixedRecords() { buffer_.fill(' '); }
  void text(std::string_view s) { copy(s, s.size()); }
  void text(char c) { copy(std::string_view(&c, 1), 1); }
  // `s` padded with blanks to `width` and cut to it.
  void field(std::string_view s, size_t width) { copy(s, width); }
  void blanks(size_t width) { copy({}, width); }
  // "04H"/"04F" and digits left-filled with "0" to four; the whole field kept to 7 characters.
  void numberField(std::string_view prefix, std::string_view digits) {
    // Three characters of prefix and four digits: "04F" with 12 becomes 04F0012.
    constexpr size_t kWidth = 7;
    char number[kWidth];
    size_t used = 0;
    auto add = [&](std::string_view piece) {
      size_t n = std::min(piece.size(), kWidth - used);
      if (n > 0) std::memcpy(number + used, piece.data(), n);
      used += n;
    };
    add(prefix);
    if (digits.size() < 4) add(std::string_view("0000", 4 - digits.size()));
    add(digits);
    field(std::string_view(number, used), kWidth);
  }
  void appendTo(std::string& out) const { out.append(buffer_.data(), used_); }

 private:
  // The first `width` characters of `s`, padded with the buffer's blanks.
  void copy(std::string_view s, size_t width) {
    // Clipping the width first keeps used_ at or below the buffer size, so this subtraction cannot
    // wrap around; n then limits the copy to what the source really holds.
    width = std::min(width, buffer_.size() - used_);
    const size_t n = std::min(s.size(), width);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buffer_.data() + used_, s.data(), n);
    used_ += width;
  }
  std::array<char, 512> buffer_;
  size_t used_ = 0;
};

bool isAscii(std::string_view text) {
  return ZOX0_IsSourceASCII(text.data(), text.size()) != 0;
}

// Splits at `separator` into `out` (emptied first), keeping empty fields; the fields point into
// `text`.
void split(std::string_view text, char separator, std::vector<std::string_view>& out) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(separator, pos);
    // The piece after the last separator is added before the loop ends: "a,b," gives a, b and an
    // empty field, and an empty text gives one empty field.
    out.push_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  split(text, separator, out);
  return out;
}

// Enumeration items "name(value)" separated by blanks; an item without a value ends the list.
std::vector<std::pair<std::string, std::string>> enumItems(const std::string& enumStr) {
  // Holds copies rather than views, so a caller can pass a temporary string and still walk the
  // result after that string is gone.
  std::vector<std::pair<std::string, std::string>> items;
  for (std::string_view item : split(enumStr, ' ')) {
    if (item.empty()) continue;
    // First opening and last closing parenthesis, so "a(b)c)" gives the name a and the value b)c.
    size_t open = item.find('(');
    size_t close = item.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    items.emplace_back(item.substr(0, open), item.substr(open + 1, close - open - 1));
  }
  return items;
}

void putHelpValue(std::string& out, std::string_view text) {
  out += "vale \""sv;
  appendSafe(out, text.substr(0, kMaxHelpValue));
  out += "\"\n"sv;
}

// The help segment of group `groupIndex` (from 1), split at commas; empty when absent. The
// fields point into `h`.
void groupSegment(const HelpSegments& h, int groupIndex, std::vector<std::string_view>& out) {
  out.clear();
  // The range check comes before the cast and the subtraction; 0 or a number past the last segment
  // leaves the result empty.
  if (groupIndex < 1 || static_cast<size_t>(groupIndex) > h.segments.size()) return;
  split(h.segments[static_cast<size_t>(groupIndex) - 1], ',', out);
}

std::string applicationHelpText(const HelpSegments& h, bool forAtr) {
  std::string field = h.applicationHelp.value_or("");
  // Tests the raw field, markers included, and only for the attribute file; the ODI file takes the
  // text in any language.
  if (forAtr && !isAscii(field)) return "Non-English application help not shown";
  std::string help = applicationHelpWithoutMarkers(field);
  if (help.empty()) return "No Application Help Defined";
  return help;
}

std::string typeImageDomain(const attrInfo_t& c) {
  // Timestamps get this domain whatever typeImage holds. catGroup knows D_T16 by its full name and
  // accepts no other D_T domain.
  if (c.type == kAttrTypeTimestamp) return "D_T16";
  return "D_" + c.typeImage;
}

bool atomicColumn(const GroupFiles& g, const attrInfo_t& c) {
  return c.atomic != 0 || (c.keyed != 0 && g.snmpFlag != 0);
}

// Picks the columns written with opgr 0. odiGroup makes the same tests for its INFORMATIONAL and
// HIDDEN usage lines, so a change here has to be matched there.
bool zeroOperationGroup(const ApplicationFiles& a, const attrInfo_t& c) {
  return (c.columnName == "ORIGINNODE" && !a.nodenameUsageNormal) ||
         (a.applName == "DUDIVE" && c.attrName == "Action_ID") || c.attrName == "Agent_Info";
}

}  // namespace

std::string catFileName(const ApplicationFiles& a) { return a.applKey + "CAT" + a.RR; }
std::string atrFileName(const ApplicationFiles& a) { return a.applKey + "ATR" + a.RR; }
std::string odiFileName(const ApplicationFiles& a) { return a.applKey + "ODI" + a.RR; }

// Accepts two shapes, both eight characters long: zoxaw with a three-character key, as in
// zoxawAPP, and key, file kind and two digits, as in APPCAT06. The characters of the key itself
// are not looked at.
bool isGeneratedFileName(std::string_view name) {
  constexpr std::string_view kWorkPrefix = "zoxaw";
  constexpr size_t kKeyLength = 3;
  if (name.size() == kWorkPrefix.size() + kKeyLength && name.substr(0, kWorkPrefix.size()) == kWorkPrefix)
    return true;
  // Has to stay ahead of the substr and index calls below, which rely on eight characters being
  // there.
  if (name.size() != kKeyLength + 3 + 2) return false;
  std::string_view kind = name.substr(kKeyLength, 3);
  if (kind != "CAT" && kind != "ATR" && kind != "ODI") return false;
  return std::isdigit(static_cast<unsigned char>(name[kKeyLength + 3])) &&
         std::isdigit(static_cast<unsigned char>(name[kKeyLength + 4]));
}

std::size_t removeLeftoverTemporaries(const std::string& directory, const char* attrlib) {
  std::size_t removed = zox::removeLeftoverTemporaries(directory.empty() ? "." : directory,
                                                       isGeneratedFileName);
  if (attrlib != nullptr && *attrlib != '\0') {
    // generateFiles copies only the attribute file to this directory, so only its leftovers are
    // removed. The full name test runs first and guarantees the length substr needs; a work file
    // name fails the second test because its fourth character is an a.
    removed += zox::removeLeftoverTemporaries(ZOX0_CheckPathSpec(attrlib), [](std::string_view name) {
      return isGeneratedFileName(name) && name.substr(3, 3) == "ATR";
    });
  }
  return removed;
}

// For strings that get joined into a file name: a slash or two dots could lead the path out of the
// chosen directory.
bool safeFileNamePart(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos)
    return false;
  // Unsigned, so bytes from 0x80 up compare as large values and pass instead of looking negative.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The result goes into the ODI heading. 0 means there is no Unicode column, and the heading then
// leaves out its *DOMAIN line.
int16_t longestUTF8attribute(const std::vector<GroupFiles>& groups) {
  int16_t longest = 0;
  for (const GroupFiles& g : groups)
    for (const attrInfo_t& c : g.columns)
      if (c.type == kAttrTypeUnicode && c.length > longest) longest = c.length;
  return longest;
}

// The help text is split once, here. The views later kept in segment_ point into help_, so help_
// must not change while the writer is in use.
DefinitionFileWriter::DefinitionFileWriter(const ApplicationFiles& application)
    : a_(application),
      applKeyRR_(application.applKey + application.RR),
      help_(splitHelpText(application.helpInfo)) {}

// Remembers the last split, since atrGroup and odiGroup ask for the same group in turn. A call
// with another number overwrites the vector behind any reference returned earlier.
const std::vector<std::string_view>& DefinitionFileWriter::segmentOf(int groupIndex) {
  if (groupIndex != segmentIndex_) {
    groupSegment(help_, groupIndex, segment_);
    segmentIndex_ = groupIndex;
  }
  return segment_;
}

// Only saves reallocations: the figures are estimates, and the texts grow past them if they must.
// The extra 4 per group makes room for what is written outside the columns; help text is added for
// the two files that carry it.
void DefinitionFileWriter::reserve(const std::vector<GroupFiles>& groups) {
  size_t columns = 0;
  for (const GroupFiles& g : groups) columns += g.columns.size() + 4;
  cat_.reserve(cat_.size() + columns * 200);
  atr_.reserve(atr_.size() + columns * 240 + a_.helpInfo.size());
  odi_.reserve(odi_.size() + columns * 180 + a_.helpInfo.size());
}

// groupIndex picks the help segment. An error skips the remaining texts, but what was already
// appended stays in the buffers, so the caller has to drop the writer, as generateFiles does.
std::string DefinitionFileWriter::addGroup(const GroupFiles& group, int groupIndex,
                                           const std::vector<GroupFiles>& all) {
  std::string error = catGroup(group);
  if (error.empty()) error = atrGroup(group, groupIndex);
  if (error.empty()) error = odiGroup(group, groupIndex, all);
  return error;
}

std::string DefinitionFileWriter::catGroup(const GroupFiles& g) {
  std::string& out = cat_;
  if (cat_.empty()) {
    out += "@" + pad(applKeyRR_, 8) + pad(applKeyRR_, 10) + pad(a_.timeStamp, 16) + blanks(22) +
           pad(a_.cvrm, 10) + pad(a_.lvrm, 10) + "\n";
    out += "A" + pad(applKeyRR_, 8) + "00" + blanks(46) + blanks(10) +
           pad("CATALOG GENERATED BY XO", 30) + blanks(16) + blanks(10) + pad("ZILNDREG", 8) +
           "\n";
  }
  for (size_t i = 0; i < g.columns.size(); ++i) {
    const attrInfo_t& c = g.columns[i];
    // Not reset per group: if the first group has five columns, the second starts at ZOX6. This
    // keeps the name shared by a column's C and P records distinct across the catalogue.
    ++columnSequence_;
    std::string domain = typeImageDomain(c);
    if (!domainIndex_.contains(domain)) {
      // Checked before anything is added. With 634 characters in the set D_I4 still fits and makes
      // 639; with 635 it is refused.
      if (domainSet_.size() + domain.size() + 1 >= kMaxDomainSet)
        return "Error: (" + std::to_string(domainSet_.size()) + " + " +
               std::to_string(domain.size() + 1) + ") > " + std::to_string(kMaxDomainSet) + ")";
      domainSet_ += domain;
      domainSet_ += ';';
      domainList_.push_back(domain);
      domainIndex_.insert(domain);
    }
    char sequenceDigits[24];
    char parmText[32] = "ZOX";
    std::string_view sequence = decimal(sequenceDigits, columnSequence_);
    std::memcpy(parmText + 3, sequence.data(), sequence.size());
    const std::string_view parm(parmText, 3 + sequence.size());
    FixedRecords records;
    records.text('C');
    records.field(applKeyRR_, 8);
    records.field(g.tableName, 10);
    records.field(c.columnName, 10);
    records.blanks(28);
    records.field(domain, 10);
    records.text("QAR1BON1");
    records.field(parm, 16);
    records.text("YN\nP");
    records.field(applKeyRR_, 8);
    records.field(parm, 16);
    records.text("00");
    records.blanks(30);
    records.text("*002H14,01H0,");
    if (domain == "D_I2") {
      records.text("04H0002");
    } else if (domain == "D_I4") {
      records.text("04H0004");
    } else if (domain == "D_T16") {
      records.text("04H0016");
    } else {
      // The length is whatever follows the first three characters of the domain: D_S16 gives
      // 04H0016.
      records.numberField("04H", std::string_view(domain).substr(3));
    }
    records.text(",04CC31 ,");
    char offsetDigits[24];
    records.numberField("04F", decimal(offsetDigits, c.offset));
    records.text('\n');
    if (c.columnName == "ORIGINNODE") {
      // The index position counts from 1 and takes two characters, so the first column is written
      // as 01.
      std::string position = std::to_string(i + 1);
      if (position.size() < 2) position.insert(0, "0");
      records.text('I');
      records.field(applKeyRR_, 8);
      records.field(g.tableName, 10);
      records.field("AGXKEY", 10);
      records.field(c.columnName, 10);
      records.blanks(18);
      records.text(std::string_view(position).substr(0, 2));
      records.text("A\n");
    }
    records.appendTo(out);
  }
  // Every domain before the first unwritten one has its D record already.
  while (domainsWritten_.size() < domainList_.size()) {
    // The size of the written list is the index of the next domain: with three known and two
    // written, index 2 is the new one. A domain met again in a later group gets no second record.
    const std::string& domain = domainList_[domainsWritten_.size()];
    domainsWritten_.push_back(domain);
    std::string type, data, length;
    if (domain == "D_I2") {
      type = "SHORT", data = "0500", length = "0002";
    } else if (domain == "D_I4") {
      type = "LONG", data = "0496", length = "0004";
    } else if (domain == "D_T16") {
      // rfind from position 0 is a prefix test. D_U8 becomes FIXUTF8 with the length 0008.
      type = "STRING", data = "0452", length = "0016";
    } else if (domain.rfind("D_S", 0) == 0 || domain.rfind("D_U", 0) == 0) {
      type = domain[2] == 'S' ? "STRING" : "FIXUTF8";
      data = domain[2] == 'S' ? "0452" : "1022";
      length = domain.substr(3);
      if (length.size() < 4) length.insert(0, 4 - length.size(), '0');
      length = length.substr(0, 4);
    } else {
      // Reached by any other domain; the error travels up through addGroup and ends the whole
      // generation.
      return "Error: invalid domain. <" + domain + ">";
    }
    out += "D" + pad(applKeyRR_, 8) + pad(domain, 10) + blanks(38) + pad(type, 10) + data +
           length + "0000\n";
  }
  // Other sample types have no locator, but pad still fills its eight characters so that the
  // fields behind it keep their columns.
  std::string locator = g.sampleType == 'E'                                              ? "ZILCXEVT"
                        : (g.sampleType == 'P' || g.sampleType == 'S' || g.sampleType == 'K') ? "ZILCXLOC"
                                                                                               : "";
  out += "T" + pad(applKeyRR_, 8) + pad(g.tableName, 10) + blanks(38) + blanks(8) + blanks(16) +
         pad(locator, 8) + blanks(16) + "Y" + "ZUWSPINS" + "QAB1QAPB" + "QAW1QAPW" + blanks(8) +
         "\n";
  return {};
}

// Appends an ATTR entry per column, then one HIDDEN entry with the group's help texts. Column
// keywords go through the lambda below, which measures the entry; the HIDDEN part is written
// directly.
std::string DefinitionFileWriter::atrGroup(const GroupFiles& g, int groupIndex) {
  std::string& out = atr_;
  if (atr_.empty()) {
    out += "// " + a_.timeStamp + " " + applKeyRR_ + "/" + a_.cvrm + "\n";
    out += "//Generated by Vorlan\n";
  }
  const std::string object = a_.applName + g.attrGroup + a_.RR;
  const std::string affinity = lineSafe(a_.affinity);
  bool periodic = g.sampleType == 'P' || g.sampleType == 'S' || g.sampleType == 'K';
  for (size_t i = 0; i < g.columns.size(); ++i) {
    const attrInfo_t& c = g.columns[i];
    size_t entryStart = out.size();
    std::string overflow;
    auto line = [&](std::string_view keyword, std::string_view value) {
      // After one line has failed, later calls do nothing, so a column can be written straight
      // through and checked once at its end.
      if (!overflow.empty()) return;
      // The size the entry would have with this line, counting one blank after the keyword and one
      // newline. 8191 is still accepted.
      size_t length = out.size() - entryStart + keyword.size() + 1 + value.size() + 1;
      if (length >= kMaxAtrEntry) {
        overflow = "Error: " + std::to_string(length) + " > " + std::to_string(kMaxAtrEntry) +
                   " Need more buffer space";
        return;
      }
      out += keyword;
      if (!value.empty() || keyword != "//") out += ' ';
      appendSafe(out, value);
      out += '\n';
    };
    // These lines skip the check, but their length still counts from the next keyword on, because
    // the size is taken from entryStart.
    out += "//\nentr ATTR\nname "sv;
    out += object;
    out += '.';
    appendSafe(out, c.attrName);
    out += '\n';
    if (atomicColumn(g, c)) line("atom", "y");
    line("affi", affinity);
    // Settings of the whole table stand only in the entry of its first column. samp is 3 for the
    // sample types P, S and K, and 0 for others.
    if (i == 0) {
      line("usag", "I");
      line("appl", applKeyRR_);
      line("stmp", a_.timeStamp);
      line("cvrm", a_.cvrm);
      line("lvrm", a_.lvrm);
      line("tabl", g.tableName);
      line("mult", "1");
      line("samp", periodic ? "3" : "0");
    }
    line("colu", c.columnName);
    char digits[24];
    // A timestamp is presented as a string of length 16, so this type and its slng line belong
    // together. The digits buffer can be reused at once because each call copies the value into
    // the text.
    line("type", decimal(digits, c.type == kAttrTypeTimestamp ? kAttrTypeString : c.type));
    if (c.type == kAttrTypeString || c.type == kAttrTypeUnicode)
      line("slng", decimal(digits, c.length));
    if (c.type == kAttrTypeTimestamp) line("slng", "16");
    if (c.precision != 0) line("prec", std::to_string(c.precision));
    if (c.scale != 0) line("scal", std::to_string(c.scale));
    line("msid", "ZOX0000");
    line("opgr", zeroOperationGroup(a_, c) ? "0" : "2");
    line("atid", "065535");
    if (c.type == kAttrTypeInteger || c.type == kAttrTypeEnumInteger) {
      line("mini", decimal(digits, c.min));
      line("maxi", decimal(digits, c.max));
    }
    // A list that is not plain ASCII is left out here as a whole, while the ODI file still gets
    // it. The item Up(1) adds "vale Up" and "vali 1", 15 characters towards the entry limit with
    // their newlines.
    if (c.enumStr && isAscii(*c.enumStr)) {
      for (const auto& [name, value] : enumItems(lineSafe(*c.enumStr))) {
        line("vale", name);
        line("vali", value);
      }
    }
    if (!overflow.empty()) return overflow;
  }
  const std::vector<std::string_view>& segment = segmentOf(groupIndex);
  out += "//\nentr HIDDEN\nname ";
  out += object;
  out += ".ZOXHELP\naffi ";
  out += affinity;
  out += "\ncolu ZOXHELP\ntype 3\nopgr 0\ncost 9\nvali ^APPLICATION\n";
  putHelpValue(out, applicationHelpText(help_, true));
  // Field 0 of the segment is the group's name and field 1 its help. Without a segment the name
  // comes from the group itself and the help is empty.
  std::string_view groupName = segment.empty() ? std::string_view(g.attrGroup) : segment[0];
  std::string_view groupHelp = segment.size() > 1 ? segment[1] : std::string_view();
  out += "vali ^ATTRGROUP["sv;
  appendSafe(out, groupName);
  out += "]\n"sv;
  putHelpValue(out, isAscii(groupHelp) ? groupHelp
                                       : "Non-English attribute group help not shown");
  // Each attribute takes four fields, name first and help second; the other two are passed over.
  // With 8 fields k is 2 and then 6. A last name with no help field behind it is left out.
  for (size_t k = 2; k + 1 < segment.size(); k += 4) {
    out += "vali "sv;
    appendSafe(out, segment[k]);
    out += '\n';
    putHelpValue(out, isAscii(segment[k + 1]) ? segment[k + 1]
                                              : "Non-English attribute help not shown");
  }
  return {};
}

// Appends one group's ODI keywords, preceded by the file heading for the first group. `all` serves
// that heading, which states the longest Unicode length over every group before the later ones are
// written.
std::string DefinitionFileWriter::odiGroup(const GroupFiles& g, int groupIndex,
                                           const std::vector<GroupFiles>& all) {
  std::string& out = odi_;
  const bool first = odi_.empty();
  const std::string object = a_.applName + g.attrGroup + a_.RR;
  const std::string applNameRR = a_.applName + a_.RR;
  const std::string nlsid = a_.applKey + "0000";
  // `line` is this file's own keyword text; only the value may come from a provider.
  auto keyword = [&out](std::string_view line, std::string_view value = {}) {
    out += line;
    if (!value.empty()) appendSafe(out, value);
    out += '\n';
  };
  if (first) {
    keyword("*REM: This ODI File was generated by Vorlan on ", a_.odiTime);
    keyword("*REM: Vorlan ODI file for application ", applNameRR);
    out += " \n";
    keyword("*PROJ: ", a_.applKey + "," + a_.cvrm);
    int16_t longest = longestUTF8attribute(all);
    if (longest > 0) keyword("*DOMAIN: FIXUTF8 FIXUTF8 ", std::to_string(longest));
    keyword("*APPL: ", a_.applKey + a_.RR);
    keyword("*NODETYPE: ", applNameRR);
    // Passing false lets non-English help through; only an application without a help field skips
    // this line.
    if (help_.applicationHelp)
      keyword("*OPTION: APPL_DESCRIPTION=", applicationHelpText(help_, false));
    if (a_.whenValue) keyword("*WHEN: ", std::string(1, a_.whenValue));
    keyword("*DLL: ZILNDREG");
    keyword("*AFFIN: ", a_.affinityName);
    keyword("*AGX: V130");
  }
  const std::vector<std::string_view>& segment = segmentOf(groupIndex);
  bool periodic = g.sampleType == 'P' || g.sampleType == 'S' || g.sampleType == 'K';
  out += " \n";
  keyword("*REM:   ---------------------------------------------------");
  out += " \n";
  keyword("*OBJECT: ", object);
  keyword("*TABLE: ", g.tableName);
  if (segment.size() > 1) keyword("*OPTION: OBJECT_DESCRIPTION=", segment[1]);
  keyword("*OCCURS: Multiple");
  keyword("*OPGRP: User-defined");
  keyword("*NLSID: ", nlsid);
  keyword("*FILE: RECF.", object);
  // Completes to ZILCXLOC or ZILCXEVT, the same locators catGroup puts into the T record, so the
  // two choices have to agree. Other sample types get neither *LOCATOR nor *SAMPLE.
  if (periodic || g.sampleType == 'E') {
    keyword("*LOCATOR: ZILCX", (periodic ? "LOC" : "EVT"));
  }
  keyword("*INDEX: AGXKEY ORIGINNODE");
  if (periodic) keyword("*SAMPLE: O");
  if (g.sampleType == 'E') keyword("*SAMPLE: Event");
  out += " \n";

  size_t field = 2;          // next attribute field of the segment
  bool helpRunsOn = true;    // later columns may still find their help
  for (size_t i = 0; i < g.columns.size(); ++i) {
    const attrInfo_t& c = g.columns[i];
    std::optional<std::string_view> help;
    // The first column takes no help and uses up no fields. The second column therefore reads
    // field 3 and the third field 7, the same fields atrGroup takes as help; with 8 fields a
    // fourth column finds none.
    if (i > 0 && helpRunsOn) {
      if (field + 1 < segment.size()) {
        help = segment[field + 1];
        if (field + 3 >= segment.size()) helpRunsOn = false;
        field += 4;
      } else {
        helpRunsOn = false;
      }
    }
    auto commas = [](std::string text) {
      for (char& ch : text)
        if (ch == ' ') ch = ',';
      return text;
    };
    keyword("*ATTR: ", c.attrName);
    keyword("*CAPTION: ", (c.captionStr ? *c.captionStr : c.attrName));
    keyword("*COLUMN: ", c.columnName);
    char letter = c.type == kAttrTypeInteger ||
                          (c.type == kAttrTypeEnumInteger && a_.enumIntFormat)
                      ? 'I'
                  : c.type == kAttrTypeTimestamp ? 'T'
                                                 : 'S';
    // Gives for example "S,16". Letter, comma and the at most 20 characters of a number fit the 32
    // bytes.
    char typeText[32] = {letter, ','};
    char lengthDigits[24];
    std::string_view length = decimal(lengthDigits, c.length);
    std::memcpy(typeText + 2, length.data(), length.size());
    keyword("*TYPE: ", std::string_view(typeText, 2 + length.size()));
    if (atomicColumn(g, c)) keyword("*ATOMIZE:");
    if (c.scale > 0) keyword("*SCALE: ", std::to_string(c.scale));
    if (c.precision > 0) keyword("*PREC: ", std::to_string(c.precision));
    if (c.whscStr) keyword("*WHSC: ", commas(*c.whscStr));
    // 0 is a key like any other and is written; only a negative value leaves the line out.
    if (c.whkey >= 0) keyword("*WHKEY: ", std::to_string(c.whkey));
    if (c.agtypStr) keyword("*AGTYP: ", commas(*c.agtypStr));
    if (c.agprfStr) keyword("*AGPRF: ", *c.agprfStr);
    if (c.agtim == 1) keyword("*AGTIM:");
    if (c.deprecated == 1) keyword("*DEPRECATED:");
    if (c.optionStr)
      for (std::string_view piece : split(*c.optionStr, ' ')) keyword("*OPTION: ", piece);
    if (c.behavStr) keyword("*BEHAV: ", *c.behavStr);
    // The help goes out twice: here as an option, and at the end of the column as plain text.
    if (help) keyword("*OPTION: ATTR_DESCRIPTION=", *help);
    keyword("*NLSID: ", nlsid);
    if (c.type == kAttrTypeUnicode) keyword("*DOMAIN: FIXUTF8");
    if (c.columnName == "ORIGINNODE") {
      keyword(a_.nodenameUsageNormal ? "*USAGE: NORMAL" : "*USAGE: INFORMATIONAL");
    } else if ((a_.applName == "DUDIVE" && c.attrName == "Action_ID") ||
               c.attrName == "Agent_Info") {
      keyword("*USAGE: HIDDEN");
    }
    if (c.enumStr)
      for (const auto& [name, value] : enumItems(lineSafe(*c.enumStr)))
        keyword("*ENUM: ", name + "=" + value);
    if (help) {
      // A control character becomes a blank, so only a "*" itself can start a keyword line.
      if (!help->empty() && help->front() == '*') out += ' ';
      appendSafe(out, *help);
      out += '\n';
    }
    out += " \n"sv;
  }
  return {};
}

// Checks the names, builds all texts, replaces the three definition files, copies the attribute
// file to attrlib and writes the work file. A failure sets status 1 and returns at once, except
// around the attrlib copy.
GenerateResult generateFiles(const ApplicationFiles& application,
                             const std::vector<GroupFiles>& groups,
                             const std::vector<checksumInfo>& checksums,
                             const std::string& directory, const std::string& workFileName,
                             const char* attrlib) {
  GenerateResult r;
  auto fail = [&r](std::string message) {
    r.messages.push_back(std::move(message));
    r.status = 1;
    return r;
  };
  if (!safeFileNamePart(application.applKey) || !safeFileNamePart(application.RR) ||
      !safeFileNamePart(workFileName))
    return fail("Error: Could not build fully qualified file name.");
  DefinitionFileWriter writer(application);
  writer.reserve(groups);
  for (size_t k = 0; k < groups.size(); ++k) {
    std::string error = writer.addGroup(groups[k], static_cast<int>(k + 1), groups);
    // No file has been touched yet, so an error in any group leaves the ones on disk as they were.
    if (!error.empty()) return fail(error);
  }
  const char* dir = directory.empty() ? nullptr : directory.c_str();
  const std::pair<std::string, const std::string*> files[] = {
      {catFileName(application), &writer.cat()},
      {atrFileName(application), &writer.atr()},
      {odiFileName(application), &writer.odi()}};
  std::string atrPath;
  // The files are replaced one at a time: if the second fails, the first is already new, while the
  // work file is still the old one.
  for (const auto& [name, text] : files) {
    std::optional<std::string> path = ZOX0_ConstructFullyQualifiedName(dir, name.c_str());
    if (!path) return fail("Error: Could not build fully qualified file name.");
    if (!zox::replaceFileAtomically(*path, *text))
      return fail("Error: errno=" + std::to_string(errno) + " writing <" + *path + ">");
    if (text == &writer.atr()) atrPath = *path;
  }
  // Trouble with this copy only adds a message; the status stays as it is and the work file is
  // still written.
  if (attrlib == nullptr || *attrlib == '\0') {
    r.messages.push_back("Error: Unable to determine ATTRLIB directory for copying ATR file <" +
                         atrFileName(application) + ">");
  } else {
    std::string checked = ZOX0_CheckPathSpec(attrlib);
    std::optional<std::string> copy =
        ZOX0_ConstructFullyQualifiedName(checked.c_str(), atrFileName(application).c_str());
    if (!copy) {
      r.messages.push_back("Error: Could not build fully qualified file name using ATR file <" +
                           atrFileName(application) + "> ATTRLIB path <" + checked + ">");
    } else if (!zox::replaceFileAtomically(*copy, writer.atr())) {
      r.messages.push_back("Error: could not open output ATR file <" + *copy +
                           ">: errno=" + std::to_string(errno));
    }
  }
  // Has to stay the last write. It stores the checksums the next version decision compares with,
  // so writing it earlier could make a failed generation look up to date.
  std::optional<std::string> work = ZOX0_ConstructFullyQualifiedName(dir, workFileName.c_str());
  if (!work) return fail("Error: Could not build fully qualified file name.");
  if (!zox::replaceFileAtomically(*work,
                                  formatWorkFile(checksums, application.cvrm, application.helpInfo)))
    return fail("Error: Unable to open " + *work + " file, errno=" + std::to_string(errno));
  return r;
}

}  // namespace udl
