// A small XML document model over the base library's SAX parser: ZAF_XML parses one XML text into
// a tree of ZAF_DOMNode elements with ZAF_XMLAttribute attributes and keeps a cursor (current node,
// walk parent, array parent, result list) through which callers find elements by tag, read values
// and attributes, walk children, copy a subtree into a fragment and serialise a subtree.
//
// Elements are identified by their tag as written (no namespace processing). Values and attribute
// values are the parsed UTF-8 text; serialisation escapes them (cli/xml_escape.h), so parsing a
// serialisation gives the same tree back.
//
// Threads: a document, its nodes and its fragments are used by one thread at a time. Its lists take
// no lock; the cursor state has none either.
//
// Ownership: the document owns every node (and through it every attribute) and every fragment
// made by createFragment. Texts handed out (tags, values, attribute names and values) stay valid
// until the document is destroyed; the serialisation until the next extractMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/linked_list.h"

struct XML1_ParserStruct;

// A new zero-terminated copy (malloc; release with free) of the first n bytes of text, or of the
// whole text when n is 0. Null for a null text or when no memory.
char* dupString(const char* text, size_t n);

// Result codes of the DOM operations.
enum : int {
  ZAF_XML_OK = 0,
  ZAF_XML_NOT_FOUND = 5,     // not found, or nothing to return
  ZAF_XML_PARSE_ERROR = 6,
  ZAF_XML_NO_MEMORY = 7,     // also: no child for getChild
  ZAF_XML_NO_PARENT = 8,
};

// Deepest element nesting that parsing accepts; deeper documents are a parse error.
constexpr size_t kZafXmlMaxDepth = 256;

// What one parse may build, so that a document (a request of a client not yet known, say) is
// refused before it takes the memory: elements and attributes (each attribute counts as one,
// empty ones too), bytes of element text and attribute values, and the bytes the parser hands
// over in all (tags, attribute names and values, text, with entity references expanded). A
// document past one of them is a parse error (6) whose error text names the limit. A start tag
// with more attributes than the first limit allows is refused before the parser reads it, and
// entity references may expand a document to at most kZafXmlMaxAmplification times its size
// (once kZafXmlAmplificationFloor bytes were handed over), refused while they expand.
struct ZAF_XMLLimits {
  size_t maxElements = 50000;
  size_t maxText = 4u << 20;
  size_t maxExpanded = 8u << 20;
};
// The limits of every later parse. Until set, they come from the environment at the first parse:
// ZAF_XML_MAX_ELEMENTS (1 to 10000000), ZAF_XML_MAX_TEXT and ZAF_XML_MAX_EXPANDED (bytes, 1 to
// 1 GiB); a value that is not a whole number in range leaves the default.
void ZAF_XML_SetLimits(const ZAF_XMLLimits& limits);
constexpr float kZafXmlMaxAmplification = 2.0f;
constexpr unsigned long long kZafXmlAmplificationFloor = 1u << 20;
ZAF_XMLLimits ZAF_XML_GetLimits();

class ZAF_XMLAttribute {
 public:
  // Copies both texts.
  ZAF_XMLAttribute(const char* name, const char* value) : name_(name), value_(value) {}
  virtual ~ZAF_XMLAttribute() = default;
  ZAF_XMLAttribute(const ZAF_XMLAttribute&) = delete;
  ZAF_XMLAttribute& operator=(const ZAF_XMLAttribute&) = delete;

  const char* getName() const { return name_.c_str(); }
  const char* getValue() const { return value_.c_str(); }

 private:
  std::string name_;
  std::string value_;
};

// One element. Its children belong to the document, not to the node; its attributes belong to it.
class ZAF_DOMNode {
 public:
  explicit ZAF_DOMNode(const char* tag);
  virtual ~ZAF_DOMNode();
  ZAF_DOMNode(const ZAF_DOMNode&) = delete;
  ZAF_DOMNode& operator=(const ZAF_DOMNode&) = delete;

  const char* getTagName() const { return tag_.c_str(); }
  size_t getTagLength() const { return tag_.size(); }
  // Null when the element has no text.
  const char* getValue() const { return hasValue_ ? value_.c_str() : nullptr; }
  size_t getValueLength() const { return value_.size(); }
  size_t getNumChildren() { return children_.size(); }
  ZAF_DOMNode* getParent() const { return parent_; }
  // The children and attributes in document order, for walks that leave the iterations of
  // getNextChild and getNextAttribute alone.
  const std::vector<ZAF_DOMNode*>& children() const { return children_; }
  const std::vector<std::unique_ptr<ZAF_XMLAttribute>>& attributes() const { return attributes_; }

