/*
 * Keeps one process-wide table of handles behind a mutex and counts the uses of each entry. Drop
 * and destroy change an entry under the lock, and whichever call leaves it both destroyed and
 * unused takes it out of the table. The callback runs after the lock is released, so it may itself
 * call into the table. Ending a child then gives back its use of the owner, which can end the
 * owner in turn.
 */
#include "platform/base/resource.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/trace/trace.h"

namespace {

struct ResourceClass {
  std::string name;
  TAK1_DestroyCallback destroy;
};

struct Entry {
  uint32_t classId;
  void* object;
  uint32_t owner;
  uint32_t uses = 0;
  bool destroyed = false;
};

struct Table {
  std::mutex mutex;  // guards everything below
  std::vector<ResourceClass> classes;  // identifier = index + 1
  std::unordered_map<uint32_t, Entry> entries;
  uint32_t next = 0;
  size_t ending = 0;  // handles gone from the table whose callback has not yet returned
};

Table& table() {
  static Table* t = new Table();  // lives to the end of the process: late drops still find it
  return *t;
}

// Removes a gone entry and answers what its end needs: the callback, the object, the owner.
struct Ending {
  TAK1_DestroyCallback destroy = nullptr;
  void* object = nullptr;
  uint32_t owner = 0;
};

// The caller holds the lock. Since the entry is erased under it, one call alone gets a non-null
// callback, and the object ends once.
Ending takeIfGone(Table& t, std::unordered_map<uint32_t, Entry>::iterator it) {
  Ending e;
  if (!it->second.destroyed || it->second.uses != 0) return e;
  e.destroy = t.classes[it->second.classId - 1].destroy;
  e.object = it->second.object;
  e.owner = it->second.owner;
  t.entries.erase(it);
  ++t.ending;
  return e;
}

// Call without the lock: the callback may enter the table, and TAK1_Drop takes the same
// non-recursive mutex.
void finish(const Ending& e) {
  if (e.destroy == nullptr) return;
  e.destroy(e.object);
  // Dropped after the child's callback, which can therefore still reach the owner's object.
  if (e.owner != 0) TAK1_Drop(e.owner);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  --t.ending;
}

}  // namespace

uint32_t TAK1_Register(const char* className, TAK1_DestroyCallback destroy) {
  if (className == nullptr || destroy == nullptr) return 0;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (size_t i = 0; i < t.classes.size(); ++i) {
    if (t.classes[i].name == className) return static_cast<uint32_t>(i + 1);
  }
  t.classes.push_back({className, destroy});
  return static_cast<uint32_t>(t.classes.size());
}

uint32_t TAK1_Create(uint32_t classId, void* object, uint32_t owner) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (classId == 0 || classId > t.classes.size() || object == nullptr) return 0;
  if (owner != 0) {
    auto it = t.entries.find(owner);
    if (it == t.entries.end() || it->second.destroyed) {
      LOQ1_Printf(loq1::kError, "TAK1: owner handle %u is not usable", owner);
      return 0;
    }
    // Taken under the same lock as the check, so the owner cannot end in between.
    ++it->second.uses;
  }
  // After 4294967295 the counter wraps to 0, which means "no handle" and is skipped.
  do {
    ++t.next;
  } while (t.next == 0 || t.entries.count(t.next) != 0);
  t.entries.emplace(t.next, Entry{classId, object, owner});
  return t.next;
}

void* TAK1_Use(uint32_t classId, uint32_t handle) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.destroyed || it->second.classId != classId) return nullptr;
  ++it->second.uses;
  return it->second.object;
}

int TAK1_Drop(uint32_t handle) {
  Table& t = table();
  Ending e;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(handle);
    // Refusing at 0 uses keeps the unsigned count from wrapping.
    if (it == t.entries.end() || it->second.uses == 0) return 1;
    --it->second.uses;
    e = takeIfGone(t, it);
  }
  finish(e);
  return 0;
}

int TAK1_Destroy(uint32_t handle) {
  Table& t = table();
  Ending e;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || it->second.destroyed) return 1;
    it->second.destroyed = true;
    e = takeIfGone(t, it);
  }
  finish(e);
  return 0;
}

size_t TAK1_LiveHandles() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.entries.size() + t.ending;
}
