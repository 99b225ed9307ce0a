// The DCH server's application registry: every application that data providers registered
// (applSpaceEntry), its attribute groups per source (attrInfoList, attr_info.h) with their
// handles, statuses and connections, and the three definition texts consumers fetch.
//
// Threads: the server's request thread is the only caller (disconnect handling included), so
// nothing here is locked. Pointers to applications and groups stay valid until that application
// or group is released (freeApplicationSpace, freeAttrInfoList, emptyList, re-registration of a
// template) or the registry is destroyed; texts are returned as independent copies unless a
// function says otherwise.
//
// Walk order: applications and groups are visited in the order in which they were added; when
// the first one is removed, the most recently added one becomes the first (appl_ring.h). Every
// search takes the first match in this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/dch/registry/appl_handles.h"
#include "agent/dch/registry/appl_ring.h"
#include "agent/dch/registry/attr_info.h"

namespace dch {

class applSpaceList;

// The agent's own application; disconnects never unregister it, and its re-registration is
// expected (no warning).
constexpr char kAgentApplName[] = "DUDIVE";

// One source's provider status, as a consumer waiting for provider status is told it.
struct SourceStatus {
  std::string applName;
  std::string attrGroup;
  std::string sourceName;
  uint16_t requestType = 0;  // dp_online or dp_offline
};

// An online source of a TCP connection, as a disconnect takes it offline.
struct ConnectionSource {
  uint32_t handle = 0;
  std::string applName;
  std::string attrGroup;
  std::string sourceName;
};

// The definition of an existing group, as searchApplNameAttrGroup copies it out.
struct GroupDefinition {
  char attrType = 0;
  int32_t TTL = 0;
  std::string attrRegister;
  char clearValues = 0;
  int32_t connectedDP = 0;
};

class applSpaceEntry {
 public:
  // Use applSpaceList::allocApplicationSpace; `applName` is cut to 20 characters.
  applSpaceEntry(applSpaceList* registry, std::string_view applName);
  ~applSpaceEntry();
  applSpaceEntry(const applSpaceEntry&) = delete;
  applSpaceEntry& operator=(const applSpaceEntry&) = delete;

  // Creates a group from its definition with the next handle. Returns the handle, or 0 when the
  // definition was rejected (the group is discarded; the handle it took is not reused). The
  // status is 'I' when `initialStatus` is 'I', else '?'.
  uint32_t allocateAttrInfoList(std::string_view attrGroup, std::string_view sourceName,
                                char attrType, int32_t TTL, std::string_view attrRegister,
                                char clearValues, int32_t connectedDP, char initialStatus);
  // Builds a group as allocateAttrInfoList does and puts it in the place of `old` (a group of
  // this application), which is released. Returns the new handle, or 0 when the definition was
  // rejected (`old` then stays).
  uint32_t replaceAttrInfoList(attrInfoList* old, std::string_view attrGroup,
                               std::string_view sourceName, char attrType, int32_t TTL,
                               std::string_view attrRegister, char clearValues,
                               int32_t connectedDP);
  // Releases `group` (a group of this application; others are ignored).
  void freeAttrInfoList(attrInfoList* group);
  // The first group whose source name equals `sourceName` (when not null) and whose name equals
  // `attrGroup` (when not null); null when both are null or nothing matches.
  attrInfoList* searchAttrInfoList(const char* sourceName, const char* attrGroup) const;
  // 1 when a group is online ('I'), else 0.
  int checkForOnline() const;

  // Replace the stored texts; 0.
  int setApplInfo(std::string_view text);
  int setAttrInfo(std::string_view text);
  int setApplHelp(std::string_view text);
  // The stored texts (owned by the application, valid until replaced), null until stored.
  const std::string* getApplInfo() const { return applInfo_ ? &*applInfo_ : nullptr; }
  const std::string* getAttrInfo() const { return attrInfo_ ? &*attrInfo_ : nullptr; }
  const std::string* getApplHelp() const { return applHelp_ ? &*applHelp_ : nullptr; }

