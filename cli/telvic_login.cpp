/*
 * Logs a user in at a server and keeps the login as an encrypted token file in the profile
 * directory, next to the key file that encrypts it. Login reads the options, has authenticateUser
 * send the credentials and stores the token; IsAuthorized reads it back, refuses it after its end
 * time and otherwise moves that time on and stores it again; Logout deletes it. The token passes
 * through formatSecurityToken and splitSecurityToken, which have to agree on the order of the
 * fields. tokenFiles comes first in each of these paths, as it works out the file names and the
 * host and user that the encryption is bound to.
 */
#include "cli/telvic_login.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/xml_escape.h"
#include "platform/base/base.h"
#include "platform/crypto/crypto.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"
#include "platform/zew/zew.h"

namespace {

// Login refuses this character in the user name and password, as it would shift the fields when
// the token is split.
constexpr char kSeparator = '\x07';
constexpr size_t kKeyLength = 32;
// Leaves 64 bytes for what encryption adds to the longest plain text; readToken refuses anything
// larger.
constexpr size_t kMaxCipher = kTokenMaxPlain + 64;
constexpr const char* kLoginCatalogue = "zewloginErr.xml";
constexpr const char* kLogoutCatalogue = "zewlogoutErr.xml";

void show(const char* id, std::vector<std::string> arguments = {},
          const char* catalogue = nullptr) {
  displayMsg(id, arguments, catalogue, 1, static_cast<int>(arguments.size()), 1);
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number from lo to hi (at most 7 characters), else -1.
long boundedNumber(std::string_view text, long lo, long hi) {
  // Seven digits fit a long, so stol can't overflow, and allDigits has already turned away empty
  // text and signs. "0000015" gives 15, while the same number with one more zero gives -1.
  if (text.size() > 7 || !allDigits(text)) return -1;
  long value = std::stol(std::string(text));
  return value >= lo && value <= hi ? value : -1;
}

std::string userName() {
  // The effective user is asked for because loadKey compares the owner of the key file with
  // geteuid() as well.
  if (passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr &&
                                            entry->pw_name[0] != '\0')
    return entry->pw_name;
  const char* name = VEN1_GetEnv("USERNAME", nullptr);
  return name != nullptr && *name != '\0' ? name : "root";
}

std::string hostName() {
  char name[256] = {};
  // One byte is held back so that a cut-off name still ends in a zero.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

struct TokenFiles {
  std::string token;
  std::string key;
  std::string context;  // associated data: host and user
};

// 0, or 8 after "020E" when no profile directory is set.
int tokenFiles(TokenFiles* files) {
  const char* profile = VEN1_GetEnv("USERPROFILE", nullptr);
  if (profile == nullptr || *profile == '\0') profile = VEN1_GetEnv("HOME", nullptr);
  if (profile == nullptr || *profile == '\0') {
    show("020E", {"USERPROFILE"});
    return 8;
  }
  std::string user = userName();
  // With HOME=/home/op1, no USERPROFILE and user op1, the token lies in /home/op1/.telvic_op1.sec
  // and the key in /home/op1/.telvic_op1.key.
  std::string base = std::string(profile) + "/.telvic_" + user;
  files->token = base + ".sec";
  files->key = base + ".key";
  // Encryption and decryption both take this text, so a token made under another host name or user
  // does not decrypt.
  files->context = hostName() + "/" + user;
  return 0;
}

// Opens the user's own file `path` for reading: a link in its place is not followed, and a FIFO
// or device is refused (EINVAL) instead of waited on. 0 or an errno value.
int openOwnFile(const std::string& path, fileaccess::FileDescriptor* fd) {
  fileaccess::OpenOptions options;
  options.followLinks = false;
  return fileaccess::openChecked(path, fileaccess::Kind::kRegularFile, fd, options);
}

// The user's key: read when the key file exists, else (create true) made and stored. False when
// the key file is not a regular file of 32 bytes owned by this user and closed to others.
bool loadKey(const TokenFiles& files, bool create, CRY_Buffer* key) {
  key->resize(kKeyLength);
  fileaccess::FileDescriptor fd;
  int error = openOwnFile(files.key, &fd);
  if (error == ENOENT && create) {
    if (CRY_RandomBytes(key->data(), kKeyLength) != CRY_OK) return false;
    // O_EXCL lets just one of several simultaneous runs create the key. Mode 0600 meets the check
    // for group and other rights below.
    fd.reset(open(files.key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
      bool written = write(fd.get(), key->data(), kKeyLength) ==
                         static_cast<ssize_t>(kKeyLength) &&
                     fsync(fd.get()) == 0;
      fd.reset();
      // A key file cut short would fail the size check on each later use, so it is removed and the
      // next login can make a new one.
      if (!written) unlink(files.key.c_str());
      return written;
    }
    // Another run made it first: use that one.
    if (errno == EEXIST) error = openOwnFile(files.key, &fd);
  }
  // Not there (or a link): no key. Something else in its place: a key file not safe to use.
  if (error != 0 && error != EINVAL && error != EISDIR) return false;
  struct stat status{};
  // The checks work on the open descriptor, so the file that is checked is the one that is read.
  bool good = error == 0 && fstat(fd.get(), &status) == 0 && status.st_uid == geteuid() &&
              (status.st_mode & 077) == 0 && status.st_size == static_cast<off_t>(kKeyLength) &&
              read(fd.get(), key->data(), kKeyLength) == static_cast<ssize_t>(kKeyLength);
  if (!good) LOQ1_TRACE(loq1::kError, "Key file [%s] is not safe to use", files.key.c_str());
  return good;
}

// kUndecryptable: no safe key, or not made with it for this host and user; kDamaged: decrypted,
// but its fields are not a token.
enum class ReadResult { kMissing, kEmpty, kUndecryptable, kDamaged, kGood };

// Reads and decrypts the token file.
ReadResult readToken(const TokenFiles& files, SecurityToken* token) {
  fileaccess::FileDescriptor fd;
  if (int error = openOwnFile(files.token, &fd)) {
    return error == ENOENT ? ReadResult::kMissing : ReadResult::kUndecryptable;
  }
  // One byte more than the limit, so that an oversized file is noticed and not taken for one that
  // just fits.
  std::string data(kMaxCipher + 1, '\0');
  ssize_t n = read(fd.get(), data.data(), data.size());
  fd.reset();
  if (n <= 0) return ReadResult::kEmpty;
  data.resize(static_cast<size_t>(n));
  if (data.size() > kMaxCipher) return ReadResult::kUndecryptable;
  CRY_Buffer key, plain;
  // No key is created here: a new one could not decrypt a token that already exists.
  if (!loadKey(files, false, &key)) return ReadResult::kUndecryptable;
  if (CRY_Decrypt2(data.data(), data.size(), &plain, key.data(), key.size(), files.context) !=
      CRY_OK)
    return ReadResult::kUndecryptable;
  return splitSecurityToken(plain.view(), token) ? ReadResult::kGood : ReadResult::kDamaged;
}

// 0, 2 (key or encryption failed) or 8 (file not written; "013E" shown).
int storeToken(const TokenFiles& files, const SecurityToken& token) {
  std::string plain = formatSecurityToken(token);
  CRY_Buffer key, cipher;
  // The first login has no key yet, so loadKey may create one here.
  bool encrypted = plain.size() <= kTokenMaxPlain && loadKey(files, true, &key) &&
                   CRY_Encrypt2(plain.data(), plain.size(), &cipher, "AES256", key.data(),
                                key.size(), files.context) == CRY_OK;
  // The plain text can contain the password, so it is wiped before either way out.
  CRY_Cleanse(plain);
  if (!encrypted) return 2;
  // The new token is written beside the old one and then renamed over it, so a reader finds the
  // old or the new contents complete, and a failed write leaves the old file as it was.
  std::string temporary = files.token + ".XXXXXX";
  int fd = mkstemp(temporary.data());  // 0600
  if (fd < 0) {
    show("013E");
    return 8;
  }
  bool written = write(fd, cipher.data(), cipher.size()) == static_cast<ssize_t>(cipher.size()) &&
                 fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is also closed after a failed
  // write.
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), files.token.c_str()) != 0) {
    LOQ1_TRACE(loq1::kError, "fwrite failed while writing encrypted security token in file [%s].",
               files.token.c_str());
    unlink(temporary.c_str());
    show("013E");
    return 8;
  }
  return 0;
}

void removeToken(const TokenFiles& files) {
  unlink(files.token.c_str());
  LOQ1_TRACE(loq1::kFlow, "Deleted the security file [%s].", files.token.c_str());
}

// Starts the allowed time afresh: at time 1000 with a timeout of "15" minutes, the end becomes
// 1000 + 15 * 60 = 1900. A timeout outside 1 to 1440 counts as 15.
void slide(SecurityToken* token) {
  long now = static_cast<long>(VEN1_GetTime());
  long minutes = boundedNumber(token->timeout, 1, 1440);
  if (minutes < 0) minutes = 15;
  token->start = std::to_string(now);
  token->end = std::to_string(now + minutes * 60);
}

// `end` has to be all digits, which splitSecurityToken checks, or stoll would throw; 18 digits
// still fit a long long. The token holds through its end second and is late one second after.
bool isLater(long now, const std::string& end) {
  // An end too long to be a time lies far in the future.
  if (end.size() > 18) return false;
  return now > std::stoll(end);
}

bool sameWord(const char* word, const char* a, const char* b) {
  std::string lower = ToLower(word);
  return lower == a || lower == b;
}

}  // namespace

