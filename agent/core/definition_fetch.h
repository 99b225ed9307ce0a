// Fetches an application's three definition texts from the DCH server and turns them into the
// checksum records of its attribute groups.
#pragma once

#include <string>
#include <vector>

#include "agent/core/definition_version.h"

namespace udl {

struct DefinitionTexts {
  std::string appl;   // "name,group,type,TTL,DPtype:...;"
  std::string attrs;  // "group,tokens;..."
  std::string help;   // "application help,group,help,...:...;"
};

struct FetchResult {
  int status = 0;       // the failing query's status; 0 when all three answered
  std::string message;  // the failing query's message
};

// dc_getApplications, then dc_getApplAttributes and dc_getApplHelp. Any status other than 0
// fails, also the client library's -1 (DCH not reached, answer unreadable): a definition is
// never built from a text that did not arrive. Texts of any length.
FetchResult fetchDefinitionTexts(const std::string& applName, DefinitionTexts& out);

// The checksum records of the groups in the application text, in order, at most `maxGroups`
// (above kMaxAttrGroups is an error). Empty on success, else the message.
std::string computeChecksums(const DefinitionTexts& texts, int maxGroups,
                             std::vector<checksumInfo>& out);

}  // namespace udl
