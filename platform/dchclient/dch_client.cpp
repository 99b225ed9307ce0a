/*
 * Talks to a DCH over connections, building requests as lists of tagged fields and turning the
 * replies into small integer results. A DchClient keeps one connection and lets one call at a time
 * use it; a status request waits there for its reply, while a send-only request returns once it is
 * sent. Information requests and the waits for status events, actions and name lists run on
 * connections of their own, and data waits share theirs through DchSharedDataWaits. The free
 * functions go through a process-wide default client, which DCH_api_init replaces, DCH_api_destroy
 * cancels and drops, and the next use creates again from the settings.
 */
#include "platform/dchclient/dch_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/dchclient/dch_shared_waits.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/trace/trace.h"

namespace {

// A request: its buffer grows as fields are added, up to the largest message the client takes.
DchMessageBuilder newRequest(uint16_t requestType) {
  return DchMessageBuilder::request(requestType, kDchClientMaxMessage,
                                    DchMessageBuilder::Storage::kGrowing);
}

// The request to send; empty when a field could not be added (the senders refuse an empty
// message, so a request that lacks a field is never sent).
std::vector<uint8_t> requestBytes(const DchMessageBuilder& request) {
  if (request.failed()) return {};
  return request.bytes();
}

// The tag of a message's first field (read from byte 4): 0 none, -1 malformed.
int firstTag(const std::vector<uint8_t>& message, DchField* field = nullptr) {
  DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
  DchField scratch;
  return reader.next(field != nullptr ? field : &scratch);
}

// A message that the DCH sends unasked begins with DCH_requestType, whereas a status reply begins
// with DCH_status. statusRequest relies on this difference when both kinds arrive on the same
// connection.
bool isServerInitiated(const std::vector<uint8_t>& message) {
  return firstTag(message) == dch::DCH_requestType;
}

// A status reply: DCH_status of 4 bytes, then DCH_handle or nothing.
bool parseStatusReply(const std::vector<uint8_t>& message, int* status, uint32_t* handle) {
  DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
  DchField field;
  // The length is checked before the value is read as 4 bytes. Both outputs are written before the
  // rest of the message is checked, so they mean something only when the result is true.
  if (reader.next(&field) != dch::DCH_status || field.length != 4) return false;
  *status = field.asInt32();
  *handle = 0;
  int tag = reader.next(&field);
  if (tag == dch::DCH_handle && field.length == 4) {
    *handle = field.asUInt32();
    tag = reader.next(&field);
  }
  // Tag 0 is the clean end of the message. An extra field (a positive tag) or a malformed one (-1)
  // makes the whole reply unreadable.
  return tag == 0;
}

// A wait's result for how its receive ended: 0 message, -1 cancelled, 2 time-out, 1 failure.
int waitResult(DchConnection::Result result) {
  // The default branch maps the remaining ways a receive can end to the plain failure, 1.
  switch (result) {
    case DchConnection::kMessage:
      return 0;
    case DchConnection::kCancelled:
      return -1;
    case DchConnection::kTimedOut:
      return 2;
    default:
      return 1;
  }
}

int timeoutMsOf(const DchEndpoint& endpoint) { return endpoint.timeoutSeconds * 1000; }

// The request loop answers a message it did not take whole with status 7: send it again, a
// few times at most.
constexpr int kResendAttempts = 3;

// ---- the DP-status text ---------------------------------------------------------------------

std::string encodeField(const std::string& text) {
  // The comma separates the fields of the status text and the percent sign starts an escape, so
  // both are replaced: "a,b%" becomes "a%2Cb%25". Escaping the percent sign keeps a literal "%2C"
  // in a name distinct from an escaped comma, because it turns into "%252C".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ',') {
      out += "%2C";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses encodeField and accepts only the two escapes it writes. A lower-case "%2c", a lone "%"
// or an escape cut off at the end gives nullopt instead of a guess.
std::optional<std::string> decodeField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (text.compare(i, 3, "%2C") == 0) {
      out += ',';
    } else if (text.compare(i, 3, "%25") == 0) {
      out += '%';
    } else {
      return std::nullopt;
    }
    // Skips the two characters after the percent sign; the loop's own increment skips the sign
    // itself. In "%252C" the first three characters give "%", and "2C" is then copied as plain
    // text, so the result is "%2C".
    i += 2;
  }
  return out;
}

// ---- the process-wide default client -------------------------------------------------------

struct DefaultClient {
  // Guards the pointer, not the client's work. Callers copy the shared pointer under the lock and
  // make their calls without it, so a client that is replaced meanwhile lives until the last such
  // call lets go of it.
  std::mutex mutex;
  std::shared_ptr<DchClient> client;
};

DefaultClient& defaults() {
  static DefaultClient* d = new DefaultClient();  // never destroyed: calls may run during exit
  return *d;
}

std::shared_ptr<DchClient> defaultClient() {
  DefaultClient& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Created on first use, and again on the first use after DCH_api_destroy. In both cases the
  // endpoint comes from the settings, not from an endpoint that was passed earlier to
  // DCH_api_init.
  if (!d.client) d.client = std::make_shared<DchClient>(DchEndpoint::fromSettings());
  return d.client;
}

// A connection of its own to the default client's DCH, on its clock.
std::unique_ptr<DchConnection> openDefault() {
  std::shared_ptr<DchClient> client = defaultClient();
  return DchConnection::open(client->endpoint(), nullptr, client->clock());
}

// Sends a request on a connection of openDefault(), within the default client's time-out.
bool sendRequest(DchConnection& connection, const std::vector<uint8_t>& request) {
  return !request.empty() &&
         connection.send(request, connection.deadlineAfter(timeoutMsOf(dchDefaultEndpoint())));
}

void setStatus(int* status, int value) {
  if (status != nullptr) *status = value;
}

// The information requests in progress, so that dcCancelInformationRequests reaches them.
struct InformationRequests {
  std::mutex mutex;
  // Pointers that this set does not own. An InformationRequest adds and removes its connection
  // under the mutex, so whatever is found here while the mutex is held still exists.
  std::set<DchConnection*> open;
  bool cancelled = false;  // until the next DCH_api_init
};

InformationRequests& informationRequests() {
  static InformationRequests* requests = new InformationRequests();  // used during exit
  return *requests;
}