// Seven fields, and the password as an eighth if there is one. A changed order has to be changed
// in splitSecurityToken too.
std::string formatSecurityToken(const SecurityToken& t) {
  std::string s = t.protocol + kSeparator + t.host + kSeparator + t.port + kSeparator + t.userid +
                  kSeparator + t.start + kSeparator + t.end + kSeparator + t.timeout;
  if (t.hasPassword) s += kSeparator + t.password;
  return s;
}

bool splitSecurityToken(std::string_view plain, SecurityToken* token) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (true) {
    size_t next = plain.find(kSeparator, at);
    // At the last field `next` is npos, and substr then takes the whole rest.
    fields.push_back(plain.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
    if (fields.size() > 8) return false;
  }
  if (fields.size() < 7 || fields.size() > 8) return false;
  // isLater needs the end to be a number, and the timeout is held to the range that slide accepts.
  // The token is filled in after all checks, so a refused text leaves it untouched.
  if (!allDigits(fields[5]) || boundedNumber(fields[6], 1, 1440) < 0) return false;
  token->protocol = fields[0];
  token->host = fields[1];
  token->port = fields[2];
  token->userid = fields[3];
  token->start = fields[4];
  token->end = fields[5];
  token->timeout = fields[6];
  // An empty password field reads back as no password.
  token->hasPassword = fields.size() == 8 && !fields[7].empty();
  token->password = token->hasPassword ? std::string(fields[7]) : std::string();
  return true;
}

