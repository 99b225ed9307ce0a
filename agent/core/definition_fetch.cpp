/*
 * Runs the DCH client's queries for one application in sequence and turns the resulting
 * application and attribute texts into one checksum record per group. The fetch stops at the first
 * query that fails and passes on its status and message.
 */
#include "agent/core/definition_fetch.h"

#include <cstdlib>

#include "platform/dchclient/dch_client.h"

namespace udl {
namespace {

using Query = int (*)(int*, char**, const char*, int);

FetchResult fetchOne(Query query, const char* name, const std::string& applName,
                     std::string& out) {
  int length = 0;
  char* text = nullptr;
  int status = query(&length, &text, applName.c_str(), 0);
  FetchResult r;
  // A query can return 0 and still leave no text or a negative length; that also counts as failed,
  // with status -1.
  if (status == 0 && text != nullptr && length >= 0) {
    out.assign(text, static_cast<size_t>(length));
  } else {
    r.status = status != 0 ? status : -1;
    r.message = std::string("Error: ") + name + "<" + applName + "> failed";
  }
  std::free(text);
  return r;
}

}  // namespace

FetchResult fetchDefinitionTexts(const std::string& applName, DefinitionTexts& out) {
  out = DefinitionTexts{};
  FetchResult r = fetchOne(dc_getApplications, "dc_getApplications", applName, out.appl);
  if (r.status == 0) r = fetchOne(dc_getApplAttributes, "dc_getApplAttributes", applName, out.attrs);
  if (r.status == 0) r = fetchOne(dc_getApplHelp, "dc_getApplHelp", applName, out.help);
  return r;
}

std::string computeChecksums(const DefinitionTexts& texts, int maxGroups,
                             std::vector<checksumInfo>& out) {
  out.clear();
  if (maxGroups > kMaxAttrGroups)
    return "Error: " + std::to_string(maxGroups) + " > " + std::to_string(kMaxAttrGroups);
  std::vector<GroupRecord> records;
  std::string error = splitApplicationText(texts.appl, records);
  if (!error.empty()) return error;
  std::vector<std::string> blocks = splitAttributeText(texts.attrs);
  for (size_t i = 0; i < records.size() && static_cast<int>(i) < maxGroups; ++i) {
    checksumInfo c;
    c.attrGroup = records[i].attrGroup;
    c.sampleType = records[i].sampleType;
    // Blocks pair with records by position, so both texts must list the groups in the same order.
    // A record past the last block is computed from an empty text.
    computeGroupChecksum(c, i < blocks.size() ? blocks[i] : std::string());
    out.push_back(std::move(c));
  }
  return {};
}

}  // namespace udl
