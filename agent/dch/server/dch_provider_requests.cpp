// The provider requests: registration, online, data, offline and unregistration.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/dchshared/dch_product_items.h"
#include "platform/dchshared/dch_protocol.h"
#include "agent/dch/server/dch_request_fields.h"
#include "agent/dch/registry/appl_space.h"
#include "agent/dch/server/dch_agent_services.h"
#include "agent/dch/server/dch_handlers.h"
#include "agent/dch/server/dch_peer_host.h"
#include "agent/dch/server/dch_source_names.h"
#include "platform/agentutil/productspec.h"
#include "platform/agentutil/sockets.h"
#include "platform/agentutil/texts.h"
#include "platform/dchshared/zoxa.h"
#include "platform/trace/trace.h"

namespace dch {

namespace {

// A limit per definition, not for the whole attrRegister text: compactDefinitions takes a
// definition of exactly 4095 characters, and one of 4096 makes it refuse the request.
constexpr size_t kAttrDefinitionMax = 4095;
// Compared exactly in isActionLogGroup, so it has to stay in upper case like the group names,
// which are upper-cased when they are read.
constexpr char kActionLogGroup[] = "DPLOG";

// Reads a provider request's DCH_applName: 3 to 20 characters, upper-cased; nullopt (traced)
// when it is missing or of another length.
std::optional<std::string> readProviderApplName(DchMessageReader& reader) {
  DchField field;
  if (!readField(reader, &field, DCH_applName, "DCH_applName")) return std::nullopt;
  std::string applName = fieldText(field);
  // The length is checked on the text as received, and a name that is too long is refused, not
  // cut, so two long names can't fall together into one application.
  if (applName.size() < kApplNameMin || applName.size() > kApplNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: invalid applName length: %d\n", traceLength(applName.size()));
    return std::nullopt;
  }
  upperCase(applName);
  return applName;
}

// The substitution works on a plain C string in place, so the text goes through a terminated copy.
// It is assigned back with its old size, which means a length checked beforehand still holds
// afterwards.
void replaceInvalidNameCharacters(std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  ZOX0_SubValidNameCharacter(buffer.data());
  text.assign(buffer.data(), text.size());
}

// The first three comma-separated items of each ';'-separated attribute definition, as
// "name,type,length:" one after another. False when a definition is too long to be one.
bool compactDefinitions(const std::string& attrRegister, std::string* compact) {
  // Worked example: "CPU,D,8,x;MEM,N" gives "CPU,D,8:". The first definition stops after three
  // items and its "x" is dropped; the second has only two items and is left out without an error.
  // An empty attrRegister gives an empty result and true.
  size_t start = 0;
  while (start < attrRegister.size()) {
    size_t end = attrRegister.find(';', start);
    if (end == std::string::npos) end = attrRegister.size();
    std::string definition = attrRegister.substr(start, end - start);
    start = end + 1;
    if (definition.size() > kAttrDefinitionMax) {
      LOQ1_TRACE(loq1::kError, "Error: %d > %d\n", static_cast<int>(definition.size()),
                 static_cast<int>(kAttrDefinitionMax));
      return false;
    }
    std::vector<std::string> items;
    size_t itemStart = 0;
    // The bound is "<=" because itemStart may stand just behind a trailing comma. In "A,B," it
    // becomes 4, the size of the text; nothing is left there, so no third item is added and the
    // definition is skipped. An empty item between two commas does count as an item.
    while (items.size() < 3 && itemStart <= definition.size()) {
      size_t comma = definition.find(',', itemStart);
      if (comma == std::string::npos) {
        if (itemStart < definition.size()) items.push_back(definition.substr(itemStart));
        break;
      }
      items.push_back(definition.substr(itemStart, comma - itemStart));
      itemStart = comma + 1;
    }
    if (items.size() < 3) continue;
    *compact += items[0] + "," + items[1] + "," + items[2] + ":";
  }
  return true;
}

bool acceptedAttrType(char type) {
  // strchr also finds the terminating zero of its string, so '\0' must be ruled out first or it
  // would pass as a type. The '?' that storeRow uses for an unknown attribute is not in the list
  // and is refused the same way.
  return type != '\0' && std::strchr("ACDGIKLNORSTUZ", type) != nullptr;
}

// Null, empty and all-space texts count alike. Only the space character is skipped, so a tab makes
// the text non-blank.
bool blankOrEmpty(const char* text) {
  if (text == nullptr) return true;
  for (; *text != '\0'; ++text) {
    if (*text != ' ') return false;
  }
  return true;
}

// Both names are compared as they are, without changing case; callers pass names that are already
// upper-cased or that come from the registry.
bool isActionLogGroup(const std::string& applName, const std::string& attrGroup) {
  return attrGroup == kActionLogGroup && handler::isOwnApplication(applName);
}

}  // namespace

// Gives a value only in personality mode, with the enabling setting present and a node type
// configured. The result is upper-cased so that it can be compared directly with application names
// from requests, which are upper-cased too.
std::optional<std::string> handler::nodeType() {
  if (!isPersonalityMode() || !ZOX0_QueryProductSpec(kProductSpecNodeTypeEnabled)) {
    return std::nullopt;
  }
  auto type = ZOX0_QueryProductSpec(kProductSpecNodeType);
  if (!type) return std::nullopt;
  upperCase(*type);
  return type;
}

// The agent answers to its fixed name and, where nodeType() gives one, to that name as well. The
// comparison is exact, so applName must be in upper case. A true result exempts the name from the
// application limit in registerApplication and is one half of the action log test.
bool handler::isOwnApplication(const std::string& applName) {
  if (applName == kAgentApplName) return true;
  auto type = nodeType();
  return type && applName == *type;
}

// ---------------------------------------------------------------------------------------------

namespace {

// One attribute group of a registration request, as read from the message.
struct GroupOfRequest {
  // Held in its final form, upper-cased and with invalid characters replaced, since the duplicate
  // check, the registry calls and the description texts all use it as the key.
  std::string name;
  std::string help;
  // Stays '\0' when the field arrives empty; definitionAccepted then judges that value with the
  // rest of the definition. clearValues follows the same rule.
  char attributesType = '\0';
  int32_t TTL = 0;
  std::string dpType;
  char clearValues = '\0';
  std::string attrRegister;
  std::string compact;  // "name,type,length:" of each definition
};

// Reads the groups of a registration request and checks each definition; nothing is registered
// yet. DCH_OK with every group in `*groups`, else the request's status (traced).
int readGroups(DchRequestContext& context, DchMessageReader& reader, const std::string& applName,
               std::vector<GroupOfRequest>* groups) {
  const int32_t maxGroups = context.services.getMaxAttrGroupsPerAppl();
  std::string applInfoSoFar;
  DchField field;
  while (true) {
    // The list of groups has no count in front of it: the first field that is not DCH_attrGroup
    // ends it, and that is the normal way out. A request without any group therefore also returns
    // DCH_OK, with `*groups` empty.
    int tag = reader.next(&field);
    if (tag != DCH_attrGroup) {
      LOQ1_TRACE(loq1::kFlow,
                 "Note: DCH_attrGroup missing, could indicate no more attrGroups. attrGroups "
                 "processed <%d> dataType <%d>\n",
                 static_cast<int>(groups->size()), tag);
      return DCH_OK;
    }
    // The group just announced is counted before it is read. With a limit of 3, the fourth
    // DCH_attrGroup gives 3 + 1 > 3 and the request fails. The 64-bit cast keeps the comparison
    // with the signed limit from turning unsigned.
    if (static_cast<int64_t>(groups->size()) + 1 > maxGroups) {
      LOQ1_TRACE(loq1::kError,
                 "Error: Maximum of %d attribute groups per application exceeded. Application "
                 "<%s> failed to register\n",
                 maxGroups, applName.c_str());
      return DCH_FAILED;
    }
    GroupOfRequest group;
    group.name = fieldText(field);
    if (group.name.size() > kAttrGroupMax) {
      LOQ1_TRACE(loq1::kError, "Error: attrGroup length %d > %d\n",
                 traceLength(group.name.size()), static_cast<int>(kAttrGroupMax));
      return DCH_FAILED;
    }
    upperCase(group.name);
    replaceInvalidNameCharacters(group.name);
    // Compared after upper-casing and substitution, so "cpu" and "CPU" in one request are
    // duplicates. This is a repeat within the request; a group already in the registry from an
    // earlier request is reported later, by allocApplicationSpace.
    for (const GroupOfRequest& earlier : *groups) {
      if (earlier.name == group.name) {
        LOQ1_TRACE(loq1::kError,
                   "Error: application<%s> attrGroup<%s> appears more than once in <%s> ",
                   applName.c_str(), group.name.c_str(), applInfoSoFar.c_str());
        return DCH_DUPLICATE_GROUP;
      }
    }
    // From here the fields of a group have a fixed order: help text, attributes type, TTL, dpType,
    // clear flag, definitions. readField wants exactly the named field next, so a missing or
    // misplaced one fails the whole request. A new field must be added at the same place on the
    // sending side.
    if (!readField(reader, &field, DCH_helpText, "DCH_helpText")) return DCH_FAILED;
    group.help = field.text(kHelpTextMax);
    if (group.help.empty()) group.help = "No attribute group Help Defined";
    if (!readField(reader, &field, DCH_attributesType, "DCH_attributesType")) return DCH_FAILED;
    group.attributesType = field.length > 0 ? static_cast<char>(field.value[0]) : '\0';
    if (!readField(reader, &field, DCH_TTL, "DCH_TTL")) return DCH_FAILED;
    group.TTL = field.asInt32();
    if (!readField(reader, &field, DCH_dpType, "DCH_dpType")) return DCH_FAILED;
    group.dpType = field.text(kDpTypeMax);
    if (!readField(reader, &field, DCH_clearValues, "DCH_clearValues")) return DCH_FAILED;
    group.clearValues = field.length > 0 ? static_cast<char>(field.value[0]) : '\0';
    if (!readField(reader, &field, DCH_attrRegister, "DCH_attrRegister")) return DCH_FAILED;
    group.attrRegister = fieldText(field);
    // Asks the registry about the definition ahead of time, so that the later
    // allocApplicationSpace is not expected to refuse it. The values passed must be the same ones
    // that registerApplication hands over later.
    if (!context.registry->definitionAccepted(group.name, group.attributesType, group.TTL,
                                              group.attrRegister, group.clearValues)) {
      LOQ1_TRACE(loq1::kError,
                 "Error: allocating application space. applName: <%s> attrGroup: <%s>\n",
                 applName.c_str(), group.name.c_str());
      return DCH_FAILED;
    }
    if (!compactDefinitions(group.attrRegister, &group.compact)) return DCH_FAILED;
    // Collected only for the duplicate message above, which shows the groups accepted before the
    // repeated one.
    applInfoSoFar += group.name + ",";
    groups->push_back(std::move(group));
  }
}

// dp_register: every group of the request registered, and the application's three texts; or,
// when any part fails, the registry as it was before the request.
int registerApplication(DchRequestContext& context, const uint8_t* message, size_t length) {
  LOQ1_TRACE(loq1::kDetail, "dp_register totalLength <%d>\n", static_cast<int>(length));
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  std::optional<std::string> name = readProviderApplName(reader);
  if (!name) return DCH_FAILED;
  std::string applName = std::move(*name);
  // Done before the first registry lookup, so that the limit check, the allocation and a possible
  // removal all use the same key.
  replaceInvalidNameCharacters(applName);

  if (!readField(reader, &field, DCH_helpText, "DCH_helpText")) return DCH_FAILED;
  std::string applHelp = field.text(kHelpTextMax);
  if (applHelp.empty()) applHelp = "No Application Help Defined";

  // Any host may register, and every application can hold megabytes of definitions: the
  // application limit bounds the registry. The agent's own application is always admitted.
  const bool existed = context.registry->searchApplSpaceNames(applName) != nullptr;
  if (!handler::isOwnApplication(applName) && !existed &&
      context.registry->getNoOfElements() >= context.maxApplications) {
    LOQ1_TRACE(loq1::kError,
               "Error: Maximum of %d applications reached. Application <%s> failed to register\n",
               context.maxApplications, applName.c_str());
    return DCH_FAILED;
  }

  // Every group is read and checked before anything is registered: a refused group leaves no
  // half-registered application behind.
  std::vector<GroupOfRequest> groups;
  int status = readGroups(context, reader, applName, &groups);
  // Up to this point the registry has only been asked, not changed, so a plain return is enough.
  // After it, failures must leave through the clean-up behind the loop.
  if (status != DCH_OK) return status;

  // The three description texts grow with the registration: one group's help alone can exceed
  // any fixed size.
  std::string applInfo;
  std::string attrInfo;
  std::string helpInfo;
  bool duplicate = false;
  for (const GroupOfRequest& group : groups) {
    // Comparing addresses finds the first element without a counter. It works because the loop
    // runs over references and `groups` does not change meanwhile.
    const bool firstGroup = &group == &groups.front();
    // Three outcomes matter here: -1 is a failure and ends the loop, 1 means the group was already
    // there, and anything else is a new group. The first group is flagged with 1, the following
    // ones with 0.
    int result = context.registry->allocApplicationSpace(
        applName, group.name, group.attributesType, group.TTL, group.attrRegister,
        firstGroup ? 1 : 0, group.clearValues, context.connectedSockFD);
    if (result == -1) {
      LOQ1_TRACE(loq1::kError, "Error: allocating application space. applName: <%s> attrGroup: <%s>\n",
                 applName.c_str(), group.name.c_str());
      status = DCH_FAILED;
      break;
    }
    if (result == 1) {
      // A duplicate does not stop the registration: the remaining groups are still allocated and
      // all three texts are built and stored. Only the final status tells the provider. For the
      // agent's own name no warning is traced.
      duplicate = true;
      if (applName != kAgentApplName) {
        if (isPersonalityMode()) {
          LOQ1_TRACE(loq1::kFlow, "Warning: Duplicate application space. applName: <%s> attrGroup: <%s>\n",
                     applName.c_str(), group.name.c_str());
        } else {
          LOQ1_TRACE(loq1::kError, "Warning: Duplicate application space. applName: <%s> attrGroup: <%s>\n",
                     applName.c_str(), group.name.c_str());
        }
      }
    }
    std::string attributeHelp;
    // The attribute help is asked for by application and group, so it can only be fetched once the
    // group has been allocated.
    if (context.registry->getAttributeHelp(applName, group.name, &attributeHelp) != 0) {
      LOQ1_TRACE(loq1::kError, "Error: getAttributeHelp<%s/%s> failed.\n", applName.c_str(),
                 group.name.c_str());
      status = DCH_FAILED;
      break;
    }
    // Example for application ABC with groups G1 and G2, both of type S, TTL 60 and dpType X:
    // applInfo becomes "ABC,G1,S,60,X:G2,S,60,X:;". The application name stands only in front of
    // the first group, and the ";" is added after the loop.
    std::string groupEntry = group.name + "," + std::string(1, group.attributesType) + "," +
                             std::to_string(group.TTL) + "," + group.dpType + ":";
    if (firstGroup) {
      applInfo += applName + "," + groupEntry;
      helpInfo += applHelp + "," + group.name + "," + group.help + ",";
    } else {
      applInfo += groupEntry;
      helpInfo += group.name + "," + group.help + ",";
    }
    helpInfo += attributeHelp;
    // Each group ends with its own ";" here, unlike in the other two texts, which get a single one
    // at the end. Group G1 with the compact text "CPU,D,8:" gives "G1,CPU,D,8:;".
    attrInfo += group.name + "," + group.compact + ";";
  }

  if (status == DCH_OK) {
    applInfo += ";";
    helpInfo += ";";
    // Stored in one call after the last group, so the registry is not given texts that describe
    // only part of a request.
    status = context.registry->setApplInfo(applName, applInfo, attrInfo, helpInfo);
  }
  if (status != DCH_OK) {
    // Checked beforehand, so not expected; an application this request created goes again.
    if (!existed && context.registry->searchApplSpaceNames(applName) != nullptr) {
      context.registry->freeApplicationSpace(applName);
    }
    LOQ1_TRACE(loq1::kError, "Error: Application <%s> failed to register\n", applName.c_str());
    return status;
  }
  // Replaces DCH_OK only, since every other status has already returned. The texts have been
  // stored by now, so this answer means that the registration took effect although a group was
  // known before.
  if (duplicate) status = DCH_ALREADY_OR_MISSING;
  if (status == DCH_OK) {
    LOQ1_TRACE(loq1::kFlow, "Application <%s> successfully registered\n", applName.c_str());
    if (XO_Debug() == 1) context.registry->printList();
  }
  return status;
}

// ---------------------------------------------------------------------------------------------

// dp_online: the source made from its group's template (or found), online on the requester's
// connection; its handle in `*handle`. The waiters for its application and for provider status
// are answered.
int bringSourceOnline(DchRequestContext& context, const uint8_t* message, size_t length,
                      uint32_t* handle) {
  *handle = 0;
  const char* defaultSourceName = context.requesterName;
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_applName, "DCH_applName")) return DCH_FAILED;
  std::string applName = fieldText(field);
  if (applName.size() < kApplNameMin || applName.size() > kApplNameMax) {
    LOQ1_TRACE(loq1::kError, "Error: invalid length %d for applName <%s>\n",
               traceLength(applName.size()), applName.substr(0, kApplNameMax).c_str());
    return DCH_FAILED;
  }
  upperCase(applName);
  if (!readField(reader, &field, DCH_attrGroup, "DCH_attrGroup")) return DCH_FAILED;
  std::string group = fieldText(field);
  if (group.size() > kAttrGroupMax) {
    LOQ1_TRACE(loq1::kError, "Error: length %d attrGroup <%s> is greater than maximum length %d\n",
               traceLength(group.size()),
               group.substr(0, kAttrGroupMax).c_str(), static_cast<int>(kAttrGroupMax));
    return DCH_FAILED;
  }
  upperCase(group);

