// Getting and putting configurations: "-g", "-p" and "-setVHX", the password forms and the
// service's run-as account.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "instcfg/velcon.h"
#include "platform/agentutil/atomic_file.h"
#include "platform/crypto/cry_values.h"
#include "platform/fileaccess/case_names.h"
#include "platform/trace/trace.h"
#include "platform/zem/zem_stream.h"

namespace velcon {

namespace {

// The product code of the OS agent whose management-server settings "-setVHX" copies.
constexpr char kOsAgentProductCode[] = "ec";

// The scramble key, read once: the setting, else its default.
const std::string& scrambleKey() {
  static const std::string key = [] {
    const char* value = std::getenv(kScrambleKeySetting);
    // A setting that is present but empty is taken as it is, not replaced by the default;
    // scrambleKeyUsable then refuses its length.
    return std::string(value != nullptr ? value : kDefaultScrambleKey);
  }();
  return key;
}

bool scrambleKeyUsable() {
  // The ciphers are given kScrambleKeyLength, not the key's own size, so a shorter key would be
  // read past its end and a longer one silently cut.
  if (scrambleKey().size() == kScrambleKeyLength) return true;
  VELCON_ERROR("The setting %s must hold %zu characters", kScrambleKeySetting, kScrambleKeyLength);
  return false;
}

// A cipher's output, released with CRY_Free.
class CipherText {
 public:
  CipherText() = default;
  // Not copyable, since two objects holding one buffer would both release it.
  CipherText(const CipherText&) = delete;
  CipherText& operator=(const CipherText&) = delete;
  ~CipherText() { CRY_Free(data_); }
  // The cipher fills the pointer and the length through these addresses, and the object then owns
  // the buffer. Use a new object for each cipher call: a second result stored here would replace
  // the first pointer before it is released.
  char** data() { return &data_; }
  size_t* length() { return &length_; }
  std::string text() const { return data_ != nullptr ? std::string(data_, length_) : std::string(); }

