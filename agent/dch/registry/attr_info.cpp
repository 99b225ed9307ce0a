/*
 * Turns a group's registration text into attribute entries, keeps their current values and builds
 * the data message sent to consumers. The constructor splits the text at ";" and hands each
 * definition to addDefinition, which checks it and adds an entry to the ordered list and the name
 * index. Values then arrive through setValueOf, where a stored 'A' value also goes through its
 * average record, chosen by the key values present at that moment. getAttrValues writes one field
 * per attribute in definition order, and dataMessageSize must follow the same cases, because its
 * result is the bounds check for the whole build.
 */
#include "agent/dch/registry/attr_info.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/dchshared/dch_protocol.h"
#include "platform/agentutil/dch_codec.h"
#include "platform/agentutil/texts.h"
#include "platform/trace/trace.h"

namespace dch {
namespace {

// toupper is defined only for values of unsigned char and EOF, so a negative char has to be
// converted first.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string cut(std::string_view text, size_t limit) {
  return std::string(text.substr(0, std::min(text.size(), limit)));
}

bool isGroupType(char type) {
  return type == 'P' || type == 'E' || type == 'S' || type == 'K' || type == 'N';
}

// The letters whose values the group can store and send. Any other letter would make every data
// message of a group that is not keyed fail, so it is refused when the group is registered.
bool isAttributeType(char type) {
  // Case matters here: the group's type is upper-cased before its check, but an attribute's letter
  // is tested as it was written, so 'a' is refused.
  switch (type) {
    case 'A':
    case 'C':
    case 'D':
    case 'G':
    case 'O':
    case 'S':
    case 'T':
    case 'U':
      return true;
    default:
      return false;
  }
}

// The declared length as atoi reads it (leading blanks, a sign, digits), but saturating instead
// of overflowing, so that a huge number is seen as huge.
int64_t declaredLength(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // Text without leading digits gives 0, which the caller refuses as below 1. Characters after the
  // digits are ignored, so "12x" reads as 12.
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Digits stop being added once the value reaches INT32_MAX, so the largest result is
    // 2147483646 * 10 + 9, well within 64 bits and still far over any accepted length.
    if (value < INT32_MAX) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

// One row per accepted prefix with the flags it switches on; for example "@[cpu" gives the name
// "cpu", keyed and unicode.
struct NameMarkers {
  const char* prefix;
  bool keyed;
  bool atomic;
  bool unicode;
};
// Recognised only as these prefixes, longest first: "$@" is atomic only, its "@" stays in the
// name (and becomes '_').
constexpr NameMarkers kMarkers[] = {
    {"@$[", true, true, true}, {"@$", true, true, false}, {"@[", true, false, true},
    {"$[", false, true, true}, {"@", true, false, false}, {"$", false, true, false},
    {"[", false, false, true},
};

}  // namespace

// Errors are reported through error_ alone, so the object exists even when its text was refused,
// and may then hold the attributes read before the error.
attrInfoList::attrInfoList(applSpaceEntry* owner, std::string_view attrGroup,
                           std::string_view sourceName, char attrType, int32_t TTL,
                           std::string_view attrRegister, char clearValues, int32_t connectedDP,
                           HandleNumbering& handles, const RegistryOptions& options)
    : owner_(owner),
      attrGroup_(cut(attrGroup, kAttrGroupMax)),
      sourceName_(cut(sourceName, kSourceNameMax)),
      attrType_(upper(attrType)),
      clearValues_(upper(clearValues)),
      TTL_(TTL),
      attrRegister_(attrRegister),
      connectedDP_(connectedDP),
      options_(options) {
  // The handle is taken before anything is checked, so a refused group uses one up as well.
  handle_ = handles.next();
  if (!isGroupType(attrType_)) {
    LOQ1_TRACE(loq1::kError, "Error: Invalid Data Type <%c>\n", attrType_);
    error_ = true;
    return;
  }
  if (!parseRegistration(std::string(attrRegister))) {
    error_ = true;
    return;
  }
  // Reaching the limit is allowed: with the default of 64, a text of 64 definitions passes and one
  // of 65 fails.
  if (static_cast<int64_t>(definitions_) > options_.maxAttrsPerTable) {
    LOQ1_TRACE(loq1::kError,
               "Error: Attribute count <%d> exceeds maximum allowed number of attributes <%d>\n",
               static_cast<int>(std::min<size_t>(definitions_, INT_MAX)),
               options_.maxAttrsPerTable);
    error_ = true;
  }
}

// An empty text succeeds with no attributes. The first bad definition ends the parse and fails the
// whole group.
bool attrInfoList::parseRegistration(std::string text) {
  // The tokenizer writes terminators, so it works on this copy; positions are computed from the
  // tokens themselves.
  char* start = text.data();
  const size_t total = text.size();
  size_t consumed = 0;
  while (consumed < total) {
    char* definition = ZOX0_strtok(start + consumed, ";");
    if (definition == nullptr) break;
    size_t definitionLength = std::strlen(definition);
    // The extra 1 steps over the terminator that replaced the ";". A definition of 20 characters
    // at offset 0 makes the next search start at 21; after the last definition the offset passes
    // the total and the loop ends.
    consumed = static_cast<size_t>(definition - start) + definitionLength + 1;
    if (!addDefinition(definition, definitionLength)) return false;
  }
  return true;
}

// Works in place on the caller's buffer, cutting it into parts and rewriting the name, so
// everything to be kept has to be copied into the entry.
bool attrInfoList::addDefinition(char* definition, size_t definitionLength) {
  static const char* const kMissing[] = {
      "Error: name was NULL.\n",   "Error: typeStr was NULL.\n",    "Error: lenStr was NULL.\n",
      "Error: ENUM was NULL.\n",   "Error: formatText was NULL.\n", "Error: helpText was NULL.\n",
  };
  // name, type, length, ENUM, format with ","; the help is the rest and may hold commas.
  char* parts[6] = {};
  char* const end = definition + definitionLength;
  char* position = definition;
  for (int i = 0; i < 6; ++i) {
    // A part that ended at the end of the definition leaves nothing for the next one.
    char* token = position <= end ? ZOX0_strtok(position, i < 5 ? "," : "") : nullptr;
    if (token == nullptr) {
      LOQ1_TRACE(loq1::kError, "%s", kMissing[i]);
      return false;
    }
    parts[i] = token;
    // When a part reaches the end of the definition, this moves one past end and the next round
    // reports a missing part: "a,A,4" fails with the ENUM message.
    position = token + std::strlen(token) + 1;
  }

  char* name = parts[0];
  bool keyed = false;
  bool atomic = false;
  bool unicode = false;
  for (const NameMarkers& markers : kMarkers) {
    size_t length = std::strlen(markers.prefix);
    if (std::strncmp(name, markers.prefix, length) == 0) {
      keyed = markers.keyed;
      atomic = markers.atomic;
      unicode = markers.unicode;
      name += length;
      break;
    }
  }
  // Replacement comes before the length check and the index, so an attribute is found later under
  // its replaced name, not the spelling in the registration text.
  ZOX0_SubValidNameCharacter(name);
  if (std::strlen(name) > kAttrNameLimit) {
    LOQ1_TRACE(loq1::kError, "Error: attribute <%s> length > %d\n", name,
               static_cast<int>(kAttrNameLimit));
    return false;
  }

  // Only the first character of the type part counts. With the unicode marker the letter is not
  // checked, as the entry becomes type U whatever it says.
  char type = parts[1][0];
  if (!unicode && !isAttributeType(type)) {
    LOQ1_TRACE(loq1::kError,
               "Error: attribute <%s> type <%c> is not one of A, C, D, G, O, S, T, U\n", name,
               type != '\0' ? type : ' ');
    return false;
  }

  // Storage and messages are sized by the declared length: it must be positive, fit 16 bits and
  // leave the attribute sendable in the server's values buffer.
  int64_t maximum = std::min<int64_t>(INT16_MAX, options_.valuesBufSize);
  // With the default buffer of 8192 the accepted range is 1 to 8192; a buffer above 32767 leaves
  // 32767 as the limit, so the cast to int16_t below cannot change the value.
  int64_t length = declaredLength(parts[2]);
  if (length < 1 || length > maximum) {
    LOQ1_TRACE(loq1::kError, "Error: attribute <%s> length <%s> is outside 1 to %d\n", name,
               parts[2], static_cast<int>(std::max<int64_t>(maximum, 0)));
    return false;
  }

  // A part of one character, whichever it is, stands for "none" and becomes a blank. The help text
  // is replaced only when it is exactly one blank.
  std::string ENUM = std::strlen(parts[3]) == 1 ? " " : parts[3];
  std::string format = std::strlen(parts[4]) == 1 ? " " : parts[4];
  std::string help = std::strcmp(parts[5], " ") == 0 ? "No attribute Help Defined" : parts[5];

  // A definition past the limit is read and counted but not built: the group fails anyway, and
  // a long text would otherwise allocate the storage of every one of its definitions first.
  ++definitions_;
  // Returning true keeps the count going: 70 definitions with a limit of 64 build 64 entries, and
  // the constructor then reports 70.
  if (static_cast<int64_t>(definitions_) > options_.maxAttrsPerTable) return true;

  auto attribute = std::make_unique<attrInfoEntry>(name, std::move(help), type,
                                                   static_cast<int16_t>(length), std::move(ENUM),
                                                   keyed, atomic, unicode, std::move(format));
  // The map key is a view of the entry's name, so the entry must stay in place; it lives on the
  // heap and only its pointer moves into the vector. For a repeated name emplace keeps the first
  // entry. The second still gets its own field in the message but cannot be reached by name.
  byName_.emplace(std::string_view(attribute->getName()), attribute.get());
  attributes_.push_back(std::move(attribute));
  return true;
}

// The match is exact, including case. The pointer belongs to the group and ends with emptyList or
// the group itself.
attrInfoEntry* attrInfoList::findAttribute(std::string_view attrName) const {
  auto found = byName_.find(attrName);
  return found == byName_.end() ? nullptr : found->second;
}

char attrInfoList::getAttrType(const char* attrName) const {
  if (attrName == nullptr) return '?';
  const attrInfoEntry* attribute = findAttribute(attrName);
  return attribute != nullptr ? attribute->getType() : '?';
}

int attrInfoList::setAttrValue(uint16_t cntlField, const char* attrName, const void* value,
                               uint32_t length) {
  if (attrName == nullptr) {
    cntlField_ = cntlField;
    return 1;
  }
  return setValueOf(cntlField, findAttribute(attrName), value, length);
}

// The control field changes even when 1 is returned. A value the entry refuses, such as 4 bytes
// for a 2-byte number, still gives 0: the result says that attribute and value were given, not
// that the value was stored.
int attrInfoList::setValueOf(uint16_t cntlField, attrInfoEntry* attribute, const void* value,
                             uint32_t length) {
  cntlField_ = cntlField;
  if (attribute == nullptr || value == nullptr) return 1;
  // A value that was not stored is no sample: it must not move the average.
  if (attribute->setValue(value, length) && attribute->getType() == 'A') {
    attribute->setAverageValue(*this, length);
  }
  return 0;
}

// In a K group the old bytes stay in storage and only the absent mark is set, so those attributes
// go out as empty fields. Entries without storage are skipped.
int attrInfoList::clearAttrValues() {
  for (const auto& attribute : attributes_) {
    if (!attribute->hasStorage()) continue;
    if (attrType_ == 'K') {
      attribute->setValueIgnore();
    } else {
      attribute->resetValue();
    }
  }
  return 0;
}

// Has to count what getAttrValues will write. A 'C' of declared length 4 holding a 2-byte value
// adds a header and 2 bytes; if its value is absent it adds a header and 4, or just the header in
// a K group.
size_t attrInfoList::dataMessageSize(const char* sourceName) const {
  size_t size = kDchLengthWordSize;
  if (sourceName != nullptr) size += kDchFieldHeaderSize + std::strlen(sourceName);
  size += kDchFieldHeaderSize + sizeof(uint16_t);
  for (const auto& attribute : attributes_) {
    size += kDchFieldHeaderSize;
    if (attribute->hasStorage() && !attribute->getValueIgnore()) {
      // A negative length converted to size_t would become huge, so it is raised to 0 first.
      size += static_cast<size_t>(std::max<int16_t>(attribute->getDataLength(), 0));
    } else if (attrType_ != 'K') {
      switch (attribute->getType()) {
        case 'A':
        case 'C':
        case 'G':
        case 'S':
        case 'D':
        case 'O':
        case 'T':
          size += static_cast<size_t>(std::max<int16_t>(attribute->getAttrLength(), 0));
          break;
        default:
          break;
      }
    }
  }
  return size;
}

// Only an empty vector is sized. One reused from an earlier call keeps its size, and a longer
// message then returns -1.
int32_t attrInfoList::getAttrValues(std::vector<uint8_t>& buffer, const char* sourceName) {
  if (buffer.empty()) {
    size_t size = dataMessageSize(sourceName);
    // One byte more than the message, as a buffer must be larger than what is built in it.
    buffer.assign(size + 1, 0);
  }
  return getAttrValues(buffer.data(), buffer.size(), sourceName);
}

int32_t attrInfoList::getAttrValues(uint8_t* buffer, size_t length, const char* sourceName) {
  // From here error_ speaks for this build alone, so append and the loop below can use it to stop.
  error_ = false;
  size_t size = dataMessageSize(sourceName);
  // An equal size is refused too: a message of 100 bytes needs a buffer of at least 101.
  if (buffer == nullptr || size >= length) return -1;
  std::memset(buffer, 0, size);
  // The message starts as its length word alone. The result is read back from the buffer at the
  // end, not worked out from cursor.
  dchSetMessageLength(buffer, kDchLengthWordSize);
  uint8_t* cursor = buffer + kDchLengthWordSize;
  static const char kEmpty[] = "";
  // Each field fits (the size was checked); a field the codec refuses is a fault of ours.
  auto append = [&](uint16_t tag, const void* value, uint32_t valueLength, char type) {
    uint32_t written = ZOX0_FormatDataField(buffer, length, cursor, tag, value, valueLength, type);
    if (written == 0) error_ = true;
    cursor += written;
  };
  if (sourceName != nullptr) append(DCH_sourceName, sourceName, 0, 0);
  int16_t control = static_cast<int16_t>(cntlField_);
  append(DCH_controlField, &control, 0, 0);

  std::vector<uint8_t> fill;
  for (const auto& attribute : attributes_) {
    // A failed field does not advance cursor, and the build is lost anyway, so the rest is not
    // attempted.
    if (error_) break;
    char type = attribute->getType();
    if (attribute->hasStorage() && !attribute->getValueIgnore()) {
      uint32_t dataLength = static_cast<uint32_t>(std::max<int16_t>(attribute->getDataLength(), 0));
      // Length 0 would make the codec measure the text; an empty value is sent as such.
      append(DCH_value, dataLength != 0 ? static_cast<const void*>(attribute->getValue()) : kEmpty,
             dataLength, type);
      continue;
    }
    if (attrType_ == 'K') {
      // The empty field keeps the later values in their places, since the fields carry no
      // attribute name.
      append(DCH_value, kEmpty, 0, type);
      continue;
    }
    // Defaults use the declared length, because the data length may still be that of an earlier,
    // shorter value. A 'G' of length 8, which has no storage, is sent as eight zero bytes.
    size_t attrLength = static_cast<size_t>(std::max<int16_t>(attribute->getAttrLength(), 0));
    switch (type) {
      case 'A':
      case 'C':
      case 'G':
      case 'S':
        fill.assign(attrLength, 0);
        break;
      case 'D':
      case 'O':
        fill.assign(attrLength, ' ');
        break;
      case 'T': {
        std::string now = currentTimeText();
        fill.assign(attrLength, 0);
        // The time text is cut or zero-padded to the declared length, so length 7 sends its first
        // seven characters.
        std::copy_n(now.begin(), std::min(now.size(), attrLength), fill.begin());
        break;
      }
      default:
        // An absent U value in a group other than K ends up here. The whole build then returns -1,
        // with the fields written so far left in the buffer.
        LOQ1_TRACE(loq1::kError, "Error: Don't know how to handle attrType of %c", type);
        error_ = true;
        continue;
    }
    // data() of an empty vector may be null, so a zero-length default passes the empty text
    // instead.
    append(DCH_value, fill.empty() ? static_cast<const void*>(kEmpty) : fill.data(),
           static_cast<uint32_t>(fill.size()), type);
  }
  if (error_) return -1;
  return static_cast<int32_t>(dchMessageLength(buffer, length));
}

int attrInfoList::getAttributeHelp(std::string* text) const {
  if (text == nullptr) return 1;
  // The text is collected here first, so the caller's string keeps its content when an attribute
  // is over the limit.
  std::string built;
  for (size_t i = 0; i < attributes_.size(); ++i) {
    const attrInfoEntry& attribute = *attributes_[i];
    // The limit applies to each attribute by itself, without the separators, so the whole text may
    // be longer than 4096.
    size_t ownLength = attribute.getName().size() + attribute.getHelp().size() +
                       attribute.getFormat().size() + attribute.getENUM().size();
    if (ownLength > kAttributeHelpLimit) {
      LOQ1_TRACE(loq1::kError,
                 "Error: %d byte limit exceeded for help buffer\nConsider shortening length of "
                 "Help text or Caption text\n",
                 static_cast<int>(kAttributeHelpLimit));
      return 1;
    }
    built += attribute.getName();
    built += ',';
    built += attribute.getHelp();
    built += ',';
    built += attribute.getFormat();
    built += ',';
    built += attribute.getENUM();
    // Two attributes give "n1,h1,f1,e1,n2,h2,f2,e2:". A group without attributes gives an empty
    // text and still returns 0.
    built += i + 1 == attributes_.size() ? ':' : ',';
  }
  *text = std::move(built);
  return 0;
}

// Passing the previous result back in walks the present keys in order. A pointer that is not in
// this group runs off the list and gives null, as the last key does.
const attrInfoEntry* attrInfoList::getNextKeyAttr(const attrInfoEntry* after) const {
  size_t i = 0;
  if (after != nullptr) {
    while (i < attributes_.size() && attributes_[i].get() != after) ++i;
    ++i;
  }
  for (; i < attributes_.size(); ++i) {
    const attrInfoEntry& attribute = *attributes_[i];
    if (attribute.hasStorage() && !attribute.getValueIgnore() && attribute.isKeyed()) {
      return &attribute;
    }
  }
  return nullptr;
}

// Uses the same test as getNextKeyAttr. An absent key is left out rather than held as an empty
// text, so the keys behind it move up.
std::vector<std::string> attrInfoList::currentKeys() const {
  std::vector<std::string> keys;
  for (const auto& attribute : attributes_) {
    if (attribute->hasStorage() && !attribute->getValueIgnore() && attribute->isKeyed()) {
      keys.push_back(attribute->keyText());
    }
  }
  return keys;
}

// The record depends on the keys present at the time of the call, so a row's keys have to be set
// before the values averaged under them.
attrAverageEntry* attrInfoList::findAverageEntry(attrInfoEntry& attr) {
  return attr.averageEntryFor(currentKeys());
}

void attrInfoList::setSourceName(std::string_view sourceName) {
  sourceName_ = cut(sourceName, kSourceNameMax);
}

// The index goes first because its keys view names owned by the entries. Pointers handed out by
// findAttribute are invalid afterwards.
void attrInfoList::emptyList() {
  byName_.clear();
  attributes_.clear();
}

void attrInfoList::printSelf() const {
  if (!LOQ1_On(loq1::kFlow)) return;
  LOQ1_Printf(loq1::kFlow,
              "  attrInfoList attrGroup<%s> sourceName<%s> attrType<%c> TTL<%d> cntlField<%02x> "
              "status<%c> handle<%u> noOfElements<%d>\n",
              attrGroup_.c_str(), sourceName_.c_str(), attrType_, TTL_, cntlField_, status_,
              handle_, getNoOfElements());
}

void attrInfoList::printList() const {
  printSelf();
  for (const auto& attribute : attributes_) attribute->printSelf();
}

}  // namespace dch
