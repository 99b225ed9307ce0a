/*
 * Times four steps on generated entries: register, look up, unregister, and look up again to see
 * them gone. lobrexMain takes the run lock, asks for the usable address families, clears left-over
 * test entries and calls exercise, which reads the options, fills the entry table and hands it to
 * runPasses; the summed seconds reach report once all passes succeed. Failures travel back as
 * status numbers, and a last clean-up follows them. CleanupOrphans finds the lock through the
 * pointer runLock, which therefore has to be set before the first clean-up and cleared before the
 * lock is destroyed.
 */
#include "broker/lobrex.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/base/fault.h"
#include "platform/fileaccess/checked_open.h"
#include "platform/rpc/lb.h"
#include "platform/rpc/rpc_settings.h"
#include "platform/trace/trace.h"

namespace {

constexpr const char* kUsage = "usage: lobrex -r <reps> -e <entries> -i <intfs>\n";
constexpr uint32_t kMaxFamilies = 128;

std::string statusText(uint32_t status) {
  char text[100];
  error__c_text(status, text, sizeof text);
  return text;
}

struct Setting {
  unsigned value;
  std::string text;  // as given on the command line
};

// Number and text are both kept because a range error prints both. A family count of 0 stands for
// all usable families.
struct Settings {
  Setting entries{100, "100"};
  Setting repetitions{10, "10"};
  Setting interfaces{39, "39"};
  Setting families{0, "0"};
};

// Reads the options; answers 0 or the status 2, 3 or 4.
int readOptions(int argc, char** argv, Settings* settings) {
  int status = 0;
  for (int i = 1; i < argc && status == 0; ++i) {
    const char* word = argv[i];
    if (word[0] != '-' || std::strlen(word) < 2) return 2;
    // An unknown letter sets 3 and the scan goes on through the word, so "-xe" with no value after
    // it still ends as 4. The outer loop stops after the first word that leaves a status.
    for (size_t j = 1; word[j] != '\0'; ++j) {
      Setting* target = nullptr;
      switch (std::tolower(static_cast<unsigned char>(word[j]))) {
        case 'e': target = &settings->entries; break;
        case 'f': target = &settings->families; break;
        case 'i': target = &settings->interfaces; break;
        case 'r': target = &settings->repetitions; break;
        default: status = 3; continue;
      }
      // A known letter has to end its word and have a value after it: "-ee 5" gives 4 because
      // another letter follows the first.
      if (word[j + 1] != '\0' || i + 1 >= argc) return 4;
      ++i;
      target->text = argv[i];
      // atoi turns "abc" into 0, which the checks in exercise refuse for entries, repetitions and
      // interfaces.
      target->value = static_cast<unsigned>(std::atoi(argv[i]));
      break;
    }
  }
  return status;
}

// Slot of item n among count: even numbers fill the table from the front, odd ones from the back.
size_t slotOf(size_t n, size_t count) { return n % 2 == 0 ? n / 2 : count - n / 2 - 1; }

// The lookup selects by object, type, interface and annotation, so flags and address are first
// checked here. The lengths are compared before the bytes because memcmp reads
// registered.saddrLength bytes from both sides.
bool sameAsRegistered(const broker_entry& found, const broker_entry& registered) {
  return uuid__equal(&found.object, &registered.object) &&
         uuid__equal(&found.objectType, &registered.objectType) &&
         uuid__equal(&found.interfaceId, &registered.interfaceId) &&
         found.flags == registered.flags &&
         strncmp(found.annotation, registered.annotation, sizeof found.annotation) == 0 &&
         found.saddrLength == registered.saddrLength &&
         std::memcmp(&found.saddr, &registered.saddr, registered.saddrLength) == 0;
}

struct Sums {
  std::time_t insert = 0, insertVerify = 0, remove = 0, removeVerify = 0;
};

// The broker the run looks its entries up in: the default one (null), or this host's local
// broker when a global broker is set but does not answer, as lb__register then records the
// entries with the local broker only.
struct LookupBroker {
  const RpcSocketAddress* address = nullptr;
  uint32_t length = 0;
};

LookupBroker chooseLookupBroker(const LobrexIo& io) {
  uint32_t globalLength = sizeof(RpcSocketAddress), st = 0;
  RpcSocketAddress global{};
  ZOBG0_AgentInqBinding(&global, &globalLength, &st);
  if (st != 0) return {};  // no global broker: the default is the local one
  broker_entry found{};
  uint32_t handle = 0, count = 0;
  // A probe with the test type: an entry and kLbNoMoreEntries both prove that the global broker
  // answered. With any other status the local broker is located, and if that fails too the default
  // stays.
  lb__lookup_type(&lobrexTestType(), &handle, 1, &count, &found, &st);
  ZOBL0_LlbInfo local{};
  if (st == 0 || st == rpc_status::kLbNoMoreEntries || ZOBL0_LocateLLB(&local, 0, 0, 0, 0) != 0) return {};
  std::fprintf(io.err, "Global broker not reached: %s; using the local broker\n", statusText(st).c_str());
  return {local.address, local.length};
}

// Looks the registered entry up by its object, type, interface and annotation in `broker`; at
// most `maximum` (1 or 2) entries land in `found`.
uint32_t lookUp(const LookupBroker& broker, const broker_entry& e, uint32_t maximum, broker_entry* found,
                uint32_t* count) {
  uint32_t handle = 0, st = 0;
  lb__lookup_range(&e.object, &e.objectType, &e.interfaceId, e.annotation, broker.address, broker.length,
                   &handle, maximum, count, found, &st);
  return st;
}

// The passes; answers 0 or the status 14 to 17.
int runPasses(std::vector<broker_entry>& table, unsigned repetitions, const LookupBroker& broker, Sums& sums,
              const LobrexIo& io) {
  const unsigned entries = static_cast<unsigned>(table.size());
  std::time_t start = 0;
  // Ends a step: adds its seconds to its sum and shows the progress text of the next one.
  auto endStep = [&](std::time_t& sum, const char* progress) {
    // One clock reading ends a step and starts the next, so no time is lost between them; writing
    // the progress text counts towards the next step.
    std::time_t now = io.clock();
    sum += now - start;
    start = now;
    std::fputs(progress, io.out);
    std::fflush(io.out);
  };
  for (unsigned pass = 1; pass <= repetitions; ++pass) {
    uint32_t st = 0;
    start = io.clock();
    // The progress texts overwrite one another: seven backspaces take "ing ..." off "inserting
    // ..." before "ed" is added, eight take "ying ..." off "verifying ..." before "ied". A changed
    // text needs the backspaces of the next one recounted.
    std::fprintf(io.out, "%u entries inserting ...", entries);
    std::fflush(io.out);
    for (unsigned slot = 0; slot < entries; ++slot) {
      broker_entry& e = table[slot];
      lb__register(&e.object, &e.objectType, &e.interfaceId, 0, e.annotation, &e.saddr,
                   e.saddrLength, nullptr, &st);
      if (st != 0) {
        std::fprintf(io.err, " failed: %u, %s\n", slot, statusText(st).c_str());
        return 14;
      }
    }
    endStep(sums.insert, "\b\b\b\b\b\b\bed, verifying ...");
    for (unsigned slot = 0; slot < entries; ++slot) {
      // Room for two matches: the first is compared, the second shows in the dump when the check
      // fails.
      broker_entry found[2]{};
      uint32_t count = 0;
      st = lookUp(broker, table[slot], 2, found, &count);
      if (st != 0 || count == 0 || !sameAsRegistered(found[0], table[slot])) {
        LOQ1_Dump("entry 1", &table[slot], sizeof table[slot]);
        LOQ1_Dump("entry 2", found, sizeof found);
        std::fprintf(io.err, " failed: %u, %lu, %s\n", slot, static_cast<unsigned long>(count),
                     statusText(st).c_str());
        return 15;
      }
    }
    endStep(sums.insertVerify, "\b\b\b\b\b\b\b\bied, deleting ...");
    for (unsigned slot = 0; slot < entries; ++slot) {
      lb__unregister(&table[slot], &st);
      if (st != 0) {
        std::fprintf(io.err, "Deletion failed: %s\n", statusText(st).c_str());
        return 16;
      }
    }
    endStep(sums.remove, "\b\b\b\b\b\b\bed, verifying ...");
    for (unsigned slot = 0; slot < entries; ++slot) {
      broker_entry found{};
      uint32_t count = 0;
      st = lookUp(broker, table[slot], 1, &found, &count);
      // Finding nothing is the goal here, so a nonzero status or a count of 0 passes and a found
      // entry ends the run with 17.
      if (st == 0 && count > 0) {
        std::fprintf(io.err, " failed: %u, %s\n", slot, statusText(st).c_str());
        return 17;
      }
    }
    endStep(sums.removeVerify, "");
    std::fprintf(io.out, "\b\b\b\b\b\b\b\bied: pass %u of %u\n", pass, repetitions);
    std::fflush(io.out);
  }
  return 0;
}

void report(unsigned long operations, const Sums& sums, const LobrexIo& io) {
  // A sum of 0 seconds is divided as 1, since the clock counts whole seconds: 10 operations in 0
  // seconds give 10/sec, 1000 in 3 seconds give 333/sec.
  auto rate = [operations](std::time_t sum) {
    return static_cast<unsigned>(operations / static_cast<unsigned long>(sum == 0 ? 1 : sum));
  };
  auto seconds = [](std::time_t sum) { return static_cast<unsigned long>(sum); };
  std::fprintf(io.out, "Repetitions per operation: %lu\n", operations);
  std::fprintf(io.out, "\tInsert: elapsed %lu, %u/sec\n\t\tVerify: elapsed %lu, %u/sec\n",
               seconds(sums.insert), rate(sums.insert), seconds(sums.insertVerify),
               rate(sums.insertVerify));
  std::fprintf(io.out, "\tDelete: elapsed %lu, %u/sec\n\t\tVerify: elapsed %lu, %u/sec\n",
               seconds(sums.remove), rate(sums.remove), seconds(sums.removeVerify),
               rate(sums.removeVerify));
}

// Everything between the orphan clean-ups; answers the status.
int exercise(int argc, char** argv, const uint32_t* families, uint32_t usable, const LookupBroker& broker,
             const LobrexIo& io) {
  Settings settings;
  if (int status = readOptions(argc, argv, &settings); status != 0) {
    std::fputs(kUsage, io.err);
    return status;
  }
  // Built after the options are read, because `bad` is worked out as each row is initialised. The
  // first bad row decides the status. Each message is a format string that must take the text (%s)
  // before the number (%u).
  struct Check {
    const Setting& setting;
    bool bad;
    const char* message;
    int status;
  } checks[] = {
      {settings.entries, settings.entries.value == 0 || settings.entries.value > 10000,
       "Bad entry count: %s (%u)\n", 5},
      {settings.repetitions, settings.repetitions.value == 0 || settings.repetitions.value > 100,
       "Bad repetition count: %s (%u)\n", 6},
      {settings.interfaces, settings.interfaces.value == 0, "Bad interface count: %s (%u)\n", 7},
      {settings.families, settings.families.value > usable, "Bad family count: %s (%u)\n", 8},
  };
  for (const auto& check : checks) {
    if (check.bad) {
      std::fprintf(io.err, check.message, check.setting.text.c_str(), check.setting.value);
      return check.status;
    }
  }
  const unsigned entries = settings.entries.value;
  // The check above keeps the count within `usable`, so families[f] below stays in the filled part
  // of the array.
  const unsigned familyCount = settings.families.value == 0 ? usable : settings.families.value;
  // Capped so that each interface gets at least one entry: the default 39 with 5 entries becomes
  // 5.
  const unsigned interfaceCount = std::min(settings.interfaces.value, entries);

  std::vector<broker_entry> table;
  std::vector<NcsUuid> interfaces;
  try {
    table.resize(entries);
  } catch (const std::bad_alloc&) {
    std::fprintf(io.err, "Too many entries, or not enough storage: %u\n", entries);
    return 9;
  }
  try {
    interfaces.resize(interfaceCount);
  } catch (const std::bad_alloc&) {
    std::fprintf(io.err, "Too many interfaces: %u\n", interfaceCount);
    return 10;
  }
  for (auto& id : interfaces) uuid__gen(&id);

  struct FamilyAddress {
    RpcSocketAddress address{};
    uint32_t length = 0;
  };
  std::vector<FamilyAddress> addresses(familyCount);
  for (unsigned f = 0; f < familyCount; ++f) {
    uint8_t netaddr[kNetaddrMax];
    uint32_t netaddrLength = kNetaddrMax, st = 0;
    socket__inq_my_netaddr(families[f], netaddr, &netaddrLength, &st);
    if (st != 0) {
      std::fprintf(io.err, "No netaddr available: %lu, %s\n", static_cast<unsigned long>(families[f]),
                   statusText(st).c_str());
      return 11;
    }
    FamilyAddress& a = addresses[f];
    a.length = kSocketAddressMax;
    a.address.family = static_cast<uint16_t>(families[f]);
    socket__set_netaddr(&a.address, &a.length, netaddr, netaddrLength, &st);
    if (st != 0) {
      std::fprintf(io.err, "Set netaddr failed: %lu, %s\n", static_cast<unsigned long>(families[f]),
                   statusText(st).c_str());
      return 12;
    }
    socket__set_wk_port(&a.address, &a.length, 1, &st);
    if (st != 0) {
      std::fprintf(io.err, "Set port failed: %lu, %s\n", static_cast<unsigned long>(families[f]),
                   statusText(st).c_str());
      return 13;
    }
  }

  std::fprintf(io.out, "Building %u test entry(s) using %u family(s)\n", entries, familyCount);
  for (unsigned k = 0; k < entries; ++k) {
    // Families and interfaces are dealt out in rotation. With 5 entries, 2 families and 5
    // interfaces, k = 3 gets family 1 and interface 3, and the annotation "lobrex entry 3, 1/2,
    // 3/5".
    unsigned family = k % familyCount, interfaceNumber = k % interfaceCount;
    // For 5 entries, k = 0 to 4 lands in slots 0, 4, 1, 3, 2: each slot is filled exactly once,
    // and the passes, which walk the slots in order, meet the entries in a different order from
    // their numbers.
    broker_entry& e = table[slotOf(k, entries)];
    e = broker_entry{};
    e.interfaceId = interfaces[slotOf(interfaceNumber, interfaceCount)];
    uuid__gen(&e.object);
    char annotation[128];
    int length = std::snprintf(annotation, sizeof annotation, "lobrex entry %u, %u/%u, %u/%u", k,
                               family, familyCount, interfaceNumber, interfaceCount);
    // The entry was zeroed above, so copying at most one byte less than the field holds leaves a
    // terminating zero.
    std::memcpy(e.annotation, annotation,
                std::min<size_t>(static_cast<size_t>(length), sizeof e.annotation - 1));
    e.objectType = lobrexTestType();
    const FamilyAddress& a = addresses[slotOf(family, familyCount)];
    e.saddrLength = a.length;
    e.saddr = a.address;
  }

  Sums sums;
  int status = runPasses(table, settings.repetitions.value, broker, sums, io);
  // The rates divide entries times repetitions, a count that is right only when all passes were
  // completed.
  if (status == 0) report(static_cast<unsigned long>(entries) * settings.repetitions.value, sums, io);
  return status;
}

}  // namespace