 private:
  char* data_ = nullptr;
  size_t length_ = 0;
};

// Rewrites every value of the configuration that begins with `prefix` through `convert`; false at
// the first value that cannot be converted.
template <typename Convert>
bool convertValues(ZEM::AgentConfig& config, const char* prefix, const char* traceText,
                   Convert convert) {
  const ZEM::String prefixText(prefix);
  // Walks instances, sections and entries. Values without the prefix stay untouched, so a
  // configuration without any matching value succeeds without a call of the conversion.
  ZEM::Array<ZEM::String> instances = config.getInstanceNames();
  for (const ZEM::String& instanceName : instances) {
    ZEM::InstanceConfig* instance = config.getInstance(instanceName);
    for (int i = 0; instance != nullptr && i < instance->getNumSections(); ++i) {
      ZEM::ConfigSection* section = instance->getSection(i);
      // The names are collected first and rewritten afterwards, because writeEntry changes the
      // entries that the first loop is walking through.
      std::vector<ZEM::String> matching;
      for (const auto& [entry, value] : section->getEntries())
        if (value.startsWith(prefixText)) matching.push_back(entry);
      for (const ZEM::String& entry : matching) {
        ZEM::String value;
        section->getEntryValue(entry, value);
        // The trace and the report below name the entry but leave out its value, which is a
        // password form.
        LOQ1_TRACE(loq1::kDetail, "%s: %s", traceText, entry.c_str());
        std::string converted;
        if (!convert(value.toUtf8(), converted)) {
          VELCON_ERROR("Unable to convert the value of [%s] %s", section->getName().c_str(),
                       entry.c_str());
          // Values rewritten before this one stay rewritten, so the caller must drop the
          // configuration.
          return false;
        }
        section->writeEntry(entry, ZEM::String(converted));
      }
    }
  }
  return true;
}

ZEM::String firstInstanceName(const ZEM::AgentConfig& config) {
  // An empty name can also be that of a single, unnamed instance, so callers that need the
  // difference ask getNumInstances.
  ZEM::String name;
  config.getInstanceNames().get(0, &name);
  return name;
}

// Every instance name of a stream must be one a file name may carry.
bool checkInstanceNames(const ZEM::AgentConfig& config) {
  for (const ZEM::String& name : config.getInstanceNames()) {
    if (!isValidInstanceName(name.toUtf8())) {
      VELCON_ERROR("Invalid instance name in config stream: %s", name.c_str());
      return false;
    }
  }
  return true;
}

// The stored configuration file of the instance exists (exactly as the library names it).
bool storedConfigExists(const std::string& productCode, const ZEM::String& instance) {
  // False also when no path can be built for the instance.
  std::string path;
  return ZEM::instanceConfigPath(productCode, instance, &path) && ZEM::Util::pathExists(path);
}

// Reads the stored configuration of one instance (steps 3 to 5 of getConfig).
int readStoredConfig(const std::string& productCode, const ZEM::String& instance,
                     ZEM::AgentConfig& config, bool* unreadable) {
  // Parses the stored file, adds the basic section for the unnamed instance, then adds the run-as
  // account. Each step runs only when those before it succeeded.
  int result = kSuccess;
  if (!ZEM::ConfigParser::parseConfig(productCode, instance, &config)) {
    VELCON_ERROR("Unable to get config for agent with product code: %s", productCode.c_str());
    // A failed parse means damage only when the file is there; a missing file means that the
    // instance is not configured yet, which callers treat as a fresh start.
    if (unreadable != nullptr) *unreadable = storedConfigExists(productCode, instance);
    result = kStreamError;
  }
  if (result == kSuccess && instance.isEmpty()) {
    ZEM::InstanceConfig* single = config.createInstance(ZEM::String());
    // The basic section is kept apart from the instance's file and is added here, so one that is
    // already present is refused instead of being mixed with it.
    if (single->getBasicSection() != nullptr) {
      VELCON_ERROR("Agent config already has a basic section!!!");
      result = kBasicSectionError;
    } else {
      ZEM::ConfigSection* basic = single->addSection(ZEM::kBasicSectionName);
      if (!ZEM::ConfigParser::getBasicConfig(productCode, basic)) {
        VELCON_ERROR("Unable to get basic config for agent with product code: %s",
                     productCode.c_str());
        result = kBasicSectionError;
      }
    }
    // Here the instance's own file has been read, so a failure with the basic section is reported
    // as unreadable and callers do not take the configuration for a new one.
    if (result != kSuccess && unreadable != nullptr) *unreadable = true;
  }
  // The status is not used: settings that were read are still answered when the account cannot be
  // determined.
  if (result == kSuccess) getRunAs(productCode, instance, config);
  return result;
}

// The instance ini file that names the instance's service.
bool instanceIniPath(const std::string& productCode, const ZEM::String& instance,
                     std::string& path) {
  ZEM::String directory;
  if (!ZEM::Util::getBriskConfigDir(directory)) return false;
  // Product code "xx" with instance "db1" gives "zxxqot_db1.ini", and without an instance
  // "zxxqot.ini". The directory must end with a separator, as none is added.
  path = directory.toUtf8() + "z" + productCode + "qot" +
         (instance.isEmpty() ? "" : "_" + instance.toUtf8()) + ".ini";
  return true;
}

// Replaces every line "INSTANCE=<from>" of the stream by "INSTANCE=<to>".
std::string renameStreamInstance(std::string_view text, const std::string& from,
                                 const std::string& to) {
  // Whole lines are compared, so renaming "db1" leaves "INSTANCE=db10" alone. Everything but the
  // matching lines is copied byte for byte.
  const std::string old = std::string(ZEM::kInstanceMarker) + from;
  std::string result;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::string_view bare = line;
    // A carriage return is left out of the comparison and put back from the original line:
    // "INSTANCE=a\r\n" becomes "INSTANCE=b\r\n".
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (bare == old) {
      result += ZEM::kInstanceMarker + to + std::string(line.substr(bare.size()));
    } else {
      result += line;
    }
    // The last line had no line end, so none is added.
    if (end == std::string_view::npos) break;
    result += '\n';
    text.remove_prefix(end + 1);
  }
  return result;
}

bool parseStreamText(const std::string& text, ZEM::AgentConfig& config) {
  std::string error;
  if (!ZEM::ConfigParser::parseConfigFromBytes(text, &config, &error)) {
    // The parser's reason goes to the trace alone; callers write their own general report to
    // standard error.
    LOQ1_TRACE(loq1::kError, "Error: config stream refused: <%s>", error.c_str());
    return false;
  }
  return true;
}

bool hasGetShape(int argc, char** argv) {
  // Four arguments are "velcon -g -pc PC", five are "velcon -g MSN -pc PC"; any other count fails
  // before an argument is read.
  return (argc == 4 && std::strcmp(argv[2], "-pc") == 0) ||
         (argc == 5 && std::strcmp(argv[3], "-pc") == 0);
}

// The command line of -g and -p: "[MSN] -pc PC". kSuccess with the product code and the MSN
// (when given), else the exit code (usage printed, or a refused product code).
int readGetPutArguments(int argc, char** argv, std::string* productCode, Msn* msn) {
  if (!hasGetShape(argc, argv)) {
    printUsage();
    return kUsage;
  }
  *productCode = argv[argc - 1];
  // With four arguments the MSN stays absent, which later means the unnamed instance for -g and
  // the stream's own instance for -p.
  if (argc == 5) *msn = argv[2];
  if (!checkProductCode(*productCode)) return kBadMsn;
  return kSuccess;
}

// A value a stream brings in the stored (key-file) form is stored only when it decrypts: one that
// does not would make every later -g of the instance fail.
bool checkStoredFormPasswords(ZEM::AgentConfig& config) {
  // The decryption is a test and its plain text is dropped at once; the value is written back
  // unchanged.
  return convertValues(config, kCryKeyFilePrefix, "Checking stored-form field",
                       [](const std::string& value, std::string& converted) {
                         CipherText plain;
                         if (CRY_Decrypt(value.data(), value.size(), plain.data(),
                                         plain.length()) != 0) {
                           return false;
                         }
                         converted = value;
                         return true;
                       });
}

}  // namespace