// Keeps one information request's connection known while the request runs; a connection made
// after the cancel is cancelled at once.
class InformationRequest {
 public:
  explicit InformationRequest(DchConnection* connection) : connection_(connection) {
    InformationRequests& requests = informationRequests();
    std::lock_guard<std::mutex> lock(requests.mutex);
    // The flag is tested and the connection inserted under one lock. A cancel therefore either
    // came first and is seen here, or comes later and finds the connection in the set; it cannot
    // fall between the two steps.
    if (requests.cancelled) connection_->cancel();
    requests.open.insert(connection_);
  }
  // Waits for the mutex, so a cancel that is walking the set finishes before the connection can go
  // away. For this to hold, the object must be declared after the connection's owner, so that it
  // is destroyed first.
  ~InformationRequest() {
    InformationRequests& requests = informationRequests();
    std::lock_guard<std::mutex> lock(requests.mutex);
    requests.open.erase(connection_);
  }
  InformationRequest(const InformationRequest&) = delete;
  InformationRequest& operator=(const InformationRequest&) = delete;

 private:
  DchConnection* connection_;
};

}  // namespace

// ==== DchClient ================================================================================

DchClient::DchClient(DchEndpoint endpoint, zox::Clock& clock)
    : endpoint_(std::move(endpoint)), clock_(clock) {}
DchClient::~DchClient() = default;

// Ends the calls in progress and refuses later ones, since none of the methods below clears the
// flag. The flag and the connection are handled under one lock, so connected() either sees the
// cancel or has already stored the connection that is cancelled here.
void DchClient::cancel() {
  std::shared_ptr<DchConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    connection = connection_;
  }
  // Wakes the calls that are queued in takeTurn, which then see the flag. The call that holds the
  // turn may be blocked in its connection and is reached through the connection's own cancel.
  turnFree_.notify_all();
  if (connection) connection->cancel();
}

// Lets one call at a time use the connection, so that requests and their replies do not mix. The
// caller that gets kTaken holds the turn until releaseTurn; the other two results leave nothing to
// release.
DchClient::Turn DchClient::takeTurn(DchConnection::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The order of the tests matters: a cancelled client refuses even when it is idle, and a free
    // turn is granted even when the deadline has already passed. The time-out thus applies only to
    // waiting for another call.
    if (cancelled_) return Turn::kCancelled;
    if (!busy_) {
      busy_ = true;
      return Turn::kTaken;
    }
    if (clock_.now() >= deadline) return Turn::kTimedOut;
    if (clock_.isReal()) {
      // May return early, because of a notification or spuriously. The loop then tests the cancel,
      // the turn and the deadline afresh, so the reason for waking does not matter.
      turnFree_.wait_until(lock, deadline);
    } else {
      // An injected clock moves without telling anyone: look at it again after a short pause.
      turnFree_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
}

void DchClient::releaseTurn() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  // Wakes the whole queue after the lock is released. The first waiter to get the mutex sets busy_
  // again and the others go back to waiting, each with its own deadline.
  turnFree_.notify_all();
}

// Returns the open connection or makes a new one; null when the client is cancelled or the
// connection cannot be made. It must be called while holding the turn, or two calls could replace
// the connection under each other.
std::shared_ptr<DchConnection> DchClient::connected() {
  std::shared_ptr<DchConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return nullptr;
    if (connection_ && !connection_->closed()) return connection_;
    connection_ = DchConnection::create(clock_);
    connection = connection_;
    // Late answers can arrive only on the connection where their requests were sent. Keeping the
    // count for a new connection would throw away the answers to its first requests.
    owedReplies_ = 0;
  }
  // cancel() reaches the connection from here on: it is the client's before it connects.
  if (connection && connection->connect(endpoint_,
                                        connection->deadlineAfter(timeoutMsOf(endpoint_)),
                                        nullptr)) {
    return connection;
  }
  // A connection that failed to connect must not stay as the client's current one; dropping it
  // makes the next call start from a new connection.
  forget(connection);
  return nullptr;
}

void DchClient::forget(const std::shared_ptr<DchConnection>& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops the client's reference only if it still points at the connection that failed, so a newer
  // one is left alone. The object itself lives on while a caller holds its shared pointer.
  if (connection_ == connection) connection_.reset();
}

// Returns 0 as soon as the message has been sent, without reading a reply, so 0 does not tell
// whether the DCH accepted or carried out the request. The waits for the turn, for connecting and
// for sending get the time-out separately.
int DchClient::sendOnly(const std::vector<uint8_t>& message) {
  if (message.empty()) return 1;
  if (takeTurn(clock_.now() + std::chrono::milliseconds(timeoutMsOf(endpoint_))) != Turn::kTaken) {
    return 1;
  }
  TurnHeld turn(*this);
  std::shared_ptr<DchConnection> connection = connected();
  if (!connection) return 1;
  if (connection->send(message, connection->deadlineAfter(timeoutMsOf(endpoint_)))) return 0;
  // A failed send may have left part of a message on the stream, which would spoil whatever
  // follows it. The next call connects anew.
  forget(connection);
  return 1;
}

