// The entries a location-broker daemon holds, in memory.
//
// Entries are keyed by object, type, interface and socket address: an insert with an equal key
// replaces the entry in place (it keeps its id). Every entry gets an id that grows with each new
// entry; the entries are indexed by id, by object and by type, so a lookup that names an object or
// a type walks only those entries. A lookup answers at most `maximum` entries in id order and a
// handle: the id of the next matching entry, or 0 after the last. Since ids only grow, a handle
// stays valid while entries are deleted during a walk: the walk resumes at the first entry whose id
// is at least the handle, so nothing is skipped or repeated.
//
// Thread-safe: one lock guards the whole store. Ids are 32 bits; a store that has made 2^32 - 1
// entries answers kBrokerFull to new ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/rpc/rpc_types.h"

// Entries a daemon holds at most; an insert beyond answers kBrokerFull.
constexpr size_t kLbDaemonMaxEntries = 16384;
// Entries one lookup answers at most.
constexpr uint32_t kLbMaxLookup = 100;

struct LbLookupResult {
  uint32_t status = 0;      // 0, kLbNoMoreEntries when nothing matched from the handle on
  uint32_t nextHandle = 0;  // id of the next matching entry, 0 when none follows
  std::vector<broker_entry> entries;
};

class LbStore {
 public:
  explicit LbStore(size_t capacity = kLbDaemonMaxEntries) : capacity_(capacity) {}

  // 0, kBrokerFull, or kLbBadLocationLength for an address length outside 3 to 104.
  uint32_t insert(const broker_entry& entry);
  // Removes the entry with the same key; 0, kBrokerNotFound or kLbBadLocationLength.
  uint32_t remove(const broker_entry& entry);
  // Entries matching the three UUIDs (nil = any) and the annotation (the first 64 bytes of
  // `annotation` up to a zero byte; empty = any), from the entry with id `handle` on (0 = the
  // first), at most `maximum` (1 to kLbMaxLookup, else kInvalidArgument).
  LbLookupResult lookup(const NcsUuid& object, const NcsUuid& type, const NcsUuid& interfaceId,
                        const char* annotation, uint32_t handle, uint32_t maximum) const;
  size_t size() const;

 private:
  using Uuid = std::array<uint8_t, 16>;
  using Key = std::array<uint8_t, 48 + 4 + kSocketAddressMax>;
  struct BytesHash {
    template <size_t N>
    size_t operator()(const std::array<uint8_t, N>& bytes) const {
      uint64_t hash = 1469598103934665603ull;  // FNV-1a
      for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
      return static_cast<size_t>(hash);
    }
  };
  // An entry's id and its place in slots_.
  struct Ref {
    uint32_t id;
    uint32_t slot;
  };
  // The entries of one object or type, ascending by id (new ids are the largest, so they are
  // appended). The first one is kept inline: most objects have one entry, and a lookup then
  // reaches it without another allocation to visit.
  class Refs {
   public:
    void append(Ref ref);
    void erase(uint32_t id);
    bool empty() const { return count_ == 0; }
    std::span<const Ref> all() const;

   private:
    Ref first_{};
    size_t count_ = 0;
    std::vector<Ref> many_;  // all of them once there were two
  };
  // Refs by UUID in one flat table (open addressing, linear probing), so that a lookup by object
  // reaches its refs with one memory access rather than a bucket and then a node.
  class Index {
   public:
    Refs& refsFor(const Uuid& uuid);  // adds empty refs when there are none
    Refs* find(const Uuid& uuid);
    const Refs* find(const Uuid& uuid) const;
    void remove(const Uuid& uuid);

   private:
    enum class State : uint8_t { kEmpty, kFull, kRemoved };
    struct Bucket {
      Uuid key{};
      State state = State::kEmpty;
      Refs refs;
    };
    size_t position(const Uuid& uuid) const;  // of the key, or buckets_.size()
    void grow();
    std::vector<Bucket> buckets_;
    size_t occupied_ = 0;  // full and removed buckets
  };

  static Uuid uuidOf(const NcsUuid& uuid);
  static Key keyOf(const broker_entry& entry);

  size_t capacity_;
  mutable std::mutex mutex_;
  uint32_t lastId_ = 0;
  std::vector<broker_entry> slots_;  // entries; freed slots are reused
  std::vector<uint32_t> freeSlots_;
  std::map<uint32_t, uint32_t> byId_;  // id -> slot, in order, for walks naming no object or type
  std::unordered_map<Key, Ref, BytesHash> byKey_;
  Index byObject_;
  Index byType_;
};