std::string getPortFromVHX(std::string_view reply) {
  size_t at = 0;
  while (true) {
    size_t point = reply.find("Service Point:", at);
    if (point == std::string_view::npos) break;
    size_t open = reply.find('<', point);
    if (open == std::string_view::npos) break;
    if (open >= 3 && reply.substr(open - 3, 3) == "vhx") {
      size_t first = reply.find(':', open);
      size_t second = first == std::string_view::npos ? first : reply.find(':', first + 1);
      if (second == std::string_view::npos) break;
      size_t slash = reply.find('/', second + 1);
      if (slash == std::string_view::npos) break;
      std::string_view port = reply.substr(second + 1, slash - second - 1);
      if (port.size() > 7 || !allDigits(port)) break;
      return std::string(port);
    }
    // Not a vhx entry: the search goes on behind this one.
    at = open;
  }
  LOQ1_TRACE(loq1::kFlow, "Could not get alternate port no. from VHX");
  return {};
}

// The variable is in minutes and the result in seconds: "2" gives 120. Unset or outside 1 to 1440,
// it gives 300.
long getTelvicTimeoutVal() {
  const char* value = VEN1_GetEnv("TELVIC_TIMEOUT", nullptr);
  long minutes = value != nullptr ? boundedNumber(value, 1, 1440) : -1;
  return minutes > 0 ? minutes * 60 : 300;
}