// Sends a request and waits for its status reply. It returns 0 only when the reply's status is
// DCH_OK; otherwise it returns 1 and *status tells why, starting from DCH_FAILED. Messages that
// the DCH sends by itself before the reply go to `early`, or are dropped when that is null.
int DchClient::statusRequest(const std::vector<uint8_t>& message, int* status, uint32_t* handle,
                             std::vector<std::vector<uint8_t>>* early) {
  int ignoredStatus = 0;
  uint32_t ignoredHandle = 0;
  if (status == nullptr) status = &ignoredStatus;
  if (handle == nullptr) handle = &ignoredHandle;
  *status = dch::DCH_FAILED;
  *handle = 0;
  if (message.empty()) return 1;
  // This deadline covers the queue alone. Connecting and each attempt then get a time-out of their
  // own, so with 30 seconds a call could spend up to 30 in the queue, 30 connecting and 30 on its
  // first attempt.
  Turn taken = takeTurn(clock_.now() + std::chrono::milliseconds(timeoutMsOf(endpoint_)));
  if (taken == Turn::kCancelled) return 1;
  if (taken == Turn::kTimedOut) {
    LOQ1_TRACE(loq1::kError, "Error: the request waited %d seconds for the call before it.",
               endpoint_.timeoutSeconds);
    *status = kDchTimedOut;
    return 1;
  }
  TurnHeld turn(*this);
  for (int attempt = 0; attempt < kResendAttempts; ++attempt) {
    std::shared_ptr<DchConnection> connection = connected();
    if (!connection) return 1;
    // The answer is awaited for the time-out from when the request starts to be sent.
    DchConnection::TimePoint deadline = connection->deadlineAfter(timeoutMsOf(endpoint_));
    if (!connection->send(message, deadline)) {
      forget(connection);
      return 1;
    }
    int replyStatus = 0;
    uint32_t replyHandle = 0;
    bool unreadable = false;
    DchConnection::Result result =
        connection->receiveUntil(deadline, [&](std::vector<uint8_t>& reply) {
          // In this callback false means to go on receiving and true ends the receive. A message
          // the DCH sent unasked is not the answer, so the wait continues within the same
          // deadline.
          if (isServerInitiated(reply)) {
            if (early != nullptr) early->push_back(std::move(reply));
            return false;
          }
          if (!parseStatusReply(reply, &replyStatus, &replyHandle)) {
            LOQ1_TRACE(loq1::kError,
                       "Error: the DCH's answer of %zu bytes is not a status reply.",
                       reply.size());
            LOQ1_Dump("DCH answer", reply.data(), std::min<size_t>(reply.size(), 100));
            // The receive ends normally in this case, so the flag is what tells an unreadable
            // answer from a valid one afterwards. The caller then gets 1 with *status still
            // DCH_FAILED.
            unreadable = true;
            return true;
          }
          // Replies carry no request identifier, so they are matched by order. If request A timed
          // out, the count is 1 when request B is sent: the first reply is taken as A's and lowers
          // the count to 0, and the second is B's. The values parsed from A's reply are
          // overwritten by those from B's.
          if (owedReplies_ > 0) {
            --owedReplies_;  // the late answer to a request that timed out
            return false;
          }
          return true;
        });
    if (result == DchConnection::kTimedOut) {
      LOQ1_TRACE(loq1::kError, "Error: no answer from the DCH within %d seconds.",
                 endpoint_.timeoutSeconds);
      // The connection is kept after a time-out, so the answer may still arrive on it. Counting it
      // here stops the next request from taking it as its own.
      ++owedReplies_;
      *status = kDchTimedOut;
      return 1;
    }
    if (result != DchConnection::kMessage) {
      LOQ1_TRACE(loq1::kError, "Error: reading the DCH's answer failed (%d).",
                 static_cast<int>(result));
      // The connection was cancelled or failed, so it cannot be used for another request.
      forget(connection);
      return 1;
    }
    if (unreadable) return 1;
    *status = replyStatus;
    *handle = replyHandle;
    // Only DCH_RESEND leads to another attempt; any other status is final. The turn is kept
    // between attempts, so no other call's request gets in between.
    if (*status != dch::DCH_RESEND) return *status == dch::DCH_OK ? 0 : 1;
    LOQ1_TRACE(loq1::kFlow, "The DCH asked for the request again (attempt %d).", attempt + 1);
  }
  // Reached when the DCH asked for the request again on each of the three attempts. *status still
  // holds DCH_RESEND, so the caller can tell this from other failures.
  return 1;
}

// Describes the whole application in one message: its name and help, then seven fields for each
// group. DCH_helpText occurs at both levels and is told apart by its place after DCH_applName or
// DCH_attrGroup, so the order of the calls must be kept.
int DchClient::dp_register(int* status, const DchApplicationDefinition& application) {
  DchMessageBuilder w = newRequest(dch::dp_register);
  w.addText(dch::DCH_applName, application.name);
  w.addText(dch::DCH_helpText, application.help);
  for (const DchAttrGroupDefinition& group : application.groups) {
    w.addText(dch::DCH_attrGroup, group.name);
    w.addText(dch::DCH_helpText, group.help);
    w.addValue(dch::DCH_attributesType, &group.attributesType, 1);
    w.addInt32(dch::DCH_TTL, group.ttl);
    w.addText(dch::DCH_dpType, group.dpType);
    w.addValue(dch::DCH_clearValues, &group.clearValues, 1);
    w.addText(dch::DCH_attrRegister, group.attributes);
  }
  // The results of the single adds are not tested, because a failed one shows in failed().
  // requestBytes then yields an empty message and statusRequest returns 1 without sending.
  return statusRequest(requestBytes(w), status, nullptr);
}

int DchClient::dp_online(int* status, uint32_t* handle, const std::string& application,
                         const std::string& group, const std::string& source,
                         const std::string& hostAddr, const std::string& hostInfo) {
  DchMessageBuilder w = newRequest(dch::dp_online);
  w.addText(dch::DCH_applName, application);
  w.addText(dch::DCH_attrGroup, group);
  // An empty optional name is left out of the message altogether, not sent as an empty field.
  if (!source.empty()) w.addText(dch::DCH_sourceName, source);
  if (!hostAddr.empty()) w.addText(dch::DCH_hostAddr, hostAddr);
  if (!hostInfo.empty()) w.addText(dch::DCH_hostInfo, hostInfo);
  // The reply to this request is where a handle comes from: *handle receives it, or 0 when the
  // reply has none or the call fails. dp_offline and dp_data take that handle to name what was put
  // online.
  return statusRequest(requestBytes(w), status, handle);
}

int DchClient::dp_offline(int* status, uint32_t handle) {
  DchMessageBuilder w = newRequest(dch::dp_offline);
  w.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
  return statusRequest(requestBytes(w), status, nullptr);
}

int DchClient::dp_unregister(int* status, const std::string& application) {
  DchMessageBuilder w = newRequest(dch::dp_unregister);
  w.addText(dch::DCH_applName, application);
  return statusRequest(requestBytes(w), status, nullptr);
}

int DchClient::dp_data(int* status, uint32_t handle, uint16_t controlField,
                       const std::vector<uint8_t>& row) {
  // The early returns below do not reach statusRequest, which would otherwise set the failure
  // status.
  setStatus(status, dch::DCH_FAILED);
  DchMessageBuilder w = newRequest(dch::dp_data);
  w.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
  w.addInt16(dch::DCH_controlField, static_cast<int16_t>(controlField));
  w.addEncodedFields(row.data(), row.size());
  if (w.failed()) return 1;
  std::vector<uint8_t> message = w.bytes();
  // The row comes from the caller: it must be whole fields, or the DCH would read garbage.
  DchMessageReader reader(message.data(), message.size());
  DchField field;
  int tag;
  // The walk has no other aim than to reach the end: 0 means that the last field ends where the
  // message does, a negative tag that the bytes do not divide into fields. Nothing has been sent
  // yet, so a bad row leaves the connection usable.
  while ((tag = reader.next(&field)) > 0) {
  }
  if (tag < 0) {
    LOQ1_TRACE(loq1::kError, "Error: the row of %zu bytes is not a list of fields.", row.size());
    return 1;
  }
  return statusRequest(message, status, nullptr);
}

