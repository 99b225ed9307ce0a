// One SQL statement on one hub through the data-server client: DS_SQLRequest finds the hub through
// the location broker, opens a path (the hub's shared global path, or a path of its own logged in
// with the requesting user's credentials), probes the hub's version once per hub, creates the
// statement, binds input values, opens it, fetches rows and closes it. DS_SQLSelect is the form
// the request engine and the hub model use; DS_SQLTransaction adds a one-call execute.
//
// Every failing data-server status is also handed to the hub (WSQL_Hub::setGlobalPathStatus),
// which drops its global path on a communication failure (150 to 199) so that the next login
// looks the hub up again.
//
// Threads: a request is used by one thread at a time; its lock() / unlock() pair serialises the
// engine's close and drop against the expiry thread. The lookup, global path and probe run under
// the hub's lock, so that they happen once per hub however many threads log in at once.
// Passwords never reach a trace line: they are shown as that many "x" characters (at most 16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/hub/sql1.h"

class WSQL_Hub;

// The hub's global path (kept by WSQL_Hub, used here).
struct HubGlobalPath {
  SQL1_Handle handle;
  bool created = false;
};

class DS_SQLRequest {
 public:
  // States.
  static constexpr int kNoPath = 0;
  static constexpr int kPathReady = 1;
  static constexpr int kCreated = 2;
  static constexpr int kOpen = 3;
  // Status of a login on a hub that is not version compatible.
  static constexpr int kIncompatible = 107;

  // The hub outlives the request; the SQL text is borrowed and must outlive it as well.
  DS_SQLRequest(WSQL_Hub* hub, const char* sqlText);
  // Closes and drops what is open, closes the statement and the request's own path.
  virtual ~DS_SQLRequest();
  DS_SQLRequest(const DS_SQLRequest&) = delete;
  DS_SQLRequest& operator=(const DS_SQLRequest&) = delete;

  // Finds the hub, creates the path and probes the hub once; state 1 on success. Bit 1 of mode
  // lets a validating hub move a request meant for the global path onto a path of its own.
  // 5 hub not found, 107 not version compatible, else the data-server's status.
  int login(int mode);
  // State 1 -> 2: prepares the text and creates the request (`completion`: the record of an
  // asynchronous open, or null). -1 in another state.
  virtual int create(int a, SQL1_Completion* completion);
  // State 2 -> 3: runs the statement. -1 when not created.
  int open();
  // The next row into the output descriptors: 0, 514 at the end, -1 when not open.
  int fetch();
  // Copies the data of result column `index` of the current row into buffer (at most capacity
  // bytes; *length gets the data length). -1 when not open, the index is out of range or the
  // data does not fit.
  int fetch(int index, void* buffer, size_t capacity, size_t* length = nullptr);
  // State 3 -> 2; -1 when not open.
  int close();
  // State 2 -> 1; -1 when not created (or still open).
  int drop();

  // Binding of input parameter `index` (0 to count - 1); each answers 0, or -1 when the statement
  // is not created, the index is no parameter, or the value does not fit the parameter.
  // Raw bytes (at most the parameter's maximum length):
  int setInputValue(int index, const void* data, size_t length);
  // A text (length -1: up to its zero); character parameters take it cut to their maximum
  // length (Unicode ones at a character boundary), numeric ones read the whole text as a number
  // in their range.
  int setInputValue(int index, const char* text, int length);
  // A 4-byte integer into a parameter of type 496.
  int setInputValue(int index, int32_t value);
  // Clears parameter `index` before a value is set; null when not created or out of range.
  SQL1_Column* cleanInputValue(int index);

  int getState() const { return state_; }
  // Output descriptors with the current row, or null before create.
  SQL1_Descriptors* getOutput() const { return output_; }
  SQL1_Descriptors* getInput() const { return input_; }
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  // Filled from the client's defaults; loginWithCredentials puts a client's in.
  SQL1_ClientInfo& loginRecord() { return loginRecord_; }
  // The one login with a client's credentials: the login record takes the user id, password and
  // client address (each blank-filled to 16 characters; the address cut there) and the request
  // logs in on a path of its own (login(1)), so that a hub that validates users checks them.
  // 6, with nothing tried, for a user id or password longer than 16 characters (never cut).
  int loginWithCredentials(std::string_view user, std::string_view password,
                           std::string_view clientAddress);
  void setGlobalPath(bool global) { globalPath_ = global; }
  bool usesGlobalPath() const { return globalPath_; }
  const char* getSqlText() const { return sqlText_; }
  WSQL_Hub* getHub() const { return hub_; }

 protected:
  // Hands a failure to the hub; 0 and the end of rows are no failures.
  void report(int status);

 private:
  int lookupHub(bool* reconnectAllowed);
  int lookupHubHeld();
  int loginGlobalPath(int mode);
  // Sets *pathMade once the path exists (its later failures are not retried).
  int loginOwnPath(bool* pathMade);
  void probeHub(const SQL1_Handle& path, int* failure);
  void closeOwnPath();
  void discardRequest();

  WSQL_Hub* hub_;
  const char* sqlText_;
  int state_ = kNoPath;
  bool globalPath_ = false;
  bool ownPath_ = false;  // the path handle is the request's own
  SQL1_Handle inputHandle_;
  SQL1_Handle path_;
  SQL1_Handle statement_;
  SQL1_Handle request_;
  SQL1_Descriptors* input_ = nullptr;
  SQL1_Descriptors* output_ = nullptr;
  SQL1_ClientInfo loginRecord_;
  std::mutex lock_;
};

class DS_SQLSelect : public DS_SQLRequest {
 public:
  DS_SQLSelect(WSQL_Hub* hub, const char* sqlText) : DS_SQLRequest(hub, sqlText) {}
  ~DS_SQLSelect() override = default;
};

class DS_SQLTransaction : public DS_SQLRequest {
 public:
  DS_SQLTransaction(WSQL_Hub* hub, const char* sqlText) : DS_SQLRequest(hub, sqlText) {}
  ~DS_SQLTransaction() override = default;
  // open, then close on success. A failure has been handed to the hub by either.
  int executeTransaction();
};

// A data-type code as the server compares it: codes above 383 count without their lowest bit (the
// nullable form of a type: 453 is 452).
inline int sqlBaseType(int type) { return type > 383 ? (type & ~1) : type; }

// The number of password characters a trace line shows as "x": the field's text without its
// trailing blanks, at most 16.
int maskedPasswordLength(const SQL1_ClientInfo& login);
