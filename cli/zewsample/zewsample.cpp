// Sample subcommand processors of the administration client, loaded by name from the processor
// directory: listNodes (one request) and listSituations (two requests in one send). After the
// send they show the rows of the replies, one line each under a line of column names, and the
// fault text of a reply that carries one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zew/zew.h"

namespace {

// The value after option `name` (any case), or empty.
std::string optionValue(int argc, char** argv, const char* name) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (ToLower(argv[i]) == name) return argv[i + 1];
  }
  return {};
}

// Quotes a text for an SQL string literal.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The text of an escaped XML value: the five entities and numeric character references.
std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += text[i];
      continue;
    }
    std::string_view entity = text.substr(i + 1, end - i - 1);
    unsigned long code = 0;
    if (entity == "lt") code = '<';
    else if (entity == "gt") code = '>';
    else if (entity == "amp") code = '&';
    else if (entity == "quot") code = '"';
    else if (entity == "apos") code = '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      std::string digits(entity.substr(1));
      code = digits[0] == 'x' ? std::strtoul(digits.c_str() + 1, nullptr, 16)
                              : std::strtoul(digits.c_str(), nullptr, 10);
    }
    if (code == 0 || code > 0x10FFFF) {
      out += text[i];
      continue;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    i = end;
  }
  return out;
}

// The text between `open` and the next `close` at or after `from`; npos in `from` when none.
std::string_view between(std::string_view text, std::string_view open, std::string_view close,
                         size_t* from) {
  size_t start = text.find(open, *from);
  size_t end = start == std::string_view::npos ? start : text.find(close, start + open.size());
  if (end == std::string_view::npos) {
    *from = std::string_view::npos;
    return {};
  }
  *from = end + close.size();
  return text.substr(start + open.size(), end - start - open.size());
}

// Shows what the server answered: for each reply of the send, the fault text of a fault, or the
// rows of a result (a line of column names when they change, then one line of values per row,
// separated by tabs). True when a reply was a fault.
bool showReplies(std::string_view replies, const char* subcommand) {
  bool faulted = false;
  std::string header;
  size_t at = 0;
  while (at != std::string_view::npos && at < replies.size()) {
    size_t fault = replies.find("<faultstring>", at);
    size_t row = replies.find("<ROW>", at);
    if (fault != std::string_view::npos && (row == std::string_view::npos || fault < row)) {
      at = fault;
      std::string text = unescaped(between(replies, "<faultstring>", "</faultstring>", &at));
      std::string catalogue = "zew" + ToLower(subcommand) + "Err.xml";
      displayMsg("003E", {text}, catalogue.c_str(), 1, 1, 1);
      faulted = true;
      continue;
    }
    std::string_view body = between(replies, "<ROW>", "</ROW>", &at);
    if (at == std::string_view::npos) break;
    std::string names, values;
    size_t inner = 0;
    while (true) {
      size_t open = body.find('<', inner);
      if (open == std::string_view::npos || open + 1 >= body.size() || body[open + 1] == '/') break;
      size_t nameEnd = body.find_first_of(" >", open);
      size_t tagEnd = body.find('>', open);
      if (nameEnd == std::string_view::npos || tagEnd == std::string_view::npos) break;
      std::string name(body.substr(open + 1, nameEnd - open - 1));
      size_t close = body.find("</" + name + ">", tagEnd);
      if (close == std::string_view::npos) break;
      if (!names.empty()) {
        names += '\t';
        values += '\t';
      }
      names += name;
      values += unescaped(body.substr(tagEnd + 1, close - tagEnd - 1));
      inner = close + name.size() + 3;
    }
    if (names != header) {
      std::printf("%s\n", names.c_str());
      header = names;
    }
    std::printf("%s\n", values.c_str());
  }
  std::fflush(stdout);
  return faulted;
}

// The final message and the run's result after the send: a failed send names its status, a
// reply with a fault ends 2 as well.
int finish(int lastStatus, bool faulted, std::string* text, char* done) {
  *done = 'Y';
  if (lastStatus != 0) {
    *text = "002E@S@1@" + std::to_string(lastStatus);
    return 2;
  }
  if (faulted) {
    *text = "004E@S@0";
    return 2;
  }
  *text = "001I@S@1@HP";
  return 0;
}

}  // namespace

extern "C" int zewListNodes(int argc, char** argv, std::string* text, int lastStatus, int,
                            int*, char* done, char* send, const ConnectionInfo*) {
  static int calls = 0;
  if (++calls > 1) return finish(lastStatus, showReplies(*text, argv[1]), text, done);
  *text = "SELECT NODE, Y6ONLINE FROM Y6HUB.INODESTS";
  std::string node = optionValue(argc, argv, "-n");
  if (!node.empty()) *text += " WHERE NODE = " + quoted(node);
  *send = 'Y';
  return 0;
}

extern "C" int zewListSituations(int argc, char** argv, std::string* text, int lastStatus, int,
                                 int*, char* done, char* send, const ConnectionInfo*) {
  static int calls = 0;
  ++calls;
  if (calls > 2) return finish(lastStatus, showReplies(*text, argv[1]), text, done);
  std::string node = optionValue(argc, argv, "-n");
  std::string where = node.empty() ? "" : " WHERE ORIGINNODE = " + quoted(node);
  if (calls == 1) {
    *text = "SELECT SITNAME, ORIGINNODE, DELTASTAT FROM Y6HUB.ISITSTSH" + where;
  } else {
    *text = "SELECT SITNAME, ORIGINNODE, LCLTMSTMP FROM Y6HUB.TSITSTSH" + where;
    *send = 'Y';
  }
  return 0;
}
