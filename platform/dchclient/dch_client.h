// The DCH client library: the provider (dp_) and consumer (dc_) side of the DCH protocol.
//
// Every call sends DCH requests to the DCH named by ZOXA_DCH_ADDR and ZOXA_DCH_PORT (read by
// DCH_api_init, or given explicitly to a DchClient) over TCP. Results: 0 success, 1 failure,
// and, where a call has a status out, the DCH's status value, or -1 when the request could not
// be sent or its answer could not be read, or 5 (dch::DCH_NO_SUCH_GROUP) when no answer came
// within the time-out (ZOXA_DCH_TIMEOUT seconds, default 30). No call throws.
//
// Connections and what the DCH ties to them:
//  - A DchClient is one connection. The DCH takes the sources brought online and the
//    applications registered on a connection offline and unregisters them when it closes, so a
//    provider keeps its DchClient for as long as its sources are to stay online. Calls on one
//    DchClient take turns (any thread may make them); no lock is held while a call connects,
//    sends or waits, and a call that waits for its turn longer than the time-out gives status 5.
//    Connecting, sending and waiting for the answer are each bounded by the time-out, and
//    DchClient::cancel ends the call in progress, those waiting for their turn and every later
//    one with status -1.
//  - The process-wide default client (DCH_api_init to DCH_api_destroy) carries the dp_ calls of
//    the free functions below and the requests that get no answer.
//  - Every wait (data, provider status, actions, name list) has a connection of its own, so
//    that the messages the DCH later sends for it cannot be taken for another call's answer.
//    Destroying a wait closes its connection, which is how its waiter leaves the DCH's waiting
//    list (a "stop waiting" request would remove the first equal waiter, possibly another
//    consumer's).
//  - The one-shot information requests (dc_getApplications, dc_getApplAttributes,
//    dc_getApplHelp) use a connection of their own for each call, so that an answer that comes
//    late never reaches a later call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/agentutil/clock.h"
#include "platform/dchclient/dch_connection.h"

// Status out value for "the DCH did not answer within the time-out".
constexpr int kDchTimedOut = 5;

// ---- definitions a provider registers -----------------------------------------------------

// One attribute group of a registration. `attributes` is the attribute-registration text: one
// definition per attribute (name, type letter, length and further items, separated by commas),
// definitions separated by ";".
struct DchAttrGroupDefinition {
  std::string name;
  std::string help;
  char attributesType = 'S';
  int32_t ttl = 300;
  std::string dpType = "APIS";
  char clearValues = 'N';
  std::string attributes;
};

struct DchApplicationDefinition {
  std::string name;
  std::string help;
  std::vector<DchAttrGroupDefinition> groups;
};

// ---- one connection with request and answer ---------------------------------------------

class DchClient {
 public:
  // `clock` gives every deadline of the client's calls and must outlive it.
  explicit DchClient(DchEndpoint endpoint, zox::Clock& clock = zox::systemClock());
  ~DchClient();
  DchClient(const DchClient&) = delete;
  DchClient& operator=(const DchClient&) = delete;

  const DchEndpoint& endpoint() const { return endpoint_; }
  zox::Clock& clock() const { return clock_; }

  // Ends the call in progress (connecting, sending or waiting for its answer) and the calls
  // waiting for their turn at once, and has every later call fail: result 1, status -1. Any
  // thread may call it.
  void cancel();

  // Provider requests, each answered with a status reply. Result 0 when the status is 0.
  int dp_register(int* status, const DchApplicationDefinition& application);
  // `hostAddr` / `hostInfo` empty: left out, the DCH supplies its defaults.
  int dp_online(int* status, uint32_t* handle, const std::string& application,
                const std::string& group, const std::string& source,
                const std::string& hostAddr = "", const std::string& hostInfo = "");
  int dp_offline(int* status, uint32_t handle);
  int dp_unregister(int* status, const std::string& application);
  // `row` holds the attribute name and value pairs built with dp_formatData; an empty row with
  // control field 0x10 clears the source's values.
  int dp_data(int* status, uint32_t handle, uint16_t controlField,
              const std::vector<uint8_t>& row);
  int dp_provideActionResults(int* status, int32_t actionID, int32_t actionStatus,
                              const std::string& resultText);
  int dp_redriveReportRequest(int* status, uint32_t handle, int32_t actionID);
  // The DCH first sends the requester a report-result message; its status is stored in
  // `*reportStatus` (when given) and its expiration in `*expiration`.
  int dp_setDemandReportOption(int* status, uint16_t value, const std::string& application,
                               const std::string& group, const std::string& source,
                               int* reportStatus = nullptr, int* expiration = nullptr);
  int dp_clearPriorData(int* status, const std::string& application, const std::string& group,
                        const std::string& source);