const NcsUuid& lobrexTestType() {
  // Built once, on the first call. These bytes have to stay the same from build to build, as a run
  // recognises the left-overs of an earlier one by this type alone.
  static const NcsUuid type = [] {
    const uint8_t bytes[16] = {0xde, 0x17, 0x81, 0x33, 0x00, 0x60, 0x00, 0x00,
                               0x0d, 0x00, 0x00, 0x87, 0x84, 0x00, 0x00, 0x00};
    NcsUuid u;
    std::memcpy(&u, bytes, sizeof u);
    return u;
  }();
  return type;
}

namespace {

// Every run on this host holds a shared lock on "lobrex.<local broker port>.lock" in the
// temporary directory for its whole run; the clean-up removes test entries only while it can
// hold the lock alone, so it never takes the entries of another run that is still going.
class RunLock {
 public:
  RunLock() {
    // An unset or empty TMPDIR falls back to /tmp. The port in the name keeps runs with different
    // local broker ports from sharing a lock.
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                       "/lobrex." + std::to_string(rpcCurrentSettings().brokerPort) + ".lock";
    fileaccess::OpenOptions options;
    options.followLinks = false;
    if (fileaccess::openForWriting(path, true, 0666, &fd_, options) == 0) share();
  }
  // True while no other run holds the lock; the caller then cleans up and calls share().
  bool alone() { return fd_.get() < 0 || ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }
  // Back to the shared lock of a run (a failed attempt to hold it alone may have dropped it).
  void share() {
    // Blocks while another run cleans up under the exclusive lock, so a starting run registers its
    // entries after that clean-up is over.
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_SH);
  }