  std::string hostAddr;
  std::string hostInfo;
  std::string sourceName;
  // The requester name may be null or blank. This flag decides whether it can stand as the host in
  // a default address.
  const bool requesterNamed = !blankOrEmpty(defaultSourceName);

  // Builds an address such as "ip:#HOSTA[4711]<NM>NODE1</NM>" from the requester name, the
  // client's port and the local computer name. Without an IPv4 client address the port is written
  // as 10000. When a needed name is missing, hostAddr stays as it was and the request goes on.
  auto supplyDefaultHostAddr = [&]() {
    char computerName[16] = {};
    ZOX0_GetLocalComputerName(computerName);
    // Leaving here means that past this point a client address comes with a non-blank requester
    // name, which the first snprintf below puts into the text without a further check.
    if (context.clientAddrLen > 0 && !requesterNamed) {
      LOQ1_TRACE(loq1::kError,
                 "Error: missing context.requesterName and context.clientAddr, unable to set hostAddr value\n");
      return;
    }
    if (computerName[0] == '\0') {
      LOQ1_TRACE(loq1::kError, "Error: missing local computer name, unable to set hostAddr value\n");
      return;
    }
    char text[kHostAddrMax + 64];
    if (auto inet = ipv4ClientAddress(context.clientAddr, context.clientAddrLen)) {
      std::snprintf(text, sizeof(text), "ip:#%s[%d]<NM>%s</NM>", defaultSourceName,
                    ntohs(inet->sin_port), computerName);
    } else {
      std::snprintf(text, sizeof(text), "ip:#%s[10000]<NM>%s</NM>",
                    requesterNamed ? defaultSourceName : "", computerName);
    }
    // snprintf has terminated the text within its buffer, so strlen is bounded; the buffer is
    // larger than the limit, and the copy is cut to kHostAddrMax.
    hostAddr.assign(text, std::min(std::strlen(text), kHostAddrMax));
  };
  // An address field that is present but empty is treated like a missing one and gets the default.
  auto takeHostAddr = [&](const DchField& value) {
    std::string text = value.text(kHostAddrMax);
    if (text.empty()) {
      LOQ1_TRACE(loq1::kFlow, "Received empty DCH_hostAddr, supplying default\n");
      supplyDefaultHostAddr();
    } else {
      hostAddr = text;
    }
  };

