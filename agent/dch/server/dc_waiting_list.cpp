/*
 * Keeps the requests that wait for data or an answer in one list and finds them through several
 * indexes that point into it. A live entry is in the indexes and counts against the limits; a
 * marked one is in neither, waiting in doomed_ to be erased. While a walk is open, deletions just
 * mark, because the walk holds a position in the list, and endWalk then erases what was marked.
 * Each entry has an order number that mirrors its place in the list, so the indexes can name the
 * first match without a scan. Whatever moves an entry must renumber it.
 */
#include "agent/dch/server/dc_waiting_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <vector>

#include "agent/dch/registry/appl_ring.h"
#include "agent/dch/server/dch_peer_host.h"
#include "platform/dchshared/dch_protocol.h"
#include "platform/trace/trace.h"

void DCwaitingListEntry::printSelf() const {
  // Stays "?" with port 0 when the address is not an IPv4 one.
  char text[INET_ADDRSTRLEN] = "?";
  int port = 0;
  if (auto inet = dch::ipv4ClientAddress(clientAddr.data(), clientAddrLen)) {
    inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text);
    port = ntohs(inet->sin_port);
  }
  LOQ1_TRACE(loq1::kFlow,
             "  DCwaitingListEntry @%p markForDelete<%d> applName<%s> attrGroup<%s> "
             "sourceName<%s> waiterType<%x> actionType<%d> addr<%s:%d> sock<%d> failed<%d>",
             static_cast<const void*>(this), markForDelete ? 1 : 0, applName.c_str(),
             attrGroup.c_str(), sourceName.c_str(), waiterType, actionType, text, port,
             connectedSockFD, sendFailedCount);
}

namespace {

// The zero characters keep neighbouring parts apart: without them "AB" with "C" and "A" with "BC"
// would give the same key.
std::string groupKeyOf(uint16_t waiterType, const std::string& applName,
                       const std::string& attrGroup) {
  std::string key = std::to_string(waiterType);
  key += '\0';
  key += applName;
  key += '\0';
  key += attrGroup;
  return key;
}

// A TCP requester is its connection; a UDP one its address and port.
std::string requesterKeyOf(const std::string& groupKey, const void* address, int32_t length,
                           int32_t connectedSockFD, uint32_t waitTag) {
  std::string key = groupKey;
  key += '\0';
  // Socket 0 stands for UDP. For TCP the address is left out, so requests on socket 5 share the
  // part "T5" whatever address was passed with them.
  if (connectedSockFD != 0) {
    key += "T" + std::to_string(connectedSockFD);
  } else {
    key += "U";
    if (length > 0) key.append(static_cast<const char*>(address), static_cast<size_t>(length));
  }
  // Tag 0 adds nothing to the key. A wait parked with tag 7 ends in "#7" and is found just by a
  // caller who passes 7 as well.
  if (waitTag != 0) key += "#" + std::to_string(waitTag);
  return key;
}

// Narrower than the requester key: it adds the address, the source name and the action, so one
// requester can hold several waits that differ in these. The length goes before the address
// because the address bytes may themselves contain zeros.
std::string identityKeyOf(const std::string& requesterKey, const void* address, int32_t length,
                          const std::string& sourceName, uint16_t actionType, int32_t actionID) {
  std::string key = requesterKey;
  key += '\0';
  key += std::to_string(length);
  key += '\0';
  if (length > 0) key.append(static_cast<const char*>(address), static_cast<size_t>(length));
  key += '\0';
  key += sourceName;
  key += '\0';
  key += std::to_string(actionType) + "/" + std::to_string(actionID);
  return key;
}

}  // namespace

// Decides whether a wait ends by itself. A TCP wait does not, since cleanupEntries removes it by
// its socket, and a lifetime of 0 or less turns expiry off. Waiter types outside the switch stay
// until they are removed.
bool DCwaitingList::hasLifetime(const DCwaitingListEntry& entry) const {
  if (entry.connectedSockFD != 0 || limits_.udpWaitLifetimeSeconds <= 0) return false;
  switch (entry.waiterType) {
    case dch::DCH_dc_waitOnData:
    case dch::DCH_dc_waitForDPStatus:
    case dch::DCH_dc_getAppl:
    case dch::DCH_dc_getAttrInfo:
      return true;
    default:
      return false;
  }
}

