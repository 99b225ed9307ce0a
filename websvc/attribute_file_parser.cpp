/*
 * Builds a catalogue of tables and columns from attribute files, which are text files of keyword
 * lines found in the directories an environment variable lists. Control runs from WSQL_GetCatalog
 * through parseDir and parseFile to parseLine, which hands each line's value to the handler of its
 * keyword. The handlers gather values in members, and doPending turns them into a column when the
 * next entry begins or the file ends. Application, table and object names carry over from entry to
 * entry within a file, while the other gathered values start afresh with each entry.
 */
#include "websvc/attribute_file_parser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/agentutil/setting_number.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"
#include "websvc/utility.h"

namespace fs = std::filesystem;

namespace {

// Leading blanks, and trailing blanks, carriage returns and line feeds, removed.
std::string_view trim(std::string_view value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = value.find_last_not_of(" \r\n");
  return value.substr(first, last - first + 1);
}

std::string upperCut(std::string_view value, size_t limit) {
  std::string text(value.substr(0, limit));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The view need not end in a zero byte, so it is copied into a string before its C text is handed
// on.
int32_t readNumber(std::string_view value) {
  return zox::readSettingNumber(std::string(value).c_str()).value;
}

bool isOneOf(std::string_view application, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [application](std::string_view n) { return equalIgnoringCase(application, n); });
}

// Regular files, and links whose target is missing (so that the open failure is reported);
// never directories, pipes or devices, which would stall or mislead the reader.
bool listable(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.status(ec);
  // status() follows links, so a link to a regular file passes here too.
  if (status.type() == fs::file_type::regular) return true;
  return status.type() == fs::file_type::not_found && entry.is_symlink(ec);
}

// Splits at colons and drops empty parts: "a::b:" gives "a" and "b", and an empty value gives no
// directories at all.
std::vector<std::string> splitDirectories(const std::string& value) {
  std::vector<std::string> directories;
  size_t from = 0;
  while (from <= value.size()) {
    size_t colon = value.find(':', from);
    if (colon == std::string::npos) colon = value.size();
    if (colon > from) directories.push_back(value.substr(from, colon - from));
    from = colon + 1;
  }
  return directories;
}

}  // namespace

AttributeFileParser::AttributeFileParser(WSQL_Catalog& catalog) : catalog_(catalog) {}

AttributeFileParser::~AttributeFileParser() = default;

std::string AttributeFileParser::getEnvName() const {
  return VEN1_GetEnv("QV_ATTRLIB", nullptr) != nullptr ? "QV_ATTRLIB" : "ATTRLIB";
}

// QV_ATTRLIB takes precedence over ATTRLIB, and the working directory serves when neither is set.
// getEnvName must keep the same precedence, or the trace would name the wrong variable.
std::string AttributeFileParser::getDirectory() const {
  const char* directory = VEN1_GetEnv("QV_ATTRLIB", nullptr);
  if (directory == nullptr) directory = VEN1_GetEnv("ATTRLIB", ".");
  return directory;
}

std::string AttributeFileParser::getFullName(const char* directory,
                                             const std::string& fileName) const {
  std::string path = directory != nullptr ? std::string(directory) : getDirectory();
  path += '/';
  path += fileName;
  LOQ1_TRACE(loq1::kDetail, "Using %s as path to odi file", path.c_str());
  return path;
}

