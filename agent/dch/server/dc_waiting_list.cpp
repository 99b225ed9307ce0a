#include "agent/dch/server/dc_waiting_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "agent/dch/registry/appl_ring.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/trace/trace.h"

namespace {

bool sameAddress(const DCwaitingListEntry& entry, const void* address, int32_t length) {
  return entry.clientAddrLen == length &&
         (length == 0 || std::memcmp(entry.clientAddr.data(), address, static_cast<size_t>(length)) == 0);
}

// The host part of an IPv4 socket address, or false when the address is not one.
bool hostOf(const void* address, int32_t length, in_addr* host) {
  if (address == nullptr || length < static_cast<int32_t>(sizeof(sockaddr_in))) return false;
  sockaddr_in inet;
  std::memcpy(&inet, address, sizeof inet);
  if (inet.sin_family != AF_INET) return false;
  *host = inet.sin_addr;
  return true;
}

}  // namespace

void DCwaitingListEntry::printSelf() const {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr host;
  int port = 0;
  if (hostOf(clientAddr.data(), clientAddrLen, &host)) {
    inet_ntop(AF_INET, &host, text, sizeof text);
    sockaddr_in inet;
    std::memcpy(&inet, clientAddr.data(), sizeof inet);
    port = ntohs(inet.sin_port);
  }
  LOQ1_TRACE(loq1::kFlow,
             "  DCwaitingListEntry @%p markForDelete<%d> applName<%s> attrGroup<%s> "
             "sourceName<%s> waiterType<%x> actionType<%d> addr<%s:%d> sock<%d> failed<%d>",
             static_cast<const void*>(this), markForDelete ? 1 : 0, applName.c_str(),
             attrGroup.c_str(), sourceName.c_str(), waiterType, actionType, text, port,
             connectedSockFD, sendFailedCount);
}

int DCwaitingList::addEntry(const std::string& applName, const std::string& attrGroup,
                            uint16_t waiterType, const void* clientAddr, int32_t clientAddrLen,
                            int32_t connectedSockFD, const std::string& sourceName,
                            uint16_t actionType, int32_t actionID) {
  if (clientAddrLen < 0 || clientAddrLen > 256 || (clientAddrLen > 0 && clientAddr == nullptr)) {
    LOQ1_TRACE(loq1::kError, "Error: allocating DCwaitingListEntry");
    return 1;
  }
  in_addr newHost{};
  bool newHostKnown = hostOf(clientAddr, clientAddrLen, &newHost);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto current = it++;
    if (current->markForDelete || current->waiterType != waiterType ||
        current->applName != applName || current->attrGroup != attrGroup) {
      continue;
    }
    if (current->sourceName == sourceName && current->connectedSockFD == connectedSockFD &&
        current->actionType == actionType && current->actionID == actionID &&
        sameAddress(*current, clientAddr, clientAddrLen)) {
      LOQ1_TRACE(loq1::kFlow, "Note: request already on waiting list: waiterType<%x> applName<%s> attrGroup<%s>",
                 waiterType, applName.c_str(), attrGroup.c_str());
      return 0;
    }
    // A UDP consumer that asks again from the same host has lost its earlier wait (it restarted
    // or its port changed): the stale entry would otherwise keep taking the group's data.
    in_addr oldHost{};
    if (waiterType == dch::DCH_dc_waitOnData && connectedSockFD == 0 && current->connectedSockFD == 0 &&
        newHostKnown && hostOf(current->clientAddr.data(), current->clientAddrLen, &oldHost) &&
        oldHost.s_addr == newHost.s_addr) {
      LOQ1_TRACE(loq1::kFlow, "Note: replacing stale data waiter @%p for applName<%s> attrGroup<%s>",
                 static_cast<void*>(&*current), applName.c_str(), attrGroup.c_str());
      deleteNowOrAfterWalk(current);
    }
  }
  DCwaitingListEntry entry;
  entry.applName = applName;
  entry.attrGroup = attrGroup;
  entry.sourceName = sourceName;
  if (clientAddrLen > 0) std::memcpy(entry.clientAddr.data(), clientAddr, static_cast<size_t>(clientAddrLen));
  entry.clientAddrLen = clientAddrLen;
  entry.connectedSockFD = connectedSockFD;
  entry.waiterType = waiterType;
  entry.actionType = actionType;
  entry.actionID = actionID;
  entry.parkedAt = now();
  entries_.push_back(std::move(entry));
  return 0;
}

DCwaitingList::Iterator DCwaitingList::find(const DCwaitingListEntry* entry) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (&*it == entry) return it;
  }
  return entries_.end();
}

void DCwaitingList::erase(Iterator position) {
  LOQ1_TRACE(loq1::kFlow, "Deleting DCwaitingListEntry @%p, noOfElements=%d",
             static_cast<void*>(&*position), getNoOfElements() - 1);
  if (lastWaiter_ == &*position) lastWaiter_ = nullptr;
  dch::eraseInWalkOrder(entries_, position);
}

void DCwaitingList::deleteNowOrAfterWalk(Iterator position) {
  if (walking_) {
    // A running walk holds a position in the list: the entry leaves when the walk ends.
    position->markForDelete = true;
    if (lastWaiter_ == &*position) lastWaiter_ = nullptr;
  } else {
    erase(position);
  }
}