  int tag = reader.next(&field);
  // The source name is optional. When given, it passes applySourceNameRules together with the
  // configured instance name, if there is one; the default below is the requester name cut to
  // kSourceNameMax.
  if (tag == DCH_sourceName) {
    sourceName = applySourceNameRules(fieldText(field),
                                      ZOX0_QueryProductSpec(kProductSpecInstanceName));
  } else {
    // A std::string must not be built from a null pointer, so a missing requester name becomes an
    // empty source name.
    std::string requester = defaultSourceName != nullptr ? defaultSourceName : "";
    LOQ1_TRACE(loq1::kFlow, "DCH_sourceName missing, dataType: %d. Using default sourceName [%s]\n",
               tag, requester.c_str());
    sourceName = requester.substr(0, kSourceNameMax);
    // The reader has already moved past this field and does not return to it, so its value has to
    // be taken now.
    if (tag == DCH_hostAddr) takeHostAddr(field);
    if (tag == DCH_hostInfo) hostInfo = field.text(kHostInfoMax);
  }

  tag = reader.next(&field);
  if (tag == DCH_hostAddr) {
    takeHostAddr(field);
  } else if (tag == 0) {
    // Tag 0 is handled as the end of the fields. The default is supplied only if no address was
    // taken above.
    if (hostAddr.empty()) {
      LOQ1_TRACE(loq1::kFlow, "DCH_hostAddr missing, supplying default\n");
      supplyDefaultHostAddr();
    }
  } else {
    LOQ1_TRACE(loq1::kError, "Error: DCH_hostAddr missing, dataType: %d\n", tag);
  }