int DchClient::dp_provideActionResults(int* status, int32_t actionID, int32_t actionStatus,
                                       const std::string& resultText) {
  DchMessageBuilder w = newRequest(dch::dp_provideActionResults);
  w.addInt32(dch::DCH_actionID, actionID);
  // Here DCH_status carries the outcome of the action. The outcome of this call comes back
  // separately in *status.
  w.addInt32(dch::DCH_status, actionStatus);
  if (!resultText.empty()) w.addText(dch::DCH_actionResult, resultText);
  return statusRequest(requestBytes(w), status, nullptr);
}

int DchClient::dp_redriveReportRequest(int* status, uint32_t handle, int32_t actionID) {
  DchMessageBuilder w = newRequest(dch::dp_redriveReportRequest);
  w.addInt32(dch::DCH_handle, static_cast<int32_t>(handle));
  w.addInt32(dch::DCH_actionID, actionID);
  return statusRequest(requestBytes(w), status, nullptr);
}

// The DCH may report the result before it answers the request. Such messages are collected during
// the wait and searched afterwards; without a report, *reportStatus and *expiration keep the
// values the caller gave them, and with several the last one counts.
int DchClient::dp_setDemandReportOption(int* status, uint16_t value,
                                        const std::string& application,
                                        const std::string& group, const std::string& source,
                                        int* reportStatus, int* expiration) {
  DchMessageBuilder w = newRequest(dch::dp_setDemandReportOption);
  w.addInt16(dch::DCH_controlField, static_cast<int16_t>(value));
  w.addText(dch::DCH_applName, application);
  w.addText(dch::DCH_attrGroup, group);
  w.addText(dch::DCH_sourceName, source);
  std::vector<std::vector<uint8_t>> early;
  int result = statusRequest(requestBytes(w), status, nullptr, &early);
  for (const auto& message : early) {
    DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
    DchField field;
    if (reader.next(&field) != dch::DCH_requestType || field.asInt16() != dch::dp_reportResult) {
      continue;
    }
    // The field is read before the pointer is tested, and that order is needed: with a null
    // `expiration` the reader must still move past DCH_time, or the next read would find it in
    // place of DCH_status.
    if (reader.next(&field) == dch::DCH_time && expiration != nullptr) {
      *expiration = field.asInt32();
    }
    if (reader.next(&field) == dch::DCH_status && reportStatus != nullptr) {
      *reportStatus = field.asInt32();
    }
  }
  // Tells only how the request itself was answered, whether or not a report was found.
  return result;
}

int DchClient::dp_clearPriorData(int* status, const std::string& application,
                                 const std::string& group, const std::string& source) {
  DchMessageBuilder w = newRequest(dch::dp_clearPriorData);
  w.addText(dch::DCH_applName, application);
  w.addText(dch::DCH_attrGroup, group);
  w.addText(dch::DCH_sourceName, source);
  return statusRequest(requestBytes(w), status, nullptr);
}

int DchClient::dc_provideAction(uint16_t actionType, const std::string& owner,
                                const std::string& node, const std::string& subnode,
                                const std::string& name, int32_t actionID, uint16_t utf8,
                                const char* parameters) {
  DchMessageBuilder w = newRequest(dch::dc_provideAction);
  w.addInt16(dch::DCH_actionType, static_cast<int16_t>(actionType));
  w.addText(dch::DCH_actionOwner, owner);
  // Two fields with the same tag follow each other, node first and subnode second; only their
  // order tells them apart.
  w.addText(dch::DCH_sourceName, node);
  w.addText(dch::DCH_sourceName, subnode);
  w.addText(dch::DCH_actionName, name);
  w.addInt32(dch::DCH_actionID, actionID);
  w.addInt16(dch::DCH_actionUTF8, static_cast<int16_t>(utf8));
  // Null leaves the field out, while an empty string still sends it with no text.
  if (parameters != nullptr) w.addText(dch::DCH_actionParms, parameters);
  return sendOnly(requestBytes(w));
}

int DchClient::dc_deferReportRequest(int32_t actionID, uint32_t objectPtr, int32_t time,
                                     const std::string& applKey, const std::string& tableName,
                                     const std::string& source) {
  DchMessageBuilder w = newRequest(dch::dc_deferReportRequest);
  w.addInt32(dch::DCH_actionID, actionID);
  w.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(objectPtr));
  w.addInt32(dch::DCH_time, time);
  w.addText(dch::DCH_applKey, applKey);
  w.addText(dch::DCH_tableName, tableName);
  w.addText(dch::DCH_sourceName, source);
  return sendOnly(requestBytes(w));
}

int DchClient::dc_sendApplNameList() {
  DchMessageBuilder w = newRequest(dch::dc_getApplNameList);
  w.addText(dch::DCH_sourceName, "");  // empty: to every provider waiting for the list
  return sendOnly(requestBytes(w));
}

// ==== DchWait =================================================================================

DchWait::DchWait(Kind kind, std::unique_ptr<DchConnection> connection, std::string applName,
                 std::string attrGroup)
    : kind_(kind),
      connection_(std::move(connection)),
      applName_(std::move(applName)),
      attrGroup_(std::move(attrGroup)) {}

// A data wait on a shared connection is known by its tag and has no connection of its own. The
// methods below test shared_ to choose between the two forms, so a wait has either shared_ or
// connection_.
DchWait::DchWait(std::shared_ptr<DchSharedDataWaits> shared, uint32_t tag, std::string applName,
                 std::string attrGroup)
    : kind_(kData),
      shared_(std::move(shared)),
      tag_(tag),
      applName_(std::move(applName)),
      attrGroup_(std::move(attrGroup)) {}

DchWait::~DchWait() {
  // Gives the tag back to the shared waits. A wait of the other form closes nothing here, as its
  // connection_ is destroyed along with it.
  if (shared_) shared_->leave(tag_);
}

// Makes a blocked or later next() return -1 but frees nothing; the wait must still be destroyed.
// For a shared wait only its own tag is cancelled, so the others on that connection go on.
void DchWait::cancel() {
  if (shared_) {
    shared_->cancel(tag_);
  } else {
    connection_->cancel();
  }
}

bool DchWait::cancelled() const {
  return shared_ ? shared_->cancelled(tag_) : connection_->cancelled();
}

int DchWait::next(std::vector<uint8_t>& message, int timeoutMs) {
  if (shared_) return shared_->next(tag_, message, timeoutMs);
  // Tested before the kept messages, so a cancelled wait returns -1 even when messages are still
  // stored.
  if (connection_->cancelled()) return -1;
  if (!kept_.empty()) {
    // Messages that confirm() set aside arrived earlier than what is still on the connection, so
    // they are handed out first and in their order of arrival.
    message = std::move(kept_.front());
    kept_.erase(kept_.begin());
    return 0;
  }
  return waitResult(connection_->receive(message, timeoutMs));
}

