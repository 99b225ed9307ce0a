// ZEM::AgentFactory and ZEM::Agent: an agent's XML descriptor (its description and its
// configuration sections), read with expat. The format is in README.md ("Agent descriptor").
//
// A descriptor is outside input: it is at most 1 MiB, nested at most 32 elements deep, and a
// document type declaration (with it any entity declaration) is refused, so no entity is ever
// expanded and no external entity read.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zem/zem_string.h"

namespace ZEM {

// A text in several languages; the default text is the one without a language.
class NLSText {
 public:
  const String& getDefaultText() const { return defaultText_; }
  // False when the text has no translation for `language`.
  bool getText(const String& language, String& text) const;

 private:
  friend class DescriptorReader;
  String defaultText_;
  std::vector<std::pair<String, String>> translations_;
};

class Property {
 public:
  const String& getName() const { return name_; }
  bool isKey() const { return key_; }
  const String& getDefaultValue() const { return defaultValue_; }

 private:
  friend class DescriptorReader;
  String name_;
  bool key_ = false;
  String defaultValue_;
};

class Section {
 public:
  const String& getName() const { return name_; }
  // The property that tells instances of this section apart, or null.
  const Property* getKeyProperty() const;
  // Whether the section has a default instance (true unless the descriptor says "false").
  bool supportsDefaultInstance() const { return defaultInstance_; }
  const std::vector<Property>& getProperties() const { return properties_; }

 private:
  friend class DescriptorReader;
  String name_;
  bool defaultInstance_ = true;
  std::vector<Property> properties_;
};

// One entry of the agent's list of sections.
class SectionEntry {
 public:
  const Section* getSection() const { return &section_; }
  const SectionEntry* getNext() const { return next_; }

 private:
  friend class DescriptorReader;
  Section section_;
  const SectionEntry* next_ = nullptr;
};

// An agent's descriptor. Not copyable (its list links its own entries).
class Agent {
 public:
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const String& getProductCode() const { return productCode_; }
  // Null when the descriptor has no description.
  const NLSText* getDescription() const { return hasDescription_ ? &description_ : nullptr; }
  // The first entry of the list of sections, in document order; null when there is none.
  const SectionEntry* getSections() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  friend class DescriptorReader;
  String productCode_;
  bool hasDescription_ = false;
  NLSText description_;
  std::deque<SectionEntry> entries_;
};

class AgentFactory {
 public:
  // Results of buildAgent.
  static constexpr int kUnreadable = 1;   // the file cannot be read (or is above 1 MiB)
  static constexpr int kMalformed = 2;    // not well-formed XML
  static constexpr int kRefused = 3;      // a document type, too deep, or not a descriptor

  // Finds the product's descriptor "z<PC>qot.xml" in `directory` (the name's case ignored) and
  // sets `name` to its file name as it is on disk. False when there is none.
  static bool getAgentMetaFile(const String& directory, const String& productCode, String& name);
  // Reads the descriptor at `path` into `agent` (emptied first): 0, or a result above with the
  // reason in *error when given (and traced).
  static int buildAgent(const String& path, Agent& agent, std::string* error = nullptr);
  // The same for a descriptor's text.
  static int buildAgentFromText(std::string_view text, Agent& agent, std::string* error = nullptr);
};

}  // namespace ZEM
