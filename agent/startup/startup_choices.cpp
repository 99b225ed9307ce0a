/*
 * Turns the command line, ZOXA_STARTUP_DP or a product-specification value into the data-provider
 * records to start, and checks or shortens instance names. The two choose functions take different
 * inputs but both build their records through makeRecord. A refused word is logged and skipped, so
 * the rest of the list still counts. An empty record list without a fatalMessage is a valid answer
 * meaning no providers; only the personality path sets fatalMessage. Nothing here keeps state
 * between calls.
 */
#include "agent/startup/startup_choices.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/agentutil/setting_number.h"
#include "platform/agentutil/texts.h"
#include "platform/trace/trace.h"

// A word's position is its type number, so the order matters: makeRecord(1) below means ASFS, and
// the check for type 4 means ODBC.
const char* const kDataProviderWords[kDataProviderTypes] = {
    "APIS", "ASFS", "FILE", "HTTP", "ODBC", "POST", "SCRP", "SNMP", "SOCK", "NODP"};

namespace {

std::string upperCased(std::string text) {
  ZOX0_ConvertStringToUpper(text.data(), 0);
  return text;
}

// The words of a comma-separated list: the text between commas, blanks around it removed. A
// comma at the very end gives no further word.
std::vector<std::string> splitAtCommas(const std::string& list) {
  // "APIS, ODBC," gives "APIS" and "ODBC", as start then equals the size. "APIS,,ODBC" gives an
  // empty word in the middle, which the callers must handle.
  std::vector<std::string> words;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    words.emplace_back(zox::trimBlanks(std::string_view(list).substr(start, comma - start)));
    start = comma + 1;
  }
  return words;
}

DPRecord makeRecord(int type) {
  DPRecord record;
  std::snprintf(record.name, sizeof record.name, "%s", kDataProviderWords[type]);
  record.type = type;
  return record;
}

int typeOfWord(const std::string& word) {
  // The search stops before kNoDataProviderType, so the no-provider word is not found here;
  // callers deal with it first.
  for (int type = 0; type < kNoDataProviderType; ++type) {
    if (word == kDataProviderWords[type]) return type;
  }
  return -1;
}

bool hasRecord(const std::vector<DPRecord>& records, int type) {
  for (const DPRecord& record : records) {
    if (record.type == type) return true;
  }
  return false;
}

void invalidArgument(size_t number, const std::string& word) {
  LOQ1_Printf(loq1::kError, "Error: XO Argument %zu <%s> of ZOXA_STARTUP_DP is invalid.", number,
              word.c_str());
}

}  // namespace

bool isConsoleArgument(const char* firstArgument) {
  if (firstArgument == nullptr) return false;
  // Cutting to 9 characters bounds the work without a false match: "test" is accepted, "TESTING"
  // is not.
  std::string word = upperCased(std::string(firstArgument).substr(0, 9));
  return word == "TEST";
}

std::string instanceFromTaskName(const std::string& taskName) {
  // Only the first underscore splits: "a_b_c" gives "b_c". No underscore, or one at the very end,
  // gives an empty name.
  size_t underscore = taskName.find('_');
  return underscore == std::string::npos ? "" : taskName.substr(underscore + 1);
}

