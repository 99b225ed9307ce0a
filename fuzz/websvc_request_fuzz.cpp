// Any bytes as a request's query string and path (split at the first line feed): the query split
// and value decoding stay within the text and never grow a value, escaped values are well-formed
// XML text, masking keeps no password value, and a path maps only to names below the served
// directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "websvc/file_serving.h"
#include "websvc/http_response.h"
#include "websvc/query_string.h"

namespace {

void checkEscaped(const std::string& escaped) {
  for (unsigned char c : escaped) {
    if (c == '<' || c == '>' || c == '"' || c == '\'' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      std::abort();
    }
  }
  // Escaping again changes only the ampersands.
  if (escapeForXml(escaped).size() < escaped.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string query = input.substr(0, newline);
  std::string path = newline == std::string::npos ? "" : input.substr(newline + 1);
  query = query.substr(0, std::strlen(query.c_str()));
  path = path.substr(0, std::strlen(path.c_str()));

  std::vector<char> text(query.begin(), query.end());
  text.push_back('\0');
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  QueryParameter parameters[HttpResponse::kMaxParameters];
  int count = splitQueryString(text.data(), parameters, HttpResponse::kMaxParameters);
  if (count < 0 || count > HttpResponse::kMaxParameters) std::abort();
  for (int i = 0; i < count; ++i) {
    const QueryParameter& p = parameters[i];
    if (p.name < begin || p.name >= end || p.value < begin || p.value >= end) std::abort();
    checkEscaped(escapeForXml(p.value));
    checkEscaped(escapeForXml(p.name));
  }

  std::string value = query;
  decodeURLValue(value.data());
  if (std::strlen(value.c_str()) > query.size()) std::abort();

  std::string masked = maskPasswordsInQuery(query);
  if (masked.size() > query.size() + 1 + query.size()) std::abort();
  size_t at = 0;
  while ((at = masked.find("password=", at)) != std::string::npos) {
    at += 9;
    if (at == 9 || masked[at - 10] == '&') {
      if (at < masked.size() && masked[at] != 'x') std::abort();
    }
  }

  ServedName served = mapPathToName(path, "soap");
  if (served.kind == ServedName::kFile) {
    const std::string& name = served.name;
    if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos ||
        name.find('\0') != std::string::npos) {
      std::abort();
    }
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