  // Restarts the child iteration and returns the first child (null when none).
  ZAF_DOMNode* getFirstChild();
  // The next child; null at the end, and the call after that starts again at the first child.
  ZAF_DOMNode* getNextChild();

  // The value of the attribute with exactly this name: 0, or 5. Leaves the attribute iteration
  // of getNextAttribute alone.
  int getAttribute(const char* name, const char** value);
  // The next attribute in document order: 0, or 5 at the end (the call after that starts again).
  int getNextAttribute(const char** name, const char** value);
  // 1 when the element has attributes; restarts the iteration of getNextAttribute.
  bool restartAttributes();

  // Appends text to the value: a text made only of tabs, line feeds, carriage returns and spaces
  // is dropped, any other is appended whole. The parser hands over each whole run of text
  // between two element events. False when no memory (the value is then unchanged).
  bool setValue(const char* data, size_t length);
  bool setNativeValue(const char* data, size_t length) { return setValue(data, length); }

 private:
  friend class ZAF_XML;
  // 0, or 7 when no list element could be had.
  int addChild(ZAF_DOMNode* child);
  int addAttribute(const char* name, const char* value);


  std::string tag_;
  std::string value_;
  bool hasValue_ = false;
  ZAF_DOMNode* parent_ = nullptr;
  // Plain vectors, not lists from the process-wide list-element pool, which never shrinks: what
  // a document takes goes back to the heap when it ends.
  std::vector<ZAF_DOMNode*> children_;  // in document order, not owned
  std::vector<std::unique_ptr<ZAF_XMLAttribute>> attributes_;
  size_t nextChild_ = 0;      // of getNextChild
  size_t nextAttribute_ = 0;  // of getNextAttribute
};

class ZAF_XML {
 public:
  // Marks "any parent" for getElementValue.
  static ZAF_DOMNode* const kAnyParent;

  ZAF_XML();
  virtual ~ZAF_XML();
  ZAF_XML(const ZAF_XML&) = delete;
  ZAF_XML& operator=(const ZAF_XML&) = delete;

  int initializeXML() { return ZAF_XML_OK; }
  int terminateXML() { return ZAF_XML_OK; }

  // Builds the tree from text (call once per document). 0; 6 for a text that is not a whole
  // well-formed document (the error text says where and why; elements nested deeper than
  // kZafXmlMaxDepth included); 7 when memory or the parser's buffer cannot be had. The tree
  // built so far stays in every case and is safe to walk and destroy; after a failure it lacks
  // the run of text that was being read.
  int parseMessage(const char* text, size_t length);

  // With a current node: it becomes the walk parent, and its first child (when there is one)
  // becomes current and is returned; null when it has none (current then stays). Without a
  // current node: no walk parent, and the root becomes current and is returned.
  ZAF_DOMNode* getFirstChild();
  // The next child of the walk parent becomes current and is returned; null (and no current
  // node) at the end or without a walk parent. The call after a null starts at the first child.
  ZAF_DOMNode* getNextChild();

  // The first element in document order with exactly this tag whose parent is `parent` (any
  // parent with kAnyParent; null means the root only). With a null value pointer it becomes
  // current: 0. Otherwise, when it has a value, it becomes current and value and length receive
  // its text: 0; without a value: 5 and the current node stays. tagOut (when not null) receives
  // the found element's tag. No such element: 5.
  int getElementValue(const char* tag, const char** value, size_t* length, const char** tagOut,
                      ZAF_DOMNode* parent);

  // Attributes of the current node (5 without one): by exact name; restart of the walk (5 when
  // it has no attributes); the next in the walk.
  int getAttribute(const char* name, const char** value);
  int getAttributeList();
  int getNextAttribute(const char** name, const char** value);

  // Finds the first element with this tag and collects it and its siblings with the same tag
  // (the children of its parent, the array parent) into the result list; the first becomes
  // current, and nextNode yields the others. When the first element with that tag is the root,
  // the root alone is collected (no array parent). 0; 5 none found (current stays); 7 no memory.
  int getArray(const char* tag, size_t* count);
  // The same over the children of `parent` (null: the current node). The current node is
  // cleared first. 0; 5 no child with that tag, no parent and no current node, or no memory.
  int getArrayImmediate(const char* tag, size_t* count, ZAF_DOMNode* parent);
  // The next node of the result list becomes current: 0; at the end no current node and 5 (the
  // call after that starts again at the first). 5 before any search.
  int nextNode();

