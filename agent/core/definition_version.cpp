/*
 * Decides which version an application's definition files carry, by comparing its present
 * attribute groups with those recorded in the work file. Registration texts are split into groups,
 * attribute blocks and help segments, and computeGroupChecksum turns a block into a checksumInfo.
 * parseWorkFile fills the same structure from disk, with takeMarkers shared by both sides, so
 * decideVersion can compare them position by position and raise the release or modification part.
 * formatWorkFile writes the lines that parseWorkFile reads, so the two must change together. No
 * state is kept between calls; the splitting and parsing functions that can fail return a message,
 * empty on success.
 */
#include "agent/core/definition_version.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "agent/core/text_fields.h"
#include "platform/agentutil/checksum.h"

namespace udl {
namespace {

bool isControl(char ch) {
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
  // there and count as below 0x20.
  unsigned char c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}

// Whether `text` holds a control character; eight bytes at a time, as most values hold none.
bool hasControl(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    // memcpy lets the text start at any address. Byte order does not matter, since the result only
    // says whether some byte matched, not which one.
    std::memcpy(&word, p, 8);
    // A byte below 0x20 borrows into its high bit; so does a zero byte of word ^ 0x7f...7f. A
    // byte from 0x80 up keeps the high bit of ~word clear, so it never counts.
    uint64_t below = (word - kOnes * 0x20) & ~word & kHighBits;
    // The exclusive or turns a 0x7f byte into zero, and subtracting one from zero sets the high
    // bit that the next line looks for.
    uint64_t del = word ^ (kOnes * 0x7f);
    del = (del - kOnes) & ~del & kHighBits;
    // A borrow can spill into the next byte and mark it wrongly, but only when a lower byte was a
    // real hit, so the yes or no answer stays exact. Example: 0x0a - 0x20 gives 0xea, high bit
    // set; 0x41 - 0x20 gives 0x21, high bit clear.
    if ((below | del) != 0) return true;
  }
  for (; n > 0; ++p, --n)
    if (isControl(*p)) return true;
  return false;
}

// A group name fit for a work-file line: no blank and no control character.
bool isGroupName(std::string_view name) {
  // An empty name passes, so both callers reject an empty token before they ask.
  return name.find(' ') == std::string_view::npos && !hasControl(name);
}

bool isTwoDigits(std::string_view part) {
  return part.size() == 2 && std::isdigit(static_cast<unsigned char>(part[0])) &&
         std::isdigit(static_cast<unsigned char>(part[1]));
}

// A checksum field: decimal digits, 0 to 65535.
bool parseChecksum(std::string_view field, uint16_t& out) {
  // Testing the range after each digit keeps value from overflowing on a long run of digits. An
  // empty field would give 0, so callers refuse it first; out is written only on success.
  unsigned value = 0;
  for (char c : field) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  out = static_cast<uint16_t>(value);
  return true;
}

// Records markers of the checksum text body `body` (behind "c,") and the text without them.
void takeMarkers(checksumInfo& info, char cls, std::string_view body) {
  // body may be a view into info.attrInfo, as it is when parseWorkFile calls, so attrInfo must not
  // be changed here. Offsets count from the start of body, without the class letter and comma.
  // Example: class P and body A$B[C give atomic offset 1, Unicode offset 3, a total of 2 and the
  // text P,ABC.
  info.atomicAttrs = info.unicodeAttrs = info.atomicUnicodeAttrs = 0;
  info.atomicOffsets.clear();
  info.unicodeOffsets.clear();
  std::string without;
  without.reserve(body.size() + 2);
  without += cls;
  without += ',';
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '$') {
      ++info.atomicAttrs;
      // Positions are kept up to a limit while the counters go on, so two texts that differ only
      // in later positions compare as equal.
      if (info.atomicOffsets.size() < kMaxMarkerPositions)
        info.atomicOffsets.push_back(static_cast<uint32_t>(i));
    } else if (body[i] == '[') {
      ++info.unicodeAttrs;
      if (info.unicodeOffsets.size() < kMaxMarkerPositions)
        info.unicodeOffsets.push_back(static_cast<uint32_t>(i));
    } else {
      without += body[i];
    }
  }
  info.atomicUnicodeAttrs = static_cast<uint16_t>(info.atomicAttrs + info.unicodeAttrs);
  if (info.atomicUnicodeAttrs > 0) {
    // The stripped text is stored only when there was a marker. Its absence tells comparedText and
    // computeGroupChecksum to use attrInfo itself.
    info.attrInfoWithoutAtomicUnicode = std::move(without);
  } else {
    info.attrInfoWithoutAtomicUnicode.reset();
  }
}

