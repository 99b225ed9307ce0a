// The control commands: the C++ API over the framework, the command reader and the replies.
#include "platform/framework/control.h"

#include <cinttypes>
#include <cstring>

#include "platform/framework/internal.h"

namespace zil {

namespace {

constexpr size_t kMaxWords = 256;
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxValueBytes = 256;
constexpr int kMaxTimeoutSeconds = 3600;

// Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte character pass
// through intact. It makes operators and the words where, and and or case-insensitive; verbs and
// option keys are compared as typed.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid.
size_t utf8Length(std::string_view text, size_t i) {
  // Where char is signed, a lead byte from 0x80 up would be negative and pass the ASCII test
  // below.
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length;
  // The smallest code point that needs this length; it exposes overlong forms in the last check.
  uint32_t minimum;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C3 A9 the lead gives 0x03, and the next byte makes it (0x03 << 6) | 0x29 = 0xE9.
  uint32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the end of Unicode, and
  // the surrogate range, which UTF-8 may not encode.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

Status badArgument(const std::string& text) { return Status::error(kErrBadArgument, text); }

bool readNumber(const std::string& text, unsigned long long min, unsigned long long max,
                unsigned long long* out) {
  return parseUnsigned(text, min, max, out);
}

// Handle 0 is refused, as are values that do not fit 32 bits, so the cast below loses nothing.
// *handle keeps its old value on failure.
Status readHandle(const std::string& text, uint32_t* handle) {
  unsigned long long value;
  if (!readNumber(text, 1, 0xFFFFFFFFULL, &value)) return badArgument("bad handle <" + text + ">");
  *handle = static_cast<uint32_t>(value);
  return {};
}

// 0 means no match, which parseFilters turns into an error, so no kCompare constant in the table
// may be 0.
int compareOperator(const std::string& word) {
  static const std::pair<const char*, int> kOperators[] = {
      {"EQ", kCompareEQ}, {"=", kCompareEQ},  {"NE", kCompareNE},   {"!=", kCompareNE},
      {"GE", kCompareGE}, {">=", kCompareGE}, {"LE", kCompareLE},   {"<=", kCompareLE},
      {"LT", kCompareLT}, {"<", kCompareLT},  {"GT", kCompareGT},   {">", kCompareGT},
      {"LIKE", kCompareLIKE},
  };
  std::string key = upper(word);
  for (auto& [name, op] : kOperators) {
    if (key == name) return op;
  }
  return 0;
}

// The index is the type: "event" and "4" both give 4. Digits are compared as text, so "04" gives
// -1, and names must be in lower case.
int sampleType(const std::string& word) {
  static const char* kNames[] = {"undefined", "exception", "interval", "demand", "event"};
  for (int i = 0; i < 5; ++i) {
    if (word == kNames[i] || word == std::to_string(i)) return i;
  }
  return -1;
}

// key=value option; false when the word has no "=".
bool splitOption(const std::string& word, std::string* key, std::string* value) {
  // Splits at the first '=', so a value may contain more of them: user=a=b gives key user and
  // value a=b. An empty value is accepted here and left to the reader of the option; an empty key
  // is not.
  size_t equals = word.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  *key = word.substr(0, equals);
  *value = word.substr(equals + 1);
  return true;
}

Status readName(const std::string& what, const std::string& value, std::string* out) {
  if (value.empty() || value.size() > kMaxNameBytes) {
    return badArgument(what + " must have 1 to " + std::to_string(kMaxNameBytes) + " bytes");
  }
  *out = value;
  return {};
}

Status readTimeout(const std::string& value, int* seconds) {
  unsigned long long number;
  if (!readNumber(value, 1, kMaxTimeoutSeconds, &number)) {
    return badArgument("timeout must be 1 to " + std::to_string(kMaxTimeoutSeconds) + " seconds");
  }
  *seconds = static_cast<int>(number);
  return {};
}

// Options shared by several commands. `handled` tells whether the key was one of them.
Status readCommonOption(const std::string& key, const std::string& value, ParsedCommand* command,
                        bool* handled) {
  *handled = true;
  if (key == "timeout") return readTimeout(value, &command->timeoutSeconds);
  if (key == "user") {
    if (value.size() > kMaxValueBytes) return badArgument("user too long");
    command->user = value;
    return {};
  }
  if (key == "utf8") {
    if (value != "0" && value != "1") return badArgument("utf8 must be 0 or 1");
    command->utf8 = value == "1";
    return {};
  }
  if (key == "subnode") {
    // A repeated subnode adds to the list, duplicates included, while a repeated timeout, user or
    // utf8 replaces the earlier value.
    if (command->subnodes.size() >= 128) return badArgument("more than 128 subnodes");
    std::string name;
    Status status = readName("subnode", value, &name);
    if (!status.ok()) return status;
    command->subnodes.push_back(name);
    return {};
  }
  *handled = false;
  return {};
}

// Reads triples of column, operator and value from words[first] on, with and / or between them.
// Filters read before an error stay in spec, so it is complete only when the status is ok.
Status parseFilters(const std::vector<std::string>& words, size_t first, OpenSpec* spec) {
  size_t i = first;
  while (i < words.size()) {
    if (i + 3 > words.size()) return badArgument("a filter is <column> <operator> <value>");
    FLT1_FILTERINFO filter;
    Status status = readName("filter column", words[i], &filter.columnName);
    if (!status.ok()) return status;
    filter.compareOperator = static_cast<int16_t>(compareOperator(words[i + 1]));
    if (filter.compareOperator == 0) return badArgument("bad operator <" + words[i + 1] + ">");
    filter.value = words[i + 2];
    if (filter.value.size() > kMaxValueBytes) return badArgument("filter value too long");
    filter.valueLength = static_cast<int16_t>(filter.value.size());
    i += 3;
    // The joining word is stored in the filter before it: in "a EQ 1 and b GT 2" the filter on a
    // carries AND, and the one on b, being last, gets no join set here.
    if (i < words.size()) {
      std::string join = upper(words[i]);
      if (join == "AND") {
        filter.logicalOperator = kLogicalAND;
      } else if (join == "OR") {
        filter.logicalOperator = kLogicalOR;
      } else {
        return badArgument("filters are joined by and / or, not <" + words[i] + ">");
      }
      ++i;
      // Without this a trailing "and" would end the loop and be accepted with nothing to join.
      if (i == words.size()) return badArgument("a filter must follow <" + words[i - 1] + ">");
    }
    if (spec->filters.size() >= 64) return badArgument("more than 64 filters");
    spec->filters.push_back(std::move(filter));
  }
  return {};
}

// Fills command->open from the words after the verb: two fixed names, then key=value options in
// any order, then optionally a where clause that takes the rest of the line.
Status parseOpen(const std::vector<std::string>& words, ParsedCommand* command) {
  if (words.size() < 3) return badArgument("open <application> <table> [options] [where ...]");
  OpenSpec& spec = command->open;
  Status status = readName("application", words[1], &spec.application);
  if (!status.ok()) return status;
  status = readName("table", words[2], &spec.table);
  if (!status.ok()) return status;
  for (size_t i = 3; i < words.size(); ++i) {
    if (upper(words[i]) == "WHERE") {
      status = parseFilters(words, i + 1, &spec);
      break;
    }
    std::string key, value;
    if (!splitOption(words[i], &key, &value)) return badArgument("unknown option <" + words[i] + ">");
    bool handled;
    status = readCommonOption(key, value, command, &handled);
    if (!status.ok()) return status;
    unsigned long long number;
    if (handled) {
      // readCommonOption also takes timeout and utf8, which open does not have, so these are
      // turned down after being read.
      if (key != "subnode" && key != "user") return badArgument("unknown option <" + key + ">");
    } else if (key == "situation") {
      if (value.size() > kMaxNameBytes) return badArgument("situation too long");
      spec.situation = value;
    } else if (key == "interval") {
      if (!readNumber(value, 0, 86400, &number)) return badArgument("interval must be 0 to 86400 seconds");
      spec.intervalSeconds = static_cast<int>(number);
    } else if (key == "type") {
      spec.sampleType = sampleType(value);
      if (spec.sampleType < 0) return badArgument("type must be 0 to 4 or its name");
    } else if (key == "history") {
      if (value != "0" && value != "1") return badArgument("history must be 0 or 1");
      spec.history = value == "1";
    } else {
      return badArgument("unknown option <" + key + ">");
    }
  }
  // Subnodes and user were gathered in the command by readCommonOption; open needs them in its
  // spec. After a where clause status still holds the result of parseFilters, and the return
  // passes it on.
  spec.subnodes = command->subnodes;
  spec.user = command->user;
  return status;
}

// Reads key=value options after the fixed words; `allowed` lists the keys the command takes.
Status parseOptions(const std::vector<std::string>& words, size_t first,
                    std::initializer_list<const char*> allowed, ParsedCommand* command) {
  for (size_t i = first; i < words.size(); ++i) {
    std::string key, value;
    if (!splitOption(words[i], &key, &value)) return badArgument("unknown argument <" + words[i] + ">");
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    // Checked before the value is read, so a key that another command knows is still refused here,
    // as count is for sample.
    if (!known) return badArgument("unknown option <" + key + ">");
    if (key == "count") {
      unsigned long long number;
      if (!readNumber(value, 1, 100000, &number)) return badArgument("count must be 1 to 100000");
      command->count = number;
      continue;
    }
    bool handled;
    // handled is not looked at: the allowed lists hold nothing but count and keys that
    // readCommonOption knows. A new key in a list needs a reader too, or it would be accepted and
    // ignored.
    Status status = readCommonOption(key, value, command, &handled);
    if (!status.ok()) return status;
  }
  return {};
}

const char* kHelp[] = {
    "identity",
    "tables",
    "subnodes",
    ("open <application> <table> [situation=S] [interval=SECONDS] [type=0-4|name] [history=0|1]"
     " [subnode=NAME]... [user=U] [where <column> <op> <value> [and|or ...]]"),
    "columns <handle>",
    "sample <handle> [timeout=SECONDS]",
    "watch <handle> [count=N] [timeout=SECONDS]",
    "action <handle> <row> <command> [user=U] [utf8=0|1] [timeout=SECONDS]",
    "policy <command> subnode=NAME... [user=U] [utf8=0|1] [timeout=SECONDS]",
    "close <handle>",
    "log [count=N]",
    "messages",
    "traces",
    "stop",
    "help",
    "quit",
};

// Keeps a value inside its field and line, as replies separate fields by tabs and records by
// lines. The backslash is doubled so that a real tab and the two characters backslash and t stay
// distinct. UTF-8 bytes pass unchanged.
std::string escapeText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hex32(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Takes the raw reply function, not the escaping write of executeCommand, which would spoil the
// ERR prefix. It returns true so that a caller can return its result directly and the session goes
// on after an error.
bool errorLine(const std::function<bool(const std::string&)>& write, const Status& status) {
  write("ERR " + std::to_string(status.code) + " " + escapeText(status.text));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Control

Identity Control::identity() { return framework_->identity(); }
std::vector<TableInfo> Control::tables() { return framework_->tables(); }
std::vector<SubnodeInfo> Control::subnodes() { return framework_->subnodes(); }
Status Control::open(const OpenSpec& spec, uint32_t* handle) { return framework_->openRequest(spec, handle); }

Status Control::columns(uint32_t handle, std::vector<ColumnInfo>* columns) {
  // The request got here is given back by drop on the way out; an early return added in between
  // would have to drop it too.
  qvagx* request = framework_->useHandle(handle);
  if (!request) return Status::error(kErrUnknownHandle, "no open request " + std::to_string(handle));
  columns->clear();
  int count = request->NumColumns();
  // The upper end is inclusive, so count + 1 indexes are tried; those that give an error or an
  // empty name are left out. The bound of 1024 limits the loop whatever count is reported.
  for (int column = 0; column <= count && column < 1024; ++column) {
    ColumnInfo info;
    if (request->GetColumnInfo(&info, column) == 0 && !info.name.empty()) columns->push_back(info);
  }
  framework_->drop(request);
  return {};
}

Status Control::sample(uint32_t handle, std::chrono::milliseconds timeout, SampleResult* result) {
  Status status = columns(handle, &result->columns);
  if (!status.ok()) return status;
  return framework_->waitSample(handle, timeout, result);
}

Status Control::watch(uint32_t handle, size_t count, std::chrono::milliseconds timeout,
                      const RowSink& sink, size_t* delivered) {
  return framework_->watch(handle, count, timeout, sink, delivered);
}

Status Control::action(uint32_t handle, int row, const std::string& command,
                       const std::string& user, bool utf8, std::chrono::milliseconds timeout,
                       ActionResult* result) {
  if (!framework_->running() || framework_->shuttingDown()) {
    return Status::error(kErrNotRunning, "the framework is not running");
  }
  qvagx* request = framework_->useHandle(handle);
  if (!request) return Status::error(kErrUnknownHandle, "no open request " + std::to_string(handle));
  // Holds the sample that the row number is checked against. The same pointer goes to runCommand,
  // so a newer sample arriving meanwhile does not change which row is meant.
  std::shared_ptr<const std::vector<std::string>> rows = framework_->lastSample(request);
  size_t available = rows ? rows->size() : 0;
  // With no sample yet available is 0, so row 0 is refused as well; the last valid row is
  // available - 1.
  if (row < 0 || static_cast<size_t>(row) >= available) {
    framework_->drop(request);
    return badArgument("row " + std::to_string(row) + " is not in the last sample (" +
                       std::to_string(available) + " rows)");
  }
  // Unlike the refusal above, this path does not drop the request itself; it goes to runCommand
  // along with the rows.
  return framework_->runCommand(request, false, command, user, utf8, row, std::move(rows), timeout,
                                result);
}

Status Control::policy(const std::string& command, const std::vector<std::string>& subnodes,
                       const std::string& user, bool utf8, std::chrono::milliseconds timeout,
                       ActionResult* result) {
  return framework_->policy(command, subnodes, user, utf8, timeout, result);
}

Status Control::close(uint32_t handle) { return framework_->closeRequest(handle); }
std::vector<LogEntry> Control::log(size_t count) { return framework_->log(count); }

AGX_AgentService::Listing Control::messages() {
  // The local pointer keeps the service alive during the call even if the framework lets go of it
  // meanwhile; with no service the listing is empty. traces works the same way.
  std::shared_ptr<AGX_AgentService> service = framework_->agentService();
  return service ? service->Messages() : AGX_AgentService::Listing{};
}

AGX_AgentService::Listing Control::traces() {
  std::shared_ptr<AGX_AgentService> service = framework_->agentService();
  return service ? service->Traces() : AGX_AgentService::Listing{};
}

Status Control::stop() {
  framework_->requestShutdown();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Command reader

Status splitWords(std::string_view line, std::vector<std::string>* words) {
  words->clear();
  if (line.size() > kMaxLineBytes) {
    return Status::error(kErrLineTooLong, "line longer than " + std::to_string(kMaxLineBytes) + " bytes");
  }
  std::string word;
  // Kept apart from word being empty, so that a pair of quotes with nothing between them still
  // gives an (empty) word.
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Applies inside quotes too; tab is the one control character let through.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return Status::error(kErrBinaryBytes, "control byte in the line");
    }
    size_t length = utf8Length(line, i);
    if (length == 0) return Status::error(kErrBinaryBytes, "bytes that are not UTF-8 in the line");
    if (length > 1) {
      word.append(line.substr(i, length));
      inWord = true;
      i += length;
      continue;
    }
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        // Inside quotes a backslash escapes only a quote or another backslash; before anything
        // else it stays as an ordinary character, as it does outside quotes.
        word += line[++i];
      } else {
        word += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) {
        if (words->size() >= kMaxWords) return badArgument("too many words");
        words->push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // built.
        word.clear();
        inWord = false;
      }
    } else if (c == '"') {
      // A quote may open in the middle of a word and does not split it: user="a b" gives the
      // single word user=a b.
      quoted = true;
      inWord = true;
    } else {
      word += static_cast<char>(c);
      inWord = true;
    }
    ++i;
  }
  if (quoted) return Status::error(kErrUnterminatedQuote, "unterminated quote");
  if (inWord) {
    if (words->size() >= kMaxWords) return badArgument("too many words");
    words->push_back(std::move(word));
  }
  return {};
}

Status parseCommandLine(std::string_view line, ParsedCommand* command) {
  std::vector<std::string> words;
  // A line that cannot be split leaves *command as it was. After the reset below an error can
  // leave it partly filled, so it is to be used only with an ok status.
  Status status = splitWords(line, &words);
  if (!status.ok()) return status;
  *command = ParsedCommand();
  if (words.empty()) return Status::error(kErrUnknownCommand, "empty line");
  using Verb = ParsedCommand::Verb;
  const std::string verb = words[0];
  // The verb is set only once it is known to stand alone, so "quit now" is an error and not a
  // quit.
  auto noArguments = [&](Verb v) -> Status {
    if (words.size() != 1) return badArgument(verb + " takes no arguments");
    command->verb = v;
    return {};
  };
  if (verb == "identity") return noArguments(Verb::kIdentity);
  if (verb == "tables") return noArguments(Verb::kTables);
  if (verb == "subnodes") return noArguments(Verb::kSubnodes);
  if (verb == "stop") return noArguments(Verb::kStop);
  if (verb == "messages") return noArguments(Verb::kMessages);
  if (verb == "traces") return noArguments(Verb::kTraces);
  if (verb == "help") return noArguments(Verb::kHelp);
  if (verb == "quit") return noArguments(Verb::kQuit);
  if (verb == "open") {
    command->verb = Verb::kOpen;
    return parseOpen(words, command);
  }
  if (verb == "columns" || verb == "close" || verb == "sample" || verb == "watch") {
    if (words.size() < 2) return badArgument(verb + " <handle>");
    status = readHandle(words[1], &command->handle);
    if (!status.ok()) return status;
    if (verb == "columns" || verb == "close") {
      if (words.size() != 2) return badArgument(verb + " takes only a handle");
      command->verb = verb == "columns" ? Verb::kColumns : Verb::kClose;
      return {};
    }
    if (verb == "sample") {
      command->verb = Verb::kSample;
      return parseOptions(words, 2, {"timeout"}, command);
    }
    command->verb = Verb::kWatch;
    // Set before the options are read, so that count=N replaces it; without the option watch asks
    // for a count of 1.
    command->count = 1;
    return parseOptions(words, 2, {"count", "timeout"}, command);
  }
  if (verb == "action") {
    if (words.size() < 4) return badArgument("action <handle> <row> <command>");
    status = readHandle(words[1], &command->handle);
    if (!status.ok()) return status;
    unsigned long long row;
    if (!readNumber(words[2], 0, 1000000000, &row)) return badArgument("bad row <" + words[2] + ">");
    command->row = static_cast<int>(row);
    command->command = words[3];
    if (command->command.empty() || command->command.size() > 1023) {
      return badArgument("the command must have 1 to 1023 bytes");
    }
    command->verb = Verb::kAction;
    return parseOptions(words, 4, {"user", "utf8", "timeout"}, command);
  }
  if (verb == "policy") {
    if (words.size() < 2) return badArgument("policy <command> subnode=NAME...");
    command->command = words[1];
    if (command->command.empty() || command->command.size() > 1023) {
      return badArgument("the command must have 1 to 1023 bytes");
    }
    command->verb = Verb::kPolicy;
    return parseOptions(words, 2, {"subnode", "user", "utf8", "timeout"}, command);
  }
  if (verb == "log") {
    command->verb = Verb::kLog;
    command->count = 100000;
    return parseOptions(words, 1, {"count"}, command);
  }
  return Status::error(kErrUnknownCommand, "unknown command <" + escapeText(verb) + ">");
}

// ---------------------------------------------------------------------------------------------
// Replies

std::string formatHeader(const std::vector<ColumnInfo>& columns) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) line += '\t';
    line += escapeText(columns[i].name);
  }
  return line;
}