  tag = reader.next(&field);
  if (tag == DCH_hostInfo) {
    hostInfo = field.text(kHostInfoMax);
  } else if (tag == 0) {
    if (hostInfo.empty()) {
      // One character more than the limit, for the terminator.
      char local[kHostInfoMax + 1] = {};
      // A result other than 0 is the success case of this call, the reverse of the registry calls
      // in this function.
      if (ZOX0_GetLocalHostInfo(local) != 0) {
        hostInfo = local;
        // The "~" delimiter is added only while the text stays within kHostInfoMax; a value that
        // already fills the limit is kept without it.
        if (hostInfo.size() < kHostInfoMax) {
          hostInfo += "~";
        } else {
          LOQ1_TRACE(loq1::kFlow, "Note: unable to append ~ delimiter to HOSTINFO value <%s>\n",
                     hostInfo.c_str());
        }
      } else {
        LOQ1_TRACE(loq1::kError,
                   "Error: failed to obtain local host information, unable to set HOSTINFO "
                   "value for sourceName <%s>\n",
                   sourceName.c_str());
      }
    }
  } else {
    LOQ1_TRACE(loq1::kError, "Error: DCH_hostInfo missing, dataType: %d\n", tag);
  }

  int status = DCH_OK;
  bool create = true;
  // Three cases: the source is unknown and gets made, it exists next to a new template and is made
  // again, or it exists alone and is reused as it is. A template is recognised by a source name
  // equal to the application name.
  if (attrInfoList* existing = context.registry->searchAttrInfoList(applName, group, sourceName)) {
    if (context.registry->searchAttrInfoList(applName, group, applName) != nullptr) {
      // A registration brought a new template for this group: the source is made again from it.
      LOQ1_TRACE(loq1::kFlow,
                 "Warning: deleting duplicate attrInfoList<@%p> for applName<%s> attrGroup<%s> "
                 "srcName<%s>\n",
                 static_cast<void*>(existing), applName.c_str(), group.c_str(), sourceName.c_str());
      // `existing` must not be used after this call, so the trace that prints its address comes
      // before it.
      existing->getApplSpaceEntry()->freeAttrInfoList(existing);
    } else {
      LOQ1_TRACE(loq1::kFlow,
                 "Warning: attrInfoList<@%p> with applName<%s> attrGroup<%s> srcName<%s> already "
                 "existed.\n",
                 static_cast<void*>(existing), applName.c_str(), group.c_str(), sourceName.c_str());
      create = false;
    }
  }
  if (create) {
    // 0 means that the registry gave the source its name and nothing more is to be made. 5 leads
    // to a new list built from the group's definition. Any other result is passed on as the status
    // of the request.
    int result = context.registry->setSourceName(applName, group, sourceName);
    if (result == 5) {
      GroupDefinition definition;
      applSpaceEntry* application =
          context.registry->searchApplNameAttrGroup(applName, group, &definition);
      if (application != nullptr && application->getNoOfElements() >= context.maxGroupsPerApplication) {
        // Any host may bring sources online, and each new source copies its group's storage.
        LOQ1_TRACE(loq1::kError,
                   "Error: applName<%s> already has %d attribute groups and sources; srcName<%s> "
                   "refused\n",
                   applName.c_str(), application->getNoOfElements(), sourceName.c_str());
        status = DCH_FAILED;
      } else if (application != nullptr) {
        // Every value comes from `definition`, which the lookup above filled in, so the new source
        // starts with the same attributes, TTL and clear flag as its group. It begins in
        // kStatusTemplate and becomes online only through markOnline below.
        uint32_t newHandle = application->allocateAttrInfoList(
            group, sourceName, definition.attrType, definition.TTL, definition.attrRegister,
            definition.clearValues, definition.connectedDP, kStatusTemplate);
        LOQ1_TRACE(loq1::kFlow, "allocateAttrInfoList returned handle %u\n", newHandle);
        if (newHandle == 0) {
          LOQ1_TRACE(loq1::kError, "Error: allocateAttrInfoList failed.\n");
          status = DCH_FAILED;
        }
      } else {
        LOQ1_TRACE(loq1::kError, "Error: <%d> Could not find applName<%s> with attrGroup<%s>\n",
                   result, applName.c_str(), group.c_str());
        status = DCH_NO_SUCH_GROUP;
      }
    } else if (result != 0) {
      LOQ1_TRACE(loq1::kError, "Error: <%d> Could not find applName<%s> attrGroup<%s> srcName<%s>\n",
                 result, applName.c_str(), group.c_str(), sourceName.c_str());
      status = result;
    }
  }

