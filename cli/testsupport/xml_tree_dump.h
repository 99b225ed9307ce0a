// Tests and fuzz targets only: a document tree as one line of text, to compare trees.
#pragma once

#include <cstring>
#include <string>

#include "cli/xml_dom.h"

// tag[name=value,...]="value"(child child ...); "-" for no node. A "!" marks a child whose parent
// is not the node that lists it, "(bad length)" a value whose length is not its text's length.
// Walks the children and attributes through the nodes' own iterations.
inline std::string dumpXmlTree(ZAF_DOMNode* node) {
  if (node == nullptr) return "-";
  std::string out = node->getTagName();
  const char* name;
  const char* value;
  if (node->restartAttributes()) {
    out += '[';
    bool first = true;
    while (node->getNextAttribute(&name, &value) == 0) {
      out += first ? "" : ",";
      out += std::string(name) + "=" + value;
      first = false;
    }
    out += ']';
  }
  if (node->getValue() != nullptr) {
    out += "=\"" + std::string(node->getValue(), node->getValueLength()) + "\"";
    if (node->getValueLength() != std::strlen(node->getValue())) out += "(bad length)";
  }
  if (node->getNumChildren() > 0) {
    out += '(';
    bool first = true;
    for (ZAF_DOMNode* child = node->getFirstChild(); child != nullptr; child = node->getNextChild()) {
      out += first ? "" : " ";
      if (child->getParent() != node) out += '!';
      out += dumpXmlTree(child);
      first = false;
    }
    out += ')';
  }
  return out;
}
