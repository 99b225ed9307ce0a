#include "platform/dchclient/dch_shared_waits.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/sockets.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace {

constexpr auto kInjectedClockLook = std::chrono::milliseconds(10);
constexpr size_t kReadSize = 64 * 1024;

struct Hubs {
  std::mutex mutex;
  // One open hub per endpoint; a hub leaves when its last wait does.
  std::map<std::string, std::weak_ptr<DchSharedDataWaits>> open;
};

Hubs& hubs() {
  static Hubs* all = new Hubs();  // never destroyed: waits may end during exit
  return *all;
}

std::string endpointKey(const DchEndpoint& endpoint) {
  return endpoint.host + ":" + std::to_string(endpoint.port);
}

// The tag a data message or a refusal ends with (DCH_objectPtr), or 0.
uint32_t trailingTag(const std::vector<uint8_t>& message, int* firstTag) {
  DchMessageReader reader(message.data(), message.size(), kDchLengthWordSize);
  DchField field;
  uint32_t tag = 0;
  *firstTag = 0;
  for (int fieldTag; (fieldTag = reader.next(&field)) > 0;) {
    if (*firstTag == 0) *firstTag = fieldTag;
    tag = fieldTag == dch::DCH_objectPtr && field.length == 4 ? field.asUInt32() : 0;
  }
  return tag;
}

}  // namespace

std::shared_ptr<DchSharedDataWaits> DchSharedDataWaits::forEndpoint(const DchEndpoint& endpoint,
                                                                      zox::Clock& clock) {
  Hubs& all = hubs();
  std::lock_guard<std::mutex> lock(all.mutex);
  const std::string key = endpointKey(endpoint);
  if (auto existing = all.open[key].lock()) {
    std::lock_guard<std::mutex> hubLock(existing->mutex_);
    if (!existing->failed_ && &existing->clock_ == &clock) return existing;
  }
  std::shared_ptr<DchSharedDataWaits> hub(new DchSharedDataWaits(endpoint, clock));
  if (!hub->connect()) return nullptr;
  hub->reader_ = std::thread([raw = hub.get()] { raw->readLoop(); });
  all.open[key] = hub;
  return hub;
}

DchSharedDataWaits::DchSharedDataWaits(const DchEndpoint& endpoint, zox::Clock& clock)
    : endpoint_(endpoint), clock_(clock) {}

DchSharedDataWaits::~DchSharedDataWaits() {
  stopping_.store(true);
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  ownEnds_.release();
  if (tcp_ >= 0) ::close(tcp_);
  if (wake_ >= 0) ::close(wake_);
}

bool DchSharedDataWaits::connect() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return false;
  sockaddr_in server{};
  if (ZOX0_ConvertNameToAddr(endpoint_.host.c_str(), endpoint_.port, &server) == 0) {
    LOQ1_TRACE(loq1::kError, "Error: ZOX0_ConvertNameToAddr failed for[%s]",
               endpoint_.host.c_str());
    return false;
  }
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (tcp_ < 0) return false;
  // Registered before it connects: the DCH decides at each park whose wait it is.
  if (int problem = ownEnds_.bind(tcp_, server, 0); problem != 0) {
    LOQ1_TRACE(loq1::kError, "Error: shared data-wait connection to %s:%u not bound, errno=%d",
               endpoint_.host.c_str(), static_cast<unsigned>(endpoint_.port), problem);
    return false;
  }
  if (::connect(tcp_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      LOQ1_TRACE(loq1::kError, "Error: shared data-wait connection to %s:%u failed, errno=%d",
                 endpoint_.host.c_str(), static_cast<unsigned>(endpoint_.port), errno);
      return false;
    }
    pollfd fds{tcp_, POLLOUT, 0};
    int waited = ::poll(&fds, 1, endpoint_.timeoutSeconds * 1000);
    int problem = 0;
    socklen_t length = sizeof problem;
    if (waited <= 0 || ::getsockopt(tcp_, SOL_SOCKET, SO_ERROR, &problem, &length) != 0 ||
        problem != 0) {
      LOQ1_TRACE(loq1::kError, "Error: shared data-wait connection to %s:%u failed, errno=%d",
                 endpoint_.host.c_str(), static_cast<unsigned>(endpoint_.port),
                 waited <= 0 ? ETIMEDOUT : problem);
      return false;
    }
  }
  LOQ1_TRACE(loq1::kFlow, "Shared data-wait connection to %s:%u opened from port %u",
             endpoint_.host.c_str(), static_cast<unsigned>(endpoint_.port),
             static_cast<unsigned>(ntohs(ownEnds_.local().sin_port)));
  return true;
}