int AttributeFileParser::parseDir(const char* directory) {
  std::string envName;
  std::vector<std::string> directories;
  if (directory == nullptr) {
    envName = getEnvName();
    const std::string value = getDirectory();
    LOQ1_TRACE(loq1::kFlow, "Read attr files in %s %s", envName.c_str(), value.c_str());
    directories = splitDirectories(value);
  } else {
    LOQ1_TRACE(loq1::kFlow, "Read attr files in %s %s", envName.c_str(), directory);
    directories.push_back(directory);
  }

  int result = 0;
  for (const std::string& listed : directories) {
    std::error_code ec;
    fs::directory_iterator it(listed, ec);
    // A directory that cannot be opened is traced and passed over, so the remaining ones are still
    // read.
    if (ec) {
      LOQ1_TRACE(loq1::kError, "Unable to open directory %s, st=%d", listed.c_str(), ec.value());
      result = ec.value();
      continue;
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The letters may stand anywhere in the name, but only wholly in lower or upper case:
      // "k01.atr" and "ATR5" pass, "k01.Atr" does not.
      if (name.find("atr") == std::string::npos && name.find("ATR") == std::string::npos) continue;
      if (!listable(*it)) {
        LOQ1_TRACE(loq1::kDetail, "Not a file: %s", name.c_str());
        continue;
      }
      names.push_back(std::move(name));
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops and the
    // error shows only in ec. The names collected up to then are still parsed.
    if (ec) {
      LOQ1_TRACE(loq1::kError, "Unable to open directory %s, st=%d", listed.c_str(), ec.value());
      result = ec.value();
    }
    // Directory iteration has no defined order. Sorting fixes it, which matters because the first
    // entry naming a table creates it with that entry's object name and source file.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) result = parseFile(listed.c_str(), name);
  }
  return result;
}

int AttributeFileParser::parseFile(const char* directory, const std::string& fileName) {
  LOQ1_TRACE(loq1::kDetail, "Reading %s", fileName.c_str());
  const std::string path = getFullName(directory, fileName);
  if (openFile(path) != 0) return 8;
  sourceFile_ = fileName;
  // Names left from the previous file must not be taken up by entries of this one.
  clearState();
  std::string line;
  while (readLine(line) == 0) {
    if (parseLine(line) != 0) break;
  }
  // An entry is normally stored when the next one begins, so the last entry in the file has to be
  // stored here.
  doPending();
  closeFile();
  return 0;
}

int AttributeFileParser::openFile(const std::string& path) {
  // Opened without waiting and only as a regular file: a FIFO in the attribute directory never
  // holds up the catalogue.
  file_.reset(fileaccess::openReadableStream(path));
  if (file_ == nullptr) {
    // errno is saved first because the trace call may change it.
    const int error = errno;
    LOQ1_TRACE(loq1::kError, "Unable to open %s, errno=%d", path.c_str(), error);
    return 8;
  }
  return 0;
}

// Returns 0 with a line, 2 when no file is open and 5 at the end or on a read error. An empty line
// is 0 with empty text, and a last line without a line feed still counts as a line.
int AttributeFileParser::readLine(std::string& line) {
  line.clear();
  if (file_ == nullptr) return 2;
  bool read = false;
  bool ended = false;  // a zero byte ends the line's text
  bool cut = false;
  int c;
  while ((c = std::getc(file_.get())) != EOF) {
    read = true;
    if (c == '\n') break;
    if (c == '\0') ended = true;
    // Reading goes on to the line feed even after a zero byte or past kMaxLine, so that the next
    // call starts at a true line start and not in the discarded rest.
    if (ended) continue;
    if (line.size() < kMaxLine) {
      line.push_back(static_cast<char>(c));
    } else {
      cut = true;
    }
  }
  if (std::ferror(file_.get())) {
    const int error = errno;
    LOQ1_TRACE(loq1::kError, "Unable to read %s, errno=%d", sourceFile_.c_str(), error);
    return 5;
  }
  if (!read) return 5;
  if (cut) LOQ1_TRACE(loq1::kDetail, "Line cut at %zu characters in %s", kMaxLine, sourceFile_.c_str());
  return 0;
}

int AttributeFileParser::closeFile() {
  if (file_ == nullptr) return 2;
  file_.reset();
  return 0;
}

// Matches a line by the first four characters of its keyword, so "column" and "table" are found as
// "colu" and "tabl". For "name  Obj.Attr" the value passed on is "Obj.Attr". A line without a
// blank, or shorter than four characters, is ignored; a nonzero result would end the reading of
// the file.
int AttributeFileParser::parseLine(std::string_view line) {
  // The format allows tabs before the keyword.
  const size_t first = line.find_first_not_of('\t');
  if (first == std::string_view::npos) return 0;
  line.remove_prefix(first);

  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < 4) return 0;
  std::string_view value = line.substr(blank + 1);
  // For a value of blanks only the search gives npos, which min turns into the whole length,
  // leaving an empty value.
  value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));

  // The first letter is compared as written and only the next three are lowered: "nAME" matches
  // "name", "Name" goes to doUnknown.
  char keyword[5] = {line[0], 0, 0, 0, 0};
  for (size_t i = 1; i < 4; ++i) {
    keyword[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  }
  using Handler = int (AttributeFileParser::*)(std::string_view);
  static const struct {
    const char* keyword;
    Handler handler;
  } kHandlers[] = {
      {"name", &AttributeFileParser::doAttribute},   {"colu", &AttributeFileParser::doColumn},
      {"tabl", &AttributeFileParser::doTable},       {"type", &AttributeFileParser::doType},
      {"appl", &AttributeFileParser::doApplication}, {"slng", &AttributeFileParser::doLength},
      {"entr", &AttributeFileParser::doEntry},       {"opgr", &AttributeFileParser::doOperationGroup},
      {"vale", &AttributeFileParser::doVale},        {"vali", &AttributeFileParser::doVali},
      {"scal", &AttributeFileParser::doScale},
  };
  for (const auto& h : kHandlers) {
    if (std::memcmp(keyword, h.keyword, 4) == 0) return (this->*h.handler)(value);
  }
  return doUnknown(line, value);
}