ConfigurationLock::~ConfigurationLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// Call it once per object: a second call would overwrite the descriptor of the first, and the
// destructor closes just one. After a failure the object holds nothing.
bool ConfigurationLock::acquire(const std::string& productCode) {
  ZEM::String directory;
  std::string basic;
  if (!ZEM::Util::getBriskConfigDir(directory) || !ZEM::basicConfigPath(productCode, &basic)) {
    VELCON_ERROR("%s is not defined", "BRISK_HOME");
    return false;
  }
  // The directory itself carries the lock, so no lock file is needed. Closing on exec matters
  // because a started program that inherited the descriptor would keep the lock alive after this
  // object ends.
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    VELCON_ERROR("Unable to open the configuration directory %s: %s", directory.c_str(),
                 std::strerror(errno));
    return false;
  }
  // The steady clock keeps the limit right when the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
  // flock has no time limit of its own, so it is tried without blocking every 20 milliseconds,
  // about 6000 times in 120 seconds. An error other than "held by another" or an interruption ends
  // the wait at once.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
      VELCON_ERROR("Unable to lock the configuration directory %s: %s", directory.c_str(),
                   std::strerror(errno));
      ::close(fd_);
      // Reset so that the destructor does not close the number again, which might by then belong
      // to another file.
      fd_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The product's files are "<host>_<PC>.basic" and "<host>_<PC>_<INST>.cfg", the host and the
  // product code compared without regard to case as the library finds them; no other writer of
  // them runs while the lock is held.
  std::string own = basic.substr(basic.find_last_of('/') + 1);
  // "host1_xx.basic" becomes "host1_xx", the start shared by all stored files of this product on
  // this host.
  own.resize(own.size() - std::strlen(".basic"));
  // The function is asked about the name of the file a temporary was meant for, and answers
  // whether that file belongs to this product.
  zox::removeLeftoverTemporaries(directory.toUtf8(), [&own](std::string_view target) {
    std::string name(target);
    if (name.size() <= own.size() ||
        !fileaccess::equalIgnoringCase(name.substr(0, own.size()), own)) {
      return false;
    }
    std::string tail = name.substr(own.size());
    // With "host1_xx" as the start, "host1_xx_db1.cfg" leaves "_db1.cfg" and matches, while
    // "host1_xxa.basic" leaves "a.basic" and does not. More than five characters means that at
    // least one stands between "_" and ".cfg".
    return tail == ".basic" || (tail.size() > 5 && tail[0] == '_' &&
                                tail.compare(tail.size() - 4, 4, ".cfg") == 0);
  });
  return true;
}

