/*
 * Lets many data waits for one DCH endpoint share a single TCP connection, held by a hub that
 * forEndpoint() finds or connects. park() registers a wait under a tag and sends its request; the
 * hub's reader thread passes incoming messages to dispatch(), which files data by tag for next()
 * to pick up. leave() ends a wait, and confirm() waits for the answer to a request of its own on
 * the same stream. mutex_ guards the waits, counters and queues, sendMutex_ the sending. Where
 * both are needed sendMutex_ comes first, so send() must not be called with mutex_ held.
 */
#include "platform/dchclient/dch_shared_waits.h"

#include <arpa/inet.h>

#include <chrono>

#include "platform/agentutil/dch_codec.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

constexpr auto kInjectedClockLook = std::chrono::milliseconds(10);

struct Hubs {
  std::mutex mutex;
  // One open hub per endpoint; a hub leaves when its last wait does.
  std::map<std::string, std::weak_ptr<DchSharedDataWaits>> open;
  // The connections of the hubs being connected, by endpoint; callers for an endpoint whose hub
  // is being connected wait on `settled` for its outcome.
  std::map<std::string, DchConnection*> connecting;
  std::condition_variable settled;
  bool cancelled = false;  // cancelPlacements until resumePlacements
};

Hubs& hubs() {
  static Hubs* all = new Hubs();  // never destroyed: waits may end during exit
  return *all;
}

// The time-out is not part of the key: callers that differ only in timeoutSeconds share a hub, and
// the value of the caller that made it applies.
std::string endpointKey(const DchEndpoint& endpoint) {
  return endpoint.host + ":" + std::to_string(endpoint.port);
}

// What a queued message counts for against the bounds.
size_t footprint(const std::vector<uint8_t>& message) {
  // The fixed overhead makes small messages count for more than their bytes, so a flood of them
  // reaches the bounds too.
  return message.size() + kDchSharedWaitMessageOverhead;
}

// The tag a data message or a refusal ends with (DCH_objectPtr), or 0.
uint32_t trailingTag(const std::vector<uint8_t>& message, int* firstTag) {
  DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
  DchField field;
  uint32_t tag = 0;
  *firstTag = 0;
  for (int fieldTag; (fieldTag = reader.next(&field)) > 0;) {
    if (*firstTag == 0) *firstTag = fieldTag;
    // Only the last field counts: any field after DCH_objectPtr sets the tag back to 0.
    tag = fieldTag == dch::DCH_objectPtr && field.length == 4 ? field.asUInt32() : 0;
  }
  return tag;
}

}  // namespace

std::shared_ptr<DchSharedDataWaits> DchSharedDataWaits::forEndpoint(const DchEndpoint& endpoint,
                                                                      zox::Clock& clock) {
  Hubs& all = hubs();
  const std::string key = endpointKey(endpoint);
  std::unique_lock<std::mutex> lock(all.mutex);
  for (;;) {
    if (all.cancelled) return nullptr;
    if (all.connecting.count(key) != 0) {
      // Bounded by that connect's time-out, and ended by cancelPlacements.
      all.settled.wait(lock);
      // Looked at again from the top: after a failed connect the entry is gone, and this caller
      // may try a connect of its own.
      continue;
    }
    if (auto existing = all.open[key].lock()) {
      std::lock_guard<std::mutex> hubLock(existing->mutex_);
      // A failed hub, or one on another clock, is not reused. The new hub takes its place in
      // `open`, while callers that still hold the old one keep it alive.
      if (!existing->failed_ && &existing->clock_ == &clock) return existing;
    }
    break;
  }
  std::unique_ptr<DchConnection> connection = DchConnection::create(clock);
  if (!connection) return nullptr;
  std::shared_ptr<DchSharedDataWaits> hub(
      new DchSharedDataWaits(std::move(connection), endpoint, clock));
  all.connecting[key] = hub->connection_.get();
  // No lock is held while connecting: a stop, and the waits of other endpoints, go on meanwhile.
  lock.unlock();
  bool connected = hub->connect();
  lock.lock();
  // Removed before a failed hub is destroyed on return, so cancelPlacements() cannot reach a dead
  // connection through the map.
  all.connecting.erase(key);
  all.settled.notify_all();
  if (!connected) return nullptr;
  // The thread gets a raw pointer: a shared one would keep the hub alive while the thread runs,
  // and the destructor that stops the thread would not be reached.
  hub->reader_ = std::thread([raw = hub.get()] { raw->readLoop(); });
  all.open[key] = hub;
  return hub;
}