  uint32_t newHandle = 0;
  if (status == DCH_OK) {
    // Looked up by name for all the cases above, whether the source was reused, named by the
    // registry or newly allocated, so that one check for 0 covers them.
    newHandle = context.registry->getHandle(applName, group, sourceName);
    if (newHandle == 0) {
      LOQ1_TRACE(loq1::kError, "Error: no handle for applName<%s> attrGroup<%s> srcName<%s>\n",
                 applName.c_str(), group.c_str(), sourceName.c_str());
      status = DCH_ALREADY_OR_MISSING;
    }
  }
  if (status == DCH_OK) {
    // From now on the handle answers only to this host.
    if (attrInfoList* source = context.registry->findAttrInfoList(newHandle)) {
      // Set before markOnline and before the waiters are told, so ownSourceOfHandle can already
      // judge any request that uses the handle once others know of the source.
      source->setOwnerHost(peerHostKey(context.clientAddr, context.clientAddrLen));
    }
  }
  if (status == DCH_OK && context.registry->markOnline(newHandle, context.connectedSockFD) == 0) {
    // nextEntry(true) starts the walk, nextEntry(false) continues it and endWalk closes it, also
    // after entries were removed on the way. Entries already marked for deletion are passed over.
    for (DCwaitingListEntry* entry = context.waitList.nextEntry(true); entry != nullptr;
         entry = context.waitList.nextEntry(false)) {
      if (entry->markForDelete) continue;
      // Waiters for this application's attributes or description are answered once and then
      // removed. Waiters for provider status hear of every source, whatever its application, and
      // stay in the list for the next change; recordSend notes how the sending went.
      if (entry->waiterType == DCH_dc_getAttrInfo && entry->applName == applName) {
        LOQ1_TRACE(loq1::kFlow, "Found a waiting DCH_dc_getAttrInfo:\n");
        handler::dc_getApplAttributesReply(context, applName, *entry);
        context.waitList.removeEntry1(entry);
      } else if (entry->waiterType == DCH_dc_getAppl && entry->applName == applName) {
        LOQ1_TRACE(loq1::kFlow, "Found a waiting DCH_dc_getAppl:\n");
        handler::dc_getApplicationsReply(context, applName, *entry);
        context.waitList.removeEntry1(entry);
      } else if (entry->waiterType == DCH_dc_waitForDPStatus) {
        LOQ1_TRACE(loq1::kFlow, "Calling dc_waitForDPStatus for [%s][%s][%s][%s][%s]\n",
                   applName.c_str(), group.c_str(), sourceName.c_str(), hostAddr.c_str(),
                   hostInfo.c_str());
        int sent = handler::dc_waitForDPStatusReply(
            context, SourceStatus{applName, group, sourceName, RequestType::dp_online}, hostAddr,
            hostInfo, entry->clientAddr.data(), entry->clientAddrLen, entry->connectedSockFD);
        context.waitList.recordSend(entry, sent);
      }
    }
    context.waitList.endWalk();
  }
  if (status == DCH_OK) *handle = newHandle;