bool isPlainInstanceName(const std::string& name) {
  // Refusing a leading dot also rules out "." and ".."; the loop below refuses path separators and
  // blanks.
  if (name.empty() || name.size() > kMaxInstanceName || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

ProviderChoice chooseProvidersFromCommandLine(int argc, char** argv, const char* startupDp) {
  ProviderChoice choice;
  bool haveStartupDp = startupDp != nullptr && *startupDp != '\0';

  // 1. The argument list: the words, upper-cased, each once.
  std::vector<std::string> list;
  size_t listLength = 0;
  bool lastWasTest = false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    std::string word = upperCased(std::string(argv[i]).substr(0, kMaxArgumentWord));
    LOQ1_TRACE(loq1::kFlow, "XO Argument %d of %d was <%s>", i, argc - 1, word.c_str());
    lastWasTest = word == "TEST";
    bool repeated = false;
    for (const std::string& earlier : list) repeated = repeated || earlier == word;
    if (repeated) {
      LOQ1_Printf(loq1::kError, "Warning: Argument <%s> specified more than once.", word.c_str());
      continue;
    }
    // The extra 1 counts a separator per word, so the limit applies to the words as one joined
    // list. A shorter word later may still fit.
    if (listLength + word.size() + 1 > kMaxArgumentList) {
      invalidArgument(static_cast<size_t>(i), word);
      continue;
    }
    list.push_back(word);
    listLength += word.size() + 1;
  }

  // 2. ZOXA_STARTUP_DP when the command line names nothing but the console.
  if ((list.empty() || lastWasTest) && haveStartupDp) {
    std::string value = upperCased(std::string(startupDp).substr(0, kMaxArgumentList));
    list = splitAtCommas(value);
  }

  // 3. "ASFS" as a word of the list.
  bool asfs = false;
  // Looked up before any record is built, so order does not matter: in "APIS ASFS" the APIS is
  // refused although it comes first.
  for (const std::string& word : list) asfs = asfs || word == "ASFS";

  // 4. The records.
  bool testSeen = false;
  size_t number = 0;
  for (const std::string& word : list) {
    // An empty word ends the list rather than being skipped: "APIS,,ODBC" gives only APIS.
    if (word.empty()) break;
    ++number;
    // Drops what was collected so far and ignores the words after it, so "ODBC,NODP,HTTP" gives no
    // records.
    if (word == "NODP") {
      choice.records.clear();
      break;
    }
    if (word == "TEST") {
      testSeen = true;
      continue;
    }
    if (word == "WBEM") LOQ1_Printf(loq1::kError, "****Error: WBEM is unsupported DP type");
    int type = typeOfWord(word);
    if (type < 0) {
      // Words beginning with "VARUVA_" are passed over silently; other unknown words are reported.
      if (word.rfind("VARUVA_", 0) != 0) invalidArgument(number, word);
      continue;
    }
    if (asfs && (word == "APIS" || word == "SOCK" || word == "FILE" || word == "SCRP")) {
      LOQ1_Printf(loq1::kError, "Warning: Argument <%s> is not valid combined with argument ASFS.",
                  word.c_str());
      continue;
    }
    // Command-line words are already unique, but those split from ZOXA_STARTUP_DP are not: the
    // second word of "ODBC,ODBC" ends here.
    if (hasRecord(choice.records, type)) {
      LOQ1_Printf(loq1::kError,
                  "Warning: Argument <%s> has already been specified, duplicate ignored.",
                  word.c_str());
      continue;
    }
    if (choice.records.size() >= kMaxDataProviders) {
      invalidArgument(number, word);
      continue;
    }
    choice.records.push_back(makeRecord(type));
  }

  // 5. Nothing named at all: the ASFS provider.
  if ((argc == 1 || (argc == 2 && testSeen)) && !haveStartupDp) {
    choice.records.clear();
    choice.records.push_back(makeRecord(1));
    LOQ1_TRACE(loq1::kFlow, "No command line arguments: Starting ASFS DP thread.");
  }
  return choice;
}

ProviderChoice chooseProvidersFromPersonality(const std::optional<std::string>& item17) {
  ProviderChoice choice;
  if (!item17) {
    choice.fatalMessage = "Error: ZOX0_QueryProductSpec(ZOX2_DP_TO_START) returned NULL.  Exiting...";
    return choice;
  }
  const std::string& value = *item17;
  LOQ1_TRACE(loq1::kFlow, "ZOX0_QueryProductSpec(ZOX2_DP_TO_START) returned <%s>", value.c_str());
  // A blank value means no providers and is no error, unlike a missing item, which is fatal above.
  if (zox::trimBlanks(value).empty()) return choice;
  int32_t leading = zox::readSettingNumber(value.c_str()).value;
  LOQ1_TRACE(loq1::kFlow, "Testing DPtype %d", leading);
  if (leading == kNoDataProviderType) return choice;

  for (const std::string& token : splitAtCommas(value)) {
    if (token.empty()) continue;
    LOQ1_TRACE(loq1::kFlow, "Processing DP token <%s>", token.c_str());
    // At most two digits keeps std::stoi from overflowing or throwing: "07" gives 7, while "123"
    // and "x" give -1 and are refused below.
    bool digits = token.size() <= 2;
    for (unsigned char c : token) digits = digits && std::isdigit(c);
    int type = digits ? std::stoi(token) : -1;
    if (type < 0 || type >= kDataProviderTypes || choice.records.size() >= kMaxDataProviders) {
      LOQ1_Printf(loq1::kError, "Error: DP token <%s> of ZOX2_DP_TO_START is invalid.",
                  token.c_str());
      continue;
    }
    if (type == 4) LOQ1_TRACE(loq1::kFlow, "Found ODBC Data Provider in ZOX2_DP_TO_START list");
    choice.records.push_back(makeRecord(type));
  }
  // Fatal only when the value named something and no token was accepted; one bad token among good
  // ones is just logged.
  if (choice.records.empty()) {
    choice.fatalMessage = "Error: Found no DPs to start from <" + value + ">.  Exiting...";
  }
  return choice;
}

std::optional<std::string> settleHeartbeatName(const std::string& instanceName,
                                               const char* hostName, const std::string& nodeType,
                                               const char* qvagxHostname) {
  if (hostName == nullptr) {
    LOQ1_Printf(loq1::kError,
                "Error: AGX_GetHostname returned null string, unable to reset heartbeat probe "
                "name for Instance <%s>",
                instanceName.c_str());
    return std::nullopt;
  }
  std::string host = std::string(hostName).substr(0, 255);
  LOQ1_TRACE(loq1::kFlow, "AGX hostname <%s>", host.c_str());
  std::string instance = instanceName;
  // The 2 stands for the colons in instance:host:type.
  size_t length = instance.size() + host.size() + nodeType.size() + 2;
  if (length <= kMaxHeartbeatName) return instance;
  size_t excess = length - kMaxHeartbeatName;
  // Keeps the instance name when QVAGX_HOSTNAME is shorter than the host by at least the excess.
  // With a host of 20 characters, a setting of 12 and an excess of 5, 20 >= 17 holds and nothing
  // is cut.
  if (qvagxHostname != nullptr && *qvagxHostname != '\0' &&
      host.size() >= std::strlen(qvagxHostname) + excess) {
    LOQ1_TRACE(loq1::kFlow,
               "Note: QVAGX_HOSTNAME value <%s> being used to prevent heartbeat probe truncation",
               qvagxHostname);
    return instance;
  }
  // Strictly greater, so at least one character remains: 8 characters with an excess of 3 leave 5.
  // A name too short for that is returned whole, with a warning.
  if (instance.size() > excess) {
    LOQ1_Printf(loq1::kError,
                "Warning: Heartbeat probe name <%s:%s:%s> too long, length %zu > max length %zu "
                "-> truncating instance name <%s>",
                instance.c_str(), host.c_str(), nodeType.c_str(), length, kMaxHeartbeatName,
                instance.c_str());
    ZOX0_TruncateFromLeft(instance.data(), instance.size(), instance.size() - excess);
    // The call edits the buffer in place, so the string's size has to be brought back in line with
    // the terminating NUL.
    instance.resize(std::strlen(instance.c_str()));
    LOQ1_Printf(loq1::kError, "InstanceName now equals <%s>", instance.c_str());
    return instance;
  }
  LOQ1_Printf(loq1::kError,
              "Warning: Heartbeat probe name <%s:%s:%s> too long, length %zu > max length %zu",
              instance.c_str(), host.c_str(), nodeType.c_str(), length, kMaxHeartbeatName);
  return instance;
}
