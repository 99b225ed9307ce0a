// One attribute group of one source (attrInfoList): the group's definition, its handle, its
// attributes with their current values, and the data message that waiting consumers receive.
//
// Groups are created, found and released by the registry (appl_space.h); everything runs on the
// server's request thread and nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/dch/registry/appl_handles.h"
#include "agent/dch/registry/attr_entry.h"
#include "platform/agentutil/clock.h"

namespace dch {

class applSpaceEntry;

// Settings the registry needs, given by the server from the agent settings.
struct RegistryOptions {
  // ZOXA_VALUES_BUF_SIZE: the buffer the server builds data messages in. No attribute may be
  // declared longer than this, as it could never be sent.
  int32_t valuesBufSize = 8192;
  // ZOG_MAXCOLS: attribute definitions allowed in one group.
  int32_t maxAttrsPerTable = 64;
};

// Group status letters.
constexpr char kStatusTemplate = '?';  // made by a registration, never brought online
constexpr char DP_STATUS_ONLINE = 'I';
constexpr char kStatusOffline = 'O';

// Longest attribute name, after the markers are removed and the characters replaced.
constexpr size_t kAttrNameLimit = 201;
// Longest name, help, format and ENUM of one attribute together in the help text.
constexpr size_t kAttributeHelpLimit = 4096;

class attrInfoList {
 public:
  // Builds the group from its registration text (`attrRegister`, copied; the caller's text is not
  // touched) and takes the next handle from `handles`. Check getError() afterwards: a group whose
  // type is not P, E, S, K or N, or whose text has an error, is unusable and must be discarded.
  // `attrType` and `clearValues` are upper-cased; names longer than their fields (32 characters)
  // are cut.
  attrInfoList(applSpaceEntry* owner, std::string_view attrGroup, std::string_view sourceName,
               char attrType, int32_t TTL, std::string_view attrRegister, char clearValues,
               int32_t connectedDP, HandleNumbering& handles, const RegistryOptions& options);
  attrInfoList(const attrInfoList&) = delete;
  attrInfoList& operator=(const attrInfoList&) = delete;

  // True when the construction failed (the group must be discarded), and after a getAttrValues
  // whose build failed (until the next build).
  bool getError() const { return error_; }

  // The type letter of the attribute with exactly this name; '?' when there is none.
  char getAttrType(const char* attrName) const;
  char getClearValues() const { return clearValues_; }

  // Stores the control field (always), then the value of the attribute named `attrName`; an
  // average attribute's value becomes its new average. 0 when the attribute was found and set;
  // 1 when the name or value is null or no attribute has the name.
  int setAttrValue(uint16_t cntlField, const char* attrName, const void* value, uint32_t length);
  // The same for an attribute of this group already found (findAttribute): a row's values are
  // looked up once each, for their type and their value together.
  int setValueOf(uint16_t cntlField, attrInfoEntry* attribute, const void* value,
                 uint32_t length);

  // Resets every value: in a group of type K every value counts as absent until it is set again;
  // otherwise integers become zero, D, O and U blanks and T the current time. Returns 0.
  int clearAttrValues();

  // Builds the data message (length word, DCH_sourceName when `sourceName` is not null,
  // DCH_controlField, one DCH_value per attribute in definition order) into `buffer` of `length`
  // bytes. Returns the message's total length, or -1 when the message would not be smaller than
  // `length` (nothing is written then) or an absent value has a type without a default.
  int32_t getAttrValues(uint8_t* buffer, size_t length, const char* sourceName);
  // The same into a vector: an empty vector is first sized one byte larger than the message;
  // otherwise its size is the buffer length.
  int32_t getAttrValues(std::vector<uint8_t>& buffer, const char* sourceName);
  // Bytes the message would take (what getAttrValues compares with the buffer length).
  size_t dataMessageSize(const char* sourceName) const;

  // The attribute help text: name, help, format and ENUM of each attribute separated by commas,
  // the last attribute's ended by ':'. 0 with the text in `text`; 1 when one attribute's four
  // texts together exceed kAttributeHelpLimit.
  int getAttributeHelp(std::string* text) const;

  // The next key attribute with a present value after `after` (from the start when null).
  const attrInfoEntry* getNextKeyAttr(const attrInfoEntry* after) const;
  // The values of the present key attributes, in definition order (the key list).
  std::vector<std::string> currentKeys() const;
  // The per-key average record of `attr` for the current key list (its first five entries);
  // created when none matches. A key list without entries has its one record without keys.
  attrAverageEntry* findAverageEntry(attrInfoEntry& attr);

  void emptyList();
  void printSelf() const;
  void printList() const;

  applSpaceEntry* getApplSpaceEntry() const { return owner_; }
  const std::string& getAttrGroup() const { return attrGroup_; }
  const std::string& getSourceName() const { return sourceName_; }
  void setSourceName(std::string_view sourceName);
  char getAttrGroupType() const { return attrType_; }
  int32_t getTTL() const { return TTL_; }
  uint32_t getHandle() const { return handle_; }
  const std::string& getAttrRegister() const { return attrRegister_; }
  char getStatus() const { return status_; }
  void setStatus(char status) { status_ = status; }
  // The host that brought the source online (see server/dch_peer_host.h); 0: not known.
  uint32_t getOwnerHost() const { return ownerHost_; }
  void setOwnerHost(uint32_t host) { ownerHost_ = host; }
  int32_t getConnectedDP() const { return connectedDP_; }
  void setConnectedDP(int32_t connectedDP) { connectedDP_ = connectedDP; }
  uint16_t getCntlField() const { return cntlField_; }
  // The source's current row: when a provider's row was last stored (by the server's monotonic
  // clock) and whether it has gone to the agent's own data wait since. A source brought online
  // again has none until its provider sends one.
  void noteRowStored(zox::Clock::TimePoint at) {
    rowStoredAt_ = at;
    hasRow_ = true;
    rowSentToOwnWait_ = false;
  }
  void noteRowSentToOwnWait() { rowSentToOwnWait_ = true; }
  void forgetRow() { hasRow_ = false; }
  bool hasRow() const { return hasRow_; }
  zox::Clock::TimePoint rowStoredAt() const { return rowStoredAt_; }
  bool rowSentToOwnWait() const { return rowSentToOwnWait_; }
  int32_t getNoOfElements() const { return static_cast<int32_t>(attributes_.size()); }
  // The attributes in definition order.
  const std::vector<std::unique_ptr<attrInfoEntry>>& attributes() const { return attributes_; }
  attrInfoEntry* findAttribute(std::string_view attrName) const;

 private:
  // Parses the registration text; false (with the error trace written) on the first error.
  bool parseRegistration(std::string text);
  bool addDefinition(char* definition, size_t definitionLength);

  applSpaceEntry* owner_;
  std::string attrGroup_;
  std::string sourceName_;
  char attrType_;
  char clearValues_;
  int32_t TTL_;
  uint32_t handle_ = 0;
  std::string attrRegister_;
  char status_ = kStatusTemplate;
  int32_t connectedDP_;
  uint32_t ownerHost_ = 0;
  bool error_ = false;
  bool hasRow_ = false;
  bool rowSentToOwnWait_ = false;
  zox::Clock::TimePoint rowStoredAt_{};
  uint16_t cntlField_ = 0x11;
  RegistryOptions options_;
  std::vector<std::unique_ptr<attrInfoEntry>> attributes_;
  // Definitions read from the registration text, including those past the limit.
  size_t definitions_ = 0;
  // First attribute of each name (a name registered twice is found as its first definition).
  std::unordered_map<std::string_view, attrInfoEntry*> byName_;
};

}  // namespace dch
