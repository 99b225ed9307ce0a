// A reply read back with expat for tests: whether it is well-formed, and every element with its
// attributes and text, in document order. Tests only.
#pragma once

#include <expat.h>

#include <map>
#include <string>
#include <vector>

// Turns the XML text of a reply into a flat list of elements that tests search by name.
// parseXmlReply drives expat, whose callbacks add an element at each start tag and use a stack of
// open elements to give character data to the innermost one; the nesting itself is not kept. After
// a parse error the elements read so far remain, so their presence does not show that the reply
// was well-formed.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
};

struct XmlReply {
  bool wellFormed = false;
  std::string error;
  std::vector<XmlElement> elements;

  // Texts of every element of that name, in order.
  std::vector<std::string> texts(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& element : elements) {
      if (element.name == name) out.push_back(element.text);
    }
    return out;
  }
  size_t count(const std::string& name) const { return texts(name).size(); }
  // The pointer is into elements: it lasts only while this reply lives and the list is unchanged.
  const XmlElement* first(const std::string& name) const {
    for (const auto& element : elements) {
      if (element.name == name) return &element;
    }
    return nullptr;
  }
};

inline XmlReply parseXmlReply(const std::string& text) {
  struct State {
    XmlReply reply;
    // Indexes, not pointers, because adding to elements may move them.
    std::vector<size_t> open;
  } state;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(data);
        XmlElement element;
        element.name = name;
        // expat passes names and values in turn, ended by a null pointer.
        for (int i = 0; attributes[i] != nullptr; i += 2) {
          element.attributes[attributes[i]] = attributes[i + 1];
        }
        s->open.push_back(s->reply.elements.size());
        s->reply.elements.push_back(std::move(element));
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* s = static_cast<State*>(data);
    // Appended because expat may deliver one text in pieces. An element holding x, a child with y,
    // then z ends with the text "xz".
    if (!s->open.empty()) s->reply.elements[s->open.back()].text.append(text, length);
  });
  // The final 1 says that no more input follows, so a truncated document is an error.
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  state.reply.wellFormed = ok;
  if (!ok) state.reply.error = XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return state.reply;
}