bool convertScrambledPasswords(ZEM::AgentConfig& config) {
  // Turns each scrambled value into plain text and that into the stored form. The key is first
  // checked when a scrambled value turns up, so a configuration without one works even with an
  // unusable key.
  bool keyUsable = true;
  return convertValues(config, kCryScrambledPrefix, "Unscrambling/encrypting field",
                       [&](const std::string& value, std::string& converted) {
                         // A usable key is checked again for later values at little cost; an
                         // unusable one stops convertValues here, so it is reported once per call.
                         if (keyUsable && !(keyUsable = scrambleKeyUsable())) return false;
                         CipherText plain;
                         if (CRY_Decrypt2(value.data(), value.size(), plain.data(), plain.length(),
                                          scrambleKey().data(), kScrambleKeyLength) != 0) {
                           return false;
                         }
                         // A second object, because the plain text in the first is still the input
                         // of this call.
                         CipherText stored;
                         if (CRY_Encrypt(*plain.data(), *plain.length(), stored.data(),
                                         stored.length(), "default", "default") != 0) {
                           return false;
                         }
                         converted = stored.text();
                         return true;
                       });
}

bool convertToScrambledPasswords(ZEM::AgentConfig& config) {
  // The reverse way, from the stored form to the scrambled form of the stream. The key is again
  // checked only when there is a value to convert.
  bool keyUsable = true;
  return convertValues(config, kCryKeyFilePrefix, "Unencrypting/scrambling field",
                       [&](const std::string& value, std::string& converted) {
                         if (keyUsable && !(keyUsable = scrambleKeyUsable())) return false;
                         CipherText plain;
                         if (CRY_Decrypt(value.data(), value.size(), plain.data(),
                                         plain.length()) != 0) {
                           return false;
                         }
                         CipherText scrambled;
                         // DES takes a key of 8 bytes, the length that scrambleKeyUsable has
                         // confirmed above.
                         if (CRY_Encrypt2(*plain.data(), *plain.length(), scrambled.data(),
                                          scrambled.length(), "DES", scrambleKey().data(),
                                          kScrambleKeyLength) != 0) {
                           return false;
                         }
                         converted = scrambled.text();
                         return true;
                       });
}

int getRunAs(const std::string& productCode, const ZEM::String& instance,
             ZEM::AgentConfig& config) {
  LOQ1_SCOPE();
  if (config.getNumInstances() == 0) return kSuccess;
  // The account always goes to the first instance of the configuration, while the ini file is
  // chosen by the instance argument; callers must pass names that belong together.
  ZEM::InstanceConfig* first = config.getInstance(firstInstanceName(config));
  // Added before the account is known, so the section stays in the configuration when the lookup
  // below fails.
  ZEM::ConfigSection* startUp = first->addSection(ZEM::kStartUpSectionName);
  std::string iniPath;
  if (!instanceIniPath(productCode, instance, iniPath)) return kSuccess;
  LOQ1_TRACE(loq1::kDetail, "Process ini file: %s", iniPath.c_str());
  ZEM::ServiceConfig service(ZEM::String(iniPath).getData());
  ZEM::String account;
  if (!service.getStartupAccount(account)) {
    VELCON_ERROR("Could not determine startup information for: %s", iniPath.c_str());
    return kStartupInfoError;
  }
  startUp->writeEntry("Username", account);
  // The desktop flag is written for LocalSystem alone. setRunAs takes its presence, without a
  // password, as the request for that account.
  if (account == ZEM::String("LocalSystem")) {
    startUp->writeEntry("InteractWithDesktop", service.canInteractWithDesktop() ? "1" : "0");
    startUp->writeEntry("LocalSystem", "1");
  }
  return kSuccess;
}