// Ends connects in progress and makes forEndpoint() return null until resumePlacements(). Hubs
// already open are not touched.
void DchSharedDataWaits::cancelPlacements() {
  Hubs& all = hubs();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.cancelled = true;
  for (auto& [key, connection] : all.connecting) connection->cancel();
  all.settled.notify_all();
}

void DchSharedDataWaits::resumePlacements() {
  Hubs& all = hubs();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.cancelled = false;
}

DchSharedDataWaits::DchSharedDataWaits(std::unique_ptr<DchConnection> connection,
                                       const DchEndpoint& endpoint, zox::Clock& clock)
    : endpoint_(endpoint), clock_(clock), connection_(std::move(connection)) {}

DchSharedDataWaits::~DchSharedDataWaits() {
  // readLoop() receives without a deadline, so the join could hang without this cancel before it.
  connection_->cancel();
  if (reader_.joinable()) reader_.join();
}

bool DchSharedDataWaits::connect() {
  std::string error;
  if (!connection_->connect(endpoint_,
                            connection_->deadlineAfter(endpoint_.timeoutSeconds * 1000), &error,
                            DchConnection::Sockets::kTcpOnly)) {
    LOQ1_TRACE(loq1::kError, "Error: shared data-wait connection to %s:%u failed: %s",
               endpoint_.host.c_str(), static_cast<unsigned>(endpoint_.port), error.c_str());
    return false;
  }
  // DchConnection registered the connection as this process's own before it connected: the
  // DCH decides at each park whose wait it is.
  LOQ1_TRACE(loq1::kFlow, "Shared data-wait connection to %s:%u opened from port %u",
             endpoint_.host.c_str(), static_cast<unsigned>(endpoint_.port),
             static_cast<unsigned>(connection_->localPort()));
  return true;
}

bool DchSharedDataWaits::send(const std::vector<uint8_t>& message) {
  std::lock_guard<std::mutex> turn(sendMutex_);
  return sendWithTurn(message);
}

// The caller must hold sendMutex_, which keeps requests of several threads from mixing in the
// stream.
bool DchSharedDataWaits::sendWithTurn(const std::vector<uint8_t>& message) {
  if (message.empty()) return false;
  // A request left half-sent has cost the stream its framing: the connection gives it up.
  if (connection_->send(message,
                        connection_->deadlineAfter(endpoint_.timeoutSeconds * 1000))) {
    return true;
  }
  fail();
  return false;
}

// Returns the wait's tag, or 0 when it could not be parked; this is why the tag counter skips 0
// when it wraps.
uint32_t DchSharedDataWaits::park(const std::string& applName, const std::string& attrGroup) {
  uint32_t tag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return 0;
    tag = nextTag_++;
    if (nextTag_ == 0) nextTag_ = 1;
    auto wait = std::make_shared<Wait>();
    wait->applName = applName;
    wait->attrGroup = attrGroup;
    // Registered before the request goes out, because the answer can reach the reader thread
    // before send() returns.
    waits_[tag] = wait;
  }
  DchMessageBuilder request =
      DchMessageBuilder::request(dch::dc_waitOnData, kDchClientMaxMessage,
                                 DchMessageBuilder::Storage::kGrowing);
  request.addText(dch::DCH_applName, applName);
  request.addText(dch::DCH_attrGroup, attrGroup);
  request.addInt32(dch::DCH_status, 1);
  request.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(tag));
  if (request.failed() || !send(request.bytes())) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = waits_.find(tag);
    if (found != waits_.end()) {
      setHeld(tag, *found->second, 0);
      waits_.erase(found);
    }
    return 0;
  }
  return tag;
}