int authenticateUser(std::string* protocol, const std::string& host, std::string* port,
                     const std::string& userid, const std::string& password) {
  // Plain http only where the user asked for it ("http://", or port 1920 alone): a failed https
  // attempt never falls back to sending the password in clear.
  bool alternateAllowed = false;
  // Fills in what the user left out, in the caller's strings, so that Login stores the address
  // really used. Another port may be tried only if the user named none; a given port is kept.
  if (protocol->empty() && port->empty()) {
    *protocol = "https://";
    *port = "3661";
    alternateAllowed = true;
  } else if (protocol->empty()) {
    *protocol = *port == "1920" ? "http://" : "https://";
  } else if (port->empty()) {
    *port = *protocol == "http://" ? "1920" : "3661";
    alternateAllowed = true;
  }
  // Escaping keeps characters such as "<" or "&" in a password from breaking the XML.
  std::string body = "<QV_Get><userid>" + escapeXmlText(userid) + "</userid><password>" +
                     escapeXmlText(password) +
                     "</password><object>Local_System_Command</object></QV_Get>";
  zaf1_httpRequestParams params;
  params.timeoutSeconds = getTelvicTimeoutVal();
  std::string record;
  std::string reply;
  long status = 0;
  bool answered = false;
  // At most two attempts. The second one needs a port found in the reply to the first, and without
  // one the loop ends.
  for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
    if (attempt == 1) {
      std::string alternate = alternateAllowed ? getPortFromVHX(reply) : "";
      if (alternate.empty()) break;
      *port = alternate;
      record += " , ";
    }
    record += *protocol + host + ":" + *port;
    std::string endpoint = *protocol + host + ":" + *port + "//vhx/soap";
    int result = ZAF1_HTTPRequest(endpoint, body.data(), body.size(), &reply, &status, params);
    // A SOAP fault comes with status 500; other statuses outside 2xx mean no service here.
    answered = result == ZAF1_OK && ((status >= 200 && status < 300) || status == 500);
  }
  // Wiped after the loop, as the second attempt sends the same body.
  CRY_Cleanse(body);
  if (!answered) {
    show("003E", {record, host}, kLoginCatalogue);
    return 4;
  }
  // The success mark decides before the status does. An answer with neither this mark nor a sign
  // of a failed request counts as refused credentials and gives 2.
  if (reply.find("SOAP-CHK:Success") != std::string::npos) return 0;
  if (status == 202 || reply.find("Request Failure") != std::string::npos) {
    show("003E", {*protocol + host + ":" + *port}, kLoginCatalogue);
    return 4;
  }
  show("006E", {}, kLoginCatalogue);
  return 2;
}

int Login(int argc, char** argv) {
  std::string host, protocol, port, user, password;
  bool hasUser = false, hasPassword = false;
  long timeout = 15;
  int result = 0;
  // The options start at argv[2], behind the program name and the subcommand.
  for (int i = 2; i < argc && result == 0; ++i) {
    const char* word = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (sameWord(word, "-s", "--server")) {
      if (value == nullptr || std::strlen(value) > 1023) {
        show("002E", {word});
        result = 1;
        break;
      }
      ++i;
      std::string server = value;
      std::string rest = server;
      size_t scheme = server.find("://");
      if (scheme != std::string::npos) {
        std::string name = server.substr(0, server.find(':'));
        if (name.size() > 5 || (name + "://" != "https://" && name + "://" != "http://")) {
          show("002E", {name.size() > 5 ? name : name + "://"}, kLoginCatalogue);
          result = 1;
          break;
        }
        protocol = name + "://";
        rest = server.substr(scheme + 3);
      }
      size_t colon = rest.find(':');
      host = rest.substr(0, colon);
      if (colon != std::string::npos) {
        port = rest.substr(colon + 1, rest.find(':', colon + 1) - colon - 1);
        if (boundedNumber(port, 1, 65535) < 0) {
          show("009E", {port}, kLoginCatalogue);
          result = 1;
          break;
        }
        // Rewritten without leading zeros, because authenticateUser compares the port with "1920"
        // as text.
        port = std::to_string(boundedNumber(port, 1, 65535));
      }
    } else if (sameWord(word, "-u", "--username")) {
      if (value != nullptr) {
        user = value;
        hasUser = true;
        ++i;
      }
    } else if (sameWord(word, "-p", "--password")) {
      // A following word that starts with "-" is taken as the next option, and the password is
      // then asked for.
      if (value != nullptr && value[0] != '-') {
        password = value;
        hasPassword = true;
        ++i;
      }
    } else if (sameWord(word, "-t", "--timeout")) {
      if (value == nullptr) {
        show("002E", {word});
        result = 1;
        break;
      }
      ++i;
      timeout = boundedNumber(value, 1, 1440);
      if (timeout < 0) {
        show("010E", {value}, kLoginCatalogue);
        result = 1;
      }
    } else {
      show("001E", {word});
      result = 1;
    }
  }
  if (host.empty()) {
    show("001E", {}, kLoginCatalogue);
    return 1;
  }
  if (result != 0) return result;
  TokenFiles files;
  // Done before the prompts, so that a missing profile directory is reported before anyone types a
  // password.
  if ((result = tokenFiles(&files)) != 0) return result;
  if (!hasUser) user = getUserName(50, 0);
  if (!hasPassword) password = getPassword(50);
  if (user.find(kSeparator) != std::string::npos ||
      password.find(kSeparator) != std::string::npos) {
    show("011E", {}, kLoginCatalogue);
    CRY_Cleanse(password);
    return 1;
  }
  show("032U", {}, "zewsitUsg.xml");
  result = authenticateUser(&protocol, host, &port, user, password);
  if (result == 0) {
    // Start and end stay empty here; slide sets them from the timeout.
    SecurityToken token{protocol, host, port, user, "", "", std::to_string(timeout),
                        password, !password.empty()};
    slide(&token);
    result = writeSecurityToken(token);
    CRY_Cleanse(token.password);
    // storeToken and tokenFiles have shown their own message for 8; a result of 2 comes back
    // without one.
    if (result == 2) show("013E");
    if (result == 0) {
      show("007I", {user, protocol + host + ":" + port}, kLoginCatalogue);
      if (protocol == "http://") show("008W", {}, kLoginCatalogue);
    }
  }
  CRY_Cleanse(password);
  return result;
}

