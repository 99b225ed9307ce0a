/*
 * Finds an agent's descriptor file and turns its XML into an Agent. A file is read within a size
 * limit and handed to the same text path that callers can use directly; there a DescriptorReader
 * clears the Agent and fills it while expat calls back. A stack with one Place for each open
 * element decides what a new element means. Handlers can't return errors, so they record a refusal
 * and stop the parser, and read() turns that into a result code after the parse. Zero means
 * success.
 */
#include "platform/zem/zem_agent.h"

#include <expat.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fileaccess/case_names.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/trace/trace.h"
#include "platform/zem/zem_util.h"

namespace ZEM {

namespace {

// Applied to the file read and again to text passed in directly; it also keeps the size within the
// int that XML_Parse takes.
constexpr size_t kMaxDescriptorBytes = 1024 * 1024;
constexpr int kMaxDepth = 32;

const char* attribute(const XML_Char** attributes, const char* name) {
  // expat passes name, value, name, value and a closing null. The returned pointer belongs to
  // expat and is valid only during the handler call, so callers copy it.
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2)
    if (std::strcmp(a[0], name) == 0) return a[1];
  return nullptr;
}

// "true"/"false" (any case), absent: `fallback`. *ok false for anything else.
bool flag(const char* value, bool fallback, bool* ok) {
  if (value == nullptr) return fallback;
  if (strcasecmp(value, "true") == 0) return true;
  if (strcasecmp(value, "false") == 0) return false;
  *ok = false;
  // *ok is only ever cleared, so several flags of one element can share it and be checked once.
  return fallback;
}

}  // namespace

// Languages are compared exactly and the first match wins. When none matches, text is left
// untouched and the default text is not used in its place.
bool NLSText::getText(const String& language, String& text) const {
  for (const auto& [lang, value] : translations_) {
    if (lang == language) {
      text = value;
      return true;
    }
  }
  return false;
}

const Property* Section::getKeyProperty() const {
  // The reader refuses a second key property in a section, so the first one found is the only one
  // there.
  for (const Property& property : properties_)
    if (property.isKey()) return &property;
  return nullptr;
}

// Builds an Agent from expat's events. The elements read: agent > description > text, and
// agent > section > property; elements it does not know are skipped with what they hold.
class DescriptorReader {
 public:
  // Clearing happens in the constructor, so merely creating a reader empties the Agent; buildAgent
  // relies on this when the file can't be read.
  explicit DescriptorReader(Agent& agent) : agent_(agent) {
    agent_.productCode_ = String();
    agent_.hasDescription_ = false;
    agent_.description_ = NLSText();
    agent_.entries_.clear();
  }