// Parks a request, or renews it when the same one is already parked; the caller gets kParked in
// both cases. The duplicate check comes before the limits, so a consumer can renew its wait even
// when the list is full.
int DCwaitingList::addEntry(const std::string& applName, const std::string& attrGroup,
                            uint16_t waiterType, const void* clientAddr, int32_t clientAddrLen,
                            int32_t connectedSockFD, const std::string& sourceName,
                            uint16_t actionType, int32_t actionID, uint32_t waitTag,
                            bool ownWait) {
  // A null address is accepted with length 0, and the key then has no address bytes. The removing
  // and searching methods apply the same bounds.
  if (clientAddrLen < 0 || clientAddrLen > 256 || (clientAddrLen > 0 && clientAddr == nullptr)) {
    LOQ1_TRACE(loq1::kError, "Error: allocating DCwaitingListEntry");
    return kBadAddress;
  }
  // Expired waits go first, since they would otherwise be renewed as duplicates or take up places
  // in the limits below.
  if (!walking_) expireUdpWaits();
  std::string groupKey = groupKeyOf(waiterType, applName, attrGroup);
  std::string requesterKey =
      requesterKeyOf(groupKey, clientAddr, clientAddrLen, connectedSockFD, waitTag);
  std::string identityKey = identityKeyOf(requesterKey, clientAddr, clientAddrLen, sourceName,
                                          actionType, actionID);
  auto equal = byIdentity_.find(identityKey);
  if (equal != byIdentity_.end()) {
    DCwaitingListEntry& existing = *equal->second;
    if (existing.expiresAt != 0) {
      // The consumer renews its wait.
      expiries_.erase({existing.expiresAt, &existing});
      // The old pair was taken out of expiries_ first because the time is part of its key.
      // parkedAt is not renewed, so dropOlderThan still measures from the first parking.
      existing.expiresAt = now() + limits_.udpWaitLifetimeSeconds;
      expiries_.insert({existing.expiresAt, &existing});
    }
    LOQ1_TRACE(loq1::kFlow, "Note: request already on waiting list: waiterType<%x> applName<%s> attrGroup<%s>",
               waiterType, applName.c_str(), attrGroup.c_str());
    return kParked;
  }
  const uint32_t hostKey = dch::peerHostKey(clientAddr, clientAddrLen);
  // Own waits are neither refused here nor counted in live_. Marked entries have already left the
  // count, so a place is free again before the entry itself is erased.
  if (!ownWait && live_ >= limits_.maxEntries) {
    LOQ1_TRACE(loq1::kError,
               "Error: waiting list full (%d entries); request <%x> from <%s> refused\n", live_,
               waiterType, dch::peerHostText(hostKey).c_str());
    return kBoundReached;
  }
  auto perHost = perHost_.find(hostKey);
  if (!ownWait && perHost != perHost_.end() && perHost->second >= limits_.maxEntriesPerHost) {
    LOQ1_TRACE(loq1::kError,
               "Error: host <%s> has %d entries on the waiting list; request <%x> refused\n",
               dch::peerHostText(hostKey).c_str(), perHost->second, waiterType);
    return kBoundReached;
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
  entry.waitTag = waitTag;
  entry.ownWait = ownWait;
  entry.parkedAt = now();
  // New entries get rising numbers and entries brought to the front get falling ones from
  // firstOrder_, so ascending order is always list order.
  entry.order = ++lastOrder_;
  entries_.push_back(std::move(entry));
  // List nodes do not move in memory, so the indexes can keep this pointer until the entry is
  // erased.
  DCwaitingListEntry& added = entries_.back();
  positions_[&added] = std::prev(entries_.end());
  // Has to come before index, which enters the wait into expiries_ just when an expiry time is
  // set.
  if (hasLifetime(added)) added.expiresAt = added.parkedAt + limits_.udpWaitLifetimeSeconds;
  index(added);
  return kParked;
}

// Enters an entry into each lookup and count. The keys are stored in the entry so that unindex
// later removes it under exactly the keys used here.
void DCwaitingList::index(DCwaitingListEntry& entry) {
  entry.groupKey = groupKeyOf(entry.waiterType, entry.applName, entry.attrGroup);
  entry.requesterKey = requesterKeyOf(entry.groupKey, entry.clientAddr.data(), entry.clientAddrLen,
                                      entry.connectedSockFD, entry.waitTag);
  entry.identityKey =
      identityKeyOf(entry.requesterKey, entry.clientAddr.data(), entry.clientAddrLen,
                    entry.sourceName, entry.actionType, entry.actionID);
  entry.hostKey = dch::peerHostKey(entry.clientAddr.data(), entry.clientAddrLen);
  byIdentity_[entry.identityKey] = &entry;
  byGroup_[entry.groupKey][entry.order] = &entry;
  byRequester_[entry.requesterKey][entry.order] = &entry;
  if (!entry.ownWait) {
    ++perHost_[entry.hostKey];
    ++live_;
  }
  if (entry.expiresAt != 0) expiries_.insert({entry.expiresAt, &entry});
  if (entry.connectedSockFD == 0) byUdpAddress_[udpAddressKey(entry.clientAddr.data(), entry.clientAddrLen)].insert(&entry);
}

// The reverse of index. Call it before the address, the socket, the order or the expiry time
// changes: those fields are read here to find the places where the entry was entered.
void DCwaitingList::unindex(DCwaitingListEntry& entry) {
  auto identity = byIdentity_.find(entry.identityKey);
  // After moveToRequester two entries can have the same identity, and the index then points to the
  // later one. The comparison keeps that other entry's place intact.
  if (identity != byIdentity_.end() && identity->second == &entry) byIdentity_.erase(identity);
  auto dropFrom = [&entry](std::unordered_map<std::string, Ordered>& index, const std::string& key) {
    auto found = index.find(key);
    if (found == index.end()) return;
    found->second.erase(entry.order);
    // An emptied group is removed as well, so the index does not grow with each name that was ever
    // asked for.
    if (found->second.empty()) index.erase(found);
  };
  dropFrom(byGroup_, entry.groupKey);
  dropFrom(byRequester_, entry.requesterKey);
  if (!entry.ownWait) {
    auto host = perHost_.find(entry.hostKey);
    if (host != perHost_.end() && --host->second <= 0) perHost_.erase(host);
    --live_;
  }
  if (entry.expiresAt != 0) expiries_.erase({entry.expiresAt, &entry});
  if (entry.connectedSockFD == 0) {
    auto udp = byUdpAddress_.find(udpAddressKey(entry.clientAddr.data(), entry.clientAddrLen));
    if (udp != byUdpAddress_.end()) {
      udp->second.erase(&entry);
      if (udp->second.empty()) byUdpAddress_.erase(udp);
    }
  }
}

// The numbers are used as they stand in the address structure, in network byte order; the key
// serves just for comparison. Other addresses are compared by all their bytes, and a null or empty
// one gives the empty key.
std::string DCwaitingList::udpAddressKey(const void* clientAddr, int32_t clientAddrLen) {
  // An IPv4 address by its host and port only: the kernel's copy of an address may differ from
  // the transport's in the padding.
  if (auto inet = dch::ipv4ClientAddress(clientAddr, clientAddrLen)) {
    return std::to_string(inet->sin_addr.s_addr) + ":" + std::to_string(inet->sin_port);
  }
  if (clientAddr == nullptr || clientAddrLen <= 0) return std::string();
  return std::string(static_cast<const char*>(clientAddr), static_cast<size_t>(clientAddrLen));
}

// Ends the UDP waits of one address and returns how many there were. During a walk they are just
// marked, but the number returned is the same.
int DCwaitingList::dropUdpWaitsOf(const void* clientAddr, int32_t clientAddrLen) {
  if (clientAddr == nullptr || clientAddrLen <= 0 || clientAddrLen > 256) return 0;
  auto found = byUdpAddress_.find(udpAddressKey(clientAddr, clientAddrLen));
  if (found == byUdpAddress_.end()) return 0;
  // Copied: each deletion takes the entry out of this index.
  std::vector<DCwaitingListEntry*> gone(found->second.begin(), found->second.end());
  for (DCwaitingListEntry* entry : gone) {
    LOQ1_TRACE(loq1::kFlow,
               "Note: UDP wait @%p of type <%x> for applName<%s> attrGroup<%s> ended: its "
               "consumer's port is unreachable\n",
               static_cast<void*>(entry), entry->waiterType, entry->applName.c_str(),
               entry->attrGroup.c_str());
    deleteNowOrAfterWalk(find(entry));
  }
  return static_cast<int>(gone.size());
}

// Gives an entry a new place in walk order. The order is part of the key in each container it
// touches, so the entry is taken out under the old number and put in under the new one. The expiry
// index uses time and pointer and needs no change.
void DCwaitingList::reorder(DCwaitingListEntry& entry, int64_t order) {
  // A marked entry is in doomed_ alone; putting it back into the other indexes would make it
  // findable again.
  if (entry.markForDelete) {
    doomed_.erase({entry.order, &entry});
    entry.order = order;
    doomed_.insert({entry.order, &entry});
    return;
  }
  for (auto* index : {&byGroup_, &byRequester_}) {
    const std::string& key = index == &byGroup_ ? entry.groupKey : entry.requesterKey;
    auto found = index->find(key);
    if (found == index->end()) continue;
    found->second.erase(entry.order);
    found->second[order] = &entry;
  }
  entry.order = order;
}

// Takes the entry out of the lookups and counts at once while it stays in the list, so the same
// request can be parked anew during the walk. A second call on a marked entry changes nothing.
void DCwaitingList::markDead(DCwaitingListEntry& entry) {
  if (!entry.markForDelete) {
    unindex(entry);
    entry.markForDelete = true;
    doomed_.insert({entry.order, &entry});
  }
  // Otherwise the next search for a data waiter would start from an entry that is about to be
  // erased.
  if (lastWaiter_ == &entry) lastWaiter_ = nullptr;
}

// The maps are sorted by order number, so their first element is the match nearest the head of the
// list.
DCwaitingListEntry* DCwaitingList::firstOf(const std::unordered_map<std::string, Ordered>& index,
                                           const std::string& key) {
  auto found = index.find(key);
  if (found == index.end() || found->second.empty()) return nullptr;
  return found->second.begin()->second;
}

// Looks the pointer up without reading through it, so a pointer that is not in the list gives the
// end position.
DCwaitingList::Iterator DCwaitingList::find(const DCwaitingListEntry* entry) {
  auto found = positions_.find(entry);
  return found == positions_.end() ? entries_.end() : found->second;
}

void DCwaitingList::erase(Iterator position) {
  DCwaitingListEntry& entry = *position;
  LOQ1_TRACE(loq1::kFlow, "Deleting DCwaitingListEntry @%p, noOfElements=%d",
             static_cast<void*>(&entry), getNoOfElements() - 1);
  if (lastWaiter_ == &entry) lastWaiter_ = nullptr;
  if (entry.markForDelete) {
    doomed_.erase({entry.order, &entry});
  } else {
    unindex(entry);
  }
  positions_.erase(&entry);
  // Must run before the erase, while the last entry is still at the back. With A, B, C, D, erasing
  // A leaves D, B, C, so D needs a number below B's. With two entries the remaining one is first
  // without being moved.
  if (position == entries_.begin() && entries_.size() > 2) {
    // The last entry takes the place of the head (eraseInWalkOrder): it is now first.
    reorder(entries_.back(), --firstOrder_);
  }
  dch::eraseInWalkOrder(entries_, position);
}

void DCwaitingList::deleteNowOrAfterWalk(Iterator position) {
  if (walking_) {
    // A running walk holds a position in the list: the entry leaves when the walk ends.
    markDead(*position);
  } else {
    erase(position);
  }
}

// Marks the entry even when no walk is open, so it leaves the list at the next endWalk. Returns 1
// when the pointer is not in the list.
int DCwaitingList::removeEntry1(DCwaitingListEntry* entry) {
  auto it = find(entry);
  if (it == entries_.end()) return 1;
  markDead(*it);
  return 0;
}

// Removes one wait, the first in walk order for this type and group, whoever the requester is.
// Returns 1 when there is none.
int DCwaitingList::removeEntry2(uint16_t waiterType, const std::string& applName,
                                const std::string& attrGroup) {
  DCwaitingListEntry* first = firstOf(byGroup_, groupKeyOf(waiterType, applName, attrGroup));
  if (first == nullptr) return 1;
  deleteNowOrAfterWalk(find(first));
  return 0;
}

// Removes the first wait of one requester. Source name and action play no part, so with several
// waits that differ just in these, each call takes one. The tag must be the one the wait was
// parked with.
int DCwaitingList::removeEntry2(uint16_t waiterType, const std::string& applName,
                                const std::string& attrGroup, const void* clientAddr,
                                int32_t clientAddrLen, int32_t connectedSockFD, uint32_t waitTag) {
  if (clientAddrLen < 0 || clientAddrLen > 256 || (clientAddrLen > 0 && clientAddr == nullptr)) {
    return 1;
  }
  std::string key = requesterKeyOf(groupKeyOf(waiterType, applName, attrGroup), clientAddr,
                                   clientAddrLen, connectedSockFD, waitTag);
  DCwaitingListEntry* first = firstOf(byRequester_, key);
  if (first == nullptr) return 1;
  deleteNowOrAfterWalk(find(first));
  return 0;
}

// Searches with tag 0, so a wait parked with a tag is not found. Neither is a marked one, since
// marking takes it out of the identity index.
bool DCwaitingList::contains(const std::string& applName, const std::string& attrGroup,
                             uint16_t waiterType, const void* clientAddr, int32_t clientAddrLen,
                             int32_t connectedSockFD, const std::string& sourceName,
                             uint16_t actionType, int32_t actionID) const {
  if (clientAddrLen < 0 || clientAddrLen > 256 || (clientAddrLen > 0 && clientAddr == nullptr)) {
    return false;
  }
  std::string requesterKey = requesterKeyOf(groupKeyOf(waiterType, applName, attrGroup),
                                            clientAddr, clientAddrLen, connectedSockFD, 0);
  return byIdentity_.count(identityKeyOf(requesterKey, clientAddr, clientAddrLen, sourceName,
                                         actionType, actionID)) != 0;
}

// Own waits are not included, because they are left out of the count per host.
int32_t DCwaitingList::entriesOfHost(const void* clientAddr, int32_t clientAddrLen) const {
  auto found = perHost_.find(dch::peerHostKey(clientAddr, clientAddrLen));
  return found == perHost_.end() ? 0 : found->second;
}

// Hands a wait to another requester in place: it keeps its order and its parking time, and the
// limits are not checked again. A live entry leaves the indexes under the old address and returns
// under the new one. A marked entry just gets the address, since indexing it would bring it back
// to life.
void DCwaitingList::moveToRequester(DCwaitingListEntry* entry, const void* clientAddr,
                                    int32_t clientAddrLen, int32_t connectedSockFD) {
  if (entry == nullptr || clientAddrLen < 0 || clientAddrLen > 256 ||
      (clientAddrLen > 0 && clientAddr == nullptr)) {
    return;
  }
  const bool live = !entry->markForDelete;
  if (live) unindex(*entry);
  // Clears what a longer previous address would leave behind the new one.
  entry->clientAddr.fill(0);
  if (clientAddrLen > 0) {
    std::memcpy(entry->clientAddr.data(), clientAddr, static_cast<size_t>(clientAddrLen));
  }
  entry->clientAddrLen = clientAddrLen;
  entry->connectedSockFD = connectedSockFD;
  if (live) index(*entry);
}

int64_t DCwaitingList::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch())
      .count();
}