// Checks that the DCH answers on this wait's connection by asking for an application's attributes.
// The content of the answer is discarded and its arrival is what counts. The result uses the same
// numbers as next().
int DchWait::confirm(const std::string& application, int timeoutMs) {
  if (shared_) return shared_->confirm(application, timeoutMs);
  DchMessageBuilder w = newRequest(dch::dc_getApplAttributes);
  w.addText(dch::DCH_applName, application);
  // One deadline covers both the send and the answer. A negative time-out counts as 0 here.
  DchConnection::TimePoint deadline = connection_->deadlineAfter(std::max(timeoutMs, 0));
  if (w.failed() || !connection_->send(w.bytes(), deadline)) return 1;
  return waitResult(connection_->receiveUntil(deadline, [this](std::vector<uint8_t>& message) {
    if (firstTag(message) == dch::DCH_infoText) return true;
    // A message that belongs to the wait itself may arrive before the answer. It is stored for
    // next(), since dropping it would lose an event.
    kept_.push_back(std::move(message));
    return false;
  }));
}

// ==== the process-wide library ================================================================

int DCH_api_init() { return DCH_api_init(DchEndpoint::fromSettings()); }

void dcCancelInformationRequests() {
  InformationRequests& requests = informationRequests();
  std::lock_guard<std::mutex> lock(requests.mutex);
  // The flag stays set after the running requests are cancelled, so information requests that
  // start later fail too, until DCH_api_init clears it. Holding the lock through the loop keeps
  // the connections alive while they are cancelled.
  requests.cancelled = true;
  for (DchConnection* connection : requests.open) connection->cancel();
  DchSharedDataWaits::cancelPlacements();
}

int DCH_api_init(const DchEndpoint& endpoint, zox::Clock& clock) {
  {
    InformationRequests& requests = informationRequests();
    std::lock_guard<std::mutex> lock(requests.mutex);
    // Lifts an earlier dcCancelInformationRequests before the new client is set; otherwise each
    // information request on the new client would be cancelled at once.
    requests.cancelled = false;
  }
  DchSharedDataWaits::resumePlacements();
  DefaultClient& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  // The client that was there is released, not cancelled: calls that hold it finish against the
  // old endpoint. Waits that are already open keep the connections they have.
  d.client = std::make_shared<DchClient>(endpoint, clock);
  LOQ1_TRACE(loq1::kFlow, "DCH client library set for %s port %u, time-out %d seconds.",
             endpoint.host.c_str(), static_cast<unsigned>(endpoint.port),
             endpoint.timeoutSeconds);
  return 0;
}

void DCH_api_destroy() {
  std::shared_ptr<DchClient> closing;
  {
    DefaultClient& d = defaults();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Taken out under the lock and cancelled after it is released, so other threads can use the
    // default meanwhile. Cancelling ends calls that queue for the client's connection or are
    // blocked in it; waits have other connections and must be cancelled through their own
    // functions.
    closing = std::move(d.client);
  }
  if (closing) closing->cancel();
}

DchEndpoint dchDefaultEndpoint() { return defaultClient()->endpoint(); }

namespace {

// One information request on a connection of its own.
int infoRequest(uint16_t requestType, int* length, char** text, const char* applName) {
  // The outputs are cleared before the checks, so a failure leaves length 0 and a null text. On
  // DCH_OK the text belongs to the caller, who releases it with std::free because it is allocated
  // with malloc.
  if (length != nullptr) *length = 0;
  if (text != nullptr) *text = nullptr;
  if (length == nullptr || text == nullptr) return dch::DCH_FAILED;
  // Only the request for the list of applications makes sense without a name; it is then sent
  // without the DCH_applName field.
  if (applName == nullptr && requestType != dch::dc_getApplications) {
    return dch::DCH_ALREADY_OR_MISSING;
  }
  std::shared_ptr<DchClient> client = defaultClient();
  DchEndpoint endpoint = client->endpoint();
  // Created but not yet connected, which is why openDefault is not used here. Registering the
  // connection before it connects lets dcCancelInformationRequests interrupt the connecting as
  // well as the wait for the answer.
  std::unique_ptr<DchConnection> connection = DchConnection::create(client->clock());
  if (!connection) return dch::DCH_FAILED;
  InformationRequest inProgress(connection.get());
  if (!connection->connect(endpoint, connection->deadlineAfter(timeoutMsOf(endpoint)), nullptr)) {
    return dch::DCH_FAILED;
  }
  DchMessageBuilder w = newRequest(requestType);
  if (applName != nullptr) w.addText(dch::DCH_applName, applName);
  if (!sendRequest(*connection, requestBytes(w))) return dch::DCH_FAILED;
  int answer = dch::DCH_FAILED;
  DchConnection::Result result =
      connection->receiveUntil(timeoutMsOf(endpoint), [&](std::vector<uint8_t>& message) {
        DchField field;
        int tag = firstTag(message, &field);
        if (tag != dch::DCH_infoText) {
          LOQ1_TRACE(loq1::kError, "Error: unexpected answer, first field tag %d.", tag);
          // A well-formed message of another kind is passed over and the wait goes on within the
          // same time-out. A malformed one ends it, and `answer` is still DCH_FAILED.
          return tag < 0;
        }
        // One more byte than the field holds, for the terminator that *length does not count: the
        // text "abc" takes 4 bytes and gives length 3. An empty field still gives a valid empty
        // string.
        char* copy = static_cast<char*>(std::malloc(field.length + 1));
        // Ends the receive with `answer` unchanged, so running out of memory is returned as
        // DCH_FAILED.
        if (copy == nullptr) return true;
        std::memcpy(copy, field.value, field.length);
        copy[field.length] = '\0';
        *text = copy;
        *length = static_cast<int>(field.length);
        answer = dch::DCH_OK;
        return true;
      });
  if (result == DchConnection::kTimedOut) return kDchTimedOut;
  if (result != DchConnection::kMessage) return dch::DCH_FAILED;
  return answer;
}

// The next message of a wait of `kind`, read by `parse` into `*out`: 0, -1 cancelled, 2 time-out,
// 1 failure (a null or other wait, or a message that does not parse, traced as not being `what`).
template <typename Parsed>
int nextParsed(DchWait* wait, DchWait::Kind kind, Parsed* out, int timeoutMs,
               bool (*parse)(const std::vector<uint8_t>& message, Parsed* out),
               const char* waitName, const char* what) {
  // The kind is tested before anything is received. Otherwise a wait of another kind would lose a
  // message that its own function should have read.
  if (wait == nullptr || out == nullptr || wait->kind() != kind) return 1;
  std::vector<uint8_t> message;
  int result = wait->next(message, timeoutMs);
  if (result != 0) return result;
  if (parse(message, out)) return 0;
  LOQ1_TRACE(loq1::kError, "Error: a message of %zu bytes on the %s wait is not %s.",
             message.size(), waitName, what);
  // The message has already been taken from the wait, so a later call goes on with the one after
  // it.
  return 1;
}

// Opens a wait whose request gets no status reply, so a non-null result means that the request was
// sent, not that the DCH accepted it. The caller owns the wait and ends it with dchWaitDestroy.
DchWait* openWait(DchWait::Kind kind, const std::vector<uint8_t>& request, std::string applName,
                  std::string attrGroup) {
  std::unique_ptr<DchConnection> connection = openDefault();
  if (!connection || !sendRequest(*connection, request)) return nullptr;
  return new DchWait(kind, std::move(connection), std::move(applName), std::move(attrGroup));
}

}  // namespace