  // Requests that the DCH does not answer. 0 when sent.
  int dc_provideAction(uint16_t actionType, const std::string& owner, const std::string& node,
                       const std::string& subnode, const std::string& name, int32_t actionID,
                       uint16_t utf8, const char* parameters);
  int dc_deferReportRequest(int32_t actionID, uint32_t objectPtr, int32_t time,
                            const std::string& applKey, const std::string& tableName,
                            const std::string& source);
  // Has the DCH send its application name list to every provider waiting for it.
  int dc_sendApplNameList();

  // Sends `message` and waits for its status reply; server-initiated messages that arrive first
  // (they begin with DCH_requestType) are handed to `early` when given, else dropped. The answer
  // is awaited for the time-out from when the request starts to be sent.
  int statusRequest(const std::vector<uint8_t>& message, int* status, uint32_t* handle,
                    std::vector<std::vector<uint8_t>>* early = nullptr);
  // Sends a request that has no answer. 0 when sent.
  int sendOnly(const std::vector<uint8_t>& message);

 private:
  enum class Turn { kTaken, kTimedOut, kCancelled };
  // Waits until no other call uses the connection, until `deadline` or cancel().
  Turn takeTurn(DchConnection::TimePoint deadline);
  void releaseTurn();
  // Gives the turn back when the call that took it ends.
  class TurnHeld {
   public:
    explicit TurnHeld(DchClient& client) : client_(client) {}
    ~TurnHeld() { client_.releaseTurn(); }
    TurnHeld(const TurnHeld&) = delete;
    TurnHeld& operator=(const TurnHeld&) = delete;

   private:
    DchClient& client_;
  };
  // The connection, connected anew when there is none yet (or it was lost); null on failure or
  // cancel. Only the call that has the turn calls it.
  std::shared_ptr<DchConnection> connected();
  // Forgets `connection` when it is still the client's (its stream can no longer be trusted).
  void forget(const std::shared_ptr<DchConnection>& connection);

  DchEndpoint endpoint_;
  zox::Clock& clock_;
  // Guards the members below; never held while connecting, sending or receiving.
  std::mutex mutex_;
  std::condition_variable turnFree_;
  bool busy_ = false;       // a call has the turn
  bool cancelled_ = false;  // cancel() was called
  std::shared_ptr<DchConnection> connection_;
  // Status replies still owed by the DCH for requests whose wait timed out; they are skipped
  // before the next request's reply is read. Only the call that has the turn uses it.
  int owedReplies_ = 0;
};

// ---- waits: a connection with a parked request -------------------------------------------

class DchSharedDataWaits;

// A parked request and the messages the DCH sends for it. One thread waits; cancel() may come
// from any other. The wait must not be destroyed while a thread waits on it. A data wait shares
// the process's one data-wait connection to its DCH (dch_shared_waits.h); every other wait has a
// connection of its own.
class DchWait {
 public:
  enum Kind { kData, kDPStatus, kAction, kApplNameList };

  Kind kind() const { return kind_; }
  const std::string& applName() const { return applName_; }
  const std::string& attrGroup() const { return attrGroup_; }
  // Makes the pending and every later wait on this object return -1 at once.
  void cancel();
  bool cancelled() const;
  // Next message of the wait: 0 with the message, -1 cancelled, 1 failure (connection closed,
  // malformed message), 2 nothing within `timeoutMs` (negative: no limit).
  int next(std::vector<uint8_t>& message, int timeoutMs);
  // Waits until the DCH has taken every request sent on this wait's connection so far, by a
  // request whose answer the DCH sends in turn: dc_getApplAttributes of `application`, which
  // must be registered (otherwise its answer comes only when it comes online). Messages of the
  // wait that arrive meanwhile are kept for next(). 0 when confirmed.
  int confirm(const std::string& application, int timeoutMs);