// The earliest expiry comes first, so the loop ends at the first wait that is not due. A wait
// parked at 100 with a lifetime of 30 ends when the clock reads 130. Both ways of deleting take it
// out of expiries_, so the loop moves on even during a walk.
void DCwaitingList::expireUdpWaits() {
  if (expiries_.empty()) return;
  const int64_t current = now();
  while (!expiries_.empty() && expiries_.begin()->first <= current) {
    DCwaitingListEntry* entry = expiries_.begin()->second;
    LOQ1_TRACE(loq1::kFlow,
               "Note: UDP wait @%p of type <%x> for applName<%s> attrGroup<%s> ended after %lld "
               "seconds without renewal\n",
               static_cast<void*>(entry), entry->waiterType, entry->applName.c_str(),
               entry->attrGroup.c_str(), static_cast<long long>(current - entry->parkedAt));
    deleteNowOrAfterWalk(find(entry));
  }
}

// Applies to TCP waits and own waits as well. The age must exceed the limit: with a maximum of 30,
// a wait of exactly 30 seconds stays.
void DCwaitingList::dropOlderThan(uint16_t waiterType, int64_t maxAgeSeconds) {
  const int64_t current = now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Stepped forward before the deletion, which makes the position of the erased entry invalid.
    auto entry = it++;
    if (entry->markForDelete || entry->waiterType != waiterType ||
        current - entry->parkedAt <= maxAgeSeconds) {
      continue;
    }
    LOQ1_TRACE(loq1::kError, "Warning: waiter @%p of type <%x> dropped after %lld seconds\n",
               static_cast<void*>(&*entry), waiterType,
               static_cast<long long>(current - entry->parkedAt));
    // Read before the deletion, as the position cannot be compared afterwards. Erasing the head
    // brings the last entry to the front, where the loop would miss it; during a walk nothing
    // moves and no restart is needed.
    bool wasHead = entry == entries_.begin();
    deleteNowOrAfterWalk(entry);
    if (wasHead && !walking_) it = entries_.begin();
  }
}

