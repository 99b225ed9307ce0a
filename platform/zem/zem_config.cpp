/*
 * Keeps a configuration as three nested levels (instances, sections, entries), each an ordered
 * container beside an index from name to position. Look-ups go through the index, additions record
 * the next position and then append, and removals erase and renumber. A merge runs down the
 * levels: updateConfiguration calls mergeSections for each instance, which calls mergeEntries,
 * which ends in writeEntry. Container and index must change together, because a position found in
 * the index is used without a further check.
 */
#include "platform/zem/zem_config.h"

#include "platform/trace/trace.h"

namespace ZEM {

namespace {

// The element of `items` named `name` through `index` (name to position), or null.
template <typename Items>
auto findIndexed(Items& items, const std::unordered_map<std::u16string, size_t>& index,
                 const String& name) -> decltype(&items.front()) {
  auto found = index.find(name.text());
  return found == index.end() ? nullptr : &items[found->second];
}

// Removes the element named `name`; the positions after it move down by one.
template <typename Items, typename NameOf>
bool removeIndexed(Items& items, std::unordered_map<std::u16string, size_t>& index,
                   const String& name, NameOf nameOf) {
  auto found = index.find(name.text());
  if (found == index.end()) return false;
  // Copied out first, because erasing the index entry below ends the life of the iterator.
  size_t position = found->second;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
  index.erase(found);
  // For a, b, c without b, the container is a, c and the loop starts at 1, setting c from 2 to 1.
  // Positions before the gap stay right, so they are not touched.
  for (size_t i = position; i < items.size(); ++i) index[nameOf(items[i]).text()] = i;
  return true;
}

}  // namespace

void reportIndexPastEnd(int index, int size) {
  LOQ1_TRACE(loq1::kError, "Error: index %d past the end of an array of %d", index, size);
}

Array<String> ConfigSection::getEntryNames() const {
  Array<String> names;
  for (const auto& entry : entries_) names.add(entry.first);
  return names;
}

bool ConfigSection::getEntryValue(const String& name, String& value) const {
  auto found = index_.find(name.text());
  if (found == index_.end()) return false;
  value = entries_[found->second].second;
  return true;
}

bool ConfigSection::hasEntry(const String& name) const {
  return index_.find(name.text()) != index_.end();
}

bool ConfigSection::writeEntry(const String& name, const String& value) {
  // The size before appending is the position a new entry will get: with two entries, a new name
  // is recorded at 2 and emplace_back puts it there. For a known name try_emplace leaves the index
  // as it is.
  auto [found, added] = index_.try_emplace(name.text(), entries_.size());
  if (added) {
    entries_.emplace_back(name, value);
  } else {
    // Only the value changes, so a rewritten entry keeps its place in the order.
    entries_[found->second].second = value;
  }
  return true;
}

void ConfigSection::mergeEntries(const ConfigSection& other) {
  // With nothing to merge into, list and index are copied as a pair, which saves a look-up for
  // each entry. The section keeps its own name.
  if (entries_.empty()) {
    entries_ = other.entries_;
    index_ = other.index_;
    return;
  }
  // Room for the case that no name is shared, so the index is not rehashed during the loop.
  index_.reserve(index_.size() + other.entries_.size());
  for (const auto& [name, value] : other.entries_) writeEntry(name, value);
}

bool ConfigSection::removeEntry(const String& name) {
  return removeIndexed(entries_, index_, name,
                       [](const std::pair<String, String>& entry) -> const String& {
                         return entry.first;
                       });
}

ConfigSection* InstanceConfig::getSection(int index) {
  // The sign is tested before the cast to size_t, which would turn -1 into a huge position.
  if (index < 0 || index >= getNumSections()) return nullptr;
  return &sections_[static_cast<size_t>(index)];
}

const ConfigSection* InstanceConfig::getSection(int index) const {
  // The other overload changes nothing, so const can be dropped for the call; the return type puts
  // it back.
  return const_cast<InstanceConfig*>(this)->getSection(index);
}

ConfigSection* InstanceConfig::findSection(const String& name) {
  return findIndexed(sections_, index_, name);
}

const ConfigSection* InstanceConfig::findSection(const String& name) const {
  return const_cast<InstanceConfig*>(this)->findSection(name);
}

ConfigSection* InstanceConfig::addSection(const String& name) {
  auto [found, added] = index_.try_emplace(name.text(), sections_.size());
  // Appending to a deque leaves references to its elements valid, so sections handed out earlier
  // can still be used.
  if (added) sections_.emplace_back(name);
  return &sections_[found->second];
}

void InstanceConfig::mergeSections(const InstanceConfig& other) {
  for (const ConfigSection& section : other.sections_) {
    auto [found, added] = index_.try_emplace(section.getName().text(), sections_.size());
    if (added) {
      // The copied section brings its own index, whose positions fit because the entries are
      // copied in the same order.
      sections_.push_back(section);
    } else {
      sections_[found->second].mergeEntries(section);
    }
  }
}

bool InstanceConfig::removeSection(const String& name) {
  // Erasing from a deque can invalidate references to the remaining sections, so callers should
  // look them up again afterwards.
  return removeIndexed(sections_, index_, name,
                       [](const ConfigSection& section) -> const String& {
                         return section.getName();
                       });
}

Array<String> AgentConfig::getInstanceNames() const {
  Array<String> names;
  for (const auto& instance : instances_) names.add(instance.getName());
  return names;
}

InstanceConfig* AgentConfig::getInstance(const String& name) {
  return findIndexed(instances_, index_, name);
}

const InstanceConfig* AgentConfig::getInstance(const String& name) const {
  return const_cast<AgentConfig*>(this)->getInstance(name);
}

InstanceConfig* AgentConfig::createInstance(const String& name) {
  auto [found, added] = index_.try_emplace(name.text(), instances_.size());
  if (added) instances_.emplace_back(name);
  return &instances_[found->second];
}

void AgentConfig::updateConfiguration(AgentConfig& current, const AgentConfig& update) {
  // createInstance returns the existing instance or appends an empty one, so both cases share one
  // path. An instance without sections in the update is therefore still added.
  for (const InstanceConfig& instance : update.instances_)
    current.createInstance(instance.getName())->mergeSections(instance);
}

}  // namespace ZEM