int dc_getApplications(int* length, char** text, const char* applName, int) {
  return infoRequest(dch::dc_getApplications, length, text, applName);
}
int dc_getApplAttributes(int* length, char** text, const char* applName, int) {
  return infoRequest(dch::dc_getApplAttributes, length, text, applName);
}
int dc_getApplHelp(int* length, char** text, const char* applName, int) {
  return infoRequest(dch::dc_getApplHelp, length, text, applName);
}

// Places a data wait among those that share connections to the default client's endpoint. Tag 0
// means that no place was given; any other tag belongs to the returned wait, whose destructor
// gives it back.
DchWait* dc_waitOnDataInitialize(const char* applName, const char* attrGroup) {
  if (applName == nullptr || attrGroup == nullptr) return nullptr;
  std::shared_ptr<DchClient> client = defaultClient();
  std::shared_ptr<DchSharedDataWaits> shared =
      DchSharedDataWaits::forEndpoint(client->endpoint(), client->clock());
  if (!shared) return nullptr;
  uint32_t tag = shared->park(applName, attrGroup);
  if (tag == 0) return nullptr;
  return new DchWait(std::move(shared), tag, applName, attrGroup);
}

int dc_waitOnData(DchWait* wait, uint8_t* buffer, size_t size) {
  if (wait == nullptr || buffer == nullptr || wait->kind() != DchWait::kData) return 1;
  for (;;) {
    std::vector<uint8_t> message;
    int result = wait->next(message, -1);
    // Cancellation keeps its own value, -1; the other results that are not a message, a time-out
    // (2) included, become 1.
    if (result != 0) return result == -1 ? -1 : 1;
    int tag = firstTag(message);
    // A data message begins with DCH_sourceName. Other readable messages are traced and skipped,
    // and only a malformed one ends the call.
    if (tag != dch::DCH_sourceName) {
      LOQ1_TRACE(loq1::kFlow, "Skipping a message of %zu bytes on the data wait for <%s/%s>.",
                 message.size(), wait->applName().c_str(), wait->attrGroup().c_str());
      if (tag < 0) return 1;
      continue;
    }
    // The size compared and copied is that of the whole message, the 4-byte length word at its
    // start included, so the buffer must have room for it too. A message that is too large is
    // lost, since it has already left the wait.
    if (message.size() > size) {
      LOQ1_TRACE(loq1::kError,
                 "Error: data message of %zu bytes for <%s/%s> exceeds the buffer of %zu bytes.",
                 message.size(), wait->applName().c_str(), wait->attrGroup().c_str(), size);
      return 1;
    }
    std::memcpy(buffer, message.data(), message.size());
    return 0;
  }
}

int dchWaitCancel(DchWait* wait) {
  if (wait == nullptr) return 1;
  wait->cancel();
  return 0;
}

// Frees the wait, so the pointer must not be used again. If another thread is blocked in the wait,
// cancel it first and destroy it only after that call has returned.
int dchWaitDestroy(DchWait* wait) {
  if (wait == nullptr) return 1;
  delete wait;
  return 0;
}

int dc_waitOnDataCancel(DchWait* wait) { return dchWaitCancel(wait); }
int dc_waitOnDataDestroy(DchWait* wait) { return dchWaitDestroy(wait); }

DchWait* dc_waitForDPStatusInitialize() {
  DchMessageBuilder w = newRequest(dch::dc_waitForDPStatus);
  w.addInt32(dch::DCH_status, 1);
  return openWait(DchWait::kDPStatus, requestBytes(w), "", "");
}

// Reads five texts in a fixed order, then a 2-byte request type, and accepts nothing after it.
// When the result is false, the fields read before the mismatch have already been written to
// *event.
bool dcParseDPStatusMessage(const std::vector<uint8_t>& message, DchDPStatus* event) {
  DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
  DchField field;
  const uint16_t order[] = {dch::DCH_applName, dch::DCH_attrGroup, dch::DCH_sourceName,
                            dch::DCH_hostAddr, dch::DCH_hostInfo};
  std::string* targets[] = {&event->applName, &event->attrGroup, &event->sourceName,
                            &event->hostAddr, &event->hostInfo};
  const size_t limits[] = {dch::kApplNameMax, dch::kAttrGroupMax, dch::kSourceNameMax,
                           dch::kHostAddrMax, dch::kHostInfoMax};
  // The index ties together a tag, its target and its length limit. A new text field needs an
  // entry at the same place in the three arrays and a higher loop bound.
  for (int i = 0; i < 5; ++i) {
    if (reader.next(&field) != order[i]) return false;
    *targets[i] = field.text(limits[i]);
  }
  if (reader.next(&field) != dch::DCH_requestType || field.length != 2) return false;
  // The cast keeps the value unsigned: the 16 bits of -2 are stored as 65534.
  event->requestType = static_cast<uint16_t>(field.asInt16());
  return reader.next(&field) == 0;
}

int dcWaitForDPStatusEvent(DchWait* wait, DchDPStatus* event, int timeoutMs) {
  return nextParsed(wait, DchWait::kDPStatus, event, timeoutMs, dcParseDPStatusMessage,
                    "provider-status", "a provider-status message");
}

// Writes six parts separated by commas, the inverse of dcSplitDPStatus. An application "a,b" with
// group G, source S, no host address or host information and request type 3 gives
// "a%2Cb,G,S,,NULL,3". The word NULL stands for empty host information and comes back from the
// split as that word.
std::string dcFormatDPStatus(const DchDPStatus& event) {
  return encodeField(event.applName) + "," + encodeField(event.attrGroup) + "," +
         encodeField(event.sourceName) + "," + encodeField(event.hostAddr) + "," +
         encodeField(event.hostInfo.empty() ? std::string("NULL") : event.hostInfo) + "," +
         std::to_string(event.requestType);
}