template <typename Done>
bool DchSharedDataWaits::waitFor(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& condition, int timeoutMs, Done done) {
  if (timeoutMs < 0) {
    condition.wait(lock, done);
    return true;
  }
  if (clock_.isReal()) {
    return condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
  }
  // An injected clock does not wake the condition, so the clock and done() are looked at every 10
  // ms. done() comes first, so a time-out of 0 still succeeds when the condition already holds.
  auto deadline = clock_.now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (clock_.now() >= deadline) return false;
    condition.wait_for(lock, kInjectedClockLook);
  }
  return true;
}

// Returns 0 with a message, 2 on time-out, -1 when the wait was cancelled, and 1 when it is
// unknown, refused or its connection failed. A cancel comes before queued messages, but these come
// before a refusal or failure, so rows that arrived earlier are still handed out.
int DchSharedDataWaits::next(uint32_t tag, std::vector<uint8_t>& message, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = waits_.find(tag);
  if (found == waits_.end()) return 1;
  std::shared_ptr<Wait> wait = found->second;
  auto ready = [&] {
    return wait->cancelled || !wait->messages.empty() || wait->refused || failed_;
  };
  if (!waitFor(lock, wait->arrived, timeoutMs, ready)) return 2;
  if (wait->cancelled) return -1;
  if (!wait->messages.empty()) {
    message = std::move(wait->messages.front());
    wait->messages.pop_front();
    setHeld(tag, *wait, wait->bytes - footprint(message));
    return 0;
  }
  return 1;
}

// Only marks the wait and wakes its threads; leave() removes it and tells the DCH.
void DchSharedDataWaits::cancel(uint32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = waits_.find(tag);
  if (found == waits_.end()) return;
  found->second->cancelled = true;
  found->second->arrived.notify_all();
}

bool DchSharedDataWaits::cancelled(uint32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = waits_.find(tag);
  return found == waits_.end() || found->second->cancelled;
}

void DchSharedDataWaits::leave(uint32_t tag) {
  std::shared_ptr<Wait> wait;
  bool failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = waits_.find(tag);
    if (found == waits_.end()) return;
    wait = found->second;
    setHeld(tag, *wait, 0);
    waits_.erase(found);
    failed = failed_;
  }
  // After a failure or a refusal there is nothing to withdraw. Otherwise the request goes out with
  // mutex_ released, and messages that still arrive for the tag are skipped by dispatch().
  if (failed || wait->refused) return;
  DchMessageBuilder request =
      DchMessageBuilder::request(dch::dc_waitOnData, kDchClientMaxMessage,
                                 DchMessageBuilder::Storage::kGrowing);
  request.addText(dch::DCH_applName, wait->applName);
  request.addText(dch::DCH_attrGroup, wait->attrGroup);
  request.addInt32(dch::DCH_status, 0);
  request.addInt32(dch::DCH_objectPtr, static_cast<int32_t>(tag));
  if (!request.failed()) send(request.bytes());
}

int DchSharedDataWaits::confirm(const std::string& application, int timeoutMs) {
  DchMessageBuilder request =
      DchMessageBuilder::request(dch::dc_getApplAttributes, kDchClientMaxMessage,
                                 DchMessageBuilder::Storage::kGrowing);
  request.addText(dch::DCH_applName, application);
  if (request.failed()) return 1;
  uint64_t ticket;
  {
    // The ticket is taken in the order of the sends, as the DCH answers them in that order.
    std::lock_guard<std::mutex> turn(sendMutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A confirm is done when the count of answers reaches its ticket. With 3 sent and 1
      // answered, the next gets ticket 4 and needs 3 more answers. One that times out keeps its
      // place in the count, so its late answer is not taken for a later one's.
      ticket = ++confirmsSent_;
    }
    if (!sendWithTurn(request.bytes())) return 1;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!waitFor(lock, confirmed_, timeoutMs,
               [&] { return failed_ || confirmsAnswered_ >= ticket; })) {
    return 2;
  }
  return confirmsAnswered_ >= ticket ? 0 : 1;
}

// Acts on the first call only, from the reader or a sender. Afterwards park() returns 0 and all
// waiting threads have been woken to see the flag.
void DchSharedDataWaits::fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return;
  failed_ = true;
  for (auto& [tag, wait] : waits_) wait->arrived.notify_all();
  confirmed_.notify_all();
}

