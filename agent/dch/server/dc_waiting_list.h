// The DCH server's waiting list: requests parked until a later request can answer them.
//
// Entries are kept in walk order. A walk starts at the head and meets the entries in that order.
// The order rules are part of the server's behaviour (they decide which of several equal waiters
// is served first):
//   - an added entry is visited last; an entry added to an empty list becomes the head;
//   - deleting an entry follows the walk order of the registry's lists (eraseInWalkOrder,
//     registry/appl_ring.h): deleting the head makes the last entry the head, the others keeping
//     their order (A, B, C without A is C, B);
//   - moving an entry to the head puts it first and the former head second, the others keeping
//     their order (C to the head of A, B, C, D is C, A, B, D).
//
// The list also keeps the server's "last data waiter" (the waiter the last data request served),
// so that no path can delete that entry and leave a dangling reference behind.
//
// What peers may park is bounded (DCwaitingListLimits): entries in total and per requesting host
// (every loopback address counts as one host); beyond a bound addEntry refuses. Lookups (an
// equal entry, a requester's own wait, the first data waiter of a group, an entry by address) go
// through indexes kept beside the walk order, never through a scan of the list. A consumer wait
// parked over UDP (data, provider status, application texts) lasts the wait lifetime unless the
// consumer renews it by sending the same wait again: a consumer that went away without cancelling
// never keeps rows from a live one.
//
// Threads: only the DCH server's request thread touches the list and its entries; no lock.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/agentutil/clock.h"

struct DCwaitingListEntry {
  std::string applName = "NULL";    // at most 20 characters, or "NULL"
  std::string attrGroup = "NULL";   // at most 32 characters, or "NULL"
  std::string sourceName = "NULL";  // at most 32 characters, or "NULL"
  std::array<uint8_t, 256> clientAddr{};
  int32_t clientAddrLen = 0;
  int32_t sendFailedCount = 0;
  int32_t connectedSockFD = 0;  // 0: the requester came by UDP
  uint16_t waiterType = 0;
  bool markForDelete = false;
  uint16_t actionType = 1;
  int32_t actionID = 0;  // result waiters: the action whose results they wait for
  int64_t parkedAt = 0;  // seconds of the list's clock (monotonic) when the entry was added
  int64_t expiresAt = 0;  // a UDP consumer wait: when it ends unless renewed; 0: never
  // A data wait's own number, chosen by its consumer so that several waits can share one
  // connection: every data message for it ends with this number (0: none, nothing added).
  uint32_t waitTag = 0;
  bool ownWait = false;  // parked by this process's own consumer: outside the bounds

  // The list's bookkeeping (walk position and index keys); set by the list only.
  int64_t order = 0;
  uint32_t hostKey = 0;
  std::string identityKey;
  std::string groupKey;
  std::string requesterKey;

  void incrementSendFailedCount() { ++sendFailedCount; }
  int32_t getSendFailedCount() const { return sendFailedCount; }
  void printSelf() const;
};

// The bounds of the list (the server reads them from its settings, see the README).
struct DCwaitingListLimits {
  int32_t maxEntries = 8192;         // ZOXA_DCH_MAX_WAITERS
  int32_t maxEntriesPerHost = 2048;  // ZOXA_DCH_MAX_WAITERS_PER_HOST
  int64_t udpWaitLifetimeSeconds = 300;  // ZOXA_DCH_UDP_WAIT_LIFETIME; 0: no lifetime
};

class DCwaitingList {
 public:
  // Failed sends after which a waiter is dropped (see dropAfterFailedSend).
  static constexpr int32_t kMaxSendFailures = 3;
  // Results of addEntry.
  static constexpr int kParked = 0;        // parked, or an equal entry was there (renewed)
  static constexpr int kBadAddress = 1;    // the address cannot be kept
  static constexpr int kBoundReached = 2;  // the list or the requester's host is full (traced)

