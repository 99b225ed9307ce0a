// lobrad's clean-up ("clean", "garbage_collect", "gc"): each matching entry's server is asked for
// its interfaces and, when it does not answer usefully, the broker of its host; stale entries are
// offered for deletion, and after "go" the certainly stale ones are deleted without a question.
#include <cstdio>
#include <string>
#include <vector>

#include "broker/lobrad.h"
#include "platform/base/fault.h"
#include "platform/rpc/lb.h"

namespace lobrad {

namespace {

constexpr uint32_t kCommFaultMask = 0x1C010000;
constexpr uint32_t kServerBusy = 0x1C010003;
constexpr uint32_t kFamilyNotUsable = 0x1C010004;
constexpr const char* kRetained = "\n        Automatic deletion in progress - this entry retained\n";

bool commFault(uint32_t code) { return (code & kCommFaultMask) == kCommFaultMask; }

// The verdict for one entry (0 to 7, see the README).
int contact_server(const Session& session, const broker_entry& entry) {
  int verdict = 0;
  uint32_t status = 0;
  rpc_handle_t handle = rpc__bind(&entry.object, &entry.saddr, entry.saddrLength, &status);
  if (handle == 0 || status != 0) {
    if (handle != 0) rpc__free_handle(handle, &status);
    return 0;
  }
  if (session.shortTimeouts) rpc__set_short_timeout(handle, 1, &status);
  std::vector<rrpc_interface_record> records(256);
  int32_t last = -1;
  uint32_t inquiry = 1;
  uint32_t fault = HOP1_RunInFrame([&] { rrpc__inq_interfaces(handle, 256, records.data(), &last, &inquiry); });
  uint32_t ignored = 0;
  rpc__free_handle(handle, &ignored);
  if (fault == 0) {
    if (inquiry == 0) {
      if (uuid__equal(&entry.interfaceId, &uuid__nil)) {
        verdict = 1;
      } else {
        verdict = 7;
        for (int32_t i = 0; i <= last && i < 256; ++i) {
          if (uuid__equal(&records[static_cast<size_t>(i)].id, &entry.interfaceId)) verdict = 1;
        }
      }
    }
  } else if (!commFault(fault)) {
    brkad_status_print(fault);
  } else if (fault == kServerBusy) {
    verdict = 2;
  } else if (fault == kFamilyNotUsable) {
    verdict = 6;
  } else {
    verdict = 4;
  }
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
    if (status == 0) {
      verdict = 3;
    } else if (status != kNoMoreEntries) {
      verdict = 5;
    }
  }
  return verdict;
}

struct CleanState {
  bool automatic = false;
  int dots = 0;
  long deleted = 0;
};

std::string shortTimeoutText(const Session& session) {
  return session.shortTimeouts ? "\n        [using short timeouts] " : "";
}

// The question for one printed entry. In automatic mode a certainly stale entry (`stale`) is
// deleted without a question and `automaticLine` says so, while any other is retained; otherwise
// `question` is printed and answered, and "go" turns automatic mode on (deleting this entry).
void askOrDecide(Session& session, CleanState* state, const broker_entry& entry, bool* stop,
                 const std::string& question, bool stale, const char* automaticLine) {
  if (state->automatic) {
    std::printf("%s", automaticLine);
    if (!stale) return;
  } else {
    std::printf("%s", question.c_str());
  }
  bool go = state->automatic;
  if (do_check_delete(session, entry, stop, &go)) ++state->deleted;
  if (go) state->automatic = true;
}

void garbage_collect(Session& session, CleanState* state, uint32_t count, broker_entry* entries, bool first,
                     bool* stop, uint32_t* processedOut) {
  if (first) {
    *stop = false;
    state->dots = 0;
    state->automatic = false;
  }
  uint32_t processed = 0;
  auto endDots = [&] {
    if (state->dots > 0) {
      state->dots = 0;
      do_prompt(session, "\n");
    }
  };
  auto printOne = [&](const broker_entry* e) {
    bool ignored = false;
    service_print(session, 1, e, true, &ignored, nullptr);
  };
  const std::string generalQuestion = "  " + shortTimeoutText(session) + "Delete? ";
  for (uint32_t i = 0; i < count; ++i) {
    if (*stop) break;
    const broker_entry* e = &entries[i];
    ++processed;
    if (!locationMatches(session, *e)) {
      --processed;
      continue;
    }
    if (!entryAddressValid(*e)) {
      endDots();
      printOne(e);
      askOrDecide(session, state, *e, stop, "\n        Invalid Address Family.  Delete? ", false, kRetained);
      continue;
    }
    if (state->dots == 0) do_prompt(session, "working ");
    do_prompt(session, ". ");
    if (++state->dots == 10) {
      do_prompt(session, "\n");
      state->dots = 0;
    }
    int verdict = contact_server(session, *e);
    if (verdict == 1 || verdict == 2) continue;
    endDots();
    printOne(e);
    if (verdict == 4 || verdict == 7) {
      const std::string what = verdict == 4 ? "Server not responding, and is NOT registered with remote llbd."
                                            : "Server does not support this interface.";
      const std::string deletedLine = "\n        " + what + "\n        Automatic Deletion - entry DELETED.\n";
      askOrDecide(session, state, *e, stop, "\n        " + what + "  " + shortTimeoutText(session) + "Delete? ",
                  true, deletedLine.c_str());
      continue;
    }
    if (verdict == 5) std::printf("\n        Server not responding - unable to contact remote site.");
    if (verdict == 3) std::printf("\n        Server not responding, but registered in remote llbd database.");
    if (verdict == 6) {
      std::printf("\n        Unable to communicate over selected address family.");
      std::printf("\n        Therefore unable to verify server status.");
    }
    askOrDecide(session, state, *e, stop, generalQuestion, false, kRetained);
  }
  if (processedOut) *processedOut = processed;
}

}  // namespace

void tty_do_garbage_collect(Session& session, Context& context) {
  if (!process_register_parms(session, context, EntryCommand::kLookup)) return;
  CleanState state;
  long processed = do_process_entries(session, [&](uint32_t count, broker_entry* entries, bool first, bool* stop,
                                                   uint32_t* done) {
    garbage_collect(session, &state, count, entries, first, stop, done);
  });
  if (processed == 0) {
    std::printf("No entries match.\n");
  } else {
    std::printf("\n%ld entries deleted of %ld entries processed\n", state.deleted, processed);
  }
}

}  // namespace lobrad
