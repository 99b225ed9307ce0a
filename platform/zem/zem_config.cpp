#include "platform/zem/zem_config.h"

#include "platform/trace/trace.h"

namespace ZEM {

namespace {

// The element of `items` (sections or instances) named `name`, or null.
template <typename Items>
auto findNamed(Items& items, const String& name) -> decltype(&items.front()) {
  for (auto& item : items)
    if (item.getName() == name) return &item;
  return nullptr;
}

template <typename Items>
bool removeNamed(Items& items, const String& name) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->getName() == name) {
      items.erase(it);
      return true;
    }
  }
  return false;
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
  for (const auto& entry : entries_) {
    if (entry.first == name) {
      value = entry.second;
      return true;
    }
  }
  return false;
}

bool ConfigSection::hasEntry(const String& name) const {
  for (const auto& entry : entries_)
    if (entry.first == name) return true;
  return false;
}

bool ConfigSection::writeEntry(const String& name, const String& value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = value;
      return true;
    }
  }
  entries_.emplace_back(name, value);
  return true;
}

bool ConfigSection::removeEntry(const String& name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == name) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

ConfigSection* InstanceConfig::getSection(int index) {
  if (index < 0 || index >= getNumSections()) return nullptr;
  return &sections_[static_cast<size_t>(index)];
}

const ConfigSection* InstanceConfig::getSection(int index) const {
  return const_cast<InstanceConfig*>(this)->getSection(index);
}

ConfigSection* InstanceConfig::findSection(const String& name) {
  return findNamed(sections_, name);
}

const ConfigSection* InstanceConfig::findSection(const String& name) const {
  return const_cast<InstanceConfig*>(this)->findSection(name);
}

ConfigSection* InstanceConfig::addSection(const String& name) {
  if (ConfigSection* existing = findSection(name)) return existing;
  sections_.emplace_back(name);
  return &sections_.back();
}

bool InstanceConfig::removeSection(const String& name) { return removeNamed(sections_, name); }

Array<String> AgentConfig::getInstanceNames() const {
  Array<String> names;
  for (const auto& instance : instances_) names.add(instance.getName());
  return names;
}

InstanceConfig* AgentConfig::getInstance(const String& name) {
  return findNamed(instances_, name);
}

const InstanceConfig* AgentConfig::getInstance(const String& name) const {
  return const_cast<AgentConfig*>(this)->getInstance(name);
}

InstanceConfig* AgentConfig::createInstance(const String& name) {
  if (InstanceConfig* existing = getInstance(name)) return existing;
  instances_.emplace_back(name);
  return &instances_.back();
}

void AgentConfig::updateConfiguration(AgentConfig& current, const AgentConfig& update) {
  for (const InstanceConfig& instance : update.instances_) {
    InstanceConfig* target = current.createInstance(instance.getName());
    for (int i = 0; i < instance.getNumSections(); ++i) {
      const ConfigSection* section = instance.getSection(i);
      ConfigSection* into = target->addSection(section->getName());
      Array<String> names = section->getEntryNames();
      for (const String& name : names) {
        String value;
        section->getEntryValue(name, value);
        into->writeEntry(name, value);
      }
    }
  }
}

}  // namespace ZEM