  // `clock` (the server's; null: zox::systemClock()) dates the entries; it must outlive the list.
  explicit DCwaitingList(zox::Clock* clock = nullptr, DCwaitingListLimits limits = {})
      : clock_(clock != nullptr ? clock : &zox::systemClock()), limits_(limits) {}
  DCwaitingList(const DCwaitingList&) = delete;
  DCwaitingList& operator=(const DCwaitingList&) = delete;

  const DCwaitingListLimits& limits() const { return limits_; }

  // Parks a request. An entry equal in waiter type, names, address (with port) and connection is
  // not added twice: the existing one stays, and a UDP consumer wait is renewed (result 0).
  // Beyond a bound the request is refused with a trace line (kBoundReached). Waits with
  // different `waitTag`s on one connection are different entries. An `ownWait` (this process's
  // own consumer, bounded by what the agent admits) is neither refused by the bounds nor counted.
  int addEntry(const std::string& applName, const std::string& attrGroup, uint16_t waiterType,
               const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD,
               const std::string& sourceName, uint16_t actionType, int32_t actionID = 0,
               uint32_t waitTag = 0, bool ownWait = false);

  // Marks the entry for deletion at the end of the current walk: 0 when it is in the list.
  int removeEntry1(DCwaitingListEntry* entry);
  // Deletes the first entry in walk order with this type and names: 0 when one was deleted.
  int removeEntry2(uint16_t waiterType, const std::string& applName, const std::string& attrGroup);
  // The same, limited to the entries parked by one requester (its TCP connection, or for a UDP
  // requester its address, and its wait's tag): a consumer's cancel never removes another
  // consumer's wait, nor another of its own waits on the same connection.
  int removeEntry2(uint16_t waiterType, const std::string& applName, const std::string& attrGroup,
                   const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD,
                   uint32_t waitTag = 0);
  // Deletes the entries of that waiter type parked more than `maxAgeSeconds` ago (waiters whose
  // event will never come, e.g. results of an action that expired, must not stay for ever).
  void dropOlderThan(uint16_t waiterType, int64_t maxAgeSeconds);
  // Deletes every entry of that TCP connection.
  void cleanupEntries(int32_t connectedSockFD);
  // Deletes the UDP consumer waits whose lifetime is over (at the end of a running walk).
  void expireUdpWaits();
  // Deletes the UDP consumer waits of this address (the kernel reported its port unreachable:
  // the consumer has gone). The number of entries deleted.
  int dropUdpWaitsOf(const void* clientAddr, int32_t clientAddrLen);
  // The entry now answers at another address and connection (a provider that asked again).
  void moveToRequester(DCwaitingListEntry* entry, const void* clientAddr, int32_t clientAddrLen,
                       int32_t connectedSockFD);
  // Entries (not marked for deletion) parked from the host of this address.
  int32_t entriesOfHost(const void* clientAddr, int32_t clientAddrLen) const;
  // True when an entry equal in every field addEntry compares (not marked for deletion) waits.
  bool contains(const std::string& applName, const std::string& attrGroup, uint16_t waiterType,
                const void* clientAddr, int32_t clientAddrLen, int32_t connectedSockFD,
                const std::string& sourceName, uint16_t actionType, int32_t actionID = 0) const;
  // Moves the entry to the head; every 101st move raises the move-to-front threshold by 20.
  void setHeadOfList(DCwaitingListEntry* entry);

  // With start true begins a new walk at the head; returns the next entry or nullptr at the end.
  DCwaitingListEntry* nextEntry(bool start);
  // Ends the walk and deletes the entries marked for deletion.
  void endWalk();

  // Counts a failed send to the entry; at kMaxSendFailures the entry is marked for deletion (it
  // leaves at the end of the current walk). Returns true when it was marked.
  bool dropAfterFailedSend(DCwaitingListEntry* entry);
  // A successful send clears the count of failed sends.
  static void sendSucceeded(DCwaitingListEntry* entry) { entry->sendFailedCount = 0; }
  // The result of a send to the entry (negative: failed), counted by the two rules above.
  void recordSend(DCwaitingListEntry* entry, int sent) {
    if (sent < 0) {
      dropAfterFailedSend(entry);
    } else {
      sendSucceeded(entry);
    }
  }