// The reference points into info, so it is valid only while info lives and its texts stay
// unchanged.
const std::string& comparedText(const checksumInfo& info) {
  return info.attrInfoWithoutAtomicUnicode ? *info.attrInfoWithoutAtomicUnicode : info.attrInfo;
}

}  // namespace

char sampleTypeClass(std::string_view field) {
  // The whole field must match: S becomes P, but a longer field such as SX keeps its first letter
  // S.
  if (field == "S" || field == "K" || field == "N") return 'P';
  return field.empty() ? '?' : field[0];
}

// info.sampleType must be set before the call, as it becomes the first letter of the text.
// Example: block @A,1: with class P gives attrInfo P,A,1: of 6 bytes, which is padded to 7, the
// block's 5 characters plus 2, before the sum is taken.
void computeGroupChecksum(checksumInfo& info, std::string_view block) {
  std::string body;
  body.reserve(block.size());
  for (char c : block)
    if (c != '@') body += c;
  info.attrInfo = std::string(1, info.sampleType) + "," + body;
  takeMarkers(info, info.sampleType, body);
  // This sum leaves out $ and [, so a marker that merely moves does not alter it; decideVersion
  // compares marker counts and offsets for that reason. No zero bytes are added in this branch.
  if (info.attrInfoWithoutAtomicUnicode) {
    const std::string& text = *info.attrInfoWithoutAtomicUnicode;
    info.length = static_cast<int32_t>(text.size());
    info.checksum = ZOX0_ComputeCheckSum(text.data(), text.size(), 0);
  } else {
    // The removed key markers count as zero bytes behind the text.
    std::string padded = info.attrInfo;
    padded.resize(block.size() + 2, '\0');
    info.length = static_cast<int32_t>(padded.size());
    info.checksum = ZOX0_ComputeCheckSum(padded.data(), padded.size(), 0);
  }
}

std::string splitApplicationText(std::string_view applText, std::vector<GroupRecord>& records) {
  // Expects a name, a comma, records closed by colons and a final semicolon. APP,G1,S,300:; gives
  // one record with text G1,S,300, group G1 and class P, while APP,; succeeds with no records.
  // After an error, records still holds the groups read before it.
  records.clear();
  size_t comma = applText.find(',');
  if (comma == std::string_view::npos)
    return "Error: incomplete application buffer for <" + std::string(applText) +
           ">, unable to activate application";
  size_t pos = comma + 1;
  for (;;) {
    if (pos >= applText.size())
      return "Error: incomplete application buffer for <" + std::string(applText) +
             ">, unable to activate application";
    // A semicolon ends the list only where a record would start. Text that runs out before one is
    // found counts as incomplete.
    if (applText[pos] == ';') break;
    size_t end = applText.find(':', pos);
    if (end == std::string_view::npos)
      return "Error: incomplete application buffer for <" + std::string(applText) +
             ">, unable to activate application";
    std::string_view record = applText.substr(pos, end - pos);
    pos = end + 1;
    size_t at = 0;
    GroupRecord r;
    r.text = std::string(record);
    r.attrGroup = std::string(nextField(record, at, ',').value_or(""));
    if (r.attrGroup.empty()) return "Error: checksum - attrGroup token missing";
    // The work file separates its fields with blanks and writes control characters as blanks:
    // a group named with either could be written but never read back.
    if (!isGroupName(r.attrGroup))
      return "Error: checksum - attrGroup token <" + lineSafe(r.attrGroup) + "> invalid";
    std::string_view type = nextField(record, at, ',').value_or("");
    if (type.empty()) return "Error: checksum - sampleType token missing";
    r.sampleType = sampleTypeClass(type);
    // The third field must be present but is not stored by itself; it stays readable in r.text.
    if (nextField(record, at, ',').value_or("").empty())
      return "Error: checksum - TTL token missing for attrGroup <" + r.attrGroup + ">";
    records.push_back(std::move(r));
  }
  return {};
}