  int read(std::string_view text, std::string* error) {
    // Frees the parser on every return path below.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        XML_ParserFree);
    if (!parser) return fail(error, AgentFactory::kUnreadable, "no memory for the parser");
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser_, &DescriptorReader::start, &DescriptorReader::end);
    XML_SetCharacterDataHandler(parser_, &DescriptorReader::characters);
    XML_SetStartDoctypeDeclHandler(parser_, &DescriptorReader::doctype);
    XML_SetEntityDeclHandler(parser_, &DescriptorReader::entity);
    if (text.size() > kMaxDescriptorBytes)
      return fail(error, AgentFactory::kUnreadable, "a descriptor above 1 MiB");
    // The whole text is passed as the final piece, so an element still open at its end is an
    // error.
    int ok = XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE);
    // Checked before the status: a refusal stops the parser, so XML_Parse fails as well and would
    // otherwise be reported as malformed with expat's abort message.
    if (!refusal_.empty()) return fail(error, AgentFactory::kRefused, refusal_);
    if (ok != XML_STATUS_OK)
      return fail(error, AgentFactory::kMalformed,
                  "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                      XML_ErrorString(XML_GetErrorCode(parser_)));
    if (!sawRoot_) return fail(error, AgentFactory::kRefused, "no <agent> element");
    // Sections are linked only after the last one is appended, since appending may move earlier
    // ones. Three sections give 0 to 1 and 1 to 2. Writing i + 1 < size avoids the wrap of size -
    // 1 when there are none.
    for (size_t i = 0; i + 1 < agent_.entries_.size(); ++i)
      agent_.entries_[i].next_ = &agent_.entries_[i + 1];
    return 0;
  }

 private:
  // What each open element was recognised as. No branch accepts kSkipped as a parent, so
  // everything below a skipped element is skipped too.
  enum class Place { kOutside, kAgent, kDescription, kText, kSection, kSkipped };

  static void start(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<DescriptorReader*>(self)->onStart(name, attributes);
  }
  static void end(void* self, const XML_Char*) { static_cast<DescriptorReader*>(self)->onEnd(); }
  static void characters(void* self, const XML_Char* data, int length) {
    auto* reader = static_cast<DescriptorReader*>(self);
    // expat may deliver one text in several pieces, so they are appended. Text inside an element
    // nested in a text element is dropped, because the top of the stack is then kSkipped.
    if (!reader->places_.empty() && reader->places_.back() == Place::kText)
      reader->text_.append(data, static_cast<size_t>(length));
  }
  static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<DescriptorReader*>(self)->refuse("a document type declaration");
  }
  static void entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                     const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<DescriptorReader*>(self)->refuse("an entity declaration");
  }

  void refuse(const std::string& why) {
    // The first reason is kept, since expat can still make some calls after a stop.
    if (refusal_.empty())
      refusal_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " + why;
    XML_StopParser(parser_, XML_FALSE);
  }

  void onStart(const XML_Char* name, const XML_Char** attributes) {
    // Tested before the push: with 32 elements open, the next one is refused. Skipped elements
    // count as well.
    if (static_cast<int>(places_.size()) >= kMaxDepth) return refuse("nested too deep");
    Place parent = places_.empty() ? Place::kOutside : places_.back();
    Place place = Place::kSkipped;
    bool ok = true;
    if (parent == Place::kOutside) {
      if (std::strcmp(name, "agent") != 0) return refuse("the root element is not <agent>");
      const char* code = attribute(attributes, "productCode");
      // A missing product code becomes an empty string and is not refused.
      agent_.productCode_ = String(code ? code : "");
      sawRoot_ = true;
      place = Place::kAgent;
    } else if (parent == Place::kAgent && std::strcmp(name, "description") == 0) {
      agent_.hasDescription_ = true;
      place = Place::kDescription;
    } else if (parent == Place::kDescription && std::strcmp(name, "text") == 0) {
      const char* lang = attribute(attributes, "lang");
      // A missing lang is treated like an empty one, which onEnd takes as the default text.
      language_ = lang ? lang : "";
      text_.clear();
      place = Place::kText;
    } else if (parent == Place::kAgent && std::strcmp(name, "section") == 0) {
      const char* sectionName = attribute(attributes, "name");
      if (sectionName == nullptr || *sectionName == '\0')
        return refuse("a <section> without a name");
      // Names are compared exactly, so two sections may differ only in case.
      for (const SectionEntry& entry : agent_.entries_)
        if (entry.section_.name_ == String(sectionName))
          return refuse(std::string("the section ") + sectionName + " twice");
      // The new section stays last while its element is open, which is how the property branch
      // finds it through back().
      agent_.entries_.emplace_back();
      Section& section = agent_.entries_.back().section_;
      section.name_ = String(sectionName);
      section.defaultInstance_ = flag(attribute(attributes, "defaultInstance"), true, &ok);
      place = Place::kSection;
    } else if (parent == Place::kSection && std::strcmp(name, "property") == 0) {
      Section& section = agent_.entries_.back().section_;
      const char* propertyName = attribute(attributes, "name");
      if (propertyName == nullptr || *propertyName == '\0')
        return refuse("a <property> without a name");
      Property property;
      property.name_ = String(propertyName);
      property.key_ = flag(attribute(attributes, "key"), false, &ok);
      const char* fallback = attribute(attributes, "default");
      property.defaultValue_ = String(fallback ? fallback : "");
      // Asked before the property is added, so it sees only the earlier ones.
      if (property.key_ && section.getKeyProperty() != nullptr)
        return refuse("a second key property in section " + section.name_.toUtf8());
      section.properties_.push_back(property);
    }
    if (!ok) return refuse(std::string("a flag of <") + name + "> that is neither true nor false");
    places_.push_back(place);
  }

  void onEnd() {
    // For an empty element expat still calls the end handler after a stop in the start handler. A
    // refused root was never pushed, so the stack can be empty here.
    if (places_.empty()) return;
    if (places_.back() == Place::kText) {
      String text(text_);
      text.trim();
      // A later default text replaces an earlier one, while repeated translations are all kept and
      // getText finds the first.
      if (language_.empty())
        agent_.description_.defaultText_ = text;
      else
        agent_.description_.translations_.emplace_back(String(language_), text);
    }
    places_.pop_back();
  }

  // Traces the reason, stores it when the caller wants it, and hands the code back so that callers
  // can return it directly.
  static int fail(std::string* error, int code, const std::string& why) {
    LOQ1_TRACE(loq1::kError, "Error: agent descriptor refused: %s", why.c_str());
    if (error != nullptr) *error = why;
    return code;
  }

  Agent& agent_;
  XML_Parser parser_ = nullptr;
  std::vector<Place> places_;
  std::string text_;
  std::string language_;
  std::string refusal_;
  bool sawRoot_ = false;
};

bool AgentFactory::getAgentMetaFile(const String& directory, const String& productCode,
                                    String& name) {
  // Product code abc gives zabcqot.xml. The finished name is tested, so a code that makes it
  // anything but a plain file name yields false.
  std::string wanted = "z" + productCode.toUtf8() + "qot.xml";
  if (!Util::isPlainFileName(String(wanted))) return false;
  std::string folder = directory.toUtf8();
  // With the slash included, folder.size() is exactly the prefix to cut off below, leaving the
  // name as it is spelled in the directory.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // The exact spelling first, else the first in byte order, so the choice never depends on the
  // order of the directory.
  std::string path = fileaccess::findEntryIgnoringCase(folder, wanted);
  struct stat status;
  // lstat doesn't follow a symbolic link, so a link counts as found even when its target is
  // missing.
  if (::lstat(path.c_str(), &status) != 0) return false;
  name = String(path.substr(folder.size()));
  return true;
}

int AgentFactory::buildAgentFromText(std::string_view text, Agent& agent, std::string* error) {
  DescriptorReader reader(agent);
  return reader.read(text, error);
}

int AgentFactory::buildAgent(const String& path, Agent& agent, std::string* error) {
  std::string bytes;
  int result = fileaccess::readBoundedFile(path.toUtf8(), kMaxDescriptorBytes, &bytes);
  if (result != 0) {
    // Created only to clear the Agent, so that a failed read doesn't leave an earlier descriptor's
    // contents in it.
    DescriptorReader reset(agent);
    std::string why = path.toUtf8() + ": " + std::strerror(result);
    LOQ1_TRACE(loq1::kError, "Error: %s", why.c_str());
    if (error != nullptr) *error = why;
    return kUnreadable;
  }
  return buildAgentFromText(bytes, agent, error);
}

}  // namespace ZEM