void DchSharedDataWaits::readLoop() {
  for (;;) {
    std::vector<uint8_t> message;
    DchConnection::Result result = connection_->receive(message, -1);
    if (result == DchConnection::kMessage) {
      dispatch(message);
      continue;
    }
    if (result == DchConnection::kClosed) {
      LOQ1_TRACE(loq1::kError, "Error: the DCH closed the shared data-wait connection");
    } else if (result == DchConnection::kMalformed) {
      LOQ1_TRACE(loq1::kError,
                 "Error: a message on the shared data-wait connection cannot be a DCH message; "
                 "closed");
    }
    break;
  }
  // Reached after a cancel too, so that threads in next() and confirm() do not wait for a reader
  // that has ended.
  fail();
}

// The first field tells the kind of message: DCH_infoText answers a confirm(), DCH_status refuses
// a wait, and anything else is data for the wait named by the trailing tag.
void DchSharedDataWaits::dispatch(std::vector<uint8_t>& message) {
  int firstTag = 0;
  uint32_t tag = trailingTag(message, &firstTag);
  std::lock_guard<std::mutex> lock(mutex_);
  if (firstTag == dch::DCH_infoText) {
    // An answer that no confirm() is owed is not counted; it would otherwise let the next ticket
    // pass early.
    if (confirmsAnswered_ < confirmsSent_) ++confirmsAnswered_;
    confirmed_.notify_all();
    return;
  }
  auto found = waits_.find(tag);
  if (tag == 0 || found == waits_.end()) {
    LOQ1_TRACE(loq1::kFlow, "Skipping a message of %zu bytes for no data wait (tag %u).",
               message.size(), tag);
    return;
  }
  Wait& wait = *found->second;
  if (firstTag == dch::DCH_status) {
    LOQ1_TRACE(loq1::kError, "Error: the DCH refused the data wait for <%s/%s>.",
               wait.applName.c_str(), wait.attrGroup.c_str());
    wait.refused = true;
    wait.arrived.notify_all();
    return;
  }
  enqueue(tag, wait, std::move(message));
  wait.arrived.notify_one();
}

// Makes room before adding, so the new message is not itself dropped here. The wait's own bound
// costs it its oldest rows, though a message above that bound still enters an emptied queue. The
// hub's bound then takes rows from whichever wait holds most: of two holding 900 and 200 bytes,
// the first loses a row.
void DchSharedDataWaits::enqueue(uint32_t tag, Wait& wait, std::vector<uint8_t>&& message) {
  const size_t cost = footprint(message);
  while (!wait.messages.empty() && wait.bytes + cost > kDchSharedWaitQueueBytes) {
    dropOldest(tag, wait);
  }
  // One message is never above the hub's bound, so this ends with room for it.
  while (!byBytes_.empty() && queuedBytes_ + cost > kDchSharedWaitsQueueBytes) {
    uint32_t largest = byBytes_.rbegin()->second;
    dropOldest(largest, *waits_.at(largest));
  }
  setHeld(tag, wait, wait.bytes + cost);
  wait.messages.push_back(std::move(message));
}

void DchSharedDataWaits::dropOldest(uint32_t tag, Wait& wait) {
  LOQ1_TRACE(loq1::kError,
             "Error: data wait for <%s/%s> holds %zu bytes not taken (%zu for all); its oldest "
             "row dropped.",
             wait.applName.c_str(), wait.attrGroup.c_str(), wait.bytes, queuedBytes_);
  setHeld(tag, wait, wait.bytes - footprint(wait.messages.front()));
  wait.messages.pop_front();
}

// Changes a wait's byte count together with byBytes_ and queuedBytes_, which must agree with it;
// mutex_ must be held. Going from 300 to 500 in a hub total of 1000 replaces the entry {300, tag}
// with {500, tag} and makes the total 1200. A wait with 0 bytes has no entry, so enqueue() does
// not pick an empty queue to drop from.
void DchSharedDataWaits::setHeld(uint32_t tag, Wait& wait, size_t bytes) {
  if (wait.bytes > 0) byBytes_.erase({wait.bytes, tag});
  queuedBytes_ = queuedBytes_ - wait.bytes + bytes;
  wait.bytes = bytes;
  if (bytes > 0) byBytes_.insert({bytes, tag});
}