  // Internal: use the dc_/dp_ calls below to create waits.
  DchWait(Kind kind, std::unique_ptr<DchConnection> connection, std::string applName,
          std::string attrGroup);
  DchWait(std::shared_ptr<DchSharedDataWaits> shared, uint32_t tag, std::string applName,
          std::string attrGroup);
  // Leaves the DCH's waiting list (a wait of its own by closing its connection).
  ~DchWait();
  DchWait(const DchWait&) = delete;
  DchWait& operator=(const DchWait&) = delete;

 private:
  Kind kind_;
  std::unique_ptr<DchConnection> connection_;    // null for a shared data wait
  std::shared_ptr<DchSharedDataWaits> shared_;  // null for a wait of its own
  uint32_t tag_ = 0;
  std::string applName_;
  std::string attrGroup_;
  std::vector<std::vector<uint8_t>> kept_;  // messages of the wait received during confirm()
};

// ---- the process-wide library ------------------------------------------------------------

// Reads the settings and creates the default client (connected on first use). 0 on success.
// A second call replaces the default client.
int DCH_api_init();
// The same with an explicit endpoint and clock (tests, tools). The default client, the waits
// and the information requests read their deadlines from `clock`, which must outlive them.
int DCH_api_init(const DchEndpoint& endpoint, zox::Clock& clock = zox::systemClock());
// Closes the default client: a call still in progress on it ends at once with status -1. Waits
// created before stay usable until destroyed.
void DCH_api_destroy();
// The endpoint of the default client (the settings when DCH_api_init was not called).
DchEndpoint dchDefaultEndpoint();

// Consumer information requests: status 0 with a new text in `*text` (release with free) and
// its length in `*length`; 1 no application name; 5 no answer within the time-out; -1 the DCH
// could not be reached or its answer not read. `applName` may be null for dc_getApplications
// (all applications). `reserved` is not used.
int dc_getApplications(int* length, char** text, const char* applName, int reserved);
int dc_getApplAttributes(int* length, char** text, const char* applName, int reserved);
int dc_getApplHelp(int* length, char** text, const char* applName, int reserved);
// Ends the information requests in progress at once (status -1), and every later one until the
// next DCH_api_init: a stopping agent never waits out a request's time-out. The same for the
// connects of the shared data-wait connection (dc_waitOnDataInitialize then returns null); data
// waits already placed are not touched. Any thread.
void dcCancelInformationRequests();

// Data waits. Initialize parks a data waiter for (application, group) on the process's shared
// data-wait connection to the default client's DCH (made when there is none); null on failure. dc_waitOnData takes the next data message into `buffer` (`size` bytes):
// 0 with the whole message (its length in its first four bytes), -1 cancelled, 1 failure (the
// connection is gone, a malformed message, or a message larger than `size`, which is then
// dropped, or the DCH refused the wait). Data messages begin with DCH_sourceName; other messages
// on the wait are skipped.
DchWait* dc_waitOnDataInitialize(const char* applName, const char* attrGroup);
int dc_waitOnData(DchWait* wait, uint8_t* buffer, size_t size);
// 0 when cancelled; 1 for a null wait.
int dc_waitOnDataCancel(DchWait* wait);
// Closes the wait's connection and deletes it. 0; 1 for a null wait.
int dc_waitOnDataDestroy(DchWait* wait);

// Provider-status waits. dc_waitForDPStatus gives the next event as six comma-separated fields:
// application, group, source, host address, host information ("NULL" when none) and request
// type in decimal (4117 online, 4133 offline). Because the texts are a provider's, a "," or
// "%" inside the first five fields is written as "%2C" or "%25", so a split at the commas is
// always right; dcSplitDPStatus splits and decodes. Nothing (nullopt) on failure or when the
// wait was cancelled.
DchWait* dc_waitForDPStatusInitialize();
std::optional<std::string> dc_waitForDPStatus(DchWait* wait);
int dc_waitForDPStatusCancel(DchWait* wait);
int dc_waitForDPStatusDestroy(DchWait* wait);

