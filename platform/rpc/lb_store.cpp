/*
 * Entries live in a vector of slots and are reached through four structures: a hash map by full
 * key, an ordered map by id, and two flat tables by object and by type. A new entry goes into all
 * four and a removed one leaves all four under the same lock, so a Ref found in any of them leads
 * to a held entry. A lookup picks one structure to walk, by object first, then by type, then by
 * id, and runs the same filter over each candidate.
 */
#include "platform/rpc/lb_store.h"

#include <algorithm>
#include <cstring>

#include "platform/rpc/rpc.h"

namespace {
bool annotationMatches(const char* filter, const broker_entry& entry) {
  // Neither text needs a closing zero byte, as both lengths stop at the field size. The whole text
  // must match: "alph" (4) does not find "alpha" (5).
  size_t length = strnlen(filter, sizeof entry.annotation);
  if (length == 0) return true;
  return strnlen(entry.annotation, sizeof entry.annotation) == length &&
         std::memcmp(filter, entry.annotation, length) == 0;
}

bool uuidMatches(const NcsUuid& wanted, const NcsUuid& held) {
  // Nil is a wildcard on the wanted side only; an entry held with a nil UUID does not answer a
  // request for a specific one.
  return uuid__equal(&wanted, &uuid__nil) || uuid__equal(&wanted, &held);
}

bool validLength(const broker_entry& entry) {
  return entry.saddrLength >= 3 && entry.saddrLength <= kSocketAddressMax;
}
}  // namespace

void LbStore::Refs::append(Ref ref) {
  if (count_ == 0) {
    first_ = ref;
  } else {
    // The second ref moves the list to many_, the inline one first so that ids stay ascending. A
    // many_ that has shrunk to one ref is already the full list and first_ is stale, hence the
    // test for empty.
    if (count_ == 1 && many_.empty()) many_.push_back(first_);
    many_.push_back(ref);
  }
  ++count_;
}

void LbStore::Refs::erase(uint32_t id) {
  if (many_.empty()) {
    if (count_ == 1 && first_.id == id) count_ = 0;
    return;
  }
  auto at = std::lower_bound(many_.begin(), many_.end(), id,
                             [](const Ref& ref, uint32_t wanted) { return ref.id < wanted; });
  if (at == many_.end() || at->id != id) return;
  many_.erase(at);
  // A list left with one ref stays in many_; at zero the next append starts inline again.
  count_ = many_.size();
}

std::span<const LbStore::Ref> LbStore::Refs::all() const {
  if (many_.empty()) return {&first_, count_};
  return many_;
}

size_t LbStore::Index::position(const Uuid& uuid) const {
  if (buckets_.empty()) return 0;
  size_t mask = buckets_.size() - 1;
  // Sizes are 16 or a doubling of it, so the mask wraps the probe. A removed bucket does not end
  // it, because the key may lie further on. refsFor leaves at least a quarter of the buckets
  // empty, so the loop ends.
  for (size_t i = BytesHash{}(uuid) & mask;; i = (i + 1) & mask) {
    const Bucket& b = buckets_[i];
    if (b.state == State::kEmpty) return buckets_.size();
    if (b.state == State::kFull && b.key == uuid) return i;
  }
}

void LbStore::Index::grow() {
  size_t full = 0;
  for (const auto& b : buckets_) full += b.state == State::kFull;
  // Doubles when at least half the buckets hold refs; otherwise only clears the removed ones.
  size_t size = std::max<size_t>(16, full * 2 >= buckets_.size() ? buckets_.size() * 2 : buckets_.size());
  std::vector<Bucket> old(size);
  old.swap(buckets_);
  occupied_ = 0;
  for (auto& b : old) {
    // The full buckets fill less than half of the new table, so refsFor does not call grow again
    // from here. References to refs handed out earlier are invalid after this.
    if (b.state == State::kFull) refsFor(b.key) = std::move(b.refs);
  }
}

LbStore::Refs& LbStore::Index::refsFor(const Uuid& uuid) {
  if (size_t at = position(uuid); at < buckets_.size()) return buckets_[at].refs;
  // Removed buckets count too, since they lengthen probes like full ones. Of 16 buckets the
  // twelfth may be taken (48 > 48 is false), while a thirteenth rebuilds first. The mask has to be
  // computed afterwards, from the new size.
  if ((occupied_ + 1) * 4 > buckets_.size() * 3) grow();
  size_t mask = buckets_.size() - 1;
  size_t i = BytesHash{}(uuid) & mask;
  while (buckets_[i].state != State::kEmpty) i = (i + 1) & mask;
  ++occupied_;
  buckets_[i].key = uuid;
  buckets_[i].state = State::kFull;
  buckets_[i].refs = Refs{};
  return buckets_[i].refs;
}

LbStore::Refs* LbStore::Index::find(const Uuid& uuid) {
  size_t at = position(uuid);
  return at < buckets_.size() ? &buckets_[at].refs : nullptr;
}

const LbStore::Refs* LbStore::Index::find(const Uuid& uuid) const {
  size_t at = position(uuid);
  return at < buckets_.size() ? &buckets_[at].refs : nullptr;
}

void LbStore::Index::remove(const Uuid& uuid) {
  size_t at = position(uuid);
  if (at >= buckets_.size()) return;
  // Marking the bucket empty would cut off keys that were placed beyond it. occupied_ keeps
  // counting it until the next grow.
  buckets_[at].state = State::kRemoved;
  buckets_[at].refs = Refs{};
}

