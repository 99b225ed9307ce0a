/*
 * Turns one XML text into a tree of nodes and answers searches, walks, copies and serialisations
 * on it. parseMessage runs the SAX parser, whose three callbacks count against the limits and feed
 * startElement, flushText and endElement; copySubtree drives startElement and endElement from an
 * existing tree instead. Nodes are owned by one vector in creation order, and the links between
 * them are plain pointers. Searches and walks share the current node, so the result of one call
 * decides where the next one looks. The parse limits are process-wide behind a mutex; the rest of
 * the state belongs to a document.
 */
#include "cli/xml_dom.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/xml_escape.h"
#include "framework/base/agx_text.h"
#include "platform/agentutil/setting_number.h"
#include "platform/trace/trace.h"
#include "platform/xmlparser/xml1_parser.h"

// Since 0 stands for the whole text, an empty slice cannot be asked for: n = 0 on "abc" copies
// "abc". For any other n exactly n bytes are read without looking for a terminator, so n must not
// exceed what text holds.
char* dupString(const char* text, size_t n) {
  if (text == nullptr) return nullptr;
  if (n == 0) n = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

namespace {

// The list holds untyped pointers, so the type is restored here for the destructor to run. The
// result list is built with a null deleter instead, because its nodes belong to nodes_.
void deleteDocument(void* value) { delete static_cast<ZAF_XML*>(value); }

// Zero bytes count as blank. Only these four characters do, so a no-break space makes a run real
// text.
bool isBlank(const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Appends the children of parent with this tag to results; false when no list element was had.
bool collectChildren(const ZAF_DOMNode* parent, const char* tag, LinkedList* results) {
  // Walks children() and not getNextChild, so a search leaves a child iteration of the same parent
  // where it was. On false the entries appended so far stay in results, and the callers clear
  // them.
  for (ZAF_DOMNode* child : parent->children()) {
    if (std::strcmp(child->getTagName(), tag) == 0 && results->AppendEntry(child) != 0) {
      return false;
    }
  }
  return true;
}

// More attributes than `bound` in the start tags of the text, counted without the parser: each
// attribute of a well-formed start tag has one "=" outside its quoted value, so the "="s outside
// quotes between "<" and ">" (comments, CDATA sections and processing instructions passed over;
// a document type declaration's internal subset read as markup too) are at least as many as the
// attributes. The parser builds every attribute of a start tag before it hands the tag over, so
// a tag of a million empty attributes is refused here, before it takes the memory.
bool holdsMoreAttributesThan(const char* text, size_t length, size_t bound) {
  std::string_view document(text, length);
  // An unterminated construct skips to the end of the text, which ends the scan and leaves the
  // complaint to the parser.
  auto skipPast = [&](size_t from, std::string_view end) {
    size_t found = document.find(end, from);
    return found == std::string_view::npos ? length : found + end.size();
  };
  // In <a x="1=2" y=""> the count reaches 2: the "=" inside the quotes is passed over. With a
  // bound of 2 that is accepted, with a bound of 1 the second "=" returns true.
  size_t count = 0;
  size_t i = 0;
  while (i < length) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = document.substr(i);
    // These three constructs must be recognised before the tag scan below: an apostrophe in a
    // comment would otherwise open a quote there and hide the attributes that follow.
    if (rest.substr(0, 4) == "<!--") {
      i = skipPast(i + 4, "-->");
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      i = skipPast(i + 9, "]]>");
      continue;
    }
    if (rest.substr(0, 2) == "<?") {
      i = skipPast(i + 2, "?>");
      continue;
    }
    // A tag, or a declaration whose internal subset ("[...]") holds declarations of its own.
    char quote = 0;
    // Depth of open brackets. In <!DOCTYPE a [<!ELEMENT a ANY>]> the first ">" is met at depth 1
    // and does not end the declaration; the "]" brings the depth back to 0, and the next ">" ends
    // it.
    int subset = 0;
    for (++i; i < length; ++i) {
      char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (subset > 0 && document.substr(i, 4) == "<!--") {
        // One less than the end found, because the loop's own ++i then steps onto the first
        // character after the comment.
        i = skipPast(i + 4, "-->") - 1;
      } else if (subset > 0 && document.substr(i, 2) == "<?") {
        i = skipPast(i + 2, "?>") - 1;
      } else if (c == '[') {
        ++subset;
      } else if (c == ']' && subset > 0) {
        --subset;
      } else if (c == '=') {
        if (++count > bound) return true;
      } else if (c == '>' && subset == 0) {
        ++i;
        break;
      }
    }
  }
  return false;
}

// An element whose value the trace never shows: "password", with or without a prefix, in any case.
bool isPasswordTag(const char* tag) {
  // The last colon decides: "x:Password" is compared as "Password", a tag without a colon as a
  // whole.
  const char* colon = std::strrchr(tag, ':');
  return AGX_CaseCompare(colon != nullptr ? colon + 1 : tag, "password") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ZAF_DOMNode

ZAF_DOMNode::ZAF_DOMNode(const char* tag) : tag_(tag) {}

ZAF_DOMNode::~ZAF_DOMNode() = default;

ZAF_DOMNode* ZAF_DOMNode::getFirstChild() {
  nextChild_ = 0;
  return getNextChild();
}

// Each node has a single child index. getFirstChild, the document's walks, getChild and
// copySubtree all move it, so two walks over the same node at once disturb each other.
ZAF_DOMNode* ZAF_DOMNode::getNextChild() {
  if (nextChild_ >= children_.size()) {
    nextChild_ = 0;
    return nullptr;
  }
  return children_[nextChild_++];
}

// Compares the attributes one by one in document order. The caller's pointer is written only on a
// match, so it keeps its old content on 5.
int ZAF_DOMNode::getAttribute(const char* name, const char** value) {
  if (name == nullptr) return ZAF_XML_NOT_FOUND;
  for (const auto& attribute : attributes_) {
    if (std::strcmp(attribute->getName(), name) == 0) {
      if (value != nullptr) *value = attribute->getValue();
      return ZAF_XML_OK;
    }
  }
  return ZAF_XML_NOT_FOUND;
}

int ZAF_DOMNode::getNextAttribute(const char** name, const char** value) {
  if (nextAttribute_ >= attributes_.size()) {
    nextAttribute_ = 0;
    return ZAF_XML_NOT_FOUND;
  }
  const ZAF_XMLAttribute* attribute = attributes_[nextAttribute_++].get();
  if (name != nullptr) *name = attribute->getName();
  if (value != nullptr) *value = attribute->getValue();
  return ZAF_XML_OK;
}

bool ZAF_DOMNode::restartAttributes() {
  if (attributes_.empty()) return false;
  nextAttribute_ = 0;
  return true;
}

// A dropped blank run still returns true, since false means memory only and would end the parse.
// hasValue_ is set after the append, so a failed first append leaves getValue null.
bool ZAF_DOMNode::setValue(const char* data, size_t length) {
  if (data == nullptr || length == 0 || isBlank(data, length)) return true;
  try {
    value_.append(data, length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  hasValue_ = true;
  return true;
}

int ZAF_DOMNode::addChild(ZAF_DOMNode* child) {
  try {
    children_.push_back(child);
  } catch (const std::bad_alloc&) {
    return ZAF_XML_NO_MEMORY;
  }
  // The back link is set only once the child is listed, so no node names a parent that does not
  // know it.
  child->parent_ = this;
  return ZAF_XML_OK;
}

int ZAF_DOMNode::addAttribute(const char* name, const char* value) {
  try {
    // Both allocations, the attribute and the vector's growth, lie inside the try; when the growth
    // fails, the temporary pointer frees the attribute.
    attributes_.push_back(std::make_unique<ZAF_XMLAttribute>(name, value));
  } catch (const std::bad_alloc&) {
    return ZAF_XML_NO_MEMORY;
  }
  return ZAF_XML_OK;
}

// ---------------------------------------------------------------------------------------------
// ZAF_XML

ZAF_DOMNode* const ZAF_XML::kAnyParent = reinterpret_cast<ZAF_DOMNode*>(intptr_t{-1});

namespace {

// Guards limitsSet, which stays empty until the limits are set or first asked for.
std::mutex limitsMutex;
std::optional<ZAF_XMLLimits> limitsSet;

// An unset variable gives the fallback silently, an unusable one gives it with a warning. The
// lowest accepted number is 1, so ZAF_XML_MAX_ELEMENTS=0 leaves 50000 in force.
size_t limitFromEnvironment(const char* name, int32_t high, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::optional<int32_t> value = zox::readSettingNumberInRange(text, 1, high);
  if (!value) {
    LOQ1_TRACE(loq1::kError, "Warning: %s <%s> is not a number from 1 to %d; %zu is used", name,
               text, high, fallback);
    return fallback;
  }
  return static_cast<size_t>(*value);
}

}  // namespace

// Replaces all three limits together. When this comes before the first ZAF_XML_GetLimits, the
// environment is not read at all.
void ZAF_XML_SetLimits(const ZAF_XMLLimits& limits) {
  std::lock_guard<std::mutex> hold(limitsMutex);
  limitsSet = limits;
}

// The environment is read once and the outcome kept, so changing the variables later has no
// effect. Callers get a copy and need no lock to use it.
ZAF_XMLLimits ZAF_XML_GetLimits() {
  std::lock_guard<std::mutex> hold(limitsMutex);
  if (!limitsSet) {
    ZAF_XMLLimits limits;
    limits.maxElements = limitFromEnvironment("ZAF_XML_MAX_ELEMENTS", 10000000, limits.maxElements);
    limits.maxText = limitFromEnvironment("ZAF_XML_MAX_TEXT", 1 << 30, limits.maxText);
    limits.maxExpanded = limitFromEnvironment("ZAF_XML_MAX_EXPANDED", 1 << 30, limits.maxExpanded);
    limitsSet = limits;
  }
  return *limitsSet;
}

// An iterator over the still empty result list is made at once, so nextNode can use it without a
// null check before any search. It refers to results_, which is declared, and so built, before it.
ZAF_XML::ZAF_XML()
    : results_(nullptr, nullptr),
      fragments_(nullptr, &deleteDocument),
      resultIterator_(std::make_unique<LinkedListIter>(&results_)) {}

ZAF_XML::~ZAF_XML() {
  // The result iterator goes before the lists; the members then go in the reverse order of
  // their declaration: every node, every fragment, the result list.
  resultIterator_.reset();
}

void ZAF_XML::onStartElement(void* userData, const char* name, const char** attributes) {
  auto* document = static_cast<ZAF_XML*>(userData);
  if (document->failure_ != Failure::kNone) return;  // the parser may still report a few events
  // depth_ counts the elements already open, so with 256 of them open the next start tag is
  // refused, while the 256th level itself is accepted.
  if (document->depth_ >= kZafXmlMaxDepth) {
    document->fail(Failure::kTooDeep);
    return;
  }
  // The element and each of its attributes count as one; attribute values count as text.
  size_t bytes = std::strlen(name);
  // For <a x="1" y="22"> count becomes 3, bytes 6 (tag 1, names 2, values 3) and valueBytes 3. All
  // limits are checked before startElement, so a refused element gets no node.
  size_t count = 1;
  size_t valueBytes = 0;
  // Names and values alternate up to a null: even positions are names, odd ones values.
  for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; ++i) {
    size_t length = std::strlen(attributes[i]);
    bytes += length;
    if (i % 2 == 0) {
      ++count;
    } else {
      valueBytes += length;
    }
  }
  document->elements_ += count;
  if (document->elements_ > document->limits_.maxElements) {
    document->fail(Failure::kTooManyElements);
    return;
  }
  if (!document->countExpanded(bytes)) return;
  document->text_ += valueBytes;
  if (document->text_ > document->limits_.maxText) {
    document->fail(Failure::kTooMuchText);
    return;
  }
  if (!document->startElement(name, attributes)) document->fail(Failure::kNoMemory);
}

void ZAF_XML::onEndElement(void* userData, const char* /*name*/) {
  auto* document = static_cast<ZAF_XML*>(userData);
  if (document->failure_ != Failure::kNone) return;
  // Flushing at end tags too keeps the runs apart. In <r><a>x</a> <b/></r> the "x" goes to a here,
  // and the blank after </a> is later dropped as a run of its own; gathered together they would
  // give a the value "x ".
  if (!document->flushText()) {
    document->fail(Failure::kNoMemory);
    return;
  }
  document->endElement();
}

// data carries no terminator, so only length bounds it. Blank runs between elements count against
// both limits as well, although setValue drops them later.
void ZAF_XML::onCharacterData(void* userData, const char* data, int length) {
  auto* document = static_cast<ZAF_XML*>(userData);
  if (document->failure_ != Failure::kNone) return;
  // The parser splits a text at line ends and references; the run is gathered whole and handed
  // to the node at the next element event, so that blanks and line breaks inside it survive.
  if (!document->countExpanded(static_cast<size_t>(length))) return;
  document->text_ += static_cast<size_t>(length);
  if (document->text_ > document->limits_.maxText) {
    document->fail(Failure::kTooMuchText);
    return;
  }
  try {
    document->pendingText_.append(data, static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    document->fail(Failure::kNoMemory);
  }
}

// One total for tags, attributes and text together; reaching the limit exactly is still accepted.
bool ZAF_XML::countExpanded(size_t bytes) {
  expanded_ += bytes;
  if (expanded_ <= limits_.maxExpanded) return true;
  fail(Failure::kTooLarge);
  return false;
}

// The first failure wins, because parseMessage picks its error text and result code from it.
// Stopping the parser is what makes the parse call return an error status there.
void ZAF_XML::fail(Failure failure) {
  if (failure_ == Failure::kNone) failure_ = failure;
  if (parser_ != nullptr) XML1_StopParser(parser_, 0);
}

// The run goes to the node created last, which need not be the one still open: in
// <a>x<b>y</b>z</a> the "z" joins the value of b. With no node yet the run is dropped and counts
// as stored.
bool ZAF_XML::flushText() {
  if (pendingText_.empty()) return true;
  bool stored = lastNode_ == nullptr || lastNode_->setValue(pendingText_.data(), pendingText_.size());
  pendingText_.clear();
  return stored;
}

bool ZAF_XML::startElement(const char* tag, const char* const* attributes) {
  // Must come before lastNode_ changes, or the text gathered so far would go to the new element.
  if (!flushText()) return false;
  try {
    if (root_ == nullptr) rootTag_ = tag;
  } catch (const std::bad_alloc&) {
    return false;
  }
  ZAF_DOMNode* node = nullptr;
  try {
    // nodes_ takes ownership first, the parent is linked after. Growth of the vector moves only
    // the owning pointers, so the node addresses held elsewhere stay valid.
    nodes_.push_back(std::make_unique<ZAF_DOMNode>(tag));
    node = nodes_.back().get();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (openElement_ != nullptr && openElement_->addChild(node) != ZAF_XML_OK) {
    nodes_.pop_back();  // no node without its place in the tree
    return false;
  }
  // lastNode_ receives the next text, openElement_ the next child. After <a><b></b> they differ:
  // lastNode_ is b and openElement_ is a.
  lastNode_ = node;
  if (root_ == nullptr) root_ = node;
  openElement_ = node;
  ++depth_;
  for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr && attributes[i + 1] != nullptr;
       i += 2) {
    bool added;
    try {
      added = node->addAttribute(attributes[i], attributes[i + 1]) == ZAF_XML_OK;
    } catch (const std::bad_alloc&) {
      added = false;
    }
    // The node stays in the tree with the attributes added so far; the caller gives up the parse
    // or the copy.
    if (!added) return false;
  }
  return true;
}

void ZAF_XML::endElement() {
  if (openElement_ == nullptr) return;
  // Closing the root leaves openElement_ null, which parseMessage reads as a finished document.
  openElement_ = openElement_->getParent();
  --depth_;
}

// Needs parser_ still set, since the position is read from it. The buffer holds two 20-digit
// numbers with their separators, 44 bytes with the terminator.
void ZAF_XML::setParseError(const char* reason) {
  char position[64];
  std::snprintf(position, sizeof position, "%lu:%lu: ", XML1_GetCurrentLineNumber(parser_),
                XML1_GetCurrentColumnNumber(parser_));
  errorText_ = std::string(position) + reason + "\n";
  LOQ1_TRACE(loq1::kError, "XML parse error: %s", errorText_.c_str());
}

int ZAF_XML::parseMessage(const char* text, size_t length) {
  LOQ1_SCOPE();
  if (text == nullptr) length = 0;
  sourceLength_ = length;
  errorText_.clear();
  // The parser takes its sizes as int and one byte more than length is requested below, so INT_MAX
  // - 1 is the longest text that can be passed on.
  if (length >= static_cast<size_t>(INT_MAX)) {
    errorText_ = "document too long\n";
    LOQ1_TRACE(loq1::kError, "XML parse error: %s", errorText_.c_str());
    return ZAF_XML_NO_MEMORY;
  }
  std::unique_ptr<XML1_ParserStruct, void (*)(XML1_Parser)> parser(XML1_ParserCreate(nullptr),
                                                                   &XML1_ParserFree);
  if (parser == nullptr) {
    errorText_ = "no memory for the parser\n";
    LOQ1_TRACE(loq1::kError, "XML parse error: %s", errorText_.c_str());
    return ZAF_XML_NO_MEMORY;
  }
  // A borrowed pointer for the callbacks and setParseError. The local owner frees the parser on
  // every return, so the member is set back to null before leaving.
  parser_ = parser.get();
  // Only the parse state is reset here. root_ and nodes_ are not, so a second call would add nodes
  // while root_ still pointed at the first tree.
  depth_ = 0;
  elements_ = 0;
  text_ = 0;
  expanded_ = 0;
  // Copied once per parse, so a ZAF_XML_SetLimits from another thread does not change the rules
  // halfway.
  limits_ = ZAF_XML_GetLimits();
  failure_ = Failure::kNone;
  pendingText_.clear();
  // A refusal is only traced, because countExpanded still bounds what the callbacks accept.
  if (!XML1_SetAmplificationLimit(parser_, kZafXmlMaxAmplification, kZafXmlAmplificationFloor)) {
    LOQ1_TRACE(loq1::kError, "Warning: the parser refused its amplification limit");
  }
  XML1_SetElementHandler(parser_, &onStartElement, &onEndElement);
  XML1_SetCharacterDataHandler(parser_, &onCharacterData);
  XML1_SetUserData(parser_, this);

  int result = ZAF_XML_OK;
  // The extra byte holds a terminator and is not part of the length handed to the parse.
  auto* buffer = static_cast<char*>(XML1_GetBuffer(parser_, static_cast<int>(length) + 1));
  if (buffer == nullptr) {
    errorText_ = "no memory for the parser buffer\n";
    LOQ1_TRACE(loq1::kError, "XML parse error: %s", errorText_.c_str());
    parser_ = nullptr;
    return ZAF_XML_NO_MEMORY;
  }
  if (length > 0) std::memcpy(buffer, text, length);
  buffer[length] = '\0';

  int status;
  if (holdsMoreAttributesThan(text, length, limits_.maxElements)) {
    // Set directly and not through fail, as no parse is running that could be stopped.
    failure_ = Failure::kTooManyElements;
    status = XML1_STATUS_ERROR;
  } else {
    // The text is declared final here only when it is empty. For <a><b></b> this call succeeds
    // with a still open, so the final call below is skipped and the error can name the missing end
    // tag of a.
    status = XML1_ParseBuffer(parser_, static_cast<int>(length), length == 0);
  }
  if (status == XML1_STATUS_OK && openElement_ == nullptr && length > 0) {
    // The text is all there is: what the parser still holds (a token cut short, a text with no
    // element at all) is an error too.
    status = XML1_Parse(parser_, "", 0, 1);
  }
  if (status != XML1_STATUS_OK) {
    // failure_ is looked at before the parser's own code, which after a stop would not tell which
    // limit was passed.
    if (failure_ == Failure::kTooDeep) {
      char reason[80];
      std::snprintf(reason, sizeof reason, "elements nested deeper than %zu", kZafXmlMaxDepth);
      setParseError(reason);
      result = ZAF_XML_PARSE_ERROR;
    } else if (failure_ == Failure::kTooManyElements || failure_ == Failure::kTooMuchText ||
               failure_ == Failure::kTooLarge) {
      const char* what = failure_ == Failure::kTooManyElements ? "elements and attributes"
                         : failure_ == Failure::kTooMuchText   ? "bytes of text"
                                                               : "bytes once expanded";
      size_t limit = failure_ == Failure::kTooManyElements ? limits_.maxElements
                     : failure_ == Failure::kTooMuchText   ? limits_.maxText
                                                           : limits_.maxExpanded;
      char reason[96];
      std::snprintf(reason, sizeof reason, "document holds more than %zu %s", limit, what);
      setParseError(reason);
      result = ZAF_XML_PARSE_ERROR;
    } else if (failure_ == Failure::kNoMemory) {
      setParseError("out of memory");
      result = ZAF_XML_NO_MEMORY;
    } else {
      int code = XML1_GetErrorCode(parser_);
      const char* reason = XML1_ErrorString(code);
      if (reason != nullptr) {
        setParseError(reason);
      } else {
        LOQ1_TRACE(loq1::kError, "(unknown message %d)\n", code);
      }
      result = ZAF_XML_PARSE_ERROR;
    }
  } else if (openElement_ != nullptr) {
    errorText_ = std::string("no ending tag for tag name \"") + openElement_->getTagName() + "\"";
    LOQ1_TRACE(loq1::kError, "XML parse error: %s", errorText_.c_str());
    result = ZAF_XML_PARSE_ERROR;
  }
  // After a whole document nothing is pending. After a failure, the run of text being read when
  // the parse stopped is left out of the tree (it may be the start of an endless expansion).
  pendingText_.clear();
  // clear keeps the capacity, so without this the document would hold the memory of its longest
  // text run until it is destroyed.
  pendingText_.shrink_to_fit();
  parser_ = nullptr;
  if (result == ZAF_XML_OK) traceDocument("parseMessage", root_);
  return result;
}

// Repeated calls descend: on <a><b><c/></b></a> they return a, b, c and then null, with c still
// current. That last call has made c the walk parent, so a getNextChild after it also returns
// null.
ZAF_DOMNode* ZAF_XML::getFirstChild() {
  if (currentNode_ == nullptr) {
    walkParent_ = nullptr;
    currentNode_ = root_;
    return root_;
  }
  walkParent_ = currentNode_;
  ZAF_DOMNode* child = walkParent_->getFirstChild();
  if (child == nullptr) return nullptr;
  currentNode_ = child;
  return child;
}

// Past the last child no node is current, so a getFirstChild then starts over at the root.
ZAF_DOMNode* ZAF_XML::getNextChild() {
  currentNode_ = walkParent_ != nullptr ? walkParent_->getNextChild() : nullptr;
  return currentNode_;
}

// nodes_ is filled at start tags, so scanning it gives document order. Only the first match
// counts: in <a><b/><b>1</b></a> asking for the value of b gives 5, as the first b has none.
// tagOut is written even then.
int ZAF_XML::getElementValue(const char* tag, const char** value, size_t* length,
                             const char** tagOut, ZAF_DOMNode* parent) {
  if (tag == nullptr) return ZAF_XML_NOT_FOUND;
  ZAF_DOMNode* found = nullptr;
  for (const auto& node : nodes_) {
    if (parent != kAnyParent && node->getParent() != parent) continue;
    if (std::strcmp(node->getTagName(), tag) != 0) continue;
    found = node.get();
    break;
  }
  if (found == nullptr) return ZAF_XML_NOT_FOUND;
  if (tagOut != nullptr) *tagOut = found->getTagName();
  if (value == nullptr) {
    currentNode_ = found;
    return ZAF_XML_OK;
  }
  if (found->getValue() == nullptr) return ZAF_XML_NOT_FOUND;
  currentNode_ = found;
  *value = found->getValue();
  if (length != nullptr) *length = found->getValueLength();
  return ZAF_XML_OK;
}

int ZAF_XML::getAttribute(const char* name, const char** value) {
  if (currentNode_ == nullptr) return ZAF_XML_NOT_FOUND;
  return currentNode_->getAttribute(name, value);
}

int ZAF_XML::getAttributeList() {
  if (currentNode_ == nullptr) return ZAF_XML_NOT_FOUND;
  return currentNode_->restartAttributes() ? ZAF_XML_OK : ZAF_XML_NOT_FOUND;
}

int ZAF_XML::getNextAttribute(const char** name, const char** value) {
  if (currentNode_ == nullptr) return ZAF_XML_NOT_FOUND;
  return currentNode_->getNextAttribute(name, value);
}

int ZAF_XML::getArray(const char* tag, size_t* count) {
  if (count != nullptr) *count = 0;
  // The iterator refers to the list, so it goes before the list is cleared; the new one starts at
  // the front.
  resultIterator_.reset();
  results_.Clear();
  arrayParent_ = nullptr;
  resultIterator_.reset(new (std::nothrow) LinkedListIter(&results_));
  if (resultIterator_ == nullptr) return ZAF_XML_NO_MEMORY;
  if (tag == nullptr) return ZAF_XML_NOT_FOUND;

  ZAF_DOMNode* first = nullptr;
  for (const auto& node : nodes_) {
    if (std::strcmp(node->getTagName(), tag) == 0) {
      first = node.get();
      break;
    }
  }
  if (first == nullptr) return ZAF_XML_NOT_FOUND;

  // Up to here a miss leaves the current node alone. For "b" in <a><b/><c><b/></c><b/></a> the
  // count is 2, because the b inside c is not a sibling of the first.
  arrayParent_ = first->getParent();
  currentNode_ = nullptr;
  bool complete;
  if (arrayParent_ == nullptr) {
    // The root has no siblings: it is collected alone.
    complete = results_.AppendEntry(first) == 0;
  } else {
    complete = collectChildren(arrayParent_, tag, &results_);
  }
  if (!complete) {
    results_.Clear();
    return ZAF_XML_NO_MEMORY;
  }
  currentNode_ = static_cast<ZAF_DOMNode*>(resultIterator_->Next());
  if (count != nullptr) *count = results_.size();
  return ZAF_XML_OK;
}

int ZAF_XML::getArrayImmediate(const char* tag, size_t* count, ZAF_DOMNode* parent) {
  if (count != nullptr) *count = 0;
  // Has to be resolved before currentNode_ is cleared below. Unlike getArray, a miss loses the
  // current node, so a caller with further searches to make should keep the parent and pass it.
  if (parent == nullptr) parent = currentNode_;
  resultIterator_.reset();
  results_.Clear();
  arrayParent_ = nullptr;
  resultIterator_.reset(new (std::nothrow) LinkedListIter(&results_));
  if (resultIterator_ == nullptr) return ZAF_XML_NOT_FOUND;
  currentNode_ = nullptr;
  if (parent == nullptr || tag == nullptr) return ZAF_XML_NOT_FOUND;

  arrayParent_ = parent;
  bool complete = collectChildren(parent, tag, &results_);
  // A partial list is emptied, so running out of memory ends in the same 5 as finding nothing.
  if (!complete) results_.Clear();
  if (results_.size() == 0) return ZAF_XML_NOT_FOUND;
  currentNode_ = static_cast<ZAF_DOMNode*>(resultIterator_->Next());
  if (count != nullptr) *count = results_.size();
  return ZAF_XML_OK;
}

// Walks and getElementValue leave the result list alone, so a caller may look inside each hit and
// then go on here. Another getArray or getArrayImmediate replaces the list and ends the outer
// loop.
int ZAF_XML::nextNode() {
  currentNode_ = static_cast<ZAF_DOMNode*>(resultIterator_->Next());
  return currentNode_ != nullptr ? ZAF_XML_OK : ZAF_XML_NOT_FOUND;
}

int ZAF_XML::getNodeValue(ZAF_DOMNode* node, const char** value, size_t* length) {
  if (node == nullptr) node = currentNode_;
  if (node == nullptr || node->getValue() == nullptr) return ZAF_XML_NOT_FOUND;
  if (value != nullptr) *value = node->getValue();
  if (length != nullptr) *length = node->getValueLength();
  return ZAF_XML_OK;
}

int ZAF_XML::getNodeTagname(const char** tag) {
  if (currentNode_ == nullptr) return ZAF_XML_NOT_FOUND;
  if (tag != nullptr) *tag = currentNode_->getTagName();
  return ZAF_XML_OK;
}

// Moves openElement_ and not currentNode_, so the read operations on the current node do not
// follow it. After a whole document there is no open element and the answer is 7.
int ZAF_XML::getChild() {
  if (openElement_ == nullptr) return ZAF_XML_NO_MEMORY;
  ZAF_DOMNode* child = openElement_->getNextChild();
  if (child == nullptr) return ZAF_XML_NO_MEMORY;
  openElement_ = child;
  return ZAF_XML_OK;
}

int ZAF_XML::getParent() {
  if (openElement_ == nullptr || openElement_->getParent() == nullptr) return ZAF_XML_NO_PARENT;
  openElement_ = openElement_->getParent();
  return ZAF_XML_OK;
}

// Runs on the fragment, while node belongs to the source document. The attributes are laid out as
// the parser delivers them, name and value in turn with a null at the end, so startElement serves
// both.
bool ZAF_XML::copySubtree(ZAF_DOMNode* node) {
  std::vector<const char*> pairs;
  try {
    for (const auto& attribute : node->attributes()) {
      pairs.push_back(attribute->getName());
      pairs.push_back(attribute->getValue());
    }
    pairs.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!startElement(node->getTagName(), pairs.data())) return false;
  if (node->getValue() != nullptr && !lastNode_->setValue(node->getValue(), node->getValueLength())) {
    return false;
  }
  for (ZAF_DOMNode* child = node->getFirstChild(); child != nullptr; child = node->getNextChild()) {
    if (!copySubtree(child)) return false;
  }
  // Makes the copied parent the open element again, so the next sibling is attached to it and not
  // to this node.
  endElement();
  return true;
}

ZAF_XML* ZAF_XML::createFragment(ZAF_DOMNode* node) {
  if (node == nullptr) node = currentNode_;
  if (node == nullptr) return nullptr;
  ZAF_XML* fragment = nullptr;
  try {
    fragment = new ZAF_XML();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Only a size estimate for the buffer that extractMessage reserves.
  fragment->sourceLength_ = sourceLength_;
  // Ownership passes to the list before the copy starts: until then a failure must delete the
  // fragment by hand, afterwards removing the entry does it.
  if (fragments_.AppendEntry(fragment) != 0) {
    delete fragment;
    return nullptr;
  }
  if (!fragment->copySubtree(node)) {
    LOQ1_TRACE(loq1::kError, "Error: no memory to copy the element <%s>", node->getTagName());
    fragments_.RemoveEntry(fragment);  // the deleter destroys it
    return nullptr;
  }
  return fragment;
}

// Writes an element's whole value before its children, wherever the text stood: <a x="1"><b/>t</a>
// has t in b and comes out as <a x="1"><b>t</b></a>. Using children() keeps the iterations of the
// nodes untouched.
void ZAF_XML::serialise(std::string& out, ZAF_DOMNode* node, bool hidePasswords) {
  out += '<';
  out += node->getTagName();
  for (const auto& attribute : node->attributes()) {
    out += ' ';
    out += attribute->getName();
    out += "=\"";
    appendXmlAttributeValue(out, attribute->getValue());
    out += '"';
  }
  out += '>';
  if (node->getValue() != nullptr) {
    if (hidePasswords && isPasswordTag(node->getTagName())) {
      // A fixed text, so the trace does not show the length of the value either.
      out += "xxxxxxx";
    } else {
      appendXmlText(out, std::string_view(node->getValue(), node->getValueLength()));
    }
  }
  for (ZAF_DOMNode* child : node->children()) serialise(out, child, hidePasswords);
  out += "</";
  out += node->getTagName();
  out += '>';
}

int ZAF_XML::extractMessage(ZAF_DOMNode* node, const char** text, size_t* length) {
  if (node == nullptr) return ZAF_XML_NOT_FOUND;
  try {
    serialisation_.clear();
    // Saves regrowing for a typical subtree; escaping and written-out end tags may need more, and
    // the string then grows.
    serialisation_.reserve(sourceLength_ + 1);
    serialise(serialisation_, node, false);
  } catch (const std::bad_alloc&) {
    serialisation_.clear();
    serialisation_.shrink_to_fit();
    return ZAF_XML_NO_MEMORY;
  }
  if (text != nullptr) *text = serialisation_.c_str();
  if (length != nullptr) *length = serialisation_.size();
  traceDocument("extractMessage", node);
  return ZAF_XML_OK;
}

void ZAF_XML::traceDocument(const char* what, ZAF_DOMNode* node) const {
  // The level is checked first, so a document is not serialised for a trace that is off.
  if (node == nullptr || !LOQ1_On(loq1::kDetail)) return;
  // A separate string and not serialisation_, whose text extractMessage has already handed to its
  // caller with the passwords in it.
  std::string text;
  try {
    serialise(text, node, true);
  } catch (const std::bad_alloc&) {
    return;
  }
  LOQ1_TRACE(loq1::kDetail, "%s: %s", what, text.c_str());
}

int ZAF_XML::hasElement(const char* tag) {
  // The null value pointer makes getElementValue accept an element without text.
  return getElementValue(tag, nullptr, nullptr, nullptr, kAnyParent);
}

// A hit moves the current node, so calls do not chain: in <a><b/><c/></a> with a current,
// hasChild("b") gives 0 and makes b current, and hasChild("c") then looks under b and gives 5.
int ZAF_XML::hasChild(const char* tag) {
  ZAF_DOMNode* parent = currentNode_ != nullptr ? currentNode_ : root_;
  if (parent == nullptr) return ZAF_XML_NOT_FOUND;
  return getElementValue(tag, nullptr, nullptr, nullptr, parent);
}

int ZAF_XML::getCurrentValue(const char** text, size_t* length) {
  if (currentNode_ == nullptr || currentNode_->getValue() == nullptr ||
      currentNode_->getValueLength() == 0) {
    return ZAF_XML_NOT_FOUND;
  }
  if (text != nullptr) *text = currentNode_->getValue();
  if (length != nullptr) *length = currentNode_->getValueLength();
  return ZAF_XML_OK;
}

// The result of getFirstChild is not used: when the current node has no child it stays current and
// is serialised itself, and without a current node the root is.
int ZAF_XML::extractFirstChild(const char** text, size_t* length) {
  getFirstChild();
  return extractMessage(currentNode_, text, length);
}