// Works in the order password, then desktop flag, then error: a start-up section with a password
// never reaches the desktop flag.
int setRunAs(const std::string& productCode, const ZEM::String& instance,
             ZEM::AgentConfig& config) {
  LOQ1_SCOPE();
  ZEM::InstanceConfig* target = config.getInstance(instance);
  ZEM::ConfigSection* startUp = target != nullptr ? target->getStartUpSection() : nullptr;
  // No such instance or no start-up section means that no account was asked for, so the service
  // keeps the one it has.
  if (startUp == nullptr) return kSuccess;
  std::string iniPath;
  instanceIniPath(productCode, instance, iniPath);
  ZEM::ServiceConfig service(ZEM::String(iniPath).getData());
  ZEM::String user;
  ZEM::String password;
  ZEM::String interact;
  bool hasUser = startUp->getEntryValue("Username", user);
  // One of the two entries must be there; "LocalSystem" counts by its presence, whatever its
  // value.
  if (!hasUser && !startUp->hasEntry("LocalSystem")) {
    VELCON_ERROR("No username or local account specified");
    return kRunAsError;
  }
  if (startUp->getEntryValue("Password", password)) {
    std::string plain = password.toUtf8();
    // getFullConfig has turned scrambled passwords into the stored form, but the service needs the
    // plain text. A password without the prefix is taken as plain already.
    if (password.startsWith(kCryKeyFilePrefix)) {
      LOQ1_TRACE(loq1::kDetail, "Unencrypting field service password");
      CipherText decrypted;
      if (CRY_Decrypt(plain.data(), plain.size(), decrypted.data(), decrypted.length()) != 0) {
        VELCON_ERROR("unable to set user to run service as");
        return kRunAsError;
      }
      plain = decrypted.text();
    }
    if (!service.setStartupAccount(user, ZEM::String(plain))) {
      VELCON_ERROR("unable to set user to run service as");
      return kRunAsError;
    }
    return kSuccess;
  }
  // This way always sets LocalSystem, whatever Username says. A step that fails is reported and
  // the other is still tried, with kSuccess as the result.
  if (startUp->getEntryValue("InteractWithDesktop", interact)) {
    if (!service.setStartupAccount("LocalSystem", "")) {
      VELCON_ERROR("Unable to set startup account for service");
    }
    // Exactly "1" allows the desktop; any other text turns it off.
    if (!service.setInteractWithDesktop(interact == ZEM::String("1"))) {
      VELCON_ERROR("Unable to set interact with desktop for service");
    }
    return kSuccess;
  }
  // Reached with neither a password nor a desktop flag, for instance when only Username is given.
  VELCON_ERROR("No password specified");
  return kRunAsError;
}