bool DchSharedDataWaits::send(const std::vector<uint8_t>& message) {
  std::lock_guard<std::mutex> turn(sendMutex_);
  return sendWithTurn(message);
}

bool DchSharedDataWaits::sendWithTurn(const std::vector<uint8_t>& message) {
  if (message.empty()) return false;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(endpoint_.timeoutSeconds);
  while (sent < message.size()) {
    ssize_t n = ::send(tcp_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fds{tcp_, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&fds, 1, static_cast<int>(left.count())) > 0) continue;
    }
    // A request left half-sent has cost the stream its framing: the connection is given up.
    LOQ1_TRACE(loq1::kError, "Error: shared data-wait connection: sent %zu of %zu bytes, errno=%d",
               sent, message.size(), errno);
    ::shutdown(tcp_, SHUT_RDWR);
    fail();
    return false;
  }
  return true;
}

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
    waits_.erase(tag);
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
  auto deadline = clock_.now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (clock_.now() >= deadline) return false;
    condition.wait_for(lock, kInjectedClockLook);
  }
  return true;
}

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
    wait->bytes -= message.size();
    queuedBytes_ -= message.size();
    return 0;
  }
  return 1;
}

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
    queuedBytes_ -= wait->bytes;
    waits_.erase(found);
    failed = failed_;
  }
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

void DchSharedDataWaits::fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return;
  failed_ = true;
  for (auto& [tag, wait] : waits_) wait->arrived.notify_all();
  confirmed_.notify_all();
}

void DchSharedDataWaits::readLoop() {
  std::vector<uint8_t> pending;
  std::vector<uint8_t> chunk(kReadSize);
  while (!stopping_.load()) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    ssize_t n = ::recv(tcp_, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      LOQ1_TRACE(loq1::kError, "Error: the DCH closed the shared data-wait connection, errno=%d",
                 n < 0 ? errno : 0);
      break;
    }
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
    size_t offset = 0;
    while (pending.size() - offset >= kDchLengthWordSize) {
      uint32_t total = dchMessageLength(pending.data() + offset, pending.size() - offset);
      if (total < kDchLengthWordSize || total > kDchClientMaxMessage) {
        LOQ1_TRACE(loq1::kError,
                   "Error: message of %u bytes on the shared data-wait connection; closed", total);
        fail();
        return;
      }
      if (pending.size() - offset < total) break;
      std::vector<uint8_t> message(pending.begin() + offset, pending.begin() + offset + total);
      offset += total;
      dispatch(message);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  fail();
}

void DchSharedDataWaits::dispatch(std::vector<uint8_t>& message) {
  int firstTag = 0;
  uint32_t tag = trailingTag(message, &firstTag);
  std::lock_guard<std::mutex> lock(mutex_);
  if (firstTag == dch::DCH_infoText) {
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
  while (!wait.messages.empty() &&
         (wait.bytes + message.size() > kDchSharedWaitQueueBytes ||
          queuedBytes_ + message.size() > kDchSharedWaitsQueueBytes)) {
    LOQ1_TRACE(loq1::kError,
               "Error: data wait for <%s/%s> holds %zu bytes not taken (%zu for all); its oldest "
               "row dropped.",
               wait.applName.c_str(), wait.attrGroup.c_str(), wait.bytes, queuedBytes_);
    wait.bytes -= wait.messages.front().size();
    queuedBytes_ -= wait.messages.front().size();
    wait.messages.pop_front();
  }
  wait.bytes += message.size();
  queuedBytes_ += message.size();
  wait.messages.push_back(std::move(message));
  wait.arrived.notify_one();
}