LbStore::Uuid LbStore::uuidOf(const NcsUuid& uuid) {
  Uuid bytes;
  std::memcpy(bytes.data(), &uuid, bytes.size());
  return bytes;
}

LbStore::Key LbStore::keyOf(const broker_entry& entry) {
  Key key{};
  std::memcpy(key.data(), &entry.object, 16);
  std::memcpy(key.data() + 16, &entry.objectType, 16);
  std::memcpy(key.data() + 32, &entry.interfaceId, 16);
  // With the length in the key, an address differs from the same one followed by zero bytes. The
  // unused tail stays zero, so stray bytes past the length do not affect equality.
  std::memcpy(key.data() + 48, &entry.saddrLength, 4);
  std::memcpy(key.data() + 52, &entry.saddr, std::min<uint32_t>(entry.saddrLength, kSocketAddressMax));
  return key;
}

uint32_t LbStore::insert(const broker_entry& entry) {
  if (!validLength(entry)) return rpc_status::kLbBadLocationLength;
  broker_entry held = entry;
  // Bytes past the address length are no part of the entry.
  std::memset(reinterpret_cast<uint8_t*>(&held.saddr) + held.saddrLength, 0,
              kSocketAddressMax - held.saddrLength);
  Key key = keyOf(held);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKey_.find(key);
  if (found != byKey_.end()) {
    // Object and type belong to the key, so the indexes need no change.
    slots_[found->second.slot] = held;
    return 0;
  }
  if (byKey_.size() >= capacity_ || lastId_ == UINT32_MAX) return rpc_status::kBrokerFull;
  // The first id is 1, which leaves 0 free for "from the start" and "none follows".
  Ref ref{++lastId_, 0};
  if (freeSlots_.empty()) {
    ref.slot = static_cast<uint32_t>(slots_.size());
    slots_.push_back(held);
  } else {
    ref.slot = freeSlots_.back();
    freeSlots_.pop_back();
    slots_[ref.slot] = held;
  }
  byId_.emplace(ref.id, ref.slot);
  byKey_.emplace(key, ref);
  byObject_.refsFor(uuidOf(held.object)).append(ref);
  byType_.refsFor(uuidOf(held.objectType)).append(ref);
  return 0;
}

uint32_t LbStore::remove(const broker_entry& entry) {
  if (!validLength(entry)) return rpc_status::kLbBadLocationLength;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKey_.find(keyOf(entry));
  if (found == byKey_.end()) return rpc_status::kBrokerNotFound;
  Ref ref = found->second;
  byKey_.erase(found);
  auto dropFrom = [&ref](Index& index, const Uuid& uuid) {
    Refs* refs = index.find(uuid);
    if (!refs) return;
    refs->erase(ref.id);
    // Without this, UUIDs no longer in use would keep full buckets and make the table grow.
    if (refs->empty()) index.remove(uuid);
  };
  dropFrom(byObject_, uuidOf(entry.object));
  dropFrom(byType_, uuidOf(entry.objectType));
  byId_.erase(ref.id);
  freeSlots_.push_back(ref.slot);
  return 0;
}

LbLookupResult LbStore::lookup(const NcsUuid& object, const NcsUuid& type,
                               const NcsUuid& interfaceId, const char* annotation, uint32_t handle,
                               uint32_t maximum) const {
  LbLookupResult result;
  if (maximum == 0 || maximum > kLbMaxLookup || !annotation) {
    result.status = rpc_status::kInvalidArgument;
    return result;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Answers true when the walk is over (the next match has been found).
  auto visit = [&](Ref ref) {
    const broker_entry& e = slots_[ref.slot];
    if (!uuidMatches(object, e.object) || !uuidMatches(type, e.objectType) ||
        !uuidMatches(interfaceId, e.interfaceId) || !annotationMatches(annotation, e)) {
      return false;
    }
    // Checked after the filter, so a full page walks on until one more match turns up. With
    // matches 1, 4 and 6 and a maximum of 2, the page holds 1 and 4 and the handle is 6; without 6
    // it stays 0.
    if (result.entries.size() == maximum) {
      result.nextHandle = ref.id;
      return true;
    }
    result.entries.push_back(e);
    return false;
  };
  auto walkIndex = [&](const Index& index, const NcsUuid& uuid) {
    const Refs* held = index.find(uuidOf(uuid));
    if (!held) return;
    std::span<const Ref> refs = held->all();
    auto from = std::lower_bound(refs.begin(), refs.end(), handle,
                                 [](const Ref& ref, uint32_t wanted) { return ref.id < wanted; });
    for (; from != refs.end(); ++from) {
      if (visit(*from)) return;
    }
  };
  if (!uuid__equal(&object, &uuid__nil)) {
    walkIndex(byObject_, object);
  } else if (!uuid__equal(&type, &uuid__nil)) {
    walkIndex(byType_, type);
  } else {
    for (auto it = byId_.lower_bound(handle); it != byId_.end(); ++it) {
      if (visit(Ref{it->first, it->second})) break;
    }
  }
  if (result.entries.empty()) result.status = rpc_status::kLbNoMoreEntries;
  return result;
}

size_t LbStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byKey_.size();
}