// Removes the waits of one connection. UDP waits have socket 0, so passing 0 would match each of
// them.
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
  if (it != entries_.begin()) {
    // Splicing moves the node itself, so pointers to the entry and its stored position remain
    // valid; just the order number has to follow.
    entries_.splice(entries_.begin(), entries_, it);
    reorder(*it, --firstOrder_);
  }
  // Counts calls, including those for an entry that is already first. The 101st raises the
  // threshold by 20, so that nextDataWaiter moves entries less often from then on.
  if (++headMoves_ > 100) {
    threshold_ = static_cast<uint16_t>(threshold_ + 20);
    headMoves_ = 0;
    LOQ1_TRACE(loq1::kFlow, "_setHeadOfListThreshold now equals %d", threshold_);
  }
}

// Call it with true to begin and with false for each further entry, then call endWalk. Entries
// marked during the walk are still returned, so the caller has to look at markForDelete.
DCwaitingListEntry* DCwaitingList::nextEntry(bool start) {
  if (start) {
    // A walk never meets a wait whose lifetime is over.
    walking_ = false;
    // The walk flag is off at this point, so expired waits are erased at once instead of being
    // marked and then met by the walk.
    expireUdpWaits();
    walking_ = true;
    walk_ = entries_.begin();
  }
  if (!walking_ || walk_ == entries_.end()) return nullptr;
  DCwaitingListEntry* entry = &*walk_;
  // Steps on before returning, so the walk continues from the right place even if the caller moves
  // this entry to the head.
  ++walk_;
  return entry;
}

