#include "platform/rpc/lb_store.h"

#include <cstring>

#include "platform/rpc/rpc.h"

namespace {
bool annotationMatches(const char* filter, const broker_entry& entry) {
  size_t length = strnlen(filter, sizeof entry.annotation);
  if (length == 0) return true;
  return strnlen(entry.annotation, sizeof entry.annotation) == length &&
         std::memcmp(filter, entry.annotation, length) == 0;
}

bool uuidMatches(const NcsUuid& wanted, const NcsUuid& held) {
  return uuid__equal(&wanted, &uuid__nil) || uuid__equal(&wanted, &held);
}
}  // namespace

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
  std::memcpy(key.data() + 48, &entry.saddrLength, 4);
  std::memcpy(key.data() + 52, &entry.saddr, std::min<uint32_t>(entry.saddrLength, kSocketAddressMax));
  return key;
}

uint32_t LbStore::insert(const broker_entry& entry) {
  if (entry.saddrLength < 3 || entry.saddrLength > kSocketAddressMax) {
    return rpc_status::kLbBadLocationLength;
  }
  broker_entry held = entry;
  // Bytes past the address length are no part of the entry.
  std::memset(reinterpret_cast<uint8_t*>(&held.saddr) + held.saddrLength, 0,
              kSocketAddressMax - held.saddrLength);
  Key key = keyOf(held);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKey_.find(key);
  if (found != byKey_.end()) {
    byId_[found->second] = held;
    return 0;
  }
  if (byId_.size() >= capacity_ || lastId_ == UINT32_MAX) return rpc_status::kBrokerFull;
  uint32_t id = ++lastId_;
  byId_.emplace(id, held);
  byKey_.emplace(key, id);
  byObject_[uuidOf(held.object)].insert(id);
  byType_[uuidOf(held.objectType)].insert(id);
  return 0;
}

uint32_t LbStore::remove(const broker_entry& entry) {
  if (entry.saddrLength < 3 || entry.saddrLength > kSocketAddressMax) {
    return rpc_status::kLbBadLocationLength;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKey_.find(keyOf(entry));
  if (found == byKey_.end()) return rpc_status::kBrokerNotFound;
  uint32_t id = found->second;
  byKey_.erase(found);
  auto dropFrom = [id](std::map<Uuid, std::set<uint32_t>>& index, const Uuid& uuid) {
    auto it = index.find(uuid);
    if (it == index.end()) return;
    it->second.erase(id);
    if (it->second.empty()) index.erase(it);
  };
  dropFrom(byObject_, uuidOf(entry.object));
  dropFrom(byType_, uuidOf(entry.objectType));
  byId_.erase(id);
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
  auto visit = [&](uint32_t id) {
    const broker_entry& e = byId_.at(id);
    if (!uuidMatches(object, e.object) || !uuidMatches(type, e.objectType) ||
        !uuidMatches(interfaceId, e.interfaceId) || !annotationMatches(annotation, e)) {
      return false;
    }
    if (result.entries.size() == maximum) {
      result.nextHandle = id;
      return true;
    }
    result.entries.push_back(e);
    return false;
  };
  auto walkIndex = [&](const std::map<Uuid, std::set<uint32_t>>& index, const NcsUuid& uuid) {
    auto it = index.find(uuidOf(uuid));
    if (it == index.end()) return;
    for (auto id = it->second.lower_bound(handle); id != it->second.end(); ++id) {
      if (visit(*id)) return;
    }
  };
  if (!uuid__equal(&object, &uuid__nil)) {
    walkIndex(byObject_, object);
  } else if (!uuid__equal(&type, &uuid__nil)) {
    walkIndex(byType_, type);
  } else {
    for (auto it = byId_.lower_bound(handle); it != byId_.end(); ++it) {
      if (visit(it->first)) break;
    }
  }
  if (result.entries.empty()) result.status = rpc_status::kLbNoMoreEntries;
  return result;
}

size_t LbStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byId_.size();
}