std::vector<std::string> splitAttributeText(std::string_view attrText) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  while (std::optional<std::string_view> block = nextField(attrText, pos, ';')) {
    // Empty blocks are dropped, so an index into the result counts only blocks that hold text.
    if (!block->empty()) blocks.emplace_back(*block);
  }
  return blocks;
}

HelpSegments splitHelpText(std::string_view helpText) {
  HelpSegments h;
  if (helpText.empty()) return h;
  size_t pos = 0;
  // App,G1,a:G2,b:; gives the application help App and the segments G1,a and G2,b.
  h.applicationHelp = std::string(nextField(helpText, pos, ',').value_or(""));
  while (pos < helpText.size()) {
    std::string_view segment = nextField(helpText, pos, ':').value_or("");
    // An empty segment ends the list just as the semicolon does, so whatever follows two colons in
    // a row is not read.
    if (segment.empty() || segment[0] == ';') break;
    h.segments.emplace_back(segment);
  }
  return h;
}

// ---- the work file ----------------------------------------------------------------------

std::string parseWorkFile(std::string_view text, const std::string& fileName, size_t maxGroups,
                          WorkFile& out) {
  // Results of an earlier parse are dropped. On an error out keeps what was read so far, so use it
  // only when the returned message is empty.
  out = WorkFile{};
  if (text.size() > kMaxWorkFileBytes)
    return "Error: workfile <" + fileName + "> is larger than " +
           std::to_string(kMaxWorkFileBytes) + " bytes";
  size_t pos = 0;
  size_t skipped = 0;
  while (pos < text.size()) {
    std::string_view line = nextField(text, pos, '\n').value_or("");
    // Accepts lines that end in CR LF; otherwise the CR would stand behind the closing bracket and
    // the line would be refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t at = 0;
    std::string_view first = nextField(line, at, ' ').value_or("");
    if (first == "@HELP") {
      std::string_view sum = nextField(line, at, ' ').value_or("");
      if (sum.empty()) return "Error: Help checksum token missing from workfile <" + fileName + ">";
      if (!parseChecksum(sum, out.helpChecksum))
        return "Error: Help checksum token invalid in workfile <" + fileName + ">";
      out.hasHelpLine = true;
      // The help line ends the reading and later lines are ignored. If it never comes, hasHelpLine
      // stays unset and decideVersion raises the version.
      break;
    }
    if (first.empty()) return "Error: version token missing from workfile <" + fileName + ">";
    // Only a rough length check; the full vv.rr.mm form is tested after the loop, on the version
    // that was kept.
    if (first.size() > 8 || first.size() < 2)
      return "Error: version token invalid in workfile <" + fileName + ">";
    std::string_view group = nextField(line, at, ' ').value_or("");
    if (group.empty()) return "Error: attrGroup token missing from workfile <" + fileName + ">";
    if (!isGroupName(group))
      return "Error: attrGroup token invalid in workfile <" + fileName + ">";
    std::string_view sum = nextField(line, at, ' ').value_or("");
    if (sum.empty()) return "Error: checksum token missing from workfile <" + fileName + ">";
    uint16_t value = 0;
    if (!parseChecksum(sum, value))
      return "Error: checksum token invalid in workfile <" + fileName + ">";
    std::string_view rest = restField(line, at).value_or("");
    size_t open = rest.find('<');
    size_t close = rest.rfind('>');
    // The text must begin with < and end with >. As close is the last > of the line, the text
    // between may itself contain either sign.
    if (open != 0 || close == std::string_view::npos || close <= open || close + 1 != rest.size())
      return "Error: registration string token missing from workfile <" + fileName + ">";
    // Lines over the limit have passed the checks above, so a malformed one still fails the file,
    // but they change neither the groups nor the version.
    if (out.groups.size() >= maxGroups) {
      ++skipped;
      continue;
    }
    std::string version(first);
    if (version.rfind("03", 0) == 0 || version.rfind("04", 0) == 0) {
      // Only the first part is replaced: 04.02.01 becomes 06.02.01.
      version.replace(0, 2, "06");
      out.upgraded = true;
    }
    // Each accepted line overwrites the version, so the last accepted group line decides.
    out.version = version;
    checksumInfo info;
    info.attrGroup = std::string(group);
    info.checksum = value;
    info.attrInfo = std::string(rest.substr(1, close - 1));
    char cls = info.attrInfo.empty() ? '?' : info.attrInfo[0];
    info.sampleType = cls;
    // Skips the class letter and its comma. A text shorter than two characters gives an empty
    // body, since substr(2) would throw on it.
    std::string_view body = info.attrInfo.size() >= 2 ? std::string_view(info.attrInfo).substr(2)
                                                      : std::string_view{};
    takeMarkers(info, cls, body);
    // Markers are not counted, so this can be compared with the size of comparedText. Example:
    // P,A$B has 5 characters and one marker, giving 4.
    info.length = static_cast<int32_t>(info.attrInfo.size() - info.atomicUnicodeAttrs);
    out.groups.push_back(std::move(info));
  }
  if (skipped > 0)
    out.warnings.push_back("Warning: " + std::to_string(skipped) +
                           " attribute group lines beyond " + std::to_string(maxGroups) +
                           " ignored in workfile <" + fileName + ">");
  if (out.groups.empty())
    return "Error: no attribute group line in workfile <" + fileName +
           ">, unable to determine the application version";
  const std::string& v = out.version;
  // The size test comes first so that the indexing behind it stays in range. Only the first part
  // is checked for digits here; incrementVersion copes with the other two.
  if (v.size() != 8 || v[2] != '.' || v[5] != '.' || !isTwoDigits(v.substr(0, 2)))
    return "Error: version <" + v + "> invalid in workfile <" + fileName + ">";
  return {};
}

