/*
 * Reads and writes the line-based text form of configurations, and masks passwords in what is
 * traced. parseStream walks the text line by line, carrying the current instance and section, to
 * which later lines belong. The format functions do the reverse and refuse names and values that
 * would break the line structure. The traceable functions produce text for traces only; their
 * output is not meant to be parsed back.
 */
#include "platform/zem/zem_stream.h"

#include <cstring>

#include "platform/crypto/cry_values.h"
#include "platform/trace/trace.h"

namespace ZEM {

namespace {

bool fail(std::string* error, size_t line, const std::string& reason) {
  if (error != nullptr) *error = line > 0 ? "line " + std::to_string(line) + ": " + reason : reason;
  return false;
}

bool blankLine(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t') return false;
  return true;
}

bool caseInsensitiveContains(const std::string& text, const char* what) {
  size_t n = std::strlen(what);
  // Writing the test as i + n <= size avoids subtracting unsigned values: a text shorter than what
  // gives no pass at all.
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, what, n) == 0) return true;
  return false;
}

}  // namespace

bool parseStream(std::string_view text, AgentConfig* out, std::string* error, bool* full) {
  out->clear();
  if (full != nullptr) *full = false;
  if (text.size() > kMaxStreamBytes)
    return fail(error, 0, "larger than " + std::to_string(kMaxStreamBytes) + " bytes");
  if (text.find('\0') != std::string_view::npos) return fail(error, 0, "holds a zero byte");
  InstanceConfig* instance = nullptr;
  ConfigSection* section = nullptr;
  size_t number = 0;
  // A final newline does not yield an extra empty line: for "a\n" start becomes 2, the size of the
  // text, and the loop ends.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Removes one carriage return so that CRLF text parses like LF text; one left anywhere else in
    // the line is refused below.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() > kMaxLineBytes)
      return fail(error, number, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
    if (raw.find('\r') != std::string_view::npos) {
      out->clear();
      return fail(error, number, "a carriage return inside a line");
    }
    String line;
    if (!String::fromUtf8(raw, &line)) {
      out->clear();
      return fail(error, number, "not UTF-8 text");
    }
    if (number == 1 && raw == kFullConfigMarker) {
      if (full != nullptr) *full = true;
      continue;
    }
    if (blankLine(raw)) continue;
    // Must be tested before the search for "=", since this line holds one and would be read as an
    // entry. The marker is ASCII, so its byte length also serves as a position in line.
    if (raw.rfind(kInstanceMarker, 0) == 0) {
      instance = out->createInstance(line.substr(static_cast<int>(strlen(kInstanceMarker))));
      // Without this, entries after a new instance line would go into the previous instance's
      // section.
      section = nullptr;
      continue;
    }
    // Also tested before "=": "[a=b]" is a section named "a=b", while "[a=b" falls through and is
    // refused as a key beginning with "[".
    if (raw.front() == '[' && raw.back() == ']' && raw.size() >= 2) {
      if (raw.size() == 2) {
        out->clear();
        return fail(error, number, "a section without a name");
      }
      // Sections before any "INSTANCE=" line belong to the instance with the empty name.
      if (instance == nullptr) instance = out->createInstance(String());
      section = instance->addSection(line.substr(1, line.length() - 2));
      continue;
    }
    // The first "=" divides the line, so "a=b=c" gives key "a" and value "b=c". An empty value is
    // allowed.
    size_t equals = raw.find('=');
    if (equals == std::string_view::npos) {
      out->clear();
      return fail(error, number, "neither a section, an instance nor key=value");
    }
    if (equals == 0) {
      out->clear();
      return fail(error, number, "an entry without a key");
    }
    if (raw.front() == '[') {
      out->clear();
      return fail(error, number, "a key beginning with \"[\"");
    }
    if (section == nullptr) {
      out->clear();
      return fail(error, number, "an entry before any section");
    }
    // equals is a byte offset in raw, which need not match a position in line when the key is not
    // ASCII. Converting the key alone gives its length in String's own units.
    int keyLength = String(raw.substr(0, equals)).length();
    String key = line.substr(0, keyLength);
    String value = line.substr(keyLength + 1);
    if (LOQ1_On(loq1::kDetail))
      LOQ1_TRACE(loq1::kDetail, "Entry [%s] %s=%s", section->getName().c_str(),
                 key.toUtf8().c_str(), traceableValue(key, value).c_str());
    section->writeEntry(key, value);  // a key written twice: the last one counts
  }
  return true;
}

bool formatSection(const ConfigSection& section, std::string* text, std::string* error) {
  auto writable = [](const std::string& s) {
    // The explicit length 3 is needed: without it the literal would end at its zero byte, and that
    // byte would not be searched for.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  };
  std::string sectionName = section.getName().toUtf8();
  if (sectionName.empty() || !writable(sectionName))
    return fail(error, 0, "a section name empty or holding a line break");
  // Collected in a local and appended at the end, so a refused entry leaves *text without a
  // half-written section.
  std::string body = "[" + sectionName + "]\n";
  for (const auto& [key, value] : section.getEntries()) {
    std::string keyText = key.toUtf8(), valueText = value.toUtf8();
    // Each refused key would be read back as something else: "a=b" would split early, "[x" would
    // be taken for a section or refused, and "INSTANCE" would start a new instance.
    if (keyText.empty() || !writable(keyText) || keyText.find('=') != std::string::npos ||
        keyText[0] == '[' || keyText == "INSTANCE")
      return fail(error, 0, "key \"" + keyText + "\" of section [" + sectionName +
                                "] cannot be written");
    if (!writable(valueText))
      return fail(error, 0, "the value of " + keyText + " in section [" + sectionName +
                                "] holds a line break");
    body += keyText + "=" + valueText + "\n";
  }
  *text += body;
  return true;
}

bool formatInstance(const InstanceConfig& instance, const char* const* leaveOut, std::string* text,
                    std::string* error) {
  std::string name = instance.getName().toUtf8();
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail(error, 0, "an instance name holding a line break");
  std::string body = kInstanceMarker + name + "\n";
  for (int i = 0; i < instance.getNumSections(); ++i) {
    const ConfigSection* section = instance.getSection(i);
    std::string sectionName = section->getName().toUtf8();
    bool skip = false;
    // leaveOut is an array ended by a null pointer, and names are compared exactly. A section left
    // out is not checked for being writable.
    for (const char* const* left = leaveOut; left != nullptr && *left != nullptr; ++left)
      skip = skip || sectionName == *left;
    if (!skip && !formatSection(*section, &body, error)) return false;
  }
  *text += body;
  return true;
}

std::string traceableValue(const String& name, const String& value) {
  std::string text = value.toUtf8();
  // The forms are tested before the name, so an entry called "password" still shows which form its
  // value has. Values matching neither test are returned in full.
  for (const char* prefix : {kCryKeyFilePrefix, kCryScrambledPrefix})
    if (text.rfind(prefix, 0) == 0) return std::string(prefix) + "****";
  if (caseInsensitiveContains(name.toUtf8(), "password")) return "****";
  return text;
}

std::string traceableStream(std::string_view text) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t equals = line.find('=');
    // Instance and section lines may hold "=" too and are copied whole. front() is valid here
    // because a line with "=" is not empty.
    if (equals != std::string_view::npos && line.rfind(kInstanceMarker, 0) != 0 &&
        line.front() != '[') {
      out.append(line.substr(0, equals + 1));
      out += traceableValue(String(line.substr(0, equals)), String(line.substr(equals + 1)));
    } else {
      out.append(line);
    }
    // A newline is added only where the text had one, so a last line without one stays that way.
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace ZEM
