// Any bytes as an XML document: the parse never crashes, whatever tree it leaves (whole or
// partial) can be walked with the read operations, copied and serialised, and the serialisation
// parses back to the same tree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/testsupport/xml_tree_dump.h"
#include "cli/xml_dom.h"
#include "platform/trace/trace.h"

namespace {

void walk(ZAF_XML& document) {
  ZAF_DOMNode* root = document.getRoot();
  if (document.getFirstChild() != root) std::abort();
  for (ZAF_DOMNode* child = document.getFirstChild(); child != nullptr; child = document.getNextChild()) {
    const char* tag = nullptr;
    if (document.getNodeTagname(&tag) != 0 || tag != child->getTagName()) std::abort();
    const char* name;
    const char* value;
    if (document.getAttributeList() == 0) {
      while (document.getNextAttribute(&name, &value) == 0) {
        const char* again = nullptr;
        if (document.getAttribute(name, &again) != 0) std::abort();
      }
    }
    size_t count = 0;
    if (document.getArray(child->getTagName(), &count) == 0) {
      if (count == 0) std::abort();
      for (size_t i = 1; i < count; ++i) {
        if (document.nextNode() != 0) std::abort();
      }
      if (document.nextNode() != 5) std::abort();
    } else {
      std::abort();  // the tag exists
    }
    break;  // the array search moved the cursor; one child is enough
  }
  if (root != nullptr) {
    if (document.hasElement(root->getTagName()) != 0) std::abort();
    const char* text;
    size_t length;
    document.getCurrentValue(&text, &length);
    document.extractFirstChild(&text, &length);
    size_t count;
    document.getArrayImmediate(root->getTagName(), &count, root);
    document.getChild();
    document.getParent();
  }
}

// Whether every value's length is its text's length (the document's own text may spell out the
// dump's marker for a bad length, so the tree is asked, not its dump).
bool valueLengthsMatch(ZAF_DOMNode* node) {
  if (node->getValue() != nullptr && node->getValueLength() != std::strlen(node->getValue()))
    return false;
  for (ZAF_DOMNode* child = node->getFirstChild(); child != nullptr; child = node->getNextChild())
    if (!valueLengthsMatch(child)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LOQ1_Configure("none"), true);  // parse errors are the common case
  (void)quiet;
  ZAF_XML document;
  int result = document.parseMessage(reinterpret_cast<const char*>(data), size);
  if (result != 0 && result != 6 && result != 7) std::abort();
  walk(document);
  ZAF_DOMNode* root = document.getRoot();
  if (root == nullptr) return 0;
  if (!valueLengthsMatch(root)) std::abort();
  const std::string tree = dumpXmlTree(root);

  const char* text = nullptr;
  size_t length = 0;
  if (document.extractMessage(root, &text, &length) != 0) std::abort();
  const std::string serialised(text, length);
  ZAF_XML again;
  if (again.parseMessage(serialised.data(), serialised.size()) != 0) std::abort();
  if (dumpXmlTree(again.getRoot()) != tree) std::abort();

  ZAF_XML* fragment = document.createFragment(root);
  if (fragment == nullptr) std::abort();
  if (fragment->extractMessage(fragment->getRoot(), &text, &length) != 0) std::abort();
  if (std::string(text, length) != serialised) std::abort();
  return 0;
}