std::optional<DchDPStatus> dcSplitDPStatus(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // For the last part there is no comma, and a count of npos takes the rest of the text. Empty
    // parts are kept, so the number of parts is the number of commas plus one.
    parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Commas inside a field are escaped, so a well-formed text splits into exactly six parts. One to
  // five digits cover the 16-bit types up to 65535 and keep atoi below, far from overflow; the
  // digit check also keeps out the signs and spaces that atoi would accept.
  if (parts.size() != 6 || parts[5].empty() || parts[5].size() > 5) return std::nullopt;
  for (char c : parts[5]) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  DchDPStatus event;
  std::string* targets[] = {&event.applName, &event.attrGroup, &event.sourceName,
                            &event.hostAddr, &event.hostInfo};
  for (int i = 0; i < 5; ++i) {
    std::optional<std::string> decoded = decodeField(parts[i]);
    if (!decoded) return std::nullopt;
    *targets[i] = *decoded;
  }
  event.requestType = std::atoi(parts[5].c_str());
  return event;
}

std::optional<std::string> dc_waitForDPStatus(DchWait* wait) {
  DchDPStatus event;
  // Cancellation and failure both end in nullopt. A caller that must tell them apart uses
  // dcWaitForDPStatusEvent.
  if (dcWaitForDPStatusEvent(wait, &event, -1) != 0) return std::nullopt;
  return dcFormatDPStatus(event);
}

int dc_waitForDPStatusCancel(DchWait* wait) { return dchWaitCancel(wait); }
int dc_waitForDPStatusDestroy(DchWait* wait) { return dchWaitDestroy(wait); }

int dc_provideAction(uint16_t actionType, const char* owner, const char* node,
                     const char* subnode, const char* name, int32_t actionID, uint16_t utf8,
                     const char* parameters) {
  if (owner == nullptr || node == nullptr || subnode == nullptr || name == nullptr) return 1;
  return defaultClient()->dc_provideAction(actionType, owner, node, subnode, name, actionID, utf8,
                                           parameters);
}

// Waits for an action's status and, while that is pending, for its results message. DCH_OK means
// that an outcome was received, not that the action succeeded; *actionStatus holds what the DCH
// reported.
int dc_waitForActionResults(int32_t actionID, int* actionStatus, std::string* resultText,
                            int timeoutMs) {
  if (actionStatus == nullptr) return dch::DCH_FAILED;
  *actionStatus = dch::DCH_FAILED;
  if (resultText != nullptr) resultText->clear();
  DchMessageBuilder w = newRequest(dch::dc_waitForActionResults);
  w.addInt32(dch::DCH_actionID, actionID);
  std::unique_ptr<DchConnection> connection = openDefault();
  if (!connection || !sendRequest(*connection, requestBytes(w))) {
    return dch::DCH_FAILED;
  }
  bool haveStatus = false;
  int answer = dch::DCH_FAILED;
  DchConnection::Result result =
      connection->receiveUntil(timeoutMs, [&](std::vector<uint8_t>& message) {
        DchField field;
        // Another kind of first field ends the receive, and `answer` is still DCH_FAILED.
        if (firstTag(message, &field) != dch::DCH_status) return true;
        // Both messages of this exchange begin with DCH_status, and the length tells them apart: 4
        // bytes is the status itself, any other length is the text of the results. A second 4-byte
        // status is ignored.
        if (field.length == 4) {
          if (haveStatus) return false;
          haveStatus = true;
          *actionStatus = field.asInt32();
          // With status 1 the callback keeps receiving until the results arrive, and they do not
          // change *actionStatus. Any other status is final and ends the wait without a text.
          if (*actionStatus == 1) return false;  // pending: its results message follows
          answer = dch::DCH_OK;
          return true;
        }
        // The results message: the provider's text in a zero-padded value, then the identifier
        // of the action the results belong to. Results of another action are not ours.
        std::string text = field.text(dch::kActionResultMax);
        // A second reader starts from the beginning, because firstTag returns only the first
        // field. The text is read past again to reach the action identifier behind it.
        DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
        DchField skipped;
        DchField idField;
        if (reader.next(&skipped) != dch::DCH_status ||
            reader.next(&idField) != dch::DCH_actionID || idField.length != 4 ||
            idField.asInt32() != actionID) {
          return false;
        }
        if (resultText != nullptr) *resultText = text;
        // Results that overtake the status have their text stored, but the call still waits for
        // the status.
        if (!haveStatus) return false;
        answer = dch::DCH_OK;
        return true;
      });
  if (result == DchConnection::kTimedOut) return kDchTimedOut;
  if (result != DchConnection::kMessage) return dch::DCH_FAILED;
  return answer;
}

int dc_deferReportRequest(int32_t actionID, uint32_t objectPtr, int32_t time,
                          const char* applKey, const char* tableName, const char* source) {
  if (applKey == nullptr || tableName == nullptr || source == nullptr) return 1;
  return defaultClient()->dc_deferReportRequest(actionID, objectPtr, time, applKey, tableName,
                                                source);
}

int dc_sendApplNameList() { return defaultClient()->dc_sendApplNameList(); }

// Unlike openWait, it waits for the DCH's status reply before it returns a wait. On refusal the
// result is null and *status holds the DCH's reason; if no readable reply comes, *status stays
// DCH_FAILED.
DchWait* dp_waitForActionInitialize(uint16_t actionType, const char* source, int* status) {
  setStatus(status, dch::DCH_FAILED);
  if (source == nullptr) return nullptr;
  DchMessageBuilder w = newRequest(dch::dp_waitForAction);
  w.addInt16(dch::DCH_actionType, static_cast<int16_t>(actionType));
  w.addText(dch::DCH_sourceName, source);
  // Tested before a connection is opened, so a request that cannot be built costs no connecting.
  if (w.failed()) return nullptr;
  DchEndpoint endpoint = dchDefaultEndpoint();
  std::unique_ptr<DchConnection> connection = openDefault();
  if (!connection || !sendRequest(*connection, requestBytes(w))) return nullptr;
  std::vector<uint8_t> reply;
  if (connection->receive(reply, timeoutMsOf(endpoint)) != DchConnection::kMessage) {
    return nullptr;
  }
  int replyStatus = 0;
  uint32_t handle = 0;
  if (!parseStatusReply(reply, &replyStatus, &handle)) return nullptr;
  setStatus(status, replyStatus);
  if (replyStatus != dch::DCH_OK) return nullptr;
  // The connection that carried the reply goes on to carry the actions. The source is stored where
  // a data wait has its attribute group, and the application name stays empty.
  return new DchWait(DchWait::kAction, std::move(connection), "", source);
}

