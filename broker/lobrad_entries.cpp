// lobrad's entry commands: the broker in use, the paged walk over its entries, listing, register,
// unregister with its deletion dialogue, and the choice of broker and time-outs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "broker/lobrad.h"
#include "platform/rpc/lb.h"

namespace lobrad {

namespace {

// Carries out the entry commands from the object, type, interface and location that
// process_register_parms left in the Session. Lookup, unregister and clean all fetch entries
// through walkPages, which gets its target from brokerOfCall and hands each page to a callback
// that can end the walk. The broker filters by UUID, while the location is compared here, entry by
// entry. Deletions end in do_delete, reached directly or through the dialogue in do_check_delete,
// whose stop and go flags belong to the caller and last from one entry to the next.
constexpr size_t kAnswerMax = 63;
// Serves as both the size of the page buffer and the limit given to the lookup, so the two cannot
// drift apart.
constexpr uint32_t kPageSize = 100;

// True when the global broker is known; else prints why nothing is done.
bool globalBrokerKnown() {
  RpcSocketAddress address{};
  uint32_t length = kSocketAddressMax, status = 0;
  // Only the status matters here and the address is dropped; showReplica makes the same inquiry to
  // keep it.
  ZOBG0_AgentInqBinding(&address, &length, &status);
  if (status == 0) return true;
  std::printf("No global broker is known: choose one with set_broker global LOCATION\n");
  return false;
}

// Makes every byte printable: 0x09 becomes ^I (0x09 + 0x40 = 0x49), 0x7F becomes ^? and 0xE9
// becomes \0351. The loop is bounded by the field size as well, since an annotation that fills the
// field has no terminating zero.
void print_annotation(const broker_entry& entry) {
  std::string text;
  for (size_t i = 0; i < sizeof entry.annotation && entry.annotation[i] != '\0'; ++i) {
    // Without the unsigned type, bytes from 0x80 up could be negative where char is signed and
    // would be taken for control characters.
    auto c = static_cast<unsigned char>(entry.annotation[i]);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else if (c < 0x20) {
      text += '^';
      text += static_cast<char>(c + 0x40);
    } else if (c == 0x7F) {
      text += "^?";
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\0%03o", c);
      text += octal;
    }
  }
  std::printf("\"%s\"\n", text.c_str());
}

// Applies the same limits as entryAddressValid before the address is used, because lists also show
// entries whose address is unusable. No line feed is printed, so the caller can add to the line.
void brkad_print_socket_info(const RpcSocketAddress* address, uint32_t length) {
  if (length < 3 || length > kSocketAddressMax || !rpcFamilyUsable(address->family)) {
    std::printf("<invalid address> ");
    return;
  }
  char name[101] = {};
  uint32_t nameLength = 100, port = 0, status = 0;
  // Numeric names: a reverse lookup could leave the host for every entry listed.
  socket__to_numeric_name(address, length, name, &nameLength, &port, &status);
  if (status == 0) {
    std::printf("%.*s[%lu] ", static_cast<int>(nameLength > 100 ? 100 : nameLength), name,
                static_cast<unsigned long>(port));
  } else {
    std::printf("<unknown host> ");
  }
}

void printHeaderLine(const char* name, const NcsUuid& uuid) {
  // A nil UUID is the wildcard and is shown as a star.
  if (uuid__equal(&uuid, &uuid__nil)) {
    std::printf("%12s = *\n", name);
  } else {
    char text[64];
    ZOBU0_ToName(&uuid, text, sizeof text);
    std::printf("%12s = %s\n", name, text);
  }
}

// Prints the name of the global broker replica in use; false when it cannot be asked.
bool showReplica(Session& session) {
  RpcSocketAddress replica{};
  uint32_t length = kSocketAddressMax, status = 0;
  ZOBG0_AgentInqBinding(&replica, &length, &status);
  if (status != 0) return false;
  // The replica is kept in the session so that use_broker without arguments shows the one last
  // seen. When the inquiry fails, false makes walkPages try again after its next page.
  session.globalBroker = replica;
  session.globalBrokerLength = length;
  char name[101] = {};
  uint32_t nameLength = 100, port = 0;
  socket__to_numeric_name(&replica, length, name, &nameLength, &port, &status);
  if (status == 0) std::printf("\n    Data from GLB replica: %.*s\n\n", static_cast<int>(nameLength), name);
  return true;
}

enum class WalkEnd {
  kAllSeen,        // the last page came
  kNoMoreEntries,  // the broker answered that nothing (more) matches
  kFailed,         // a status, printed
  kStopped,        // the page function ended the walk
  kNoBroker,       // the global broker is in use and none is known (printed)
};

// The one paged walk over the entries of the broker in use that match the current UUIDs: each
// page of up to 100 entries goes to `page`, which answers false to end the walk. With
// `replicaLine` the global broker replica is named after the first page fetched from it.
template <typename PageFunction>
WalkEnd walkPages(Session& session, bool replicaLine, PageFunction page) {
  const RpcSocketAddress* broker = nullptr;
  uint32_t brokerLength = 0;
  if (!brokerOfCall(session, &broker, &brokerLength)) return WalkEnd::kNoBroker;
  std::vector<broker_entry> entries(kPageSize);
  bool replicaShown = false;
  // Zero starts a new lookup. The broker's call updates the handle from page to page, and zero
  // after a page means that it was the last.
  uint32_t handle = 0;
  do {
    uint32_t count = 0, status = 0;
    lb__lookup_range(&session.object, &session.type, &session.interfaceId, "", broker, brokerLength, &handle,
                     kPageSize, &count, entries.data(), &status);
    // This status can also come after pages were delivered, so it does not by itself mean that
    // nothing matched; callers keep their own totals.
    if (status == kNoMoreEntries) return WalkEnd::kNoMoreEntries;
    if (status != 0) {
      brkad_status_print(status);
      return WalkEnd::kFailed;
    }
    if (replicaLine && session.useGlobal && !replicaShown) replicaShown = showReplica(session);
    if (!page(count, entries.data())) return WalkEnd::kStopped;
  } while (handle != 0);
  return WalkEnd::kAllSeen;
}

// Fills the entry from the session and returns 0, or kBadLocationLength when the location gives no
// usable address. An empty location or a failed conversion sets the length to 0, which the final
// range check turns into that status.
uint32_t build_register_info(const Session& session, broker_entry* entry) {
  *entry = broker_entry{};
  entry->object = session.object;
  entry->objectType = session.type;
  entry->interfaceId = session.interfaceId;
  entry->flags = session.flags;
  std::memcpy(entry->annotation, session.annotation, sizeof entry->annotation);
  uint32_t length = kSocketAddressMax, status = 0;
  socket__from_name(0, session.location.c_str(), static_cast<uint32_t>(session.location.size()), 0,
                    &entry->saddr, &length, &status);
  if (session.location.empty() || status != 0) length = 0;
  entry->saddrLength = length;
  return (length < 3 || length > kSocketAddressMax) ? kBadLocationLength : 0;
}

void do_register(Session& session) {
  broker_entry entry;
  uint32_t status = build_register_info(session, &entry);
  if (status != 0) {
    brkad_status_print(status);
    return;
  }
  if (session.useGlobal) {
    // Asked before the insert so that the user is told how to choose a broker; nothing is sent
    // when none is known.
    if (!globalBrokerKnown()) return;
    ZOBG0_AgentInsert(0, &entry, &status);
  } else if (session.localIsThisHost) {
    // A null address of length 0 stands for this host's own broker; any other local broker is
    // named by its address.
    ZOBL0_AgentInsert(0, nullptr, 0, &entry, &status);
  } else {
    ZOBL0_AgentInsert(0, &session.localBroker, session.localBrokerLength, &entry, &status);
  }
  if (status != 0) brkad_status_print(status);
}

// A failure is printed here and reported through the flag alone, so callers can go on with the
// next entry.
void do_delete(const Session& session, const broker_entry& entry, bool* deleted) {
  uint32_t status = 0;
  if (session.useGlobal) {
    ZOBG0_AgentDelete(0, &entry, &status);
  } else {
    ZOBL0_AgentDelete(0, &session.localBroker, session.localBrokerLength, &entry, &status);
  }
  *deleted = status == 0;
  if (status != 0) brkad_status_print(status);
}

// The answer with its leading blanks skipped, its first 63 characters; false at the end of input.
bool getres(std::string* answer) {
  std::string line;
  if (!readLine(stdin, &line)) return false;
  // The carriage return is among the skipped blanks, so a line holding nothing else gives an empty
  // answer. One at the end, as in "y\r", is removed below so that the word still matches.
  size_t start = line.find_first_not_of(" \t\r\v\f");
  *answer = start == std::string::npos ? "" : line.substr(start, kAnswerMax);
  if (!answer->empty() && answer->back() == '\r') answer->pop_back();
  return true;
}

bool sameLocation(const RpcSocketAddress& location, uint32_t locationLength, const broker_entry& entry) {
  uint32_t status = 0;
  // Validity is tested first, so an entry with an unusable address matches no location and never
  // reaches the comparison. Network address and port must both agree.
  return entryAddressValid(entry) && socket__equal(&location, locationLength, &entry.saddr, entry.saddrLength,
                                                   socket_equal::kNetaddr | socket_equal::kPort, &status);
}

// Works in two ways. With three UUIDs and a location given, the match is deleted at once; with
// anything left open, each match is put to the user, unless confirmation is off or "go" was
// answered. The flags live outside the page function so that a "go" holds for the following pages
// too.
void do_unregister(Session& session) {
  bool ask = true, stop = false, go = false;
  long matched = 0, total = 0;
  RpcSocketAddress location{};
  uint32_t locationLength = 0;
  const bool anyLocation = !parseLocation(session.location, &location, &locationLength);
  const bool nil[3] = {uuid__equal(&session.object, &uuid__nil), uuid__equal(&session.type, &uuid__nil),
                       uuid__equal(&session.interfaceId, &uuid__nil)};
  const bool allWild = nil[0] && nil[1] && nil[2], anyWild = nil[0] || nil[1] || nil[2];
  WalkEnd end = walkPages(session, false, [&](uint32_t count, broker_entry* page) {
    total += count;
    if (!anyWild && !anyLocation) {
      // All three UUIDs and a location: the first entry there is deleted without a question.
      for (uint32_t i = 0; i < count; ++i) {
        if (!sameLocation(location, locationLength, page[i])) continue;
        ++matched;
        broker_entry entry;
        // UUIDs and address come from the session, while flags and annotation are taken over from
        // the broker's copy of the entry.
        build_register_info(session, &entry);
        entry.flags = page[i].flags;
        std::memcpy(entry.annotation, page[i].annotation, sizeof entry.annotation);
        bool deleted = false;
        do_delete(session, entry, &deleted);
        break;
      }
      return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const broker_entry& e = page[i];
      // Entries with an unusable address are passed over uncounted; the clean command is the one
      // that offers those for deletion.
      if (!entryAddressValid(e)) continue;
      // With three wildcards the lookup returns everything. Only entries whose own three UUIDs are
      // nil are then taken, so that "unregister * * *" does not run through the whole database.
      if (allWild && !(uuid__equal(&e.object, &uuid__nil) && uuid__equal(&e.objectType, &uuid__nil) &&
                       uuid__equal(&e.interfaceId, &uuid__nil))) {
        continue;
      }
      if (!anyLocation && !sameLocation(location, locationLength, e)) continue;
      ++matched;
      if (session.confirm && ask) {
        bool ignored = false;
        uint32_t shown = 0;
        // Passing true for first prints the UUID header for each entry, so every question shows in
        // full what would be deleted.
        service_print(session, 1, &e, true, &ignored, &shown);
        std::printf("delete ? ");
        do_check_delete(session, e, &stop, &go);
        // Returning false ends the whole walk, not just this page.
        if (stop) return false;
        if (go) ask = false;
      } else {
        bool deleted = false;
        do_delete(session, e, &deleted);
      }
    }
    return true;
  });
  switch (end) {
    case WalkEnd::kNoMoreEntries:
      if (total == 0) std::printf("No entries match.\n");
      return;
    // A quit by the user needs no closing line, and for a missing global broker the reason has
    // already been printed.
    case WalkEnd::kStopped:
    case WalkEnd::kNoBroker:
      return;
    case WalkEnd::kAllSeen:
    case WalkEnd::kFailed:
      if (matched == 0) std::printf("No entries match.\n");
      return;
  }
}

// The session changes only after the location has parsed and, for the global broker, the binding
// was accepted, so a refused choice leaves the old broker in force. It does not switch between
// global and local; use_broker does that.
bool do_set_broker(Session& session, bool global, const std::string& text) {
  RpcSocketAddress address{};
  uint32_t length = 0;
  if (!parseLocation(text, &address, &length)) return false;
  if (global) {
    uint32_t status = 0;
    ZOBG0_AgentSetBinding(&address, length, &status);
    if (status != 0) return false;
    session.globalBroker = address;
    session.globalBrokerLength = length;
  } else {
    session.localBroker = address;
    session.localBrokerLength = length;
    // Decides whether do_register may leave out the address. The comparison is byte for byte over
    // the whole length, so another port on the same host counts as a different broker.
    session.localIsThisHost = length == session.thisHostBrokerLength &&
                              std::memcmp(&address, &session.thisHostBroker, length) == 0;
  }
  return true;
}

}  // namespace

// For the global broker the result is a null address of length 0. For a local one it points into
// the session, so it must not outlive the session and follows later changes of the local broker.
bool brokerOfCall(Session& session, const RpcSocketAddress** address, uint32_t* length) {
  if (session.useGlobal) {
    if (!globalBrokerKnown()) return false;
    *address = nullptr;
    *length = 0;
  } else {
    *address = &session.localBroker;
    *length = session.localBrokerLength;
  }
  return true;
}

bool entryAddressValid(const broker_entry& entry) {
  return entry.saddrLength >= 3 && entry.saddrLength <= kSocketAddressMax && rpcFamilyUsable(entry.saddr.family);
}

// When the session's location yields no address, every entry matches, even one with an invalid
// address, which is how such entries reach the clean command. With a location given, they are left
// out.
bool locationMatches(const Session& session, const broker_entry& entry) {
  RpcSocketAddress address{};
  uint32_t length = 0;
  if (!parseLocation(session.location, &address, &length)) return true;
  return sameLocation(address, length, entry);
}

// Prints the UUID header only when one of the three differs from the last one printed. That last
// set is kept in the session, so a group running over a page boundary is not headed twice. Listing
// never asks for the walk to end.
void service_print(Session& session, uint32_t count, const broker_entry* entries, bool first, bool* stop,
                   uint32_t* shown) {
  *stop = false;
  for (uint32_t i = 0; i < count; ++i) {
    const broker_entry& e = entries[i];
    if (!locationMatches(session, e)) continue;
    if ((first && i == 0) || !uuid__equal(&e.object, &session.shown[0]) ||
        !uuid__equal(&e.objectType, &session.shown[1]) || !uuid__equal(&e.interfaceId, &session.shown[2])) {
      std::printf("------------\n");
      printHeaderLine("object", e.object);
      printHeaderLine("type", e.objectType);
      printHeaderLine("interface", e.interfaceId);
      session.shown[0] = e.object;
      session.shown[1] = e.objectType;
      session.shown[2] = e.interfaceId;
    }
    print_annotation(e);
    std::printf(" @ ");
    brkad_print_socket_info(&e.saddr, e.saddrLength);
    if ((e.flags & 1u) == 0) std::printf("global");
    std::printf("\n");
  }
  if (shown) *shown = count;
}

// Returns true only when the broker confirmed the deletion. With go already set, no answer is
// read. Otherwise "quit" or the end of input sets stop, "go" deletes this entry and leaves the
// flag set for later ones, "yes" deletes just this one, and any other answer, an empty one
// included, keeps it. One letter is enough. Stop is never cleared here, so the caller must
// initialise it.
bool do_check_delete(Session& session, const broker_entry& entry, bool* stop, bool* go) {
  std::string answer;
  if (!*go) {
    if (!getres(&answer) || (!answer.empty() && ZOBM0_MatchCommand("quit", answer.c_str(), 1))) {
      *stop = true;
      return false;
    }
    if (!answer.empty() && ZOBM0_MatchCommand("go", answer.c_str(), 1)) *go = true;
  }
  if (*go || (!answer.empty() && ZOBM0_MatchCommand("yes", answer.c_str(), 1))) {
    bool deleted = false;
    do_delete(session, entry, &deleted);
    return deleted;
  }
  return false;
}

long do_process_entries(Session& session, const PageCallback& callback) {
  long total = 0;
  bool first = true;
  walkPages(session, true, [&](uint32_t count, broker_entry* page) {
    bool stop = false;
    // Empty pages are not passed on, so first stays true until the callback has really seen
    // entries.
    if (count > 0) {
      // Starts as the page size, and the callback may lower it, as clean does for entries at other
      // locations. A page that asks to stop is still added to the total.
      uint32_t processed = count;
      callback(count, page, first, &stop, &processed);
      total += processed;
      first = false;
    }
    return !stop;
  });
  return total;
}

void tty_do_register(Session& session, Context& context) {
  // The count includes the command word: five arguments make 6, and the four of unregister make 5.
  if (context.count < 6) {
    std::printf("Usage: register OBJ TYPE INTERFACE LOCATION ANNOTATION {global | local }\n");
    return;
  }
  if (process_register_parms(session, context, EntryCommand::kRegister)) do_register(session);
}

void tty_do_unregister(Session& session, Context& context) {
  if (context.count < 5) {
    std::printf("Usage: unregister OBJ TYPE INTERFACE LOCATION\n");
    return;
  }
  if (process_register_parms(session, context, EntryCommand::kUnregister)) do_unregister(session);
}

void tty_do_lookup(Session& session, Context& context) {
  if (!process_register_parms(session, context, EntryCommand::kLookup)) return;
  long total = do_process_entries(session, [&](uint32_t count, broker_entry* entries, bool first, bool* stop,
                                               uint32_t* shown) {
    service_print(session, count, entries, first, stop, shown);
  });
  std::printf(total == 0 ? "No entries match.\n" : "------------\n");
}

void tty_do_set_timeout(Session& session, Context& context) {
  if (context.count < 2) {
    std::printf("Using %s RPC timeouts\n", session.shortTimeouts ? "short" : "long");
    return;
  }
  const char* word = context.words[1].c_str();
  // The minimum equals the length of the word, so "short" and "long" must be typed in full.
  if (ZOBM0_MatchCommand("short", word, 5)) {
    session.shortTimeouts = true;
  } else if (ZOBM0_MatchCommand("long", word, 4)) {
    session.shortTimeouts = false;
  } else {
    std::printf("%s", kH5);
    return;
  }
  // The setting goes to the library for its broker calls; the session's copy is read again by
  // clean for the handles it binds to servers.
  lb__use_short_timeouts(session.shortTimeouts ? 1 : 0);
}

void tty_do_set_broker(Session& session, Context& context) {
  const char* usage = "Usage: set_broker { local | global } LOCATION\n";
  if (context.count < 2) {
    std::printf("%s", usage);
    return;
  }
  // Without a leading keyword, the location replaces the broker of the kind now in use. The
  // keywords must be spelled out, and one without a location after it gives the usage text.
  bool global = session.useGlobal;
  std::string location = context.words[1];
  if (location == "global" || location == "local") {
    global = location == "global";
    if (context.count < 3) {
      std::printf("%s", usage);
      return;
    }
    location = context.words[2];
  }
  if (!do_set_broker(session, global, location)) {
    std::printf("%s - illegal broker specification\n", location.c_str());
  }
}

void tty_do_use_broker(Session& session, Context& context) {
  if (context.count < 2) {
    if (session.useGlobal) {
      std::printf("Using global broker @");
      brkad_print_socket_info(&session.globalBroker, session.globalBrokerLength);
    } else {
      std::printf("Using local broker @ ");
      brkad_print_socket_info(&session.localBroker, session.localBrokerLength);
    }
    std::printf("\n");
    return;
  }
  if (context.words[1] == "global" || context.words[1] == "local") {
    // Only the selection changes; both stored addresses stay, so switching back needs no new
    // set_broker.
    session.useGlobal = context.words[1] == "global";
    lb__use_short_timeouts(session.useGlobal ? 0 : 1);
  } else {
    std::printf("%s", kH6);
  }
}

}  // namespace lobrad