// A custom XA, when the product has one, is the sole source and gets the MSN as written. Otherwise
// the MSN rule gives the instance and the stored files are read.
int getConfig(const std::string& productCode, const Msn& msn, ZEM::AgentConfig& config,
              bool* unreadable) {
  LOQ1_SCOPE();
  if (unreadable != nullptr) *unreadable = false;
  std::string xa;
  if (getAgentXA(productCode, xa)) {
    std::vector<std::string> arguments = {"-g"};
    if (msn) arguments.push_back(*msn);
    int exitCode = 0;
    ZEM::String out;
    ZEM::String errors;
    if (!runCommand(agentXACommand(xa, arguments), "", exitCode, &out, &errors)) {
      VELCON_ERROR("Unable to run: %s", xa.c_str());
      return kStreamError;
    }
    // The XA's own code is passed on with unreadable still false, so doConfigGet goes on as if
    // nothing were configured yet, except for code 2, which equals kBadMsn and ends it.
    if (exitCode != 0) return exitCode;
    std::string text = out.toUtf8();
    // Parsed into a separate object, so a refused stream leaves the caller's configuration
    // untouched.
    ZEM::AgentConfig read;
    if (!parseStreamText(text, read) || !checkInstanceNames(read)) {
      VELCON_ERROR("Error parsing config stream");
      if (unreadable != nullptr) *unreadable = true;
      return kStreamError;
    }
    ZEM::AgentConfig::updateConfiguration(config, read);
    if (config.getNumInstances() > 0) getRunAs(productCode, firstInstanceName(config), config);
    return exitCode;
  }
  // Stays empty without an MSN, which selects the unnamed instance.
  ZEM::String instance;
  if (msn && !getInstanceName(*msn, instance)) {
    VELCON_ERROR("Invalid format for MSN: %s.", msn->c_str());
    return kBadMsn;
  }
  return readStoredConfig(productCode, instance, config, unreadable);
}

int doConfigGet(int argc, char** argv) {
  LOQ1_SCOPE();
  std::string productCode;
  Msn msn;
  if (int status = readGetPutArguments(argc, argv, &productCode, &msn); status != kSuccess) {
    return status;
  }

  ZEM::AgentConfig config;
  bool unreadable = false;
  int result = getConfig(productCode, msn, config, &unreadable);
  // Returned before the fallback below, which would otherwise print an empty configuration for an
  // MSN that is not one.
  if (result == kBadMsn) return result;
  if (result != kSuccess && unreadable) {
    // A configuration that exists but cannot be read is an error, never shown as an empty one.
    VELCON_ERROR("Unable to read the current configuration of product code: %s",
                 productCode.c_str());
    return kStreamError;
  }
  if (result != kSuccess) {
    // No configuration yet: one instance with only its run-as account.
    ZEM::String instance;
    std::string xa;
    if (msn && getAgentXA(productCode, xa)) {
      int exitCode = 0;
      ZEM::String out;
      ZEM::String errors;
      // The XA is asked for the name because the MSN rule here need not be its own. When it fails,
      // the name stays empty and the run goes on.
      if (runCommand(agentXACommand(xa, {"-i", *msn}), "", exitCode, &out, &errors) &&
          exitCode == 0) {
        // Trimmed because a name printed as a line would bring its line end into the check below.
        instance = out.trim();
        if (!isValidInstanceName(instance.toUtf8())) {
          VELCON_ERROR("Invalid instance name from %s: %s", xa.c_str(), instance.c_str());
          return kStreamError;
        }
      }
    } else if (msn) {
      // The result needs no check: without an XA, getConfig has already applied the same rule and
      // a bad MSN has ended the action.
      getInstanceName(*msn, instance);
    }
    // Starts afresh, since the failed read may have left parts behind.
    config = ZEM::AgentConfig();
    config.createInstance(instance);
    getRunAs(productCode, instance, config);
    result = kSuccess;
  }
  // Done before anything is printed, so a value that cannot be converted gives an error and no
  // partial stream. Stored-form values do not leave through this output.
  if (!convertToScrambledPasswords(config)) {
    VELCON_ERROR("Unable to write out agent's configuration");
    return kWriteError;
  }
  ZEM::String stream;
  if (!ZEM::ConfigWriter(true).writeStream(&config, stream)) {
    VELCON_ERROR("Unable to write out agent's configuration");
    return kWriteError;
  }
  std::string text = stream.toUtf8();
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe or file is buffered, so a write error such as a full disk may first show at
  // the flush.
  if (std::fflush(stdout) != 0) return kWriteError;
  return result;
}