  // Runs for the first source of the action log group; the online flag keeps later sources from
  // repeating it until takeSourceOffline clears it. A callback that is not set counts as success.
  if (status == DCH_OK && context.actionLog->online == 0 && isActionLogGroup(applName, group)) {
    const ActionLogControl& log = context.actionLog->control;
    int result = log.doActionOnline ? log.doActionOnline() : 0;
    if (result != 0) {
      LOQ1_TRACE(loq1::kError, "Error: doActionOnline failed.\n");
      status = DCH_FAILED;
    } else if (context.actionLog->dataStarted == 0) {
      if ((log.doActionData ? log.doActionData() : 0) != 0) {
        LOQ1_TRACE(loq1::kError, "Error: doActionData failed.\n");
        status = DCH_FAILED;
      }
      // Unlike the online flag, this one is not cleared when the last source goes offline, so
      // doActionData is not called again when the group comes back.
      context.actionLog->dataStarted = 1;
    }
    context.actionLog->online = 1;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------

// dp_data: the row stored in the source of its handle (`*stored`), found once.
int storeRow(DchRequestContext& context, const uint8_t* message, size_t length,
             attrInfoList** stored) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_handle, "DCH_handle")) return DCH_FAILED;
  const uint32_t handle = field.asUInt32();

  uint16_t controlField = kControlData;
  // Holds an attribute name that was read while looking for the optional control field. Without it
  // the first attribute of a row sent without that field would be lost, and its value would be
  // taken for the next name.
  std::optional<std::string> pendingName;
  int tag = reader.next(&field);
  if (tag == DCH_controlField) {
    // The field is read as signed; the cast keeps the same 16 bits for the comparisons with the
    // control constants.
    controlField = static_cast<uint16_t>(field.asInt16());
  } else {
    LOQ1_TRACE(loq1::kDetail, "DCH_controlField missing. Using default of %02x, dataType: %d\n",
               controlField, tag);
    if (tag == DCH_attrName) pendingName = field.text(kAttrNameMax);
  }

  // Checked before any value is touched, so a request for an unknown handle or from another host
  // leaves the source unchanged.
  attrInfoList* source = handler::ownSourceOfHandle(context, handle, "dp_data");
  if (source == nullptr) return DCH_FAILED;
  // With the clear flag 'Y' every row starts empty: attributes that the row leaves out do not keep
  // values from the previous one. Without it, they do.
  if (source->getClearValues() == 'Y' && source->clearAttrValues() < 0) {
    LOQ1_TRACE(loq1::kError, "Error: unable to locate attribute associated with handle %u\n",
               handle);
    return DCH_FAILED;
  }

  int status = DCH_OK;
  // Counts names, not stored values. It only has to tell a request with attributes from one that
  // has none, which is treated separately after the loop.
  int processed = 0;
  while (status == DCH_OK) {
    std::string name;
    if (pendingName) {
      name = std::move(*pendingName);
      pendingName.reset();
    } else {
      tag = reader.next(&field);
      if (tag != DCH_attrName) {
        LOQ1_TRACE(loq1::kDetail, "No more attrNames to process.\n");
        break;
      }
      name = field.text(kAttrNameMax);
    }
    ++processed;
    attrInfoEntry* attribute = source->findAttribute(name);
    // An unknown name and a type outside the accepted list end in the same error. Attributes
    // stored earlier in the loop stay set, but dp_data then returns without noting a row or
    // serving a consumer.
    char type = attribute != nullptr ? attribute->getType() : '?';
    if (!acceptedAttrType(type)) {
      LOQ1_TRACE(loq1::kError,
                 "Error: attrType <%c> attrName <%s> controlField <%02x> handle %u not part of "
                 "registered attributes.\n",
                 type, name.c_str(), controlField, handle);
      status = DCH_UNKNOWN_ATTRIBUTE;
      break;
    }
    // The attribute's type is handed to the reader along with the request for the value, which is
    // why the attribute must be found before its value is read.
    tag = reader.next(&field, type);
    // A name without a value ends the row without an error; what was stored before it counts.
    if (tag != DCH_attrValue) {
      LOQ1_TRACE(loq1::kDetail, "No more attrValues.\n");
      break;
    }
    // The loop condition looks at this status, so the first value that is refused ends the row.
    status = source->setValueOf(controlField, attribute, field.value, field.length);
  }

  if (status == DCH_OK && processed == 0) {
    // A request without attributes is valid only as a clear command. The values are emptied first,
    // then kControlCleared is set with no attribute and no value. With any other control value it
    // is an error.
    if (controlField == kControlClear) {
      source->clearAttrValues();
      source->setAttrValue(kControlCleared, nullptr, nullptr, 0);
    } else {
      LOQ1_TRACE(loq1::kError, "Error: Invalid dp_data request, cntlField<%02x>\n", controlField);
      return DCH_FAILED;
    }
  }
  *stored = source;
  // `*stored` is filled even when the status is an attribute error, but not by the DCH_FAILED
  // returns above, so the caller has to look at the status before using it.
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace handler {

// The answer carries a status only. Since a duplicate is also reported through it, a status other
// than DCH_OK does not always mean that nothing was registered.
DchAnswer dp_register(DchRequestContext& context, const uint8_t* message, size_t length) {
  return DchAnswer::statusReply(registerApplication(context, message, length));
}

DchAnswer dp_online(DchRequestContext& context, const uint8_t* message, size_t length) {
  uint32_t handle = 0;
  int result = bringSourceOnline(context, message, length, &handle);
  // The handle goes out only with DCH_OK. If the action log fails to start, bringSourceOnline has
  // already set the handle but returns a failure, and the provider gets 0.
  return DchAnswer::statusReply(result, result == DCH_OK ? handle : 0);
}

// The path of a row: stored in its source, the waiting list names the consumer to serve, the
// row goes to it.
DchAnswer dp_data(DchRequestContext& context, const uint8_t* message, size_t length) {
  attrInfoList* source = nullptr;
  int status = storeRow(context, message, length, &source);
  if (status != DCH_OK) return DchAnswer::statusReply(status);
  // The time comes from the server's clock in the context and is noted before a consumer is looked
  // for.
  source->noteRowStored(serverClock(context).now());
  DCwaitingListEntry* waiter = context.waitList.nextDataWaiter(
      source->getApplSpaceEntry()->getApplName(), source->getAttrGroup());
  // At most one waiter is served per row. Without one the row simply stays in its source. The
  // result of sending goes to dataWaiterServed and does not change the provider's answer, which is
  // about the storing alone.
  if (waiter != nullptr) {
    context.waitList.dataWaiterServed(waiter, dc_waitOnDataReply(context, *source, *waiter));
  }
  return DchAnswer::statusReply(status);
}

DchAnswer dp_offline(DchRequestContext& context, const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  DchField field;
  if (!readField(reader, &field, DCH_handle, "DCH_handle")) {
    return DchAnswer::statusReply(DCH_FAILED);
  }
  // Only a handle that exists is checked for its host. An unknown one falls through to
  // takeSourceOffline, which fails on it with its own trace, so ownSourceOfHandle returning null
  // here means that the host was refused.
  if (context.registry->findAttrInfoList(field.asUInt32()) != nullptr &&
      ownSourceOfHandle(context, field.asUInt32(), "dp_offline") == nullptr) {
    return DchAnswer::statusReply(DCH_FAILED);
  }
  int result = takeSourceOffline(context, field.asUInt32());
  // The pause comes only after a source really went offline, and the provider's answer follows
  // after it.
  if (result == DCH_OK) pauseForConsumers(context);
  return DchAnswer::statusReply(result);
}

// Finds the source and checks that the request comes from the host recorded by bringSourceOnline.
// Both failures return null and differ only in the trace; `request` is used for that message
// alone. The pointer belongs to the registry, so callers must not free it.
attrInfoList* ownSourceOfHandle(DchRequestContext& context, uint32_t handle, const char* request) {
  attrInfoList* source = context.registry->findAttrInfoList(handle);
  if (source == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: unable to locate attribute associated with handle %u\n",
               handle);
    return nullptr;
  }
  if (!handleAnswersTo(source->getOwnerHost(), context.clientAddr, context.clientAddrLen)) {
    LOQ1_TRACE(loq1::kError,
               "Error: %s for handle %u from <%s> refused: its source was brought online from "
               "<%s>\n",
               request, handle,
               peerHostText(peerHostKey(context.clientAddr, context.clientAddrLen)).c_str(),
               peerHostText(source->getOwnerHost()).c_str());
    return nullptr;
  }
  return source;
}