  // The data waiter (0x2060) a row of (applName, attrGroup) goes to, or null when none waits: the
  // waiter the last row went to when it waits for this group, else the first in walk order (which
  // becomes the last data waiter, and moves to the head when it was found after more than the
  // move-to-front threshold of entries). A waiter returned must be handed to dataWaiterServed
  // with the result of the send before the list is used again.
  DCwaitingListEntry* nextDataWaiter(const std::string& applName, const std::string& attrGroup);
  // The send's result (negative: failed) to the waiter nextDataWaiter returned, counted by the
  // failed-send rules; ends the walk it began.
  void dataWaiterServed(DCwaitingListEntry* waiter, int sent);

  void printList() const;

  // Entries in the list, those marked for deletion included.
  int32_t getNoOfElements() const { return static_cast<int32_t>(entries_.size()); }
  uint16_t getSetHeadOfListThreshold() const { return threshold_; }
  DCwaitingListEntry* getLastWaiter() const { return lastWaiter_; }
  void setLastWaiter(DCwaitingListEntry* entry) { lastWaiter_ = entry; }
  // Entries in walk order (tests, traces).
  const std::list<DCwaitingListEntry>& entries() const { return entries_; }

 private:
  using Iterator = std::list<DCwaitingListEntry>::iterator;
  // Entries of one index key in walk order (by `order`).
  using Ordered = std::map<int64_t, DCwaitingListEntry*>;

  Iterator find(const DCwaitingListEntry* entry);
  int64_t now() const;
  // Deletes one entry by the order rules above; never called during a walk.
  void erase(Iterator position);
  void deleteNowOrAfterWalk(Iterator position);
  // Marks the entry for deletion and takes it out of the indexes (it leaves the list later).
  void markDead(DCwaitingListEntry& entry);
  // The indexes of a live entry (one not marked for deletion).
  void index(DCwaitingListEntry& entry);
  void unindex(DCwaitingListEntry& entry);
  // Gives the entry a new walk position key (it moved in the walk order).
  void reorder(DCwaitingListEntry& entry, int64_t order);
  // The first live entry of `key` in `index` in walk order, or null.
  static DCwaitingListEntry* firstOf(const std::unordered_map<std::string, Ordered>& index,
                                     const std::string& key);
  bool hasLifetime(const DCwaitingListEntry& entry) const;
  // The key of a UDP requester's address in byUdpAddress_.
  static std::string udpAddressKey(const void* clientAddr, int32_t clientAddrLen);

  std::list<DCwaitingListEntry> entries_;
  Iterator walk_ = entries_.end();
  bool walking_ = false;
  uint16_t headMoves_ = 0;
  uint16_t threshold_ = 20;
  DCwaitingListEntry* lastWaiter_ = nullptr;
  zox::Clock* clock_;
  DCwaitingListLimits limits_;

  // Walk position keys: the walk visits entries in ascending `order`.
  int64_t firstOrder_ = 0;
  int64_t lastOrder_ = 0;
  std::unordered_map<const DCwaitingListEntry*, Iterator> positions_;  // every entry
  // Live entries only.
  int32_t live_ = 0;
  std::unordered_map<std::string, DCwaitingListEntry*> byIdentity_;
  std::unordered_map<std::string, Ordered> byGroup_;      // waiter type, names
  std::unordered_map<std::string, Ordered> byRequester_;  // ... and the requester
  std::unordered_map<uint32_t, int32_t> perHost_;
  std::set<std::pair<int64_t, DCwaitingListEntry*>> expiries_;  // UDP consumer waits
  // Live entries parked over UDP, by the requester's address (with its port).
  std::unordered_map<std::string, std::set<DCwaitingListEntry*>> byUdpAddress_;
  // Entries marked for deletion, by walk position: they leave at the end of the walk.
  std::set<std::pair<int64_t, DCwaitingListEntry*>> doomed_;
};