// Expects an empty configuration. On success it holds the current settings with the stream's laid
// over them, and the stream's passwords are in the stored form.
int getFullConfig(const std::string& productCode, const Msn& msn, ZEM::AgentConfig& config) {
  LOQ1_SCOPE();
  std::string text;
  if (!readStdIn(text)) return kStreamError;
  ZEM::AgentConfig update;
  if (!parseStreamText(text, update) || !checkInstanceNames(update)) {
    VELCON_ERROR("Error parsing config stream");
    return kStreamError;
  }
  // The check runs first so that it sees just the stored-form values that came with the stream,
  // not those the conversion is about to produce.
  if (!checkStoredFormPasswords(update) || !convertScrambledPasswords(update)) return kStreamError;
  std::string_view marker = ZEM::kFullConfigMarker;
  // The marker counts only at the very start of the text. The configuration then stays empty until
  // the final update, so the stream alone is the result.
  if (text.compare(0, marker.size(), marker) == 0) {
    LOQ1_TRACE(loq1::kDetail, "FULL_CONFIG passed, nothing to merge");
  } else {
    // A partial stream merges into the current configuration: the MSN's instance, or, without an
    // MSN, the instance the stream names when that one is stored already.
    ZEM::String named = firstInstanceName(update);
    std::string xa;
    // An MSN or a custom XA rules this out: the MSN already names the instance, and an XA keeps
    // its configurations itself.
    bool namedIsStored = !msn && !getAgentXA(productCode, xa) && update.getNumInstances() > 0 &&
                         storedConfigExists(productCode, named);
    // When none of the three holds, as for a new instance named by the stream alone, there is
    // nothing to merge with and the stream is used as it came.
    if (update.getNumInstances() == 0 || msn || namedIsStored) {
      bool unreadable = false;
      // The name from the stream is used directly, as there is no MSN to take it from.
      int read = namedIsStored ? readStoredConfig(productCode, named, config, &unreadable)
                               : getConfig(productCode, msn, config, &unreadable);
      // Going on with an empty base would let the later write replace settings that are stored but
      // could not be read.
      if (read != kSuccess && unreadable) {
        VELCON_ERROR("Error reading in current config to merge new config with.");
        return kStreamError;
      }
      if (read != kSuccess) {
        VELCON_ERROR(
            "Error reading in current config to merge new config with.This is either an error or "
            "the initial configuration for the agent");
        // Nothing is stored yet, so the run goes on with the stream alone, although the message
        // above has been printed.
        config = ZEM::AgentConfig();
      } else if (config.getNumInstances() > 0 && update.getNumInstances() > 0 &&
                 firstInstanceName(config) != named) {
        // The current configuration's name wins: when it holds "db1" and the stream says
        // "INSTANCE=db2", the line becomes "INSTANCE=db1". The text is changed and not the parsed
        // object, so it has to be parsed again.
        std::string corrected =
            renameStreamInstance(text, named.toUtf8(), firstInstanceName(config).toUtf8());
        update = ZEM::AgentConfig();
        if (!parseStreamText(corrected, update) || !checkInstanceNames(update)) {
          VELCON_ERROR("Error parsing corrected config stream");
          return kStreamError;
        }
        // The new parse brings back the passwords as the stream wrote them, so both steps are
        // needed again.
        if (!checkStoredFormPasswords(update) || !convertScrambledPasswords(update)) {
          return kStreamError;
        }
      }
    }
  }
  ZEM::AgentConfig::updateConfiguration(config, update);
  return kSuccess;
}