// Expects the fields in the fixed order of an action message, and checks the length of each number
// after the request type. The parameters are optional, but a field after them makes the message
// invalid. On false, *action may be partly filled.
bool dcParseActionMessage(const std::vector<uint8_t>& message, DchAction* action) {
  DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
  DchField field;
  if (reader.next(&field) != dch::DCH_requestType || field.asInt16() != dch::dp_actionMessage) {
    return false;
  }
  if (reader.next(&field) != dch::DCH_actionType || field.length != 2) return false;
  action->actionType = static_cast<uint16_t>(field.asInt16());
  if (reader.next(&field) != dch::DCH_actionOwner) return false;
  action->owner = field.text(dch::kActionOwnerMax);
  if (reader.next(&field) != dch::DCH_sourceName) return false;
  action->node = field.text(dch::kActionNodeMax);
  if (reader.next(&field) != dch::DCH_actionName) return false;
  action->name = field.text(dch::kActionNameMax);
  if (reader.next(&field) != dch::DCH_actionID || field.length != 4) return false;
  action->actionID = field.asInt32();
  if (reader.next(&field) != dch::DCH_actionUTF8 || field.length != 2) return false;
  action->utf8 = static_cast<uint16_t>(field.asInt16());
  // Cleared first, so that an action object used again does not keep the parameters of the action
  // before.
  action->parameters.clear();
  int tag = reader.next(&field);
  if (tag == dch::DCH_actionParms) {
    action->parameters = field.text(dch::kActionParmsMax);
    tag = reader.next(&field);
  }
  return tag == 0;
}

int dp_waitForAction(DchWait* wait, DchAction* action, int timeoutMs) {
  return nextParsed(wait, DchWait::kAction, action, timeoutMs, dcParseActionMessage, "action",
                    "an action");
}

DchWait* dp_getApplNameListInitialize(const char* source) {
  if (source == nullptr) return nullptr;
  DchMessageBuilder w = newRequest(dch::dp_getApplNameList);
  w.addText(dch::DCH_sourceName, source);
  if (w.failed()) return nullptr;
  return openWait(DchWait::kApplNameList, requestBytes(w), "", source);
}

int dp_getApplNameList(DchWait* wait, std::string* list, int timeoutMs) {
  if (wait == nullptr || list == nullptr || wait->kind() != DchWait::kApplNameList) return 1;
  std::vector<uint8_t> message;
  int result = wait->next(message, timeoutMs);
  if (result != 0) return result;
  DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
  DchField field;
  // asInt16 is signed, so the constant is cast to the same type; without the cast a type above
  // 32767 would not compare equal. The type is that of dc_getApplNameList, the request
  // dc_sendApplNameList sends.
  if (reader.next(&field) != dch::DCH_requestType ||
      field.asInt16() != static_cast<int16_t>(dch::dc_getApplNameList) ||
      reader.next(&field) != dch::DCH_applNameList) {
    return 1;
  }
  *list = field.text(kDchClientMaxMessage);
  return 0;
}

int dp_register(int* status, const DchApplicationDefinition& application) {
  return defaultClient()->dp_register(status, application);
}

int dp_online(int* status, uint32_t* handle, const char* application, const char* group,
              const char* source) {
  if (application == nullptr || group == nullptr) {
    setStatus(status, dch::DCH_FAILED);
    return 1;
  }
  // A null source becomes an empty string, which the client's method leaves out of the request.
  return defaultClient()->dp_online(status, handle, application, group,
                                    source != nullptr ? source : "");
}

int dp_offline(int* status, uint32_t handle) {
  return defaultClient()->dp_offline(status, handle);
}

int dp_unregister(int* status, const char* application) {
  if (application == nullptr) {
    setStatus(status, dch::DCH_FAILED);
    return 1;
  }
  return defaultClient()->dp_unregister(status, application);
}

// Appends one attribute, a name field and a value field, to a row that dp_actionData can send.
// Start with rowSize 0 and call it once per attribute. On failure row and rowSize are unchanged.
int dp_formatData(int* status, std::vector<uint8_t>& row, uint32_t& rowSize,
                  const char* attrName, const void* value, uint32_t length, char typeLetter) {
  setStatus(status, dch::DCH_FAILED);
  // rowSize counts the valid bytes at the start of the row. If it were larger than the row, the
  // resize below would fill the gap with zero bytes that are not fields.
  if (attrName == nullptr || *attrName == '\0' || value == nullptr || rowSize > row.size()) {
    return 1;
  }
  bool integer = dchIsIntegerType(typeLetter);
  if (integer && length != 2 && length != 4) return 1;
  // For a value that is not an integer, length 0 means a text ended by a zero byte, which is then
  // measured. Bytes without such an end must come with their length.
  if (!integer && length == 0) length = static_cast<uint32_t>(std::strlen(static_cast<const char*>(value)));
  DchMessageBuilder w(kDchClientMaxMessage, DchMessageBuilder::Storage::kGrowing);
  w.addText(dch::DCH_attrName, attrName);
  w.addValue(dch::DCH_attrValue, value, length, typeLetter);
  if (w.failed()) return 1;
  std::vector<uint8_t> fields = w.fields();
  // Keeps the row alone within the largest message. dp_data applies the same limit to the row
  // together with the handle and control field, so a row close to it can still be refused there.
  if (rowSize + fields.size() > kDchClientMaxMessage) return 1;
  // Drops whatever lies behind the valid part before appending. A row of 100 bytes with rowSize 40
  // that gets 20 bytes of fields ends with both its size and rowSize at 60.
  row.resize(rowSize);
  row.insert(row.end(), fields.begin(), fields.end());
  rowSize = static_cast<uint32_t>(row.size());
  setStatus(status, dch::DCH_OK);
  return 0;
}

int dp_actionData(int* status, uint32_t handle, uint16_t controlField,
                  const std::vector<uint8_t>& row, int rowCount, int) {
  // A call carries exactly one row; any other count is refused before the default client is
  // reached.
  if (rowCount != 1) {
    setStatus(status, dch::DCH_FAILED);
    return 1;
  }
  return defaultClient()->dp_data(status, handle, controlField, row);
}

int dp_provideActionResults(int* status, int32_t actionID, int32_t actionStatus,
                            const char* resultText) {
  return defaultClient()->dp_provideActionResults(status, actionID, actionStatus,
                                                  resultText != nullptr ? resultText : "");
}