  // The attribute help of the first group of that name; 0, or -1 when there is no such group or
  // its text cannot be built.
  int getAttributeHelp(std::string_view attrGroup, std::string* text) const;

  void emptyList();
  void printSelf() const;
  void printList() const;

  const std::string& getApplName() const { return applName_; }
  int getNoOfElements() const { return static_cast<int>(groups_.size()); }
  attrInfoList* getHead() const { return groups_.head(); }
  // The groups in walk order.
  const RingList<attrInfoList>& groups() const { return groups_; }

 private:
  // The group built from a definition, or null when the definition was rejected.
  std::unique_ptr<attrInfoList> buildGroup(std::string_view attrGroup, std::string_view sourceName,
                                           char attrType, int32_t TTL,
                                           std::string_view attrRegister, char clearValues,
                                           int32_t connectedDP);

  applSpaceList* registry_;
  std::string applName_;
  std::optional<std::string> applInfo_;
  std::optional<std::string> attrInfo_;
  std::optional<std::string> applHelp_;
  RingList<attrInfoList> groups_;
};

class applSpaceList {
 public:
  // `clock` gives the start time the handle numbering is based on (its wall time, read once,
  // now).
  explicit applSpaceList(const RegistryOptions& options = {},
                         zox::Clock& clock = zox::systemClock());
  ~applSpaceList();
  applSpaceList(const applSpaceList&) = delete;
  applSpaceList& operator=(const applSpaceList&) = delete;

  // Registers one attribute group of a registration request (`init` non-zero for the request's
  // first group) under the next default source name "<applName>_<n>". Returns 0 when created,
  // 1 when the application existed already and `init` was set, -1 on failure (the group's
  // definition was rejected, or the application already has a group of that name with this
  // default source name). A registration of an existing application replaces the group's
  // template (the group never brought online) by the new one, in its place, instead of adding
  // one more; the groups of sources that have been online stay as they are.
  int allocApplicationSpace(std::string_view applName, std::string_view attrGroup, char attrType,
                            int32_t TTL, std::string_view attrRegister, int16_t init,
                            char clearValues, int32_t connectedDP);
  // True when a group of this definition would be accepted by allocApplicationSpace (the
  // definition is checked on a scratch group; the registry does not change).
  bool definitionAccepted(std::string_view attrGroup, char attrType, int32_t TTL,
                          std::string_view attrRegister, char clearValues) const;
  // 0 removed, 3 refused because a group is online, -1 no such application.
  int freeApplicationSpace(std::string_view applName);
  applSpaceEntry* searchApplSpaceNames(std::string_view applName) const;
  // Renames the first group of that name whose source name is exactly the application name:
  // 0 done, 4 no such application, 5 no such group.
  int setSourceName(std::string_view applName, std::string_view attrGroup,
                    std::string_view sourceName);
  // The application, with `definition` copied from its first group of that name (any source);
  // null when the application or the group is missing.
  applSpaceEntry* searchApplNameAttrGroup(std::string_view applName, std::string_view attrGroup,
                                          GroupDefinition* definition) const;
  // The handle of the group with exactly these names; 0 when none.
  uint32_t getHandle(std::string_view applName, std::string_view attrGroup,
                     std::string_view sourceName) const;
  // The group of (applName, attrGroup, sourceName). When `sourceName` equals `applName` a group
  // matches when its source name begins with it (the default source names do); otherwise the
  // source names must be equal.
  attrInfoList* searchAttrInfoList(std::string_view applName, std::string_view attrGroup,
                                   std::string_view sourceName) const;

