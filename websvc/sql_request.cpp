/*
 * Runs one SQL statement on a hub as a chain of states: login gives a path, create prepares and
 * describes the statement, open runs it, fetch reads rows, and close and drop step back. The hub
 * object holds what requests share, namely the server path, the global path and the probe's
 * results, and login works on these under the hub's lock. Failures go back to the hub through
 * report() once that lock is released. When create or open fails, a path of the request's own is
 * closed too, so the caller starts again at login, while a request on the global path stays ready
 * for another create.
 */
#include "websvc/sql_request.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/trace/trace.h"
#include "websvc/hub.h"

namespace {

constexpr int32_t kUtf8CodePage = 1208;
constexpr int32_t kSessionOptions = 0x3480001;

// Both ends of the range count. kIncompatible, 107, lies below it, so login gives up on that
// status without a retry.
bool isCommunicationFailure(int status) {
  return status >= WSQL_Hub::kFirstCommunicationFailure &&
         status <= WSQL_Hub::kLastCommunicationFailure;
}

// Needs a path that already exists. Both kinds of login call it, so that a statement runs under
// the same attributes whichever path it uses.
int setSessionAttributes(const SQL1_Handle& path) {
  const SQL1_Attribute attributes[] = {{9, kUtf8CodePage}, {10, kSessionOptions}};
  return SQL1_SetAttributes(path, attributes, 2);
}

// The fields are fixed in width and may be full, with no zero at the end, so the read stops at the
// width.
std::string field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

// Cuts a length so that it does not end inside a UTF-8 sequence.
size_t cutAtCharacter(const char* text, size_t length, size_t limit) {
  // A text that fits is kept whole. Past this test the length exceeds the limit, so reading
  // text[limit] below stays inside the text.
  if (length <= limit) return length;
  // Steps back while the first byte to be cut off is a continuation byte. For the bytes 61 C3 A9
  // and a limit of 2, A9 is one, so the cut moves to 1 and only the 61 is kept, not half a
  // character.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Removes blanks and tabs only. A text of nothing else becomes empty, which the number readers
// below refuse.
std::string stripBlanks(std::string text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// The whole text (blanks around it allowed) read as a signed number with base 0, within
// [low, high].
bool readSigned(const std::string& text, long long low, long long high, long long* value) {
  // Base 0 lets the prefix choose the base: "0x10" reads as 16 and "010" as 8.
  std::string number = stripBlanks(text);
  if (number.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an older value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(number.c_str(), &end, 0);
  // The end pointer must reach the end of the text, so "12abc" and "5 6" are refused and not read
  // as 12 and 5.
  if (errno != 0 || end != number.c_str() + number.size()) return false;
  if (parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool readUnsigned(const std::string& text, int base, unsigned long long high,
                  unsigned long long* value) {
  std::string number = stripBlanks(text);
  // strtoull accepts a minus sign and wraps the value around: "-18446744073709551615" would come
  // back as 1 and pass the range check.
  if (number.empty() || number[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(number.c_str(), &end, base);
  if (errno != 0 || end != number.c_str() + number.size()) return false;
  if (parsed > high) return false;
  *value = parsed;
  return true;
}

bool readDouble(const std::string& text, double* value) {
  std::string number = stripBlanks(text);
  if (number.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(number.c_str(), &end);
  // strtod also accepts "inf" and "nan", which the finite test turns away. ERANGE catches values a
  // double cannot hold.
  if (errno == ERANGE || end != number.c_str() + number.size() || !std::isfinite(parsed)) {
    return false;
  }
  *value = parsed;
  return true;
}

template <typename T>
int storeNumber(SQL1_Column* column, T value) {
  // The parameter must have room for the whole number, since the copy below writes sizeof(T)
  // bytes. A wider parameter is accepted, and its length is then set to the number's size.
  if (column->maxLength < sizeof(T)) return -1;
  std::memcpy(column->data, &value, sizeof(T));
  column->length = sizeof(T);
  return 0;
}

// Checks nothing itself: callers cut the length to the parameter's maximum first. It answers 0 so
// that they can return its result directly.
int storeBytes(SQL1_Column* column, const char* text, size_t length) {
  std::memcpy(column->data, text, length);
  column->length = static_cast<uint16_t>(length);
  return 0;
}

}  // namespace

// The field may be blank-filled or full without a zero. A six-character password followed by ten
// blanks gives 6.
int maskedPasswordLength(const SQL1_ClientInfo& login) {
  size_t length = strnlen(login.password, sizeof(login.password));
  while (length > 0 && login.password[length - 1] == ' ') --length;
  return static_cast<int>(length);
}

DS_SQLRequest::DS_SQLRequest(WSQL_Hub* hub, const char* sqlText) : hub_(hub), sqlText_(sqlText) {
  // Copies the defaults, so that credentials put in later change this request's record and not the
  // shared one.
  std::memcpy(&loginRecord_, sql1cpli(), sizeof(loginRecord_));
}

// The order matters: close moves the state from open to created, which lets the next test drop the
// request. discardRequest then closes the statement, which drop leaves alone, and the path goes
// last. A global path is left to the hub.
DS_SQLRequest::~DS_SQLRequest() {
  if (state_ == kOpen) close();
  if (state_ == kCreated) drop();
  discardRequest();
  if (ownPath_) closeOwnPath();
}

void DS_SQLRequest::report(int status) {
  if (status != 0 && status != SQL1_END_OF_ROWS) hub_->setGlobalPathStatus(status);
}

// Step 1 of login: under the hub lock, the location-broker lookup when the hub has no server path.
int DS_SQLRequest::lookupHub(bool* reconnectAllowed) {
  // The flag is read before the lookup. A path the hub already had may be out of date, so a
  // failure on it deserves another try, while one found just now does not.
  std::lock_guard<std::mutex> guard(hub_->lock_);
  *reconnectAllowed = hub_->serverPath_.has_value();
  return lookupHubHeld();
}

// The lookup itself, with the hub lock held; nothing to do while the hub has a server path.
int DS_SQLRequest::lookupHubHeld() {
  if (hub_->serverPath_) return 0;
  const char* nodeName = nullptr;
  const char* socketAddress = nullptr;
  int32_t count = 1;
  SQL1_LbLookupResult* lookup = nullptr;
  int status = SQL1_LbLookup(0x40000000, hub_->name_.c_str(), nullptr, nullptr, nullptr, nullptr,
                             &nodeName, &socketAddress, &count, &lookup);
  // A status of 0 is not enough: a result without an entry, a node name or an address also counts
  // as not found.
  if (status != 0 || count < 1 || nodeName == nullptr || socketAddress == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error : SQL1_LbLookup failed for hub %s; rc = %d",
               hub_->name_.c_str(), status);
    status = 5;
  } else {
    // Runs before the lookup result is destroyed below, so the two text pointers are used while
    // that result still exists.
    hub_->setServerPathHeld(socketAddress, nodeName);
  }
  if (lookup != nullptr) {
    // A failure to destroy the result is only traced, so a successful lookup keeps its status 0.
    int destroyed = SQL1_DestroyLbLookup(lookup, count);
    if (destroyed != 0) {
      LOQ1_TRACE(loq1::kError, "Error : destruction of LbLookup failed for hub %s; rc = %d",
                 hub_->name_.c_str(), destroyed);
    }
  }
  return status;
}

// The caller holds the hub's lock. A failure is passed out through the pointer and not reported
// here, because reporting has to wait for that lock. The attributes come back in the value members
// of the arrays, in the order they were asked for.
void DS_SQLRequest::probeHub(const SQL1_Handle& path, int* failure) {
  SQL1_Attribute first[] = {{100, 0}, {110, 0}, {103, 0}, {111, 0}};
  int status = SQL1_GetAttributes(path, first, 4);
  int validate = 2;
  if (status == 0) {
    hub_->version_ = first[0].value;
    hub_->secondVersion_ = first[1].value;
  } else {
    *failure = status;
  }
  // The second set is asked for only when attribute 103 is at least 400. Otherwise the
  // compatibility bit is not set here and validate stays 2.
  if (status == 0 && first[2].value >= 400) {
    SQL1_Attribute second[] = {{112, 0}, {108, 0}, {11, 0}, {12, 0}};
    status = SQL1_GetAttributes(path, second, 4);
    if (status != 0) {
      *failure = status;
    } else {
      if (first[0].value > 350 && first[2].value > 350 && second[2].value >= 1 &&
          second[3].value >= 1) {
        hub_->capabilities_ |= WSQL_Hub::kVersionCompatible;
      }
      // Maps attribute 112: 1 gives 3, 0 gives 1, anything else gives 2. None of these is 0, the
      // value that marks a hub as not yet probed, so a failed probe is not repeated by the next
      // login either.
      validate = second[0].value == 1 ? 3 : second[0].value == 0 ? 1 : 2;
    }
  }
  hub_->validate_ = validate;
  LOQ1_TRACE(loq1::kDetail, "Initialize hub validate attribute =%d", validate);
}

// Step 2 of login: the hub's global path, the probe and the session attributes.
int DS_SQLRequest::loginGlobalPath(int mode) {
  int status = 0;
  int failure = 0;  // a data-server failure to hand to the hub once its lock is released
  {
    std::lock_guard<std::mutex> guard(hub_->lock_);
    // Another thread may have dropped the path since the lookup: look the hub up again.
    status = lookupHubHeld();
    if (status != 0) return status;
    if (!hub_->globalPath_) hub_->globalPath_ = std::make_unique<HubGlobalPath>();
    HubGlobalPath& global = *hub_->globalPath_;
    // The flag lets later logins reuse the handle. The path is made with the client's default
    // record, not with this request's credentials, since other requests share it.
    if (!global.created) {
      status = sql1cpth(hub_->serverPath_->c_str(), sql1cpli(), &global.handle);
      LOQ1_TRACE(loq1::kDetail, "Create global path handle, st=%x", status);
      if (status != 0) {
        failure = status;
      } else {
        global.created = true;
      }
    }
    if (status == 0) {
      if (hub_->validate_ == 0) probeHub(global.handle, &failure);
      // After a failed probe the bit is unset, so the caller gets kIncompatible while the hub is
      // told the data server's own status.
      if ((hub_->capabilities_ & WSQL_Hub::kVersionCompatible) != 0) {
        status = setSessionAttributes(global.handle);
        if (status != 0) failure = status;
      } else {
        status = kIncompatible;
      }
      // A validate value of 2 or 3 together with mode bit 1 clears the flag. Login then sees
      // status 0 without a global path and goes on to loginOwnPath.
      if (globalPath_ && (mode & 1) != 0 && hub_->validate_ > 1) globalPath_ = false;
      // A request that came here only to have the hub probed has globalPath_ false and does not
      // take the shared handle.
      if (status == 0 && globalPath_) {
        path_ = global.handle;
        ownPath_ = false;
        state_ = kPathReady;
      }
    }
  }
  // Stands outside the block above, so the hub's lock is already released.
  if (failure != 0) report(failure);
  return status;
}

// Step 3 of login: a path of the request's own, logged in with its login record.
int DS_SQLRequest::loginOwnPath(bool* pathMade) {
  std::string serverPath;
  bool compatible;
  int status;
  {
    // Copies what is needed under the lock and lets go of it, so that making the path does not
    // hold up other logins to the hub.
    std::lock_guard<std::mutex> guard(hub_->lock_);
    status = lookupHubHeld();
    if (status != 0) return status;
    serverPath = *hub_->serverPath_;
    compatible = (hub_->capabilities_ & WSQL_Hub::kVersionCompatible) != 0;
  }
  std::string user = field(loginRecord_.userId, 16);
  std::string address = field(loginRecord_.clientAddress, 16);
  int masked = maskedPasswordLength(loginRecord_);
  SQL1_Handle path;
  status = sql1cpth(serverPath.c_str(), &loginRecord_, &path);
  if (status != 0) {
    LOQ1_TRACE(loq1::kError, "Create Path Error st=%d for '%.16s' '%.*s' '%.16s'\n", status,
               user.c_str(), masked, "xxxxxxxxxxxxxxxx", address.c_str());
    report(status);
    return status;
  }
  *pathMade = true;
  // Recorded before the checks below, because closeOwnPath works on path_. The compatibility test
  // comes after the path is made, so a failure to make it is answered with its own status and not
  // with 107.
  path_ = path;
  ownPath_ = true;
  if (!compatible) {
    closeOwnPath();
    report(kIncompatible);
    return kIncompatible;
  }
  status = setSessionAttributes(path_);
  if (status != 0) {
    report(status);
    closeOwnPath();
    return status;
  }
  LOQ1_TRACE(loq1::kDetail, "Create Path Logon '%.16s' '%.*s' '%.16s'\n", user.c_str(), masked,
             "xxxxxxxxxxxxxxxx", address.c_str());
  state_ = kPathReady;
  return 0;
}

int DS_SQLRequest::login(int mode) {
  if (state_ != kNoPath) return -1;
  // Take a hub whose stored path is out of date: making the path fails with, say, 150, report()
  // lets the hub drop its server path, and the next pass looks the hub up afresh. That pass starts
  // without a server path, so reconnectAllowed is false and its result is final, unless another
  // thread has stored a path in between.
  for (;;) {
    bool reconnectAllowed = false;
    int status = lookupHub(&reconnectAllowed);
    // An unprobed hub goes through the global path even when the request wants its own, because
    // loginOwnPath relies on the compatibility bit that the probe sets.
    if (status == 0 && (globalPath_ || hub_->getValidate() == 0)) {
      status = loginGlobalPath(mode);
      // A global path created by this pass is fresh: its failures are not retried.
      if (status == 0) reconnectAllowed = false;
    }
    // Tests globalPath_ again, since loginGlobalPath may just have cleared it.
    if (status == 0 && !globalPath_) {
      bool pathMade = false;
      status = loginOwnPath(&pathMade);
      // Only a path that could not be made is tried again; one made on this pass is fresh.
      if (pathMade) reconnectAllowed = false;
    }
    if (status == 0 || !reconnectAllowed) return status;
    if (isCommunicationFailure(status)) {
      // Trying again makes sense only if the hub has dropped its server path. If it is still
      // there, the next pass would use the same address.
      if (!hub_->getServerPath()) {
        LOQ1_TRACE(loq1::kFlow, "Attempting re-connect to hub %s for status %d",
                   hub_->name_.c_str(), status);
        continue;
      }
      LOQ1_TRACE(loq1::kDetail, "Abandon re-connect to hub %s for status %d", hub_->name_.c_str(),
                 status);
      return status;
    }
    LOQ1_TRACE(loq1::kDetail, "Abandon re-connect to hub %s for %d", hub_->name_.c_str(), status);
    return status;
  }
}

int DS_SQLRequest::loginWithCredentials(std::string_view user, std::string_view password,
                                        std::string_view clientAddress) {
  constexpr size_t kField = sizeof(SQL1_ClientInfo::userId);
  if (user.size() > kField || password.size() > kField) return 6;
  auto fill = [kField](char* field, std::string_view text) {
    std::memset(field, ' ', kField);
    // The minimum matters for the client address only, as longer user ids and passwords were
    // turned away above. The blanks set first remain behind a shorter text: "ab" is followed by 14
    // of them.
    std::memcpy(field, text.data(), std::min(text.size(), kField));
  };
  fill(loginRecord_.userId, user);
  fill(loginRecord_.password, password);
  fill(loginRecord_.clientAddress, clientAddress);
  // Has to come before login, which would otherwise take the shared path and ignore the record
  // just filled.
  setGlobalPath(false);
  return login(1);
}

// Call it only while ownPath_ is set. The handle and state are reset even if closing fails, so the
// destructor does not close the path twice.
void DS_SQLRequest::closeOwnPath() {
  int status = SQL1_ClosePath(path_);
  path_ = SQL1_Handle();
  ownPath_ = false;
  state_ = kNoPath;
  report(status);
}

// Drops a half-made request and closes its statement (no state change).
void DS_SQLRequest::discardRequest() {
  // The request goes before the statement it was created from. A handle value of 0 means there is
  // none, so a second call does nothing.
  if (request_.value != 0) {
    SQL1_DropRequest(request_);
    request_ = SQL1_Handle();
  }
  if (statement_.value != 0) {
    SQL1_CloseStatement(statement_);
    statement_ = SQL1_Handle();
  }
  input_ = nullptr;
  output_ = nullptr;
  inputHandle_ = SQL1_Handle();
}

int DS_SQLRequest::create(int a, SQL1_Completion* completion) {
  if (state_ != kPathReady) return -1;
  LOQ1_TRACE(loq1::kFlow, "SQL: ~%s~\n", sqlText_);
  // Closes the statement left from an earlier round, because drop() releases only the request.
  discardRequest();
  int status = SQL1_Prepare(path_, sqlText_, &statement_);
  // Each step runs only if the one before succeeded, and the first failing status is the one
  // returned. discardRequest below then frees whatever was made up to that point.
  if (status == 0) status = SQL1_CreateRequest(statement_, a, completion, &inputHandle_, &request_);
  if (status == 0) status = SQL1_Describe(request_, &input_, &output_);
  if (status == 0) {
    state_ = kCreated;
    return 0;
  }
  LOQ1_TRACE(loq1::kError, "Error: unable to create request; rc = <%d>", status);
  discardRequest();
  report(status);
  if (ownPath_) closeOwnPath();
  return status;
}

int DS_SQLRequest::open() {
  if (state_ != kCreated) return -1;
  int status = SQL1_Open(request_, input_);
  if (status == 0) {
    state_ = kOpen;
    return 0;
  }
  LOQ1_TRACE(loq1::kError, "SQL <%s> open failed. %d", sqlText_, status);
  // Brings the state back to kPathReady. drop() reports its own status to the hub first, and the
  // open failure follows.
  drop();
  report(status);
  if (ownPath_) closeOwnPath();
  return status;
}

int DS_SQLRequest::fetch() {
  if (state_ != kOpen) return -1;
  // The state stays open at the end of the rows and after a failure, so the caller still has to
  // call close().
  int status = SQL1_Fetch(request_, output_);
  report(status);
  return status;
}

int DS_SQLRequest::fetch(int index, void* buffer, size_t capacity, size_t* length) {
  if (state_ != kOpen || output_ == nullptr || index < 0 || index >= output_->count) return -1;
  const SQL1_Column& column = output_->columns[index];
  // Limits the stated length to the column's maximum, so the copy cannot read past its data. If
  // the result exceeds the buffer, nothing is copied, and no zero is added after the data.
  size_t size = column.length <= column.maxLength ? column.length : column.maxLength;
  if (size > capacity) return -1;
  std::memcpy(buffer, column.data, size);
  if (length != nullptr) *length = size;
  return 0;
}

int DS_SQLRequest::close() {
  if (state_ != kOpen) return -1;
  int status = SQL1_CloseRequest(request_);
  // Set even when closing fails, so that drop() can still follow.
  state_ = kCreated;
  report(status);
  return status;
}

// The descriptors came from this request and are cleared with it. The statement stays until the
// next create() or the destructor.
int DS_SQLRequest::drop() {
  if (state_ != kCreated) return -1;
  int status = SQL1_DropRequest(request_);
  request_ = SQL1_Handle();
  input_ = nullptr;
  output_ = nullptr;
  state_ = kPathReady;
  report(status);
  return status;
}

SQL1_Column* DS_SQLRequest::cleanInputValue(int index) {
  if (state_ != kCreated || input_ == nullptr || index < 0 ||
      index >= input_->count) {
    return nullptr;
  }
  SQL1_Column* column = &input_->columns[index];
  // Uses the base type, so that the nullable form 453 is cleared like 452.
  switch (sqlBaseType(column->type)) {
    case 452:
    case 1022:
      // Blanks serve as padding: setInputValue copies a text over them and does not have to fill
      // the rest.
      std::memset(column->data, ' ', column->maxLength);
      break;
    // Left as it is, because the length stored with the value says how many bytes count.
    case 448:
      break;
    default:
      std::memset(column->data, 0, column->maxLength);
      break;
  }
  return column;
}

int DS_SQLRequest::setInputValue(int index, const void* data, size_t length) {
  SQL1_Column* column = cleanInputValue(index);
  // A value that is too long is refused, not cut, but the parameter has already been cleared by
  // then.
  if (column == nullptr || length > column->maxLength) return -1;
  std::memcpy(column->data, data, length);
  column->length = static_cast<uint16_t>(length);
  return 0;
}

int DS_SQLRequest::setInputValue(int index, int32_t value) {
  SQL1_Column* column = cleanInputValue(index);
  if (column == nullptr || sqlBaseType(column->type) != 496) return -1;
  return storeNumber(column, value);
}

int DS_SQLRequest::setInputValue(int index, const char* text, int length) {
  if (text == nullptr || length < -1) return -1;
  SQL1_Column* column = cleanInputValue(index);
  if (column == nullptr) return -1;
  const bool textForm = length == -1;
  size_t size = textForm ? std::strlen(text) : static_cast<size_t>(length);
  const int type = sqlBaseType(column->type);
  switch (type) {
    case 448:
    case 452:
      size = size < column->maxLength ? size : column->maxLength;
      // Type 448 stores the real length, type 452 the full one. "ab" in a parameter of 8 gives
      // length 2 for the first, and "ab" with six blanks and length 8 for the second.
      if (type == 448) return storeBytes(column, text, size);
      std::memcpy(column->data, text, size);
      column->length = column->maxLength;
      return 0;
    case 1018:
    case 1022:
      // The maximum counts bytes. When the cut falls back to a character boundary, type 1022 keeps
      // blanks in the bytes left free.
      size = cutAtCharacter(text, size, column->maxLength);
      if (type == 1018) return storeBytes(column, text, size);
      std::memcpy(column->data, text, size);
      column->length = column->maxLength;
      return 0;
    default:
      break;
  }
  // Only the character types above take an explicit length. The rest need the text form, with
  // length -1.
  if (!textForm) return -1;
  const std::string number(text, size);
  long long signedValue = 0;
  unsigned long long unsignedValue = 0;
  double real = 0;
  switch (type) {
    case 500:
      // Out of range means refused, not wrapped: 40000 does not fit a 16-bit number and gives -1.
      if (!readSigned(number, INT16_MIN, INT16_MAX, &signedValue)) return -1;
      return storeNumber(column, static_cast<int16_t>(signedValue));
    case 2:
      if (!readUnsigned(number, 0, UINT16_MAX, &unsignedValue)) return -1;
      return storeNumber(column, static_cast<uint16_t>(unsignedValue));
    case 480:
    case 1000:
      if (!readDouble(number, &real)) return -1;
      // Both types are stored as an 8-byte double, so storeNumber refuses a parameter with less
      // room.
      return storeNumber(column, real);
    case 496:
      if (!readSigned(number, INT32_MIN, INT32_MAX, &signedValue)) return -1;
      return storeNumber(column, static_cast<int32_t>(signedValue));
    case 1006:
      if (!readUnsigned(number, 0, UINT32_MAX, &unsignedValue)) return -1;
      return storeNumber(column, static_cast<uint32_t>(unsignedValue));
    case 1008:
      // A hexadecimal text becomes an integer of the parameter's width: "0x1F" at width 1 is
      // stored as 31, while "0x1FF" there is refused. Other texts, and parameters wider than 4
      // bytes, go on to the byte copy at the end.
      if (size >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
          column->maxLength <= 4) {
        switch (column->maxLength) {
          case 1:
            if (!readUnsigned(number, 16, UINT8_MAX, &unsignedValue)) return -1;
            return storeNumber(column, static_cast<uint8_t>(unsignedValue));
          case 2:
            if (!readUnsigned(number, 16, UINT16_MAX, &unsignedValue)) return -1;
            return storeNumber(column, static_cast<uint16_t>(unsignedValue));
          case 4:
            if (!readUnsigned(number, 16, UINT32_MAX, &unsignedValue)) return -1;
            return storeNumber(column, static_cast<uint32_t>(unsignedValue));
          default:
            return -1;  // no integer of that width
        }
      }
      break;
    default:
      break;
  }
  // Reached by type 1008 without a hexadecimal number and by types not listed above. The text is
  // stored as it stands and cut to the maximum without an error.
  if (size > column->maxLength) size = column->maxLength;
  return storeBytes(column, text, size);
}

// Needs create() first. After success the request is back in the created state and can be run
// again, for instance with other input values. A failed open has already dropped the request, so
// there is nothing to close.
int DS_SQLTransaction::executeTransaction() {
  int status = open();
  if (status == 0) status = close();
  return status;
}