int writeSecurityToken(const SecurityToken& token) {
  TokenFiles files;
  if (int result = tokenFiles(&files); result != 0) return result;
  return storeToken(files, token);
}

int Logout() {
  TokenFiles files;
  if (int result = tokenFiles(&files); result != 0) return result;
  SecurityToken token;
  ReadResult read = readToken(files, &token);
  if (read == ReadResult::kMissing) {
    show("012E");
    return 2;
  }
  if (read == ReadResult::kEmpty) {
    show("013E");
    return 8;
  }
  // Removed before the result of reading is looked at, so a token that can't be decrypted goes as
  // well.
  removeToken(files);  // the key stays for the next login
  if (read != ReadResult::kGood) {
    show(read == ReadResult::kDamaged ? "019E" : "013E");
    return 2;
  }
  // The expiry only chooses the message; the logout succeeds either way.
  bool expired = isLater(static_cast<long>(VEN1_GetTime()), token.end);
  show(expired ? "001I" : "002I", {token.userid, token.protocol + token.host + ":" + token.port},
       kLogoutCatalogue);
  CRY_Cleanse(token.password);
  return 0;
}

int IsAuthorized(SecurityToken* token) {
  // Cleared first, so that each early return leaves the user unauthorized.
  setUserAuthorization(0);
  TokenFiles files;
  if (int result = tokenFiles(&files); result != 0) return result;
  ReadResult read = readToken(files, token);
  if (read == ReadResult::kMissing) return 2;
  if (read == ReadResult::kEmpty) {
    show("013E");
    return 8;
  }
  // The order matters: token->end is looked at only after a good read, as isLater could not
  // convert an unset end.
  if (read != ReadResult::kGood || isLater(static_cast<long>(VEN1_GetTime()), token->end)) {
    removeToken(files);
    *token = SecurityToken{};
    return 2;
  }
  slide(token);
  // The later end has to be on disk before the user counts as authorized. A result of 2 removes
  // the token, while 8 leaves the earlier file in place.
  int result = storeToken(files, *token);
  if (result == 2) removeToken(files);
  if (result == 0) setUserAuthorization(1);
  return result;
}

int updateSecurityFile(const SecurityToken& token) {
  TokenFiles files;
  if (int result = tokenFiles(&files); result != 0) return result;
  // The caller's token is const and keeps its old times; the new ones go into a copy, which is
  // wiped after storing.
  SecurityToken refreshed = token;
  slide(&refreshed);
  int result = storeToken(files, refreshed);
  CRY_Cleanse(refreshed.password);
  // Both failures of storeToken, 2 and 8, become 8 here.
  return result == 0 ? 0 : 8;
}