int AttributeFileParser::doUnknown(std::string_view, std::string_view) { return 0; }

// Stores the entry before this one, then starts a new one. The kind sets the starting skip count:
// 0 for ATTR, 1 for HIDDEN, 2 for anything else. doPending can forgive a count of 1 but not 2.
int AttributeFileParser::doEntry(std::string_view value) {
  doPending();
  // An entry that ended without column or attribute name leaves nothing behind for this one.
  resetEntry();
  value = trim(value);
  if (equalIgnoringCase(value, "ATTR")) return 0;
  skipCount_ += equalIgnoringCase(value, "HIDDEN") ? 1 : 2;
  return 0;
}

int AttributeFileParser::doAttribute(std::string_view value) {
  value = trim(value);
  std::string attribute(value);
  // "Obj.Attr" sets the object name to "Obj" and the attribute to "Attr". Without a point the
  // earlier object name stays. "A.B.C" leaves "B.C", whose second point adds to the skip count.
  const size_t point = value.find('.');
  if (point != std::string_view::npos) {
    objectName_ = std::string(value.substr(0, std::min(point, kMaxName)));
    attribute = std::string(value.substr(point + 1));
    if (attribute.find('.') != std::string::npos) {
      ++skipCount_;
      LOQ1_TRACE(loq1::kFlow, "Invalid attribute - %s", std::string(value).c_str());
    }
  }
  toIdentifier(attribute);
  attributeName_ = attribute.substr(0, kMaxName);
  return 0;
}

int AttributeFileParser::doColumn(std::string_view value) {
  columnName_ = upperCut(trim(value), kMaxColumn);
  return 0;
}

int AttributeFileParser::doTable(std::string_view value) {
  value = trim(value);
  tableName_ = upperCut(value.substr(0, value.find(' ')), kMaxTable);
  return 0;
}

int AttributeFileParser::doApplication(std::string_view value) {
  application_ = upperCut(trim(value), kMaxApplication);
  return 0;
}

// Maps the file's type number to an SQL type code. Type 0 and unknown numbers leave the code as it
// was, which is 0 after resetEntry unless an earlier type line of the same entry set it.
int AttributeFileParser::doType(std::string_view value) {
  value = trim(value);
  switch (readNumber(value)) {
    case 0: break;
    case 1: case 4: typeCode_ = kSqlTypeInteger; break;
    case 2: case 3: case 5: case 6: case 7: case 8: case 9: typeCode_ = kSqlTypeChar; break;
    case 10: typeCode_ = kSqlTypeUnicode; break;
    default:
      LOQ1_Printf(loq1::kError, "Unknown column type %s.%s type=%s", application_.c_str(),
                  tableName_.c_str(), std::string(value).c_str());
      break;
  }
  return 0;
}

int AttributeFileParser::doLength(std::string_view value) {
  length_ = readNumber(trim(value));
  return 0;
}

int AttributeFileParser::doScale(std::string_view value) {
  scale_ = readNumber(trim(value));
  return 0;
}

// The application is looked up at this moment, so it must be known from an earlier line of the
// file, either in this entry or in one before it.
int AttributeFileParser::doOperationGroup(std::string_view value) {
  if (readNumber(trim(value)) == 0 && !isOneOf(application_, {"Y6HUB", "ZEL", "ZAR"})) ++skipCount_;
  return 0;
}

int AttributeFileParser::doVale(std::string_view value) { return pairEnumeration(value, true); }

int AttributeFileParser::doVali(std::string_view value) { return pairEnumeration(value, false); }