// The same host check for requests that name a source instead of using a handle. It answers true
// when there is no source to guard, so true does not mean that the source exists. The application
// name is upper-cased here; group and source name are used as passed.
bool mayActOnSource(DchRequestContext& context, const std::string& applName,
                    const std::string& attrGroup, const std::string& sourceName,
                    const char* request) {
  if (context.registry == nullptr) return true;
  std::string application = applName;
  upperCase(application);
  attrInfoList* source = context.registry->searchAttrInfoList(application, attrGroup, sourceName);
  // The entry found must carry exactly the requested source name; one that is found under another
  // name does not restrict the request.
  if (source == nullptr || source->getSourceName() != sourceName) return true;
  if (handleAnswersTo(source->getOwnerHost(), context.clientAddr, context.clientAddrLen)) return true;
  LOQ1_TRACE(loq1::kError,
             "Error: %s for <%s/%s/%s> from <%s> refused: the source was brought online from "
             "<%s>\n",
             request, application.c_str(), attrGroup.c_str(), sourceName.c_str(),
             peerHostText(peerHostKey(context.clientAddr, context.clientAddrLen)).c_str(),
             peerHostText(source->getOwnerHost()).c_str());
  return false;
}

int takeSourceOffline(DchRequestContext& context, uint32_t handle) {
  // The three names are fetched before markOffline: the replies and the action log test below need
  // them, and if one can't be resolved the function stops with nothing changed.
  auto applName = context.registry->getApplNameByHandle(handle);
  if (!applName) {
    LOQ1_TRACE(loq1::kError, "Error: could not resolve applName from handle=%u\n", handle);
    return DCH_FAILED;
  }
  auto attrGroup = context.registry->getAttrGroupByHandle(handle);
  if (!attrGroup) {
    LOQ1_TRACE(loq1::kError, "Error: could not resolve attrGroup from handle=%u\n", handle);
    return DCH_FAILED;
  }
  auto sourceName = context.registry->getSourceName(handle);
  if (!sourceName) {
    LOQ1_TRACE(loq1::kError, "Error: could not resolve sourceName from handle=%u\n", handle);
    return DCH_FAILED;
  }
  if (XO_Debug() == 1) context.waitList.printList();

  // The remembered waiter is dropped before the walk, which may remove entries from the list.
  context.waitList.setLastWaiter(nullptr);
  if (context.registry->markOffline(handle) == 0) {
    for (DCwaitingListEntry* entry = context.waitList.nextEntry(true); entry != nullptr;
         entry = context.waitList.nextEntry(false)) {
      if (entry->markForDelete) continue;
      if (entry->waiterType == DCH_dc_waitForDPStatus) {
        // The status reply has the same form as for a source coming online, with the requester
        // name in place of the host address and an empty host info. The waiter stays in the list,
        // as it waits for every change.
        int sent = handler::dc_waitForDPStatusReply(
            context, SourceStatus{*applName, *attrGroup, *sourceName, RequestType::dp_offline},
            context.requesterName, "", entry->clientAddr.data(), entry->clientAddrLen,
            entry->connectedSockFD);
        context.waitList.recordSend(entry, sent);
      } else if (entry->waiterType == DCH_dp_waitForAction && entry->actionType != 1 &&
                 entry->actionType != 5 && entry->sourceName == *sourceName) {
        // Action waiters of the source that has gone are removed without a reply, except those
        // with action type 1 or 5. They are matched by source name alone. A failed removal is
        // traced and the walk goes on.
        if (context.waitList.removeEntry1(entry) != 0) {
          LOQ1_TRACE(loq1::kError, "Error: could not remove @%p from waitingList\n",
                     static_cast<void*>(entry));
        }
      }
    }
    context.waitList.endWalk();
  }

  if (isActionLogGroup(*applName, *attrGroup)) {
    // Counted after markOffline. With two sources online, taking the first away leaves 1 and
    // nothing happens; taking the second leaves 0 and the action log goes offline.
    int online = context.registry->numberOnline(*applName, *attrGroup);
    LOQ1_TRACE(loq1::kFlow, "%d sources online for ZOX/DPLOG\n", online);
    if (online == 0) {
      const ActionLogControl& log = context.actionLog->control;
      if ((log.doActionOffline ? log.doActionOffline() : 0) != 0) {
        LOQ1_TRACE(loq1::kError, "Error: doActionOffline failed.\n");
      }
      // Cleared even when doActionOffline failed, so the next source of the group runs
      // doActionOnline again.
      context.actionLog->online = 0;
    }
  }
  return DCH_OK;
}