 private:
  fileaccess::FileDescriptor fd_;
};

RunLock* runLock = nullptr;

// Removes the test entries of `broker`; answers how many.
unsigned removeTestEntries(const LookupBroker& broker, const LobrexIo& io) {
  unsigned removed = 0;
  // Each round removes one entry, so the broker's capacity bounds the rounds.
  for (size_t round = 0; round <= kLbMaxEntries; ++round) {
    broker_entry found{};
    uint32_t handle = 0, count = 0, st = 0;
    // The nil object and interface leave the choice to the test type. The handle starts at 0 in
    // each round because the entry found in the round before has been unregistered.
    lb__lookup_range(&uuid__nil, &lobrexTestType(), &uuid__nil, "", broker.address, broker.length, &handle,
                     1, &count, &found, &st);
    if (st != 0 || count == 0) break;
    lb__unregister(&found, &st);
    if (st != 0) {
      std::fprintf(io.err, "Orphan not deleted: %s\n", statusText(st).c_str());
      // Going on would find the same entry again in the next round.
      break;
    }
    ++removed;
    if (handle == 0) break;
  }
  return removed;
}

}  // namespace

unsigned CleanupOrphans(const LobrexIo& io) {
  if (runLock != nullptr && !runLock->alone()) {
    runLock->share();
    return 0;
  }
  // The default broker, and this host's broker too when a global one is set: entries registered
  // while the global broker did not answer are only there.
  unsigned removed = removeTestEntries({}, io);
  uint32_t length = sizeof(RpcSocketAddress), st = 0;
  RpcSocketAddress global{};
  ZOBG0_AgentInqBinding(&global, &length, &st);
  ZOBL0_LlbInfo local{};
  // Status 0 means that a global broker is set. Without one the default is already the local
  // broker, which has just been searched.
  if (st == 0 && ZOBL0_LocateLLB(&local, 0, 0, 0, 0) == 0) {
    removed += removeTestEntries({local.address, local.length}, io);
  }
  if (runLock != nullptr) runLock->share();
  return removed;
}