std::string formatRow(const std::vector<ColumnInfo>& columns, const std::string& row) {
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) {
    // The tab is written before the row length is checked, so a column that is cut off gives an
    // empty field and later ones stay in their place.
    if (i) line += '\t';
    const ColumnInfo& column = columns[i];
    size_t end = static_cast<size_t>(column.offset) + column.length;
    if (end > row.size()) continue;  // the row is shorter than the column
    const char* bytes = row.data() + column.offset;
    if (column.type == kColumnInteger && column.length >= 4) {
      int32_t number;
      // Copied rather than read through a cast pointer, since the column may start at any offset
      // and need not be aligned. The bytes are taken in the machine's own order.
      std::memcpy(&number, bytes, sizeof number);
      line += std::to_string(number);
    } else if (column.type == kColumnShort && column.length >= 2) {
      int16_t number;
      std::memcpy(&number, bytes, sizeof number);
      line += std::to_string(number);
    } else {
      // Text ends at the first zero byte or at the column's length, and trailing blanks are
      // dropped as padding: "cpu  " gives "cpu".
      size_t size = 0;
      while (size < column.length && bytes[size] != '\0') ++size;
      while (size > 0 && bytes[size - 1] == ' ') --size;
      line += escapeText(std::string(bytes, size));
    }
  }
  return line;
}