  // One status per group that has been online, in walk order: dp_online for 'I', dp_offline
  // for 'O' (what a consumer that starts waiting for provider status is told first).
  std::vector<SourceStatus> currentStatus() const;
  // The online groups of the connection, in walk order (what its disconnect takes offline).
  std::vector<ConnectionSource> onlineSourcesOf(int32_t connectedDP) const;
  // The applications (but the agent's own) that have a group of the connection, last registered
  // first (what its disconnect unregisters).
  std::vector<std::string> applicationsOf(int32_t connectedDP) const;

  // 0, or 1 for a handle no group has.
  int markOffline(uint32_t handle);
  int markOnline(uint32_t handle, int32_t connectedDP);
  // 1 when a group has the handle, else 0.
  int searchHandle(uint32_t handle) const;

  // 0, or -1 when the application is missing.
  int setApplInfo(std::string_view applName, std::string_view applInfo,
                  std::string_view attrInfo, std::string_view helpInfo);
  // The applInfo text of the application (nullopt when it is missing or has no text yet), or
  // (null name) the texts of every application that has one, in walk order: always a text, the
  // empty one for an empty registry.
  std::optional<std::string> getApplInfo(const char* applName) const;
  // The application's stored texts (not copies; valid until replaced or the application is
  // released); null when missing.
  const std::string* getAttrInfo(std::string_view applName) const;
  const std::string* getApplHelp(std::string_view applName) const;
  // 0 with the attribute help of the group in `text`, 1 on failure.
  int getAttributeHelp(std::string_view applName, std::string_view attrGroup,
                       std::string* text) const;
  // Groups of that name online ('I') in the application.
  int numberOnline(std::string_view applName, std::string_view attrGroup) const;

  void emptyList();
  void printList() const;

  // By handle. Each answer is an independent value.
  attrInfoList* findAttrInfoList(uint32_t handle) const;
  std::optional<std::string> getApplNameByHandle(uint32_t handle) const;
  std::optional<std::string> getAttrGroupByHandle(uint32_t handle) const;
  std::optional<std::string> getSourceName(uint32_t handle) const;
  // '?' when no group has the handle or the group has no such attribute.
  char getAttrTypeByHandle(uint32_t handle, const char* attrName) const;
  // 'Y' when no group has the handle.
  char getClearValuesByHandle(uint32_t handle) const;
  // 2 when no group has the handle, else attrInfoList::setAttrValue.
  int setAttrValueByHandle(uint32_t handle, uint16_t cntlField, const char* attrName,
                           const void* value, uint32_t length);
  // -1 when no group has the handle, else attrInfoList::clearAttrValues.
  int clearAttrValuesByHandle(uint32_t handle);
  // -1 when no group has the handle, else attrInfoList::getAttrValues with the group's own
  // source name when `withSource` is non-zero.
  int32_t getData(uint8_t* buffer, size_t length, uint32_t handle, int16_t withSource);
  int32_t getData(std::vector<uint8_t>& buffer, uint32_t handle, int16_t withSource);

  applSpaceEntry* getHead() const { return applications_.head(); }
  int getNoOfElements() const { return static_cast<int>(applications_.size()); }
  // The applications in walk order.
  const RingList<applSpaceEntry>& applications() const { return applications_; }
  uint32_t handleBase() const { return handles_.base(); }
  uint32_t defaultSourceCounter() const { return defaultSourceCounter_; }
  const RegistryOptions& options() const { return options_; }

 private:
  friend class applSpaceEntry;
  void indexGroup(attrInfoList* group);
  void unindexGroup(const attrInfoList* group);

  RegistryOptions options_;
  HandleNumbering handles_;
  RingList<applSpaceEntry> applications_;
  // Every group by handle (handles are unique, so this finds what a walk would find first).
  std::unordered_map<uint32_t, attrInfoList*> byHandle_;
  // 32 bits: "<20 characters>_4294967295" still fits a source name, and the counter does not
  // wrap to negative numbers as a 16-bit one would.
  uint32_t defaultSourceCounter_ = 0;
};

}  // namespace dch