std::string formatWorkFile(const std::vector<checksumInfo>& groups, const std::string& cvrm,
                           std::string_view helpText) {
  // One line per group, such as 06.01.00 G1 1234 <P,G1,Host,2,16:>. attrInfo goes out with its $
  // and [ markers, because takeMarkers needs them when the file is read back. Group names are not
  // checked here; splitApplicationText has refused those with blanks.
  std::string text;
  size_t size = helpText.size() + 32;
  for (const checksumInfo& g : groups) size += cvrm.size() + g.attrGroup.size() + g.attrInfo.size() + 16;
  text.reserve(size);
  auto appendSafe = [&text](std::string_view value) { appendLineSafe(text, value); };
  for (const checksumInfo& g : groups) {
    text += cvrm;
    text += ' ';
    appendSafe(g.attrGroup);
    text += ' ';
    text += std::to_string(g.checksum);
    text += " <";
    appendSafe(g.attrInfo);
    text += ">\n";
  }
  text += "@HELP ";
  // The sum is taken over the help text as passed in, before control characters become blanks.
  // decideVersion sums its text in the same way, so do not compute this from the written line.
  text += std::to_string(ZOX0_ComputeCheckSum(helpText.data(), helpText.size(), 0));
  text += " <";
  appendSafe(helpText);
  text += ">\n";
  return text;
}

// ---- the version decision ---------------------------------------------------------------

bool incrementVersion(const std::string& oldVersion, std::string& out, char kind,
                      std::string* error) {
  out.clear();
  // Any other kind succeeds with an empty out.
  if (kind != 'R' && kind != 'M') return true;
  size_t pos = 0;
  std::string_view old(oldVersion);
  std::string V(nextField(old, pos, '.').value_or("").substr(0, 2));
  std::string R(nextField(old, pos, '.').value_or("").substr(0, 2));
  std::string M(nextField(old, pos, '.').value_or("").substr(0, 2));
  // Only the chosen part changes. Raising R does not reset M: 06.01.02 becomes 06.02.02.
  std::string& part = kind == 'R' ? R : M;
  // A part that is not two digits counts as 49, so the result is 50. The call still succeeds, and
  // error tells the caller about it.
  int value = 49;
  if (isTwoDigits(part)) {
    value = (part[0] - '0') * 10 + (part[1] - '0');
  } else if (error) {
    *error = std::string("Error: type<") + kind + "> oldver<" + oldVersion + "> V<" + V +
             "> R<" + R + "> M<" + M + ">";
  }
  ++value;
  // There is no carry into the next part: 99 fails and out stays empty.
  if (value >= 100) {
    if (error)
      *error = kind == 'R' ? "Error: Application release level reached 100"
                           : "Error: Application modification level reached 100";
    return false;
  }
  part = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
  out = V + "." + R + "." + M;
  return true;
}

