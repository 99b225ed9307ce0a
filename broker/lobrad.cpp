// lobrad: interactive administration of the location brokers. Reads one command line after
// another from standard input after the prompt "do_vozur:" until "exit", "quit" or the end of
// the input; always ends with exit code 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker/lobrad_args.h"
#include "platform/base/base.h"
#include "platform/base/fault.h"
#include "platform/rpc/lb.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_tools.h"

namespace {

// Runs a command loop over one set of current values, `cur`. run_test reads a line, splits it into
// words and lets get_op choose a handler from kTable. The entry commands first pass
// process_register_parms, which stores their arguments in `cur`; do_register, do_unregister and
// the paging loop do_process_entries then work from there. Lookup and clean share that loop and
// differ in the callback that gets each page. Values stay from one command to the next, and
// brkad_init must have found the local broker before the first one.
constexpr const char* kUnit = "lobrad";
constexpr size_t kAnswerMax = 63;
// The ordinary end of a lookup, so the loops below stop on it without printing it as an error.
constexpr uint32_t kNoMoreEntries = ZOB0_Code(2, 3);
constexpr uint32_t kBadLocationLength = ZOB0_Code(2, 7);
// A fault is one of communication when all these bits are set in it; see commFault.
constexpr uint32_t kCommFaultMask = 0x1C010000;
constexpr uint32_t kServerBusy = 0x1C010003;
constexpr uint32_t kFamilyNotUsable = 0x1C010004;

// ---- current values, one set per process
struct Current {
  // The texts are kept beside the parsed UUIDs because the next command's parser is given them as
  // the previous values.
  std::string objectText = "*", typeText = "*", interfaceText = "*";
  NcsUuid object = uuid__nil, type = uuid__nil, interfaceId = uuid__nil;
  std::string location;
  char annotation[64] = {};
  // Bit 0 marks a local entry; service_print adds "global" to an entry without it.
  uint32_t flags = 1;
  // Cleared by -nq, after which do_unregister deletes matches without asking. The clean command
  // does not look at it.
  bool confirm = true;
  // Governs only the text that goes through do_prompt; the questions before a deletion are printed
  // regardless.
  bool promptOn = true;
  bool shortTimeouts = true;
  bool useGlobal = false;
  RpcSocketAddress localBroker{};
  uint32_t localBrokerLength = kSocketAddressMax;
  // The local broker found at startup. do_set_broker compares a new local address with it to set
  // localIsThisHost again.
  RpcSocketAddress thisHostBroker{};
  uint32_t thisHostBrokerLength = kSocketAddressMax;
  // While true, do_register passes no address for the local broker; otherwise it passes
  // localBroker.
  bool localIsThisHost = true;
  RpcSocketAddress globalBroker{};
  // Stays 0 until set_broker names a global broker or a lookup learns its replica; until then the
  // address prints as "<invalid address>".
  uint32_t globalBrokerLength = 0;
  // Object, type and interface of the header printed last, so that service_print can leave out a
  // header that would repeat.
  NcsUuid shown[3] = {};
};
Current cur;

// One command: words[0] is its name and count includes it, so a command with five arguments has a
// count of 6.
struct Context {
  std::string line;
  int count = 0;
  std::vector<std::string> words;
};

void statusPrint(uint32_t status, int line) { ZOBR0_StatusPrint(kUnit, line, status); }
// A macro, so that __LINE__ is the line of the caller; inside a function it would be the same line
// for every error.
#define brkad_status_print(status) statusPrint((status), __LINE__)

void do_prompt(const char* text) {
  if (cur.promptOn) std::printf("%s", text);
}

[[noreturn]] void tty_do_quit(const Context&) {
  std::printf("bye.\n");
  std::exit(0);
}

// One whole line from standard input, without its newline; false at the end of the input.
bool readLine(std::string* line) {
  // Prompts such as "delete ? " end without a newline and could otherwise stay in the buffer while
  // the program waits for the answer.
  std::fflush(stdout);
  line->clear();
  for (;;) {
    int c = std::getc(stdin);
    if (c == EOF) {
      // A read error that is not the end of the input is cleared and the read repeated; the
      // characters read so far are kept.
      if (std::ferror(stdin) && !std::feof(stdin)) {
        std::clearerr(stdin);
        continue;
      }
      // A last line without a newline still counts, so a final "exit" is carried out; the end is
      // reported by the next call.
      return !line->empty();
    }
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
}

// ---- entry arguments
// Stores the entry arguments into the current values. A mistyped UUID, or an unregister location
// that is neither "*" nor an address, is reported and changes nothing.
bool process_register_parms(const Context& ctx, EntryCommand command) {
  std::string previous[3] = {cur.objectText, cur.typeText, cur.interfaceText};
  EntryArguments args = parseEntryArguments(ctx.words, command, previous);
  // Checked before anything is stored, so that a failed command leaves all current values as they
  // were.
  if (!args.error.empty()) {
    std::printf("%s - command not executed\n", args.error.c_str());
    return false;
  }
  // Unknown options are only reported; the command still runs.
  for (const std::string& word : args.unknownOptions) std::printf("\tUnknown option '%s'\n", word.c_str());
  cur.objectText = args.texts[0];
  cur.typeText = args.texts[1];
  cur.interfaceText = args.texts[2];
  cur.object = args.uuids[0];
  cur.type = args.uuids[1];
  cur.interfaceId = args.uuids[2];
  cur.location = args.location;
  // Only register brings an annotation and flags. The other commands leave those of the last
  // register in place.
  if (command == EntryCommand::kRegister) {
    std::memcpy(cur.annotation, args.annotation, sizeof cur.annotation);
    cur.flags = args.flags;
  }
  return true;
}

// ---- printing
void print_annotation(const broker_entry& entry) {
  std::string text;
  // Limited by the field size as well as by the terminator, since a full field may have none.
  for (size_t i = 0; i < sizeof entry.annotation && entry.annotation[i] != '\0'; ++i) {
    auto c = static_cast<unsigned char>(entry.annotation[i]);
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else if (c < 0x20) {
      text += '^';
      // Control characters appear in caret form: 0x01 plus 0x40 is 0x41, printed as "^A".
      text += static_cast<char>(c + 0x40);
    } else if (c == 0x7F) {
      text += "^?";
    } else {
      char octal[8];
      // Bytes from 0x80 up become a backslash, a zero and three octal digits: 0xE9 gives "\0351".
      // Five characters and the terminator fit the eight bytes.
      std::snprintf(octal, sizeof octal, "\\0%03o", c);
      text += octal;
    }
  }
  std::printf("\"%s\"\n", text.c_str());
}

void brkad_print_socket_info(const RpcSocketAddress* address, uint32_t length) {
  // Length and family are checked before the conversion, because addresses come from broker
  // entries and may be unusable.
  if (length < 3 || length > kSocketAddressMax || !rpcFamilyUsable(address->family)) {
    std::printf("<invalid address> ");
    return;
  }
  char name[101] = {};
  uint32_t nameLength = 100, port = 0, status = 0;
  // Numeric names: a reverse lookup could leave the host for every entry listed.
  socket__to_numeric_name(address, length, name, &nameLength, &port, &status);
  if (status == 0) {
    // The precision bounds the output to the buffer, whatever length comes back and whether or not
    // the name is terminated.
    std::printf("%.*s[%lu] ", static_cast<int>(nameLength > 100 ? 100 : nameLength), name,
                static_cast<unsigned long>(port));
  } else {
    std::printf("<unknown host> ");
  }
}

bool entryAddressValid(const broker_entry& entry) {
  return entry.saddrLength >= 3 && entry.saddrLength <= kSocketAddressMax &&
         rpcFamilyUsable(entry.saddr.family);
}

// The location filter: true when the entry matches it.
bool locationMatches(const broker_entry& entry) {
  RpcSocketAddress address{};
  uint32_t length = 0;
  // A location that does not parse as an address means no filter: every entry matches, even one
  // whose own address is unusable.
  if (!parseLocation(cur.location, &address, &length)) return true;
  // Under a filter an entry without a usable address can never match, and it must not reach the
  // comparison.
  if (!entryAddressValid(entry)) return false;
  uint32_t status = 0;
  return socket__equal(&address, length, &entry.saddr, entry.saddrLength, socket_equal::kNetaddr | socket_equal::kPort,
                       &status);
}

void printHeaderLine(const char* name, const NcsUuid& uuid) {
  // The nil UUID stands for the wildcard and is shown the way the user types it.
  if (uuid__equal(&uuid, &uuid__nil)) {
    std::printf("%12s = *\n", name);
  } else {
    char text[64];
    ZOBU0_ToName(&uuid, text, sizeof text);
    std::printf("%12s = %s\n", name, text);
  }
}

using PageCallback = std::function<void(uint32_t count, broker_entry* entries, bool first,
                                        bool* stop, uint32_t* processed)>;

// Prints a page of lookup results, or a single entry for do_unregister and garbage_collect, which
// pass a count of 1 and `first` true to force the header.
void service_print(uint32_t count, broker_entry* entries, bool first, bool* stop, uint32_t* shown) {
  *stop = false;
  for (uint32_t i = 0; i < count; ++i) {
    const broker_entry& e = entries[i];
    if (!locationMatches(e)) continue;
    // The header appears for the first entry and then only when one of the three UUIDs changes, so
    // entries of the same interface are grouped beneath one header.
    if ((first && i == 0) || !uuid__equal(&e.object, &cur.shown[0]) ||
        !uuid__equal(&e.objectType, &cur.shown[1]) || !uuid__equal(&e.interfaceId, &cur.shown[2])) {
      std::printf("------------\n");
      printHeaderLine("object", e.object);
      printHeaderLine("type", e.objectType);
      printHeaderLine("interface", e.interfaceId);
      cur.shown[0] = e.object;
      cur.shown[1] = e.objectType;
      cur.shown[2] = e.interfaceId;
    }
    print_annotation(e);
    std::printf(" @ ");
    brkad_print_socket_info(&e.saddr, e.saddrLength);
    if ((e.flags & 1u) == 0) std::printf("global");
    std::printf("\n");
  }
  if (shown) *shown = count;
}

void brokerOfCall(const RpcSocketAddress** address, uint32_t* length) {
  // For lookups a null address of length 0 selects the global broker; otherwise the current local
  // address is given.
  if (cur.useGlobal) {
    *address = nullptr;
    *length = 0;
  } else {
    *address = &cur.localBroker;
    *length = cur.localBrokerLength;
  }
}

// Fetches the matching entries in pages of up to 100 and hands each page to the callback. The
// broker carries the position in `handle`, which starts at 0; the loop ends when it is 0 again,
// when the callback sets `stop`, or on a status. Returns the sum of what the callback reported as
// processed.
long do_process_entries(const PageCallback& callback) {
  long total = 0;
  bool first = true, stop = false, replicaShown = false;
  uint32_t handle = 0;
  const RpcSocketAddress* broker = nullptr;
  uint32_t brokerLength = 0;
  brokerOfCall(&broker, &brokerLength);
  std::vector<broker_entry> page(100);
  do {
    uint32_t count = 0, status = 0;
    lb__lookup_range(&cur.object, &cur.type, &cur.interfaceId, "", broker, brokerLength, &handle, 100,
                     &count, page.data(), &status);
    if (status == kNoMoreEntries) break;
    // An error is printed, but pages already handled keep their place in the returned total.
    if (status != 0) {
      brkad_status_print(status);
      break;
    }
    // Asked only after a successful lookup. Once the replica is known it is printed and not asked
    // for again in this command, and use_broker shows its address from then on.
    if (cur.useGlobal && !replicaShown) {
      RpcSocketAddress replica{};
      uint32_t length = kSocketAddressMax, st = 0;
      ZOBG0_AgentInqBinding(&replica, &length, &st);
      if (st == 0) {
        replicaShown = true;
        cur.globalBroker = replica;
        cur.globalBrokerLength = length;
        char name[101] = {};
        uint32_t nameLength = 100, port = 0;
        socket__to_numeric_name(&replica, length, name, &nameLength, &port, &st);
        if (st == 0) std::printf("\n    Data from GLB replica: %.*s\n\n", static_cast<int>(nameLength), name);
      }
    }
    if (count > 0) {
      // Preset to the whole page, for a callback that does not report a number.
      uint32_t processed = count;
      callback(count, page.data(), first, &stop, &processed);
      total += processed;
      // Cleared only after a page with entries, so the callback sees `first` on its first real
      // page, where garbage_collect resets its state.
      first = false;
    }
  } while (handle != 0 && !stop);
  return total;
}

// ---- register and unregister
uint32_t build_register_info(broker_entry* entry) {
  *entry = broker_entry{};
  entry->object = cur.object;
  entry->objectType = cur.type;
  entry->interfaceId = cur.interfaceId;
  entry->flags = cur.flags;
  std::memcpy(entry->annotation, cur.annotation, sizeof entry->annotation);
  uint32_t length = kSocketAddressMax, status = 0;
  socket__from_name(0, cur.location.c_str(), static_cast<uint32_t>(cur.location.size()), 0, &entry->saddr,
                    &length, &status);
  // An empty location or a failed conversion sets the length to 0, which the last line turns into
  // kBadLocationLength, so do_register stops before any broker is called.
  if (cur.location.empty() || status != 0) length = 0;
  entry->saddrLength = length;
  return (length < 3 || length > kSocketAddressMax) ? kBadLocationLength : 0;
}

void do_register() {
  broker_entry entry;
  uint32_t status = build_register_info(&entry);
  if (status != 0) {
    brkad_status_print(status);
    return;
  }
  // Three targets: the global broker, the broker of this host (no address given), or the local
  // broker chosen with set_broker.
  if (cur.useGlobal) {
    ZOBG0_AgentInsert(0, &entry, &status);
  } else if (cur.localIsThisHost) {
    ZOBL0_AgentInsert(0, nullptr, 0, &entry, &status);
  } else {
    ZOBL0_AgentInsert(0, &cur.localBroker, cur.localBrokerLength, &entry, &status);
  }
  if (status != 0) brkad_status_print(status);
}

void do_delete(const broker_entry& entry, bool* deleted) {
  uint32_t status = 0;
  if (cur.useGlobal) {
    ZOBG0_AgentDelete(0, &entry, &status);
  } else {
    // Unlike do_register, this gives the local broker's address in every local case.
    ZOBL0_AgentDelete(0, &cur.localBroker, cur.localBrokerLength, &entry, &status);
  }
  *deleted = status == 0;
  if (status != 0) brkad_status_print(status);
}

// The answer with its leading blanks skipped, its first 63 characters; false at the end of input.
bool getres(std::string* answer) {
  std::string line;
  if (!readLine(&line)) return false;
  // Blanks in front are skipped, and a line of blanks alone gives an empty answer, which is still
  // a success: "  yes" becomes "yes".
  size_t start = line.find_first_not_of(" \t\r\v\f");
  *answer = start == std::string::npos ? "" : line.substr(start, kAnswerMax);
  // Lines ending in CR LF would otherwise leave the CR in the answer.
  if (!answer->empty() && answer->back() == '\r') answer->pop_back();
  return true;
}

// Reads the answer about one entry and deletes the entry if told to; returns true only when the
// deletion succeeded. `go` works both ways: already true on entry, nothing is read and the entry
// is deleted at once; the answer "go" sets it, so that the caller can stop asking.
bool do_check_delete(const broker_entry& entry, bool* stop, bool* go) {
  std::string answer;
  if (!*go) {
    // The end of the input counts as "quit", so a script that runs out of answers deletes nothing
    // more.
    if (!getres(&answer) || (!answer.empty() && ZOBM0_MatchCommand("quit", answer.c_str(), 1))) {
      *stop = true;
      return false;
    }
    if (!answer.empty() && ZOBM0_MatchCommand("go", answer.c_str(), 1)) *go = true;
  }
  // The empty answer is excluded before matching, so that pressing Enter keeps the entry.
  if (*go || (!answer.empty() && ZOBM0_MatchCommand("yes", answer.c_str(), 1))) {
    bool deleted = false;
    do_delete(entry, &deleted);
    return deleted;
  }
  return false;
}

// Works in two ways. With three given UUIDs and a location it deletes the matching entry without a
// question; with any wildcard it goes through the matches and, unless -nq was given, asks about
// each.
void do_unregister() {
  bool ask = true, stop = false, go = false;
  long matched = 0, total = 0;
  uint32_t handle = 0;
  RpcSocketAddress location{};
  uint32_t locationLength = 0;
  bool anyLocation = !parseLocation(cur.location, &location, &locationLength);
  bool nil[3] = {uuid__equal(&cur.object, &uuid__nil), uuid__equal(&cur.type, &uuid__nil),
                 uuid__equal(&cur.interfaceId, &uuid__nil)};
  bool allWild = nil[0] && nil[1] && nil[2], anyWild = nil[0] || nil[1] || nil[2];
  const RpcSocketAddress* broker = nullptr;
  uint32_t brokerLength = 0;
  brokerOfCall(&broker, &brokerLength);
  std::vector<broker_entry> page(100);
  // The address is checked first, then network address and port must both agree.
  auto sameLocation = [&](const broker_entry& e) {
    uint32_t st = 0;
    return entryAddressValid(e) && socket__equal(&location, locationLength, &e.saddr, e.saddrLength,
                                                 socket_equal::kNetaddr | socket_equal::kPort, &st);
  };
  do {
    uint32_t count = 0, status = 0;
    lb__lookup_range(&cur.object, &cur.type, &cur.interfaceId, "", broker, brokerLength, &handle, 100,
                     &count, page.data(), &status);
    // Counts what the broker returned before any filter, while `matched` counts the entries that
    // passed the tests below.
    total += count;
    if (status == kNoMoreEntries) {
      if (total == 0) std::printf("No entries match.\n");
      return;
    }
    if (status != 0) {
      brkad_status_print(status);
      break;
    }
    if (!anyWild && !anyLocation) {
      for (uint32_t i = 0; i < count; ++i) {
        if (!sameLocation(page[i])) continue;
        ++matched;
        broker_entry entry;
        // The entry is rebuilt from the current values, but flags and annotation are taken from
        // the stored one, since those in `cur` belong to the last register command.
        build_register_info(&entry);
        entry.flags = page[i].flags;
        std::memcpy(entry.annotation, page[i].annotation, sizeof entry.annotation);
        bool deleted = false;
        do_delete(entry, &deleted);
        break;
      }
      // In a do-while loop this goes to the condition, so the next page is fetched only while the
      // handle is not 0.
      continue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const broker_entry& e = page[i];
      // Entries with an unusable address are passed over here; the clean command offers those for
      // deletion.
      if (!entryAddressValid(e)) continue;
      // With three wildcards only entries whose own three UUIDs are nil qualify, so "unregister *
      // * * *" does not offer the whole database.
      if (allWild && !(uuid__equal(&e.object, &uuid__nil) && uuid__equal(&e.objectType, &uuid__nil) &&
                       uuid__equal(&e.interfaceId, &uuid__nil))) {
        continue;
      }
      if (!anyLocation && !sameLocation(e)) continue;
      ++matched;
      if (cur.confirm && ask) {
        bool s = false;
        uint32_t shown = 0;
        service_print(1, &page[i], true, &s, &shown);
        std::printf("delete ? ");
        do_check_delete(e, &stop, &go);
        if (stop) return;
        // The answer "go" holds for the rest of the command, later pages included.
        if (go) ask = false;
      } else {
        bool deleted = false;
        do_delete(e, &deleted);
      }
    }
  } while (handle != 0);
  if (matched == 0) std::printf("No entries match.\n");
}

// ---- clean-up
bool commFault(uint32_t code) { return (code & kCommFaultMask) == kCommFaultMask; }

// Finds out whether an entry's server is alive. Verdicts: 1 it answers and offers the interface, 2
// it is busy, 3 no good answer but its host's broker lists it, 4 no answer and not listed there, 5
// that broker gave an error, 6 the address family cannot be used, 7 it answers without the
// interface, 0 undecided.
int contact_server(const broker_entry& entry) {
  int verdict = 0;
  uint32_t status = 0;
  rpc_handle_t handle = rpc__bind(&entry.object, &entry.saddr, entry.saddrLength, &status);
  if (handle == 0 || status != 0) {
    // A handle can come back together with an error status and must be released even then.
    if (handle != 0) rpc__free_handle(handle, &status);
    return 0;
  }
  if (cur.shortTimeouts) rpc__set_short_timeout(handle, 1, &status);
  std::vector<rrpc_interface_record> records(256);
  // The starting values stand for failure: with -1 no record is looked at, and 1 keeps an inquiry
  // that sets no status from passing as a success.
  int32_t last = -1;
  uint32_t inquiry = 1;
  uint32_t fault = HOP1_RunInFrame([&] { rrpc__inq_interfaces(handle, 256, records.data(), &last, &inquiry); });
  uint32_t ignored = 0;
  // Released before the verdict is worked out, so none of the branches below has to do it.
  rpc__free_handle(handle, &ignored);
  if (fault == 0) {
    if (inquiry == 0) {
      // An entry without a particular interface needs only a server that answers.
      if (uuid__equal(&entry.interfaceId, &uuid__nil)) {
        verdict = 1;
      } else {
        verdict = 7;
        // `last` is an index, not a count, hence the <=; the second bound keeps to the 256 records
        // provided.
        for (int32_t i = 0; i <= last && i < 256; ++i) {
          if (uuid__equal(&records[static_cast<size_t>(i)].id, &entry.interfaceId)) verdict = 1;
        }
      }
    }
  } else if (!commFault(fault)) {
    // Other faults are printed and leave the verdict at 0, which still leads to the question to
    // the remote broker.
    brkad_status_print(fault);
  } else if (fault == kServerBusy) {
    verdict = 2;
  } else if (fault == kFamilyNotUsable) {
    verdict = 6;
  } else {
    verdict = 4;
  }
  // Only the doubtful verdicts are checked further: a live or busy server needs no second opinion,
  // and with an unusable family the host's broker is not tried.
  if (verdict == 0 || verdict == 4 || verdict == 7) {
    // The local broker of the server's host: the same address at the broker's well-known port
    // (port 0, which the broker calls take as the configured one).
    RpcSocketAddress host = entry.saddr;
    uint32_t length = entry.saddrLength;
    socket__set_port(&host, &length, 0, &status);
    if (status != 0) return verdict;
    uint32_t lookupHandle = 0, count = 0;
    broker_entry found;
    lb__lookup_range(&entry.object, &entry.objectType, &entry.interfaceId, "", &host, length, &lookupHandle, 1,
                     &count, &found, &status);
    // Being listed on its own host outweighs the missing answer. When that broker has no such
    // entry the verdict stays as it was, so a 4 or 7 that remains has been confirmed there.
    if (status == 0) {
      verdict = 3;
    } else if (status != kNoMoreEntries) {
      verdict = 5;
    }
  }
  return verdict;
}

// Added to the question because a server judged under short timeouts may only have been slow.
const char* shortTimeoutText() { return cur.shortTimeouts ? "\n        [using short timeouts] " : ""; }

// Lives for one clean command and is carried from page to page: `automatic` is set by the answer
// "go", `dots` counts the progress marks on the open line.
struct CleanState {
  bool automatic = false;
  int dots = 0;
  long deleted = 0;
};

// The paging callback of the clean command. It tests each entry's server, stays silent about those
// that answer or are busy, and shows the others with a question. After "go" it deletes by itself,
// but only the entries with verdict 4 or 7.
void garbage_collect(CleanState* state, uint32_t count, broker_entry* entries, bool first, bool* stop,
                     uint32_t* processedOut) {
  // Only on the first page; a reset on each page would forget the "go" given on an earlier one.
  if (first) {
    *stop = false;
    state->dots = 0;
    state->automatic = false;
  }
  uint32_t processed = 0;
  // Ends an open line of progress marks, so that an entry's text starts on a line of its own.
  auto endDots = [&] {
    if (state->dots > 0) {
      state->dots = 0;
      do_prompt("\n");
    }
  };
  auto printOne = [&](broker_entry* e) {
    bool s = false;
    service_print(1, e, true, &s, nullptr);
  };
  auto ask = [&](broker_entry* e, bool* go) {
    if (do_check_delete(*e, stop, go)) ++state->deleted;
  };
  for (uint32_t i = 0; i < count; ++i) {
    if (*stop) break;
    broker_entry* e = &entries[i];
    ++processed;
    if (!locationMatches(*e)) {
      // An entry outside the location filter is taken back out of the total that the command
      // prints at the end.
      --processed;
      continue;
    }
    // Must come before contact_server, which would bind to this address. Automatic mode keeps such
    // entries, as nothing has been learned about their server.
    if (!entryAddressValid(*e)) {
      endDots();
      printOne(e);
      if (state->automatic) {
        std::printf("\n        Automatic deletion in progress - this entry retained\n");
      } else {
        std::printf("\n        Invalid Address Family.  Delete? ");
        bool go = false;
        ask(e, &go);
        if (go) state->automatic = true;
      }
      continue;
    }
    if (state->dots == 0) do_prompt("working ");
    do_prompt(". ");
    // A line takes ten marks; with the counter back at 0, the next entry begins a new "working"
    // line.
    if (++state->dots == 10) {
      do_prompt("\n");
      state->dots = 0;
    }
    int verdict = contact_server(*e);
    if (verdict == 1 || verdict == 2) continue;
    endDots();
    printOne(e);
    if (verdict == 4 || verdict == 7) {
      const char* what = verdict == 4 ? "Server not responding, and is NOT registered with remote llbd."
                                      : "Server does not support this interface.";
      if (state->automatic) {
        std::printf("\n        %s\n        Automatic Deletion - entry DELETED.\n", what);
      } else {
        std::printf("\n        %s  %sDelete? ", what, shortTimeoutText());
      }
      // In automatic mode `go` starts true, so do_check_delete reads no answer and deletes at
      // once.
      bool go = state->automatic;
      ask(e, &go);
      if (go) state->automatic = true;
      continue;
    }
    if (verdict == 5) std::printf("\n        Server not responding - unable to contact remote site.");
    if (verdict == 3) std::printf("\n        Server not responding, but registered in remote llbd database.");
    if (verdict == 6) {
      std::printf("\n        Unable to communicate over selected address family.");
      std::printf("\n        Therefore unable to verify server status.");
    }
    // Verdicts 0, 3, 5 and 6 leave open whether the server still exists, so automatic mode retains
    // these entries; otherwise the user decides.
    if (state->automatic) {
      std::printf("\n        Automatic deletion in progress - this entry retained\n");
    } else {
      std::printf("  %sDelete? ", shortTimeoutText());
      bool go = false;
      ask(e, &go);
      if (go) state->automatic = true;
    }
  }
  if (processedOut) *processedOut = processed;
}

// ---- commands
constexpr const char* kH1 =
    "register object type interface location annotation { global | local }\n"
    "                     -- registers the specified entry\n";
constexpr const char* kH2 = "clean obj type interface location -- cleanup registry database\n";
constexpr const char* kH3 =
    "unregister object type interface location\n -- unregisters the specified entry; '*' is a wildcard\n";
constexpr const char* kH4 = "set_broker { local | global } location\n  -- select broker location\n";
// This text and the next also serve as the error message when set_timeout or use_broker gets a
// word it does not know.
constexpr const char* kH5 = "set_timeout { short | long }    -- set rpc timeout mode\n";
constexpr const char* kH6 = "use_broker local | global       -- select local or global broker for operations\n";
constexpr const char* kH7 = "lookup object type interface location  -- ZOBM_Search for matching entries\n";
constexpr const char* kH8 = "exit or quit                    -- terminate session\n";
constexpr const char* kH9 =
    "help                            -- yields list of known commands\n"
    "help command1 { command2 ... }  -- yields information on specified commands\n";

using Handler = void (*)(Context&);

void tty_do_register(Context& ctx) {
  // The command word and five arguments make six.
  if (ctx.count < 6) {
    std::printf("Usage: register OBJ TYPE INTERFACE LOCATION ANNOTATION {global | local }\n");
    return;
  }
  if (process_register_parms(ctx, EntryCommand::kRegister)) do_register();
}

void tty_do_unregister(Context& ctx) {
  if (ctx.count < 5) {
    std::printf("Usage: unregister OBJ TYPE INTERFACE LOCATION\n");
    return;
  }
  if (process_register_parms(ctx, EntryCommand::kUnregister)) do_unregister();
}

void tty_do_lookup(Context& ctx) {
  if (!process_register_parms(ctx, EntryCommand::kLookup)) return;
  long total = do_process_entries([](uint32_t count, broker_entry* entries, bool first, bool* stop,
                                     uint32_t* shown) { service_print(count, entries, first, stop, shown); });
  std::printf(total == 0 ? "No entries match.\n" : "------------\n");
}

void tty_do_garbage_collect(Context& ctx) {
  // Parsed like a lookup, since both commands only select entries.
  if (!process_register_parms(ctx, EntryCommand::kLookup)) return;
  CleanState state;
  long processed = do_process_entries([&](uint32_t count, broker_entry* entries, bool first, bool* stop,
                                          uint32_t* done) { garbage_collect(&state, count, entries, first, stop, done); });
  if (processed == 0) {
    std::printf("No entries match.\n");
  } else {
    std::printf("\n%ld entries deleted of %ld entries processed\n", state.deleted, processed);
  }
}

void tty_do_set_timeout(Context& ctx) {
  if (ctx.count < 2) {
    std::printf("Using %s RPC timeouts\n", cur.shortTimeouts ? "short" : "long");
    return;
  }
  const char* word = ctx.words[1].c_str();
  // The minimum is the full length, so neither word can be shortened.
  if (ZOBM0_MatchCommand("short", word, 5)) {
    cur.shortTimeouts = true;
  } else if (ZOBM0_MatchCommand("long", word, 4)) {
    cur.shortTimeouts = false;
  } else {
    std::printf("%s", kH5);
    return;
  }
  // Sets the broker calls; the calls to servers follow cur.shortTimeouts, which contact_server
  // reads for each handle.
  lb__use_short_timeouts(cur.shortTimeouts ? 1 : 0);
}

// Changes the address of one broker without switching to it; use_broker does that. Returns false,
// with the current values untouched, when the text is no address or the global binding is refused.
bool do_set_broker(bool global, const std::string& text) {
  RpcSocketAddress address{};
  uint32_t length = 0;
  if (!parseLocation(text, &address, &length)) return false;
  if (global) {
    uint32_t status = 0;
    ZOBG0_AgentSetBinding(&address, length, &status);
    if (status != 0) return false;
    cur.globalBroker = address;
    cur.globalBrokerLength = length;
  } else {
    cur.localBroker = address;
    cur.localBrokerLength = length;
    // The length is compared first, so memcmp runs only over two addresses of equal length.
    cur.localIsThisHost = length == cur.thisHostBrokerLength &&
                          std::memcmp(&address, &cur.thisHostBroker, length) == 0;
  }
  return true;
}

void tty_do_set_broker(Context& ctx) {
  const char* usage = "Usage: set_broker { local | global } LOCATION\n";
  if (ctx.count < 2) {
    std::printf("%s", usage);
    return;
  }
  // Without the word "local" or "global", the broker now in use is the one that changes.
  bool global = cur.useGlobal;
  std::string location = ctx.words[1];
  if (location == "global" || location == "local") {
    global = location == "global";
    if (ctx.count < 3) {
      std::printf("%s", usage);
      return;
    }
    location = ctx.words[2];
  }
  if (!do_set_broker(global, location)) std::printf("%s - illegal broker specification\n", location.c_str());
}

void tty_do_use_broker(Context& ctx) {
  if (ctx.count < 2) {
    if (cur.useGlobal) {
      std::printf("Using global broker @");
      brkad_print_socket_info(&cur.globalBroker, cur.globalBrokerLength);
    } else {
      std::printf("Using local broker @ ");
      brkad_print_socket_info(&cur.localBroker, cur.localBrokerLength);
    }
    std::printf("\n");
    return;
  }
  if (ctx.words[1] == "global" || ctx.words[1] == "local") {
    cur.useGlobal = ctx.words[1] == "global";
    // The switch also sets the timeouts of the broker calls, long for the global broker and short
    // for the local one, until the next set_timeout.
    lb__use_short_timeouts(cur.useGlobal ? 0 : 1);
  } else {
    std::printf("%s", kH6);
  }
}

void tty_do_nil(Context&) {}
void tty_do_nogood(Context& ctx) { std::printf("Unknown command: %s\n", ctx.words.empty() ? "" : ctx.words[0].c_str()); }
void tty_do_quit_handler(Context& ctx) { tty_do_quit(ctx); }
// Declared ahead because kTable refers to both while their bodies read kTable.
void tty_do_help(Context& ctx);
void help_all(Context& ctx);
void printH(const char* text) { std::printf("%s", text); }
void help_register(Context&) { printH(kH1); }
void help_garbage_collect(Context&) { printH(kH2); }
void help_unregister(Context&) { printH(kH3); }
void help_set_broker(Context&) { printH(kH4); }
void help_set_timeout(Context&) { printH(kH5); }
void help_use_broker(Context&) { printH(kH6); }
void help_lookup(Context&) { printH(kH7); }
void help_quit(Context&) { printH(kH8); }
void help_help(Context&) { printH(kH9); }

// `minimum` is how many letters of the name must at least be typed; tty_do_help puts the rest in
// brackets.
struct Row {
  const char* name;
  Handler handler;
  Handler help;
  int minimum;
};
// The first matching row wins, so the order decides between shared beginnings: "s" is set_broker,
// and set_timeout needs more letters to be told apart. Rows after the first kListed work as
// commands but are not listed.
constexpr Row kTable[] = {
    {"add", tty_do_register, help_register, 1},
    {"clean", tty_do_garbage_collect, help_garbage_collect, 1},
    {"delete", tty_do_unregister, help_unregister, 1},
    {"register", tty_do_register, help_register, 1},
    {"unregister", tty_do_unregister, help_unregister, 1},
    {"set_broker", tty_do_set_broker, help_set_broker, 1},
    {"set_timeout", tty_do_set_timeout, help_set_timeout, 4},
    {"use_broker", tty_do_use_broker, help_use_broker, 2},
    {"lookup", tty_do_lookup, help_lookup, 1},
    {"exit", tty_do_quit_handler, help_quit, 1},
    {"quit", tty_do_quit_handler, help_quit, 1},
    {"help", tty_do_help, help_help, 1},
    {"?", tty_do_help, help_help, 1},
    {"", tty_do_nil, tty_do_nil, 0},
    {"garbage_collect", tty_do_garbage_collect, help_garbage_collect, 1},
    {"gc", tty_do_garbage_collect, help_garbage_collect, 2},
    {"*", tty_do_nogood, help_all, 1},
};
// Must stay below the index of the "*" row: its help is help_all, which runs through the listed
// rows and would otherwise call itself without end.
constexpr size_t kListed = 13;

// Finds the row for a word, ignoring the case of ASCII letters, and returns its command handler
// for kind 1, else its help. An unknown word gives tty_do_nogood in both cases.
Handler get_op(const std::string& word, int kind) {
  std::string copy = word.substr(0, 256);
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Row& row : kTable) {
    if (ZOBM0_MatchCommand(row.name, copy.c_str(), row.minimum)) return kind == 1 ? row.handler : row.help;
  }
  return tty_do_nogood;
}

void help_all(Context& ctx) {
  for (size_t i = 0; i < kListed; ++i) kTable[i].help(ctx);
}

void tty_do_help(Context& ctx) {
  if (ctx.count < 2) {
    std::printf("Known commands are:");
    for (size_t i = 0; i < kListed; ++i) {
      if (i % 4 == 0) std::printf("\n\t");
      std::string shown = kTable[i].name;
      size_t minimum = static_cast<size_t>(kTable[i].minimum);
      // Shows the shortest form: set_timeout with a minimum of 4 becomes "set_[timeout]", while
      // "?" stays as it is.
      if (shown.size() > minimum) shown = shown.substr(0, minimum) + "[" + shown.substr(minimum) + "]";
      std::printf("%-15.15s ", shown.c_str());
    }
    std::printf("\n");
    return;
  }
  std::vector<std::string> arguments(ctx.words.begin() + 1, ctx.words.end());
  for (const std::string& argument : arguments) {
    // Each argument becomes a command of its own, because tty_do_nogood prints words[0] and would
    // otherwise name "help" as the unknown command.
    Context one;
    one.line = argument;
    one.words = {argument};
    one.count = 1;
    get_op(argument, 2)(one);
  }
}

void brkad_init() {
  ZOBL0_LlbInfo info{};
  cur.localBrokerLength = kSocketAddressMax;
  // The length is checked before the copy into the fixed address. The address found is stored
  // twice, as the current broker and as that of this host, in keeping with localIsThisHost
  // starting true.
  if (ZOBL0_LocateLLB(&info, 0, 0, 0, 1) == 0 && info.address && info.length <= kSocketAddressMax) {
    std::memcpy(&cur.localBroker, info.address, info.length);
    cur.localBrokerLength = info.length;
    cur.thisHostBroker = cur.localBroker;
    cur.thisHostBrokerLength = info.length;
  }
  cur.object = cur.type = cur.interfaceId = uuid__nil;
  lb__use_short_timeouts(cur.shortTimeouts ? 1 : 0);
}

[[noreturn]] void run_test() {
  for (;;) {
    do_prompt("do_vozur:\n");
    Context ctx;
    // The end of the input leaves the same way as "quit", with the farewell and exit code 0.
    if (!readLine(&ctx.line)) tty_do_quit(ctx);
    ZOBM0_ArgsGet(ctx.line, &ctx.count, &ctx.words);
    // An empty line has no words[0], so it is settled before the table is asked.
    Handler handler = ctx.count == 0 ? tty_do_nil : get_op(ctx.words[0], 1);
    handler(ctx);
  }
}

ZOBR1_StubData stubData{};
VEN1_Once stubOnce{};
void initData(void* data) { ZOBR1_InitData(static_cast<ZOBR1_StubData*>(data)); }

}  // namespace

int main(int argc, char** argv) {
  // The size is filled in before the one-time initialization passes the structure on.
  stubData.size = sizeof stubData;
  VEN1_InitializeOnce(&stubOnce, initData, &stubData, kUnit, __LINE__);
  ZOBL0_ProcessArgs(argc, argv, "do_vozur/zir version 1.5.1");
  // Recognized only as the first argument.
  if (argc > 1 && ZOBM0_MatchCommand("-nq", argv[1], 2)) cur.confirm = false;
  brkad_init();
  // Does not return; the process ends in tty_do_quit.
  run_test();
}