// Closes the walk and erases what was marked meanwhile. The walk flag has to be cleared first, and
// pointers to marked entries are invalid afterwards.
void DCwaitingList::endWalk() {
  walking_ = false;
  walk_ = entries_.end();
  // In walk order, as a walk from the head would meet them (deleting the head brings the last
  // entry to the front, which is then the first to look at).
  while (!doomed_.empty()) {
    DCwaitingListEntry* entry = doomed_.begin()->second;
    // May renumber another marked entry that moves to the front, so each round takes the first of
    // doomed_ afresh.
    erase(find(entry));
  }
}

// Returns true when this failure was one too many and the entry has been marked. The entry still
// exists then, and the next endWalk erases it.
bool DCwaitingList::dropAfterFailedSend(DCwaitingListEntry* entry) {
  entry->incrementSendFailedCount();
  if (entry->sendFailedCount < kMaxSendFailures) return false;
  LOQ1_TRACE(loq1::kError,
             "Error: dropping waiter @%p of type <%x> for applName <%s> after %d failed sends",
             static_cast<void*>(entry), entry->waiterType, entry->applName.c_str(),
             entry->sendFailedCount);
  return removeEntry1(entry) == 0;
}

// Picks the waiter that gets the next data of a group. The last one served is used again as long
// as it is live and matches, with no walk opened. Otherwise a walk is opened and stays open until
// dataWaiterServed is called with the result of the send.
DCwaitingListEntry* DCwaitingList::nextDataWaiter(const std::string& applName,
                                                  const std::string& attrGroup) {
  // Must come before the last waiter is tried, as it may have expired; erasing it also resets
  // lastWaiter_.
  if (!walking_) expireUdpWaits();
  auto matches = [&](const DCwaitingListEntry* entry) {
    return !entry->markForDelete && entry->waiterType == dch::DCH_dc_waitOnData &&
           entry->applName == applName && entry->attrGroup == attrGroup;
  };
  if (lastWaiter_ != nullptr && matches(lastWaiter_)) return lastWaiter_;
  // A new walk: the waiter is the first of its group in walk order.
  walking_ = true;
  // Placed at the end because nothing is visited here: the open walk just makes deletions wait
  // until the send is over.
  walk_ = entries_.end();
  DCwaitingListEntry* waiter =
      firstOf(byGroup_, groupKeyOf(dch::DCH_dc_waitOnData, applName, attrGroup));
  if (waiter == nullptr) {
    endWalk();
    return nullptr;
  }
  setLastWaiter(waiter);
  // Found after more than the threshold of entries (a walk would have visited them): to the head.
  int visited = 0;
  bool near = false;
  // Looks at no more than threshold_ entries. With a threshold of 3, a waiter in third place stays
  // where it is and one in fourth place moves to the head.
  for (auto it = entries_.begin(); it != entries_.end() && visited < threshold_; ++it) {
    ++visited;
    if (&*it == waiter) {
      near = true;
      break;
    }
  }
  if (!near) setHeadOfList(waiter);
  // The walk stays open until the send's result is in.
  return waiter;
}

// The result is recorded before the walk ends, because a failed send may mark the waiter and
// endWalk then erases it. The caller must not use the pointer after a failed send.
void DCwaitingList::dataWaiterServed(DCwaitingListEntry* waiter, int sent) {
  recordSend(waiter, sent);
  // A waiter found by a walk ends it; the last data waiter, found without one, ends the walk only
  // when the failed send marked it, so that it leaves now.
  if (walking_ || sent < 0) endWalk();
}

// Goes through the list itself, not the indexes, so entries that are marked but not yet erased
// appear too, with their mark shown.
void DCwaitingList::printList() const {
  LOQ1_TRACE(loq1::kFlow, ">>>>>   DCwaitingList @%p", static_cast<const void*>(this));
  int count = 0;
  for (const auto& entry : entries_) {
    LOQ1_TRACE(loq1::kFlow, " count %d", ++count);
    entry.printSelf();
  }
}