VersionDecision decideVersion(std::vector<checksumInfo>& current, const WorkFile* workFile,
                              std::string_view helpText, bool personality,
                              const std::string& applName) {
  VersionDecision d;
  if (!workFile) {
    d.notes.push_back("Initial creation of catalog/attribute tables for applName <" + applName +
                      ">");
    d.cvrm = d.pvrm = "06.00.00";
    d.generate = true;
    return d;
  }
  const std::string& old = workFile->version;
  d.pvrm = old;
  if (workFile->upgraded) {
    d.notes.push_back("Note: Upgraded version for applName <" + applName + ">");
  }
  // A work file that ends before its help line was written for fewer groups.
  if (!workFile->hasHelpLine) {
    const size_t added = workFile->groups.size();
    const std::string group = added < current.size() ? current[added].attrGroup : "";
    d.notes.push_back("Note: AttrGroup<" + group + "> has been added");
  }
  // Level 0 keeps the version, 1 raises the modification part and 2 the release part. In the loop
  // it only goes up, so the strongest change among the groups wins.
  int level = 0;
  for (size_t j = 0; j < workFile->groups.size(); ++j) {
    const checksumInfo& rec = workFile->groups[j];
    uint16_t partial = 0;
    uint16_t currentSum = 0;
    // Groups are paired by position, not by name, so a changed group order is seen as changed
    // attributes.
    const checksumInfo* cur = j < current.size() ? &current[j] : nullptr;
    if (cur) {
      const std::string& text = comparedText(*cur);
      if (static_cast<size_t>(std::max(rec.length, 0)) != text.size() || rec.length < 0) {
        d.notes.push_back("Warning: attrGroup <" + cur->attrGroup + "> fileChecksumInfo[" +
                          std::to_string(j) + "]->length: " + std::to_string(rec.length) +
                          " attrInfo length: " + std::to_string(text.size()));
      }
      // Sums the current text cut to the recorded length. If P,A,2,16: (9 bytes) has grown to
      // P,A,2,16:B,1,4: the first 9 bytes give the recorded sum again, which means attributes were
      // only added at the end.
      size_t length = std::min(static_cast<size_t>(std::max(rec.length, 0)), text.size());
      partial = ZOX0_ComputeCheckSum(text.data(), length, 0);
      currentSum = cur->checksum;
    } else {
      // Both sums stay 0 for a removed group, so a non-zero recorded checksum leads to the release
      // branch below.
      d.notes.push_back("Note: [" + std::to_string(j) + "] attrGroup[" + rec.attrGroup +
                        "] from previous registration removed");
    }
    // With personality set, differences between groups do not raise the level; the notes above are
    // still made.
    if (personality) continue;
    if (rec.checksum != currentSum) {
      d.notes.push_back("Note: attrGroup<" + rec.attrGroup + "> attributes for version " + old +
                        " have changed");
      if (rec.checksum == partial) {
        d.notes.push_back("Only the mm part of vv.rr.mm has changes");
        level = std::max(level, 1);
      } else {
        d.notes.push_back("The rr part of vv.rr.mm has changes");
        level = 2;
      }
    } else if (cur) {
      const std::string where = " attributes have changed in attrGroup<" + rec.attrGroup +
                                "> for version " + old;
      // Positions are compared only when no count differed, so one change is not reported twice.
      // Any note added from here on raises the level to at least 1.
      const size_t notesBefore = d.notes.size();
      if (rec.atomicUnicodeAttrs != cur->atomicUnicodeAttrs)
        d.notes.push_back("Note: Atomic and/or Unicode" + where);
      if (rec.atomicAttrs != cur->atomicAttrs) d.notes.push_back("Note: Atomic" + where);
      if (rec.unicodeAttrs != cur->unicodeAttrs) d.notes.push_back("Note: Unicode" + where);
      if (d.notes.size() == notesBefore) {
        if (rec.atomicOffsets != cur->atomicOffsets) {
          d.notes.push_back("Note: Atomic" + where);
        } else if (rec.unicodeOffsets != cur->unicodeOffsets) {
          d.notes.push_back("Note: Unicode" + where);
        }
      }
      if (d.notes.size() != notesBefore) level = std::max(level, 1);
    }
  }
  // A missing help line forces at least a modification step, even with personality set.
  if (level < 2 && !workFile->hasHelpLine) level = 1;
  // The help text matters only while nothing else has raised the level, as it could not raise it
  // beyond 1.
  if (level == 0 && !personality) {
    uint16_t sum = ZOX0_ComputeCheckSum(helpText.data(), helpText.size(), 0);
    if (sum != workFile->helpChecksum) {
      d.notes.push_back("Note: HelpText for application <" + applName + "> version " + old +
                        " has changed.");
      level = 1;
    }
  }
  d.level = level;
  if (level == 0) {
    d.notes.push_back("Preserving existing version " + old + " for application <" + applName +
                      ">");
    d.cvrm = old;
    return d;
  }
  std::string next;
  std::string error;
  // At the limit of 99 the decision goes back with an error and without a new cvrm.
  if (!incrementVersion(old, next, level == 2 ? 'R' : 'M', &error)) {
    d.error = error;
    return d;
  }
  // error can be filled although the call succeeded, when a part was not two digits; it is then
  // passed on as a note.
  if (!error.empty()) d.notes.push_back(error);
  d.notes.push_back("Generating new CAT, ATR & ODI with version " + next + " for application <" +
                    applName + ">");
  d.cvrm = next;
  d.generate = true;
  return d;
}