  // The node's value and length (null node: the current node): 0 when it has a value, else 5.
  int getNodeValue(ZAF_DOMNode* node, const char** value, size_t* length);
  // The current node's tag: 0, or 5 without a current node.
  int getNodeTagname(const char** tag);

  // The parser's cursor (the innermost element still open; none after a whole document) moves to
  // its next child (0, or 7 when there is none or no cursor) or its parent (0, or 8).
  int getChild();
  int getParent();

  // A new document, owned by this one (destroyed with it), holding a copy of the subtree of node
  // (null: the current node). Null when there is no such node or no memory. The copy restarts the
  // child iteration of every node it visits.
  ZAF_XML* createFragment(ZAF_DOMNode* node);

  // Serialises the subtree of node: each element as a start tag with its attributes, its value,
  // its children and an end tag (an empty element too), values and attribute values escaped.
  // text receives the document's serialisation buffer (valid until the next call), length its
  // length. 0; 5 for a null node; 7 no memory.
  int extractMessage(ZAF_DOMNode* node, const char** text, size_t* length);

  // Convenience operations.
  // 0 when some element of the tree has this tag (the first becomes current, empty or not), else 5.
  int hasElement(const char* tag);
  // The same among the children of the current node (without one: of the root element).
  int hasChild(const char* tag);
  // 0 when the current node has a non-empty value, else 5.
  int getCurrentValue(const char** text, size_t* length);
  // getFirstChild, then extractMessage of the node that is then current (5 without one).
  int extractFirstChild(const char** text, size_t* length);
  // The error text of the last failed parse: "line:column: reason\n", or "no ending tag for tag
  // name \"tag\"" for a text that ends inside an element; "" when there is none.
  const char* getErrorText() const { return errorText_.c_str(); }

  ZAF_DOMNode* getRoot() const { return root_; }
  ZAF_DOMNode* getCurrentNode() const { return currentNode_; }

 private:
  enum class Failure { kNone, kTooDeep, kNoMemory, kTooManyElements, kTooMuchText, kTooLarge };

  static void onStartElement(void* userData, const char* name, const char** attributes);
  static void onEndElement(void* userData, const char* name);
  static void onCharacterData(void* userData, const char* data, int length);

  // Element events shared by parsing and copying. False when no memory.
  bool startElement(const char* tag, const char* const* attributes);
  void endElement();
  // Gives the run of text gathered since the last element event to the node created last.
  bool flushText();
  bool copySubtree(ZAF_DOMNode* node);
  // Stops the running parse with this failure.
  void fail(Failure failure);
  // Counts `bytes` more handed over by the parser; false (and the parse stopped) past the limit.
  bool countExpanded(size_t bytes);
  void setParseError(const char* reason);
  void traceDocument(const char* what, ZAF_DOMNode* node) const;
  // Writes the subtree of node; with hidePasswords the value of a password element is "xxxxxxx".
  static void serialise(std::string& out, ZAF_DOMNode* node, bool hidePasswords);

  ZAF_DOMNode* root_ = nullptr;
  ZAF_DOMNode* lastNode_ = nullptr;
  ZAF_DOMNode* openElement_ = nullptr;
  ZAF_DOMNode* currentNode_ = nullptr;
  ZAF_DOMNode* arrayParent_ = nullptr;
  ZAF_DOMNode* walkParent_ = nullptr;
  std::string rootTag_;
  LinkedList results_;     // not owned: the nodes of the last search
  LinkedList fragments_;   // owned ZAF_XML
  std::vector<std::unique_ptr<ZAF_DOMNode>> nodes_;  // in creation order
  std::unique_ptr<LinkedListIter> resultIterator_;
  std::string serialisation_;
  std::string errorText_;
  size_t sourceLength_ = 0;

  // Parse state.
  XML1_ParserStruct* parser_ = nullptr;
  size_t depth_ = 0;
  size_t elements_ = 0;
  size_t text_ = 0;
  size_t expanded_ = 0;
  ZAF_XMLLimits limits_;
  std::string pendingText_;
  Failure failure_ = Failure::kNone;
};