// With a custom XA the merged stream is handed to it for storing. Without one this program takes
// the lock, merges, creates a missing instance, writes the files and last sets the account.
int doConfigPut(int argc, char** argv) {
  LOQ1_SCOPE();
  std::string productCode;
  Msn msn;
  if (int status = readGetPutArguments(argc, argv, &productCode, &msn); status != kSuccess) {
    return status;
  }
  std::string xa;
  bool hasXA = getAgentXA(productCode, xa);
  ZEM::String instance;
  // With an XA the MSN is left for it to judge, so it is not parsed here.
  if (msn && !hasXA && !getInstanceName(*msn, instance)) {
    VELCON_ERROR("Invalid format for MSN: %s.", msn->c_str());
    return kBadMsn;
  }

  // Read, merged and written under the lock: two puts at once would each write their own merge.
  ConfigurationLock lock;
  // The lock object lives until the function returns, so creation, writing and the account change
  // are covered too. An XA does its own storing and runs without this lock.
  if (!hasXA && !lock.acquire(productCode)) return kWriteError;

  ZEM::AgentConfig config;
  if (getFullConfig(productCode, msn, config) != kSuccess) {
    VELCON_ERROR("Error getting config to store.");
    return kStreamError;
  }

  if (hasXA) {
    ZEM::String stream;
    if (!ZEM::ConfigWriter(true).writeStream(&config, stream)) return kStreamError;
    std::vector<std::string> arguments = {"-p"};
    if (msn) arguments.push_back(*msn);
    int exitCode = 0;
    // The stream becomes the XA's standard input, and its messages are copied to this program's
    // own. Any exit code but 0 becomes kStreamError.
    if (!runCommand(agentXACommand(xa, arguments), stream, exitCode, nullptr, nullptr) ||
        exitCode != 0) {
      VELCON_ERROR("Error parsing config stream");
      return kStreamError;
    }
    int result = kSuccess;
    // The accounts are set here after the XA has accepted the stream, once for each instance in
    // it.
    for (const ZEM::String& name : config.getInstanceNames()) {
      result = setRunAs(productCode, name, config);
    }
    return result;
  }

  if (config.getNumInstances() == 0) {
    VELCON_ERROR("No instance in the config stream to store");
    return kStreamError;
  }
  // Without an instance from the MSN, the stream's first one is stored; the name may still be
  // empty, for a single-instance agent.
  if (instance.isEmpty()) instance = firstInstanceName(config);
  // Creation needs a stream that names an instance and a command line without an MSN; an MSN
  // refers to an instance that is taken to exist.
  if (!msn && !instance.isEmpty() && !storedConfigExists(productCode, instance)) {
    LOQ1_TRACE(loq1::kDetail, "Creating a new agent instance: %s", instance.c_str());
    // A new instance whose creation failed is left out whole: nothing of it is stored.
    int created = createWin32AgentInstance(productCode, instance.toUtf8());
    if (created != kSuccess) {
      VELCON_ERROR("Unable to create agent instance %s for product %s (%d): nothing stored.",
                   instance.c_str(), productCode.c_str(), created);
      return kCreateInstanceError;
    }
  }
  int result = kSuccess;
  ZEM::ConfigWriter writer(false);
  // The basic section belongs to the unnamed instance, so it is written only when there is one. A
  // failure does not stop the next write, and if both fail, kWriteError replaces kBasicWriteError.
  if (config.getInstance(ZEM::String()) != nullptr &&
      !writer.writeBasicConfig(&config, productCode)) {
    VELCON_ERROR("Unable to write out basic section");
    result = kBasicWriteError;
  }
  if (!writer.writeConfig(&config, productCode, instance)) {
    VELCON_ERROR("Unable to write out agent's configuration");
    result = kWriteError;
  }
  // The service's account is changed only after everything was stored.
  if (result == kSuccess) result = setRunAs(productCode, instance, config);
  return result;
}

int doSetVHX(int argc, char** argv) {
  LOQ1_SCOPE();
  // velconMain lets through three to five arguments, so the exact form, "-setVHX" and one target,
  // is checked here.
  if (argc != 3) {
    printUsage();
    return kUsage;
  }
  ZEM::StrStrMap settings;
  // Read in full before the target is written, so a failed read leaves the target untouched.
  if (!ZEM::ConfigParser::getVHXSettings(kOsAgentProductCode, settings)) {
    VELCON_ERROR("Unable to get VHX settings from OS agent");
    return kVhxReadError;
  }
  if (!ZEM::ConfigWriter::writeSettings(argv[2], settings)) {
    VELCON_ERROR("Unable to write out agent's VHX configuration");
    return kVhxWriteError;
  }
  return kSuccess;
}

}  // namespace velcon
