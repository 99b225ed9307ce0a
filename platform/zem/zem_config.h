// The configuration objects: an agent's configuration (AgentConfig) holds instances by name
// (InstanceConfig; the empty name is the single instance of an agent without instances), each
// holding named sections (ConfigSection) of named entries. Names are compared exactly; instances,
// sections and entries keep the order in which they were first added. Pointers handed out stay
// valid until the owning object is assigned, cleared or destroyed (adding never moves an element).
// Every look-up by name goes through an index kept beside the ordered list, so a stream of many
// entries, sections or instances is read, merged and written in time that grows with its size, not
// with its square.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/zem/zem_containers.h"
#include "platform/zem/zem_string.h"

namespace ZEM {

inline constexpr char kBasicSectionName[] = "basic";
inline constexpr char kStartUpSectionName[] = "_WIN32_STARTUP_";

class ConfigSection {
 public:
  explicit ConfigSection(String name = String()) : name_(std::move(name)) {}

  const String& getName() const { return name_; }
  Array<String> getEntryNames() const;
  // The entries (name, value) in their order; valid until the section changes.
  const std::vector<std::pair<String, String>>& getEntries() const { return entries_; }
  int getNumEntries() const { return static_cast<int>(entries_.size()); }
  // False (value untouched) when the entry is absent.
  bool getEntryValue(const String& name, String& value) const;
  bool hasEntry(const String& name) const;
  // Sets the entry, adding it at the end when new. Always true.
  bool writeEntry(const String& name, const String& value);
  bool removeEntry(const String& name);
  // Writes every entry of `other` into this section, in its order.
  void mergeEntries(const ConfigSection& other);

 private:
  String name_;
  std::vector<std::pair<String, String>> entries_;
  // Entry name to its position in entries_.
  std::unordered_map<std::u16string, size_t> index_;
};

class ConfigBase {
 public:
  explicit ConfigBase(String name) : name_(std::move(name)) {}
  const String& getName() const { return name_; }

 protected:
  String name_;
};

class InstanceConfig : public ConfigBase {
 public:
  explicit InstanceConfig(String name = String()) : ConfigBase(std::move(name)) {}

  int getNumSections() const { return static_cast<int>(sections_.size()); }
  // Null for an index outside 0 .. getNumSections() - 1.
  ConfigSection* getSection(int index);
  const ConfigSection* getSection(int index) const;
  // The section of that name, or null.
  ConfigSection* findSection(const String& name);
  const ConfigSection* findSection(const String& name) const;
  // The section of that name, added at the end when absent.
  ConfigSection* addSection(const String& name);
  bool removeSection(const String& name);
  // Merges every section of `other` into this instance, in its order (a section this one lacks
  // is copied whole).
  void mergeSections(const InstanceConfig& other);
  // The section "basic" / "_WIN32_STARTUP_", or null.
  ConfigSection* getBasicSection() { return findSection(kBasicSectionName); }
  ConfigSection* getStartUpSection() { return findSection(kStartUpSectionName); }

 private:
  std::deque<ConfigSection> sections_;
  // Section name to its position in sections_.
  std::unordered_map<std::u16string, size_t> index_;
};

class AgentConfig {
 public:
  Array<String> getInstanceNames() const;
  int getNumInstances() const { return static_cast<int>(instances_.size()); }
  // Null when absent.
  InstanceConfig* getInstance(const String& name);
  const InstanceConfig* getInstance(const String& name) const;
  // The instance of that name, added at the end when absent.
  InstanceConfig* createInstance(const String& name);
  void clear() {
    instances_.clear();
    index_.clear();
  }

  // Merges `update` into `current`: instances, sections and entries that `current` lacks are
  // added, entries that both hold take the value of `update`; nothing is removed.
  static void updateConfiguration(AgentConfig& current, const AgentConfig& update);

 private:
  std::deque<InstanceConfig> instances_;
  // Instance name to its position in instances_.
  std::unordered_map<std::u16string, size_t> index_;
};

}  // namespace ZEM