int DCwaitingList::removeEntry1(DCwaitingListEntry* entry) {
  auto it = find(entry);
  if (it == entries_.end()) return 1;
  it->markForDelete = true;
  if (lastWaiter_ == entry) lastWaiter_ = nullptr;
  return 0;
}

int DCwaitingList::removeEntry2(uint16_t waiterType, const std::string& applName,
                                const std::string& attrGroup) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->markForDelete && it->waiterType == waiterType && it->applName == applName &&
        it->attrGroup == attrGroup) {
      deleteNowOrAfterWalk(it);
      return 0;
    }
  }
  return 1;
}

int DCwaitingList::removeEntry2(uint16_t waiterType, const std::string& applName,
                                const std::string& attrGroup, const void* clientAddr,
                                int32_t clientAddrLen, int32_t connectedSockFD) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->markForDelete || it->waiterType != waiterType || it->applName != applName ||
        it->attrGroup != attrGroup || it->connectedSockFD != connectedSockFD) {
      continue;
    }
    if (connectedSockFD == 0 && !sameAddress(*it, clientAddr, clientAddrLen)) continue;
    deleteNowOrAfterWalk(it);
    return 0;
  }
  return 1;
}

int64_t DCwaitingList::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch())
      .count();
}

void DCwaitingList::dropOlderThan(uint16_t waiterType, int64_t maxAgeSeconds) {
  const int64_t current = now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto entry = it++;
    if (entry->markForDelete || entry->waiterType != waiterType ||
        current - entry->parkedAt <= maxAgeSeconds) {
      continue;
    }
    LOQ1_TRACE(loq1::kError, "Warning: waiter @%p of type <%x> dropped after %lld seconds\n",
               static_cast<void*>(&*entry), waiterType,
               static_cast<long long>(current - entry->parkedAt));
    bool wasHead = entry == entries_.begin();
    deleteNowOrAfterWalk(entry);
    if (wasHead && !walking_) it = entries_.begin();
  }
}

void DCwaitingList::cleanupEntries(int32_t connectedSockFD) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto current = it++;
    if (current->connectedSockFD == connectedSockFD && !current->markForDelete) {
      // Deleting the head moves the last entry to the front: restart so none is skipped.
      bool wasHead = current == entries_.begin();
      deleteNowOrAfterWalk(current);
      if (wasHead && !walking_) it = entries_.begin();
    }
  }
}

void DCwaitingList::setHeadOfList(DCwaitingListEntry* entry) {
  auto it = find(entry);
  if (it == entries_.end()) return;
  if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
  if (++headMoves_ > 100) {
    threshold_ = static_cast<uint16_t>(threshold_ + 20);
    headMoves_ = 0;
    LOQ1_TRACE(loq1::kFlow, "_setHeadOfListThreshold now equals %d", threshold_);
  }
}

DCwaitingListEntry* DCwaitingList::nextEntry(bool start) {
  if (start) {
    walking_ = true;
    walk_ = entries_.begin();
  }
  if (!walking_ || walk_ == entries_.end()) return nullptr;
  DCwaitingListEntry* entry = &*walk_;
  ++walk_;
  return entry;
}

void DCwaitingList::endWalk() {
  walking_ = false;
  walk_ = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto current = it++;
    if (current->markForDelete) {
      bool wasHead = current == entries_.begin();
      erase(current);
      if (wasHead) it = entries_.begin();
    }
  }
}

bool DCwaitingList::dropAfterFailedSend(DCwaitingListEntry* entry) {
  entry->incrementSendFailedCount();
  if (entry->sendFailedCount < kMaxSendFailures) return false;
  LOQ1_TRACE(loq1::kError,
             "Error: dropping waiter @%p of type <%x> for applName <%s> after %d failed sends",
             static_cast<void*>(entry), entry->waiterType, entry->applName.c_str(),
             entry->sendFailedCount);
  return removeEntry1(entry) == 0;
}

DCwaitingListEntry* DCwaitingList::nextDataWaiter(const std::string& applName,
                                                  const std::string& attrGroup) {
  auto matches = [&](const DCwaitingListEntry* entry) {
    return !entry->markForDelete && entry->waiterType == dch::DCH_dc_waitOnData &&
           entry->applName == applName && entry->attrGroup == attrGroup;
  };
  if (lastWaiter_ != nullptr && matches(lastWaiter_)) return lastWaiter_;
  int visited = 0;
  for (DCwaitingListEntry* entry = nextEntry(true); entry != nullptr; entry = nextEntry(false)) {
    ++visited;
    if (!matches(entry)) continue;
    setLastWaiter(entry);
    if (visited > threshold_) setHeadOfList(entry);
    // The walk stays open until the send's result is in.
    return entry;
  }
  endWalk();
  return nullptr;
}

void DCwaitingList::dataWaiterServed(DCwaitingListEntry* waiter, int sent) {
  recordSend(waiter, sent);
  // A waiter found by a walk ends it; the last data waiter, found without one, ends the walk only
  // when the failed send marked it, so that it leaves now.
  if (walking_ || sent < 0) endWalk();
}

void DCwaitingList::printList() const {
  LOQ1_TRACE(loq1::kFlow, ">>>>>   DCwaitingList @%p", static_cast<const void*>(this));
  int count = 0;
  for (const auto& entry : entries_) {
    LOQ1_TRACE(loq1::kFlow, " count %d", ++count);
    entry.printSelf();
  }
}
