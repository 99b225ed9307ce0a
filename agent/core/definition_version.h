// The version of an application definition: one checksum per attribute group and one for the
// help text, the work file that keeps them between activations ("zoxaw" and the application
// key), the decision whether the definition changed (nothing, a modification "mm", a release
// "rr") and the two help-text parameters WHEN{x} and PC{xx}.
//
// Everything here works on texts and returns messages instead of tracing, so the probe thread
// that builds the definition decides what to log. The work file is read back as outside input:
// bounded in size, every field checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace udl {

// Most atomic and Unicode marker positions recorded per group.
constexpr size_t kMaxMarkerPositions = 127;
// Largest work file read back.
constexpr size_t kMaxWorkFileBytes = 16u << 20;
// Most attribute groups per application (the setting's ceiling).
constexpr int kMaxAttrGroups = 256;

// The checksum record of one attribute group.
struct checksumInfo {
  char sampleType = '?';  // P for S, K and N, else the letter given
  std::string attrGroup;
  std::string attrInfo;  // class letter, comma, attribute block without key markers
  int32_t length = 0;    // bytes the checksum covers
  uint16_t checksum = 0;
  uint16_t partialChecksum = 0;  // work-file records only
  uint16_t atomicAttrs = 0;
  uint16_t unicodeAttrs = 0;
  uint16_t atomicUnicodeAttrs = 0;
  std::optional<std::string> attrInfoWithoutAtomicUnicode;
  std::vector<uint32_t> atomicOffsets;   // at most kMaxMarkerPositions
  std::vector<uint32_t> unicodeOffsets;  // at most kMaxMarkerPositions
};

// Sample-type class: P for exactly "S", "K" or "N", else the first character.
char sampleTypeClass(std::string_view sampleTypeField);

// Fills attrInfo, markers, length and checksum of `info` from its class letter and the group's
// attribute block (group name, comma, attribute tokens).
void computeGroupChecksum(checksumInfo& info, std::string_view block);

// One group record of the application text.
struct GroupRecord {
  std::string text;  // "group,sampleType,TTL[,DPtype]"
  std::string attrGroup;
  char sampleType = '?';
};

// Splits the application text "name,rec:rec:...;" into its group records. Empty error on
// success, else the message.
std::string splitApplicationText(std::string_view applText, std::vector<GroupRecord>& records);

// Splits the attribute text into its per-group blocks ("group,tokens").
std::vector<std::string> splitAttributeText(std::string_view attrText);

// The help text split into the application help and one segment per group.
struct HelpSegments {
  std::optional<std::string> applicationHelp;  // none when the help text is empty
  std::vector<std::string> segments;           // "group,grouphelp,attr,help,format,enum,..."
};
HelpSegments splitHelpText(std::string_view helpText);

// ---- the work file ----------------------------------------------------------------------

struct WorkFile {
  std::vector<checksumInfo> groups;  // version-independent records, in file order
  std::string version;               // the old version (upgraded from 03/04 to 06)
  bool upgraded = false;             // a 03 or 04 version was read
  bool hasHelpLine = false;
  uint16_t helpChecksum = 0;
  std::vector<std::string> warnings;
};

// Parses a work file's text. Lines of any length, LF or CRLF, a last line without line end;
// group lines beyond `maxGroups` are skipped with a warning. Returns the error message (naming
// `fileName`) or an empty text.
std::string parseWorkFile(std::string_view text, const std::string& fileName, size_t maxGroups,
                          WorkFile& out);

// The work file's text for `groups` with version `cvrm` and the help text.
std::string formatWorkFile(const std::vector<checksumInfo>& groups, const std::string& cvrm,
                           std::string_view helpText);

// ---- the version decision ---------------------------------------------------------------

// Raises the release ('R') or modification ('M') part of "vv.rr.mm". A part that is not two
// digits counts as 49. Returns false with `error` set when the part would reach 100; any other
// kind leaves `out` empty and returns true.
bool incrementVersion(const std::string& oldVersion, std::string& out, char kind,
                      std::string* error);

struct VersionDecision {
  int level = 0;     // 0 unchanged, 1 modification, 2 release
  bool generate = false;
  std::string cvrm;  // the version in effect
  std::string pvrm;  // the prior version as read
  std::string error;  // non-empty: the activation fails
  std::vector<std::string> notes;
};

// Decides the version of application `applName` from the current groups, the work file (none
// when it could not be opened), the help text and personality mode. The notes name the
// application, each change found and the version taken.
VersionDecision decideVersion(std::vector<checksumInfo>& current, const WorkFile* workFile,
                              std::string_view helpText, bool personality,
                              const std::string& applName);

// ---- help-text parameters ---------------------------------------------------------------

struct HelpParameters {
  char whenValue = 0;
  std::string productCode;  // two upper-case characters or empty
  std::string error;        // non-empty: the activation fails
};
HelpParameters readHelpParameters(std::string_view helpText, const std::string& applName);

// The application help with its WHEN{x} and PC{xx} markers cut where they stand.
std::string applicationHelpWithoutMarkers(std::string_view applicationHelp);

// A value fit for one line of a generated file: every control character becomes a blank.
std::string lineSafe(std::string_view text);
// Appends lineSafe(text) to `out` (the generated files are built of many short values).
void appendLineSafe(std::string& out, std::string_view text);

}  // namespace udl