// Joins a vale and a vali line, in either order, into one enumeration. The first is held in
// pendingEnum_ and the second completes it. If the second is refused, both are dropped and the
// next line starts a new pair.
int AttributeFileParser::pairEnumeration(std::string_view value, bool shownName) {
  const std::string text(trim(value).substr(0, kMaxName));
  if (!pendingEnum_) {
    if (shownName) {
      pendingEnum_.emplace(text.c_str(), nullptr);
    } else {
      pendingEnum_.emplace(nullptr, text.c_str());
    }
    return 0;
  }
  const int status = shownName ? pendingEnum_->addVale(text) : pendingEnum_->addVali(text);
  if (status == 0) {
    enumerations_.push_back(std::move(*pendingEnum_));
  } else if (shownName) {
    LOQ1_TRACE(loq1::kDetail, "Error: vale value lost: %s", text.c_str());
    LOQ1_TRACE(loq1::kDetail, "Error: vali value missing");
  } else {
    LOQ1_TRACE(loq1::kDetail, "Error: vali value lost: %s", text.c_str());
    LOQ1_TRACE(loq1::kDetail, "Error: vale value missing");
  }
  pendingEnum_.reset();
  return 0;
}

// Turns the gathered values into a column, creating its table on first use. An incomplete entry
// gives 5 and is not cleared here; doEntry and clearState do that.
int AttributeFileParser::doPending() {
  if (columnName_.empty() || attributeName_.empty()) return 5;
  // One skip mark is forgiven for these two applications: a HIDDEN entry of ZAR is kept, one of
  // ZEL is dropped, and two marks drop the entry for either.
  const bool tolerated = skipCount_ == 1 && isOneOf(application_, {"Y6HUB", "ZAR"});
  if (skipCount_ >= 1 && !tolerated) {
    resetEntry();
    return 0;
  }
  if (application_.empty() || tableName_.empty()) {
    LOQ1_TRACE(loq1::kFlow, "No application or table for attribute %s in %s", attributeName_.c_str(),
               sourceFile_.c_str());
    resetEntry();
    return 0;
  }
  const std::string qualifiedName = application_ + "." + tableName_;
  WSQL_Table* table = catalog_.GetTable(qualifiedName);
  if (table == nullptr) {
    auto created = std::make_unique<WSQL_Table>(qualifiedName, objectName_, sourceFile_);
    // The plain pointer is taken before ownership moves to the catalogue, because the column is
    // added through it afterwards.
    table = created.get();
    LOQ1_TRACE(loq1::kDump, "Add table: %s[%s]", table->GetName().c_str(),
               table->GetObjectName().c_str());
    if (catalog_.AddTable(std::move(created)) != 0) {
      resetEntry();
      return 7;
    }
  }
  auto column = std::make_unique<WSQL_Column>(columnName_, attributeName_.c_str(), false);
  column->SetType(typeCode_);
  if (!enumerations_.empty()) column->SetEnumerations(std::move(enumerations_));
  column->SetScale(scale_);
  const int result = table->AddColumn(std::move(column));
  resetEntry();
  return result;
}

// Leaves application, object and table names alone, so later entries of the file may omit them.
void AttributeFileParser::resetEntry() {
  columnName_.clear();
  attributeName_.clear();
  length_ = 4;
  typeCode_ = 0;
  skipCount_ = 0;
  scale_ = 0;
  enumerations_.clear();
  pendingEnum_.reset();
}

void AttributeFileParser::clearState() {
  application_.clear();
  objectName_.clear();
  tableName_.clear();
  resetEntry();
}

namespace {

std::once_flag catalogOnce;
// Built once, never destroyed: request threads may still read it while the process ends.
WSQL_Catalog* processCatalog = nullptr;

void buildCatalog() {
  auto catalog = std::make_unique<WSQL_Catalog>();
  AttributeFileParser parser(*catalog);
  parser.parseDir(nullptr);  // a missing directory leaves the catalogue empty
  // Published only once parsing is over. Should parsing throw, the pointer stays null and
  // call_once lets a later call try again.
  processCatalog = catalog.release();
}

}  // namespace

// The first caller builds the catalogue while concurrent callers wait in call_once, so the
// reference is to a finished catalogue.
const WSQL_Catalog& WSQL_GetCatalog() {
  std::call_once(catalogOnce, buildCatalog);
  return *processCatalog;
}