// ---------------------------------------------------------------------------------------------

DchAnswer dp_unregister(DchRequestContext& context, const uint8_t* message, size_t length) {
  DchMessageReader reader = requestFields(message, length);
  std::optional<std::string> name = readProviderApplName(reader);
  if (!name) return DchAnswer::statusReply(DCH_FAILED);
  // The name has passed the length check and is upper-cased by the same reader that registration
  // uses; unregisterApplication relies on that, as it checks nothing itself.
  return DchAnswer::statusReply(unregisterApplication(context, *name));
}

int unregisterApplication(DchRequestContext& context, const std::string& applName) {
  LOQ1_TRACE(loq1::kFlow, "Deleting ApplSpaceEntry<%s>\n", applName.c_str());
  // The registry decides whether the application may go, and its status is returned unchanged.
  // DCH_SOURCE_ONLINE is traced as a warning here, and the requester still receives it.
  int status = context.registry->freeApplicationSpace(applName);
  if (status == DCH_SOURCE_ONLINE) {
    LOQ1_TRACE(loq1::kError, "Warning: errorCode<%d> Delete ApplSpaceEntry<%s>\n", status,
               applName.c_str());
  }
  // Done whatever the status was, as in takeSourceOffline, so the list does not continue from a
  // waiter remembered before the removal.
  context.waitList.setLastWaiter(nullptr);
  return status;
}

}  // namespace handler
}  // namespace dch