// ---- help-text parameters ---------------------------------------------------------------

HelpParameters readHelpParameters(std::string_view helpText, const std::string& applName) {
  HelpParameters p;
  // Only the application's own help, up to the first comma, is searched, so the same markers
  // inside a group's help have no effect. Without a comma the whole text is used.
  std::string_view appl = helpText.substr(0, helpText.find(','));
  std::string in = applName.empty() ? "" : " in application <" + applName + ">";
  size_t when = appl.find("WHEN{");
  if (when != std::string_view::npos) {
    if (when != 0) {
      p.error = "Error: WHEN value should be at the beginning of help buffer <" +
                std::string(appl) + ">" + in;
      return p;
    }
    size_t close = appl.find('}', 5);
    std::string_view value =
        close == std::string_view::npos ? appl.substr(5) : appl.substr(5, close - 5);
    // At most one character may stand between the braces. WHEN{} is accepted and leaves whenValue
    // as it was.
    if (close == std::string_view::npos || value.size() > 1) {
      p.error = "Error: WHEN value <" + std::string(value) + "> invalid" + in;
      return p;
    }
    if (value.size() == 1) p.whenValue = value[0];
  }
  size_t pc = appl.find("PC{");
  if (pc != std::string_view::npos) {
    // Exactly two characters are required: in PC{xy} the closing brace stands 5 places behind the
    // P. The size test must come first, as it guards the index.
    if (pc + 5 >= appl.size() || appl[pc + 5] != '}' ||
        appl.substr(pc + 3, 2).find('}') != std::string_view::npos) {
      p.error = "Error: PC value <" + std::string(appl.substr(pc + 3)) + "> invalid" + in;
      return p;
    }
    for (char c : appl.substr(pc + 3, 2))
      p.productCode += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return p;
}

std::string applicationHelpWithoutMarkers(std::string_view help) {
  std::string text(help);
  // No errors are reported here: a marker without its closing brace stays in the text.
  // WHEN{Y}PC{xy}The application becomes The application.
  if (text.rfind("WHEN{", 0) == 0) {
    size_t close = text.find('}');
    if (close != std::string::npos) text.erase(0, close + 1);
  }
  size_t pc = text.find("PC{");
  // Removes the 6 characters of PC{xy}, wherever the marker stands in the text.
  if (pc != std::string::npos && pc + 5 < text.size() && text[pc + 5] == '}') text.erase(pc, 6);
  return text;
}

void appendLineSafe(std::string& out, std::string_view text) {
  // Only the part appended here is changed, one blank for each control byte, so the length of text
  // is kept. text must not point into out, because appending may move the buffer and text is read
  // again afterwards.
  const size_t start = out.size();
  out += text;
  if (!hasControl(text)) return;
  for (size_t i = start; i < out.size(); ++i)
    if (isControl(out[i])) out[i] = ' ';
}

std::string lineSafe(std::string_view text) {
  std::string out;
  appendLineSafe(out, text);
  return out;
}

}  // namespace udl