struct DchDPStatus {
  std::string applName, attrGroup, sourceName, hostAddr, hostInfo;
  int requestType = 0;
};
// As dc_waitForDPStatus with a time-out: 0 event, -1 cancelled, 1 failure, 2 time-out.
int dcWaitForDPStatusEvent(DchWait* wait, DchDPStatus* event, int timeoutMs);
// Reads one DP-status message (fields from byte 4). False when it does not parse.
bool dcParseDPStatusMessage(const std::vector<uint8_t>& message, DchDPStatus* event);
// The text form of an event and back. Split fails (nullopt) unless there are exactly six fields
// and the last is a decimal number.
std::string dcFormatDPStatus(const DchDPStatus& event);
std::optional<DchDPStatus> dcSplitDPStatus(const std::string& text);

// Take actions, consumer side: 0 when submitted (the DCH gives no answer).
int dc_provideAction(uint16_t actionType, const char* owner, const char* node,
                     const char* subnode, const char* name, int32_t actionID, uint16_t utf8,
                     const char* parameters);
// Asks for an action's state: the status reply's status in `*actionStatus`. While that is 1
// (pending) the request stays parked and the next results message is awaited until
// `timeoutMs`; its text goes to `*resultText`. The results message names its action; results of
// another action are skipped. 0 answered; 5 time-out; -1 failure.
int dc_waitForActionResults(int32_t actionID, int* actionStatus, std::string* resultText,
                            int timeoutMs);
int dc_deferReportRequest(int32_t actionID, uint32_t objectPtr, int32_t time,
                          const char* applKey, const char* tableName, const char* source);
int dc_sendApplNameList();

// Take actions, provider side. dp_waitForActionInitialize parks a provider waiter for actions of
// `actionType` (1 to 5) for `source`; null on failure (status in `*status` when given).
// dp_waitForAction takes the next action message: 0, -1 cancelled, 1 failure, 2 time-out.
struct DchAction {
  uint16_t actionType = 0;
  std::string owner, node, name, parameters;
  int32_t actionID = 0;
  uint16_t utf8 = 0;
};
DchWait* dp_waitForActionInitialize(uint16_t actionType, const char* source, int* status);
int dp_waitForAction(DchWait* wait, DchAction* action, int timeoutMs);
bool dcParseActionMessage(const std::vector<uint8_t>& message, DchAction* action);
// Cancels / closes any wait.
int dchWaitCancel(DchWait* wait);
int dchWaitDestroy(DchWait* wait);

// Application name list: parks a waiter for `source` (4-letter provider type names receive the
// list whenever it is sent to all) and takes the lists that arrive: 0, -1, 1, 2 as above.
DchWait* dp_getApplNameListInitialize(const char* source);
int dp_getApplNameList(DchWait* wait, std::string* list, int timeoutMs);

// Provider calls on the default client.
int dp_register(int* status, const DchApplicationDefinition& application);
int dp_online(int* status, uint32_t* handle, const char* application, const char* group,
              const char* source);
int dp_offline(int* status, uint32_t handle);
int dp_unregister(int* status, const char* application);
// Appends one attribute (name and value) to the row kept in `row` and `rowSize` (bytes used).
// `length` 0 takes a text value up to its zero; an integer type letter (A, C, G, S) takes a
// host-order int16_t or int32_t of `length` 2 or 4. 0 on success; 1 (status -1) when an
// argument is unusable.
int dp_formatData(int* status, std::vector<uint8_t>& row, uint32_t& rowSize,
                  const char* attrName, const void* value, uint32_t length, char typeLetter);
// Sends one row (the first `rowCount`, which must be 1) as data of `handle`. 0 when the DCH
// answered 0; status 5 when it did not answer within the time-out. `reserved` is not used.
int dp_actionData(int* status, uint32_t handle, uint16_t controlField,
                  const std::vector<uint8_t>& row, int rowCount, int reserved);
int dp_provideActionResults(int* status, int32_t actionID, int32_t actionStatus,
                            const char* resultText);