int lobrexMain(int argc, char** argv, const LobrexIo& io) {
  RunLock lock;
  runLock = &lock;
  int status = 0;
  // A fault raised in this body comes back as `raised`, so the clean-up and the closing line below
  // still run. A `return` inside leaves just the body, which is why the result goes into the outer
  // `status`.
  uint32_t raised = HOP1_RunInFrame([&] {
    uint32_t families[kMaxFamilies];
    uint32_t usable = kMaxFamilies, st = 0;
    socket__valid_families(&usable, families, &st);
    if (st != 0 || usable == 0) {
      std::fprintf(io.err, "No usable families: %lu, %s\n", static_cast<unsigned long>(usable),
                   statusText(st).c_str());
      status = 1;
      return;
    }
    CleanupOrphans(io);
    status = exercise(argc, argv, families, usable, chooseLookupBroker(io), io);
  });
  if (raised != 0) {
    std::fprintf(io.err, "Fault: %s\n", statusText(raised).c_str());
  }
  // Picks up what a failed pass left registered; after a full run the passes have already
  // unregistered their entries.
  unsigned orphans = CleanupOrphans(io);
  if (orphans > 0) std::fprintf(io.out, "Orphan entry(s): %u removed\n", orphans);
  std::fprintf(io.out, "Testing complete: status %d\n", status);
  std::fflush(io.out);
  // The lock is destroyed on return, and a later call of CleanupOrphans must not reach it through
  // this pointer.
  runLock = nullptr;
  return status;
}