// The inverse of the quoting in splitWords: for text that splitWords accepts, the result is read
// back there as the one word given. An empty word becomes a pair of quotes, as it would vanish
// otherwise.
std::string quoteWord(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) plain = plain && c != ' ' && c != '\t' && c != '"' && c != '\\';
  if (plain) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs one parsed command against control and sends its data lines and a closing OK or ERR line
// through reply. The result tells whether the session goes on: quit alone gives false, a failed
// command gives true.
bool executeCommand(Control& control, const ParsedCommand& command,
                    const std::function<bool(const std::string&)>& reply) {
  using Verb = ParsedCommand::Verb;
  // Only the last line of a reply begins with "OK" or "ERR"; a data line that would is escaped.
  auto write = [&reply](const std::string& line) {
    // A prefix match, so a line starting with OKAY is escaped too and goes out as \x4FKAY; ERR
    // becomes \x45RR. Closing lines therefore go through reply directly.
    if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(line[0]));
      return reply(hex + line.substr(1));
    }
    return reply(line);
  };
  auto seconds = std::chrono::seconds(command.timeoutSeconds);
  Status status;
  switch (command.verb) {
    case Verb::kIdentity: {
      Identity id = control.identity();
      write("host\t" + escapeText(id.hostName));
      write("originnode\t" + escapeText(id.originNode));
      write("nodetype\t" + escapeText(id.nodeType));
      write("subsystem\t" + escapeText(id.subsystemId));
      write("affinity\t" + escapeText(id.affinity));
      write("product\t" + escapeText(id.product));
      write("version\t" + escapeText(id.version));
      write(std::string("utf8\t") + (id.utf8Server ? "Y" : "N"));
      // A shutdown under way outranks running, so stopping is shown even while running is still
      // true.
      write(std::string("state\t") + (id.shuttingDown ? "stopping" : (id.running ? "running" : "starting")));
      reply("OK identity");
      return true;
    }
    case Verb::kTables: {
      auto tables = control.tables();
      for (const TableInfo& table : tables) {
        // Both states fill the same number of fields: an active table has "-" where the reason
        // would stand.
        write(escapeText(table.application) + "\t" + escapeText(table.table) + "\t" +
              (table.shutDown ? "shutdown\t" + hex32(table.reason) : std::string("active\t-")) +
              "\t" + std::to_string(table.requests));
      }
      reply("OK " + std::to_string(tables.size()) + " tables");
      return true;
    }
    case Verb::kSubnodes: {
      auto subnodes = control.subnodes();
      for (const SubnodeInfo& node : subnodes) {
        write(escapeText(node.name) + "\t" + (node.online ? "online" : "offline") + "\t" +
              escapeText(node.product) + "\t" + escapeText(node.version) + "\t" +
              escapeText(node.affinity) + "\t" + escapeText(node.hostAddress) + "\t" +
              escapeText(node.hostInfo));
      }
      reply("OK " + std::to_string(subnodes.size()) + " subnodes");
      return true;
    }
    case Verb::kOpen: {
      uint32_t handle = 0;
      status = control.open(command.open, &handle);
      if (!status.ok()) return errorLine(reply, status);
      reply("OK " + std::to_string(handle));
      return true;
    }
    case Verb::kColumns: {
      std::vector<ColumnInfo> columns;
      status = control.columns(command.handle, &columns);
      if (!status.ok()) return errorLine(reply, status);
      for (size_t i = 0; i < columns.size(); ++i) {
        write(escapeText(columns[i].name) + "\t" + std::to_string(columns[i].offset) + "\t" +
              std::to_string(columns[i].length) + "\t" + std::to_string(columns[i].type));
      }
      reply("OK " + std::to_string(columns.size()) + " columns");
      return true;
    }
    case Verb::kSample: {
      SampleResult result;
      status = control.sample(command.handle, seconds, &result);
      if (!status.ok()) return errorLine(reply, status);
      // The header goes out even when there are no rows, and it is not in the count of the OK
      // line.
      write(formatHeader(result.columns));
      for (const std::string& row : result.rows) write(formatRow(result.columns, row));
      reply("OK " + std::to_string(result.rows.size()) + " rows");
      return true;
    }
    case Verb::kWatch: {
      std::vector<ColumnInfo> columns;
      // Read once and used for the header and each row that follows; an unknown handle ends here,
      // before anything is written.
      status = control.columns(command.handle, &columns);
      if (!status.ok()) return errorLine(reply, status);
      write("kind\t" + formatHeader(columns));
      size_t delivered = 0;
      status = control.watch(command.handle, command.count, seconds,
                             [&](const std::string& kind, const std::string& row) {
                               // Hands the result of reply back to the framework. columns is
                               // captured by reference, so the sink must not be called once watch
                               // has returned.
                               return write(kind + "\t" + formatRow(columns, row));
                             },
                             &delivered);
      // Rows may already have gone out by then, so an ERR line can follow data lines.
      if (!status.ok()) return errorLine(reply, status);
      reply("OK " + std::to_string(delivered) + " rows");
      return true;
    }
    case Verb::kAction:
    case Verb::kPolicy: {
      ActionResult result;
      if (command.verb == Verb::kAction) {
        status = control.action(command.handle, command.row, command.command, command.user,
                                command.utf8, seconds, &result);
      } else {
        status = control.policy(command.command, command.subnodes, command.user, command.utf8,
                                seconds, &result);
      }
      if (!status.ok()) return errorLine(reply, status);
      // The command's own result is data: the reply still ends in OK whatever its value, and ERR
      // is kept for an error status.
      write("result\t" + std::to_string(result.result));
      write("message\t" + escapeText(result.message));
      reply("OK action");
      return true;
    }
    case Verb::kClose:
      status = control.close(command.handle);
      if (!status.ok()) return errorLine(reply, status);
      reply("OK closed " + std::to_string(command.handle));
      return true;
    case Verb::kLog: {
      auto entries = control.log(command.count);
      for (const LogEntry& entry : entries) {
        write(entry.time + "\t" + escapeText(entry.severity) + "\t" + escapeText(entry.category) +
              "\t" + escapeText(entry.text) + "\t" + escapeText(entry.extra));
      }
      reply("OK " + std::to_string(entries.size()) + " messages");
      return true;
    }
    case Verb::kMessages:
    case Verb::kTraces: {
      AGX_AgentService::Listing listing =
          command.verb == Verb::kMessages ? control.messages() : control.traces();
      auto joined = [](const std::vector<std::string>& fields) {
        std::string line;
        for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + escapeText(fields[i]);
        return line;
      };
      // Without a service the listing is empty, so just the line "OK 0 messages" or "OK 0 traces"
      // is sent.
      if (!listing.header.empty()) write(joined(listing.header));
      for (const auto& row : listing.rows) write(joined(row));
      reply("OK " + std::to_string(listing.rows.size()) +
            (command.verb == Verb::kMessages ? " messages" : " traces"));
      return true;
    }
    case Verb::kStop:
      // The answer goes out first: the shutdown closes every client's connection, and could
      // otherwise cut this one before its reply was written.
      reply("OK stopping");
      control.stop();
      return true;
    case Verb::kHelp:
      for (const char* line : kHelp) write(line);
      reply("OK help");
      return true;
    case Verb::kQuit:
      reply("OK bye");
      return false;
  }
  return true;
}

// A line that cannot be parsed is answered with one ERR line and nothing is run; the result is
// true, so the client can send another.
bool executeLine(Control& control, std::string_view line,
                 const std::function<bool(const std::string&)>& write) {
  ParsedCommand command;
  Status status = parseCommandLine(line, &command);
  if (!status.ok()) return errorLine(write, status);
  return executeCommand(control, command, write);
}

}  // namespace zil
