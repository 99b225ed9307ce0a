/*
 * Turns the DCH's online and offline status texts into running applications whose sources are
 * registered as framework subnodes. A monitor thread waits for the texts and queues each in a lane
 * picked by the first three characters of the application name, so texts of one application run in
 * order while those of others run in parallel. An online reserves a slot, starts a probe thread
 * that builds the definition, waits for it to settle, then records the source and registers its
 * subnode. An offline reverses this and ends the probe when the application itself is removed. The
 * probe list's lock guards the records' list, state and definition; each record has further locks
 * for its init and termination signals.
 */
#include "agent/main/application_probes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <system_error>

#include "agent/core/settings.h"
#include "agent/core/user_data_list.h"
#include "agent/tables/samples_list.h"
#include "platform/agentutil/productspec.h"
#include "platform/dchclient/dch_client.h"
#include "platform/dchshared/zoxa.h"
#include "platform/framework/zil.h"
#include "platform/trace/trace.h"

namespace {

// Names with the same first three characters share one key: PRVA00 and PRVB00 both give PRV, so
// they cannot be online together.
constexpr size_t kApplKeyLength = 3;
constexpr size_t kApplNameMax = 20;
constexpr size_t kAffinityStringLength = 32;
// The 32 characters of the affinity string followed by 11 characters of features.
constexpr size_t kAffinityLength = 43;
// Length of one wait for a definition; the whole wait is this times getWaitUDL() + 1.
constexpr std::chrono::seconds kUDLWait{10};
// Pauses before a definition whose texts could not be fetched is built again.
constexpr std::chrono::milliseconds kRefetchPauseFirst{1000};
// The pause doubles after each failed try: 1, 2, 4, 8, 16 seconds, then stays at 30.
constexpr std::chrono::milliseconds kRefetchPauseLongest{30000};
constexpr const char* kOwnApplication = "DUDIVE";
constexpr const char* kActionNodeMark = "ACT:DUDIVE";

std::string applKeyOf(const std::string& applName) { return applName.substr(0, kApplKeyLength); }

// The online and the clean-up must build this name from the same RR, or the entry added by one
// would not be found by the other.
std::string tableNameOf(const std::string& applName, const std::string& attrGroup,
                        const std::string& RR) {
  return applKeyOf(applName) + ZOXA_ComputeChecksumOnAttrGroup(attrGroup.c_str()) + RR;
}

// Asked once per probe: the offline that removes a probe also ends it.
void requestExit(const std::shared_ptr<applDataStore>& record) {
  {
    // The flag changes under the lock the probe waits with, so the probe cannot test it, miss the
    // notify and sleep on.
    std::lock_guard<std::mutex> guard(record->terminationLock);
    if (record->exitRequested) return;
    record->exitRequested = true;
  }
  LOQ1_TRACE(loq1::kFlow, "Signaling to exit startNewProbe for applName <%s>",
             record->applName.c_str());
  record->terminationCondition.notify_all();
}

// The framework's subnode requests are held pending until AGX_Subnode_SendRequest: the lanes take
// turns, so that one lane's send never applies (or misses) another's requests.
std::mutex& subnodeTurn() {
  // A function-local static is constructed once, on first use, even when several lanes arrive
  // together.
  static std::mutex turn;
  return turn;
}

// A thread that joined itself would deadlock, hence the id check. The callers take the record out
// of the lists under the list's lock first, so that only one thread joins it.
void joinProbe(const std::shared_ptr<applDataStore>& record) {
  if (record->probe.joinable() && record->probe.get_id() != std::this_thread::get_id()) {
    record->probe.join();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// applicationProbeList

applicationProbeList::applicationProbeList(ProbeOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : zox::systemClock()) {
  // An injected builder replaces the real definition. Either may throw std::bad_alloc, which
  // buildDefinition() takes as having no definition.
  if (!options_.buildDefinition) {
    options_.buildDefinition = [](const std::string& applName) {
      return std::make_shared<userDataList>(applName.c_str());
    };
  }
}

// Probe threads hold a raw pointer to this list, so they must all be joined before its members go.
applicationProbeList::~applicationProbeList() { endAllProbes(); }

// Matches by key only, so PRVA finds the definition of PRVA00. Null while the definition is still
// being built. The returned reference keeps the definition alive even if the application goes
// offline meanwhile.
std::shared_ptr<userDataList> applicationProbeList::getUDLPtr(const std::string& applName) {
  const std::string key = applKeyOf(applName);
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& record : records_) {
    if (applKeyOf(record->applName) == key) return record->definition;
  }
  return nullptr;
}

// Matches the whole name, unlike getUDLPtr(), so an application that shares only the key finds
// nothing here.
std::shared_ptr<userDataList> applicationProbeList::getDefinition(const std::string& applName) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& record : records_) {
    if (record->applName == applName) return record->definition;
  }
  return nullptr;
}

// Returns 1 for a duplicate as well as for failed memory. The duplicate check compares the name as
// stored, after it is cut to 20 characters.
int applicationProbeList::addEntry(const std::string& applName) {
  try {
    auto record = std::make_shared<applDataStore>();
    record->applName = applName.substr(0, kApplNameMax);
    record->state = PROBE_NOT_STARTED;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& existing : records_) {
      if (existing->applName == record->applName) return 1;
    }
    records_.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    LOQ1_TRACE(loq1::kError, "Error: allocating applicationProbeListEntry");
    return 1;
  }
  return 0;
}

// The shared pointer stays usable after another thread has erased the record from the list; its
// state and definition must still be accessed under lock_.
std::shared_ptr<applDataStore> applicationProbeList::getApplDataStore(const std::string& applName) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& record : records_) {
    if (record->applName == applName) return record;
  }
  return nullptr;
}

int16_t applicationProbeList::searchProbes(const std::string& applName) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& record : records_) {
    if (record->applName == applName) return record->state;
  }
  return PROBE_NOT_FOUND;
}

// An entry with the very same name is no conflict, so an application never blocks itself.
std::optional<std::string> applicationProbeList::keyTakenBy(const std::string& applName) {
  const std::string key = applKeyOf(applName);
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& record : records_) {
    if (record->applName != applName && applKeyOf(record->applName) == key) {
      return record->applName;
    }
  }
  return std::nullopt;
}

// The state becomes PROBE_STARTED before the thread exists and stays so when its creation fails.
// The caller must then call removeFailed(), or a later online would wait for a definition that no
// one builds.
int applicationProbeList::startNewProbe(const std::string& applName) {
  std::shared_ptr<applDataStore> record = getApplDataStore(applName);
  if (!record) {
    LOQ1_TRACE(loq1::kError, "Error: getApplDataStore <%s> failed.", applName.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    record->state = PROBE_STARTED;
    record->definition.reset();
  }
  try {
    // The thread shares ownership of the record, which therefore outlives its removal from the
    // list while the probe still runs.
    record->probe = std::thread(&applicationProbeList::probeMain, this, record);
  } catch (const std::system_error&) {
    LOQ1_TRACE(loq1::kError, "Error: startNewProbe thread failed creation for application <%s>",
               applName.c_str());
    return 1;
  }
  return 0;
}

// Replaces whatever definition the record holds, without waking the waiters; signalWaiters() does
// that.
int applicationProbeList::setUserDataList(const std::string& applName,
                                          std::shared_ptr<userDataList> definition) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& record : records_) {
    if (record->applName == applName) {
      record->definition = std::move(definition);
      return 0;
    }
  }
  return 1;
}

namespace {

void announce(const std::shared_ptr<applDataStore>& record, userDataList* definition, bool ok) {
  {
    // The definition is marked initialized before initReady is set, so a waiter that sees the flag
    // finds a finished definition. Changing the flags under initLock keeps a waiter from missing
    // the notify.
    std::lock_guard<std::mutex> guard(record->initLock);
    if (ok) {
      if (definition) definition->setInitialized(1);
      record->initReady = true;
      LOQ1_TRACE(loq1::kFlow, "Signaling for userDataList[%s] constructor initialization.",
                 record->applName.c_str());
    } else {
      record->initFailed = true;
    }
  }
  record->initCondition.notify_all();
}

}  // namespace

// Settles the wait of WaitForUDL() from outside the probe. A record without a definition is
// accepted: only the flags are set then.
int applicationProbeList::signalWaiters(const std::string& applName, bool ok) {
  std::shared_ptr<applDataStore> record = getApplDataStore(applName);
  if (!record) {
    LOQ1_TRACE(loq1::kFlow, "No match found using <%s>", applName.c_str());
    return 1;
  }
  std::shared_ptr<userDataList> definition = getDefinition(applName);
  announce(record, definition.get(), ok);
  return 0;
}

// Runs for the whole time the application is online: it builds the definition, publishes it,
// announces the outcome, then sleeps until requestExit(). A failed build takes the same road, so
// its record also has to be released by removeFailed() or endProbe().
void applicationProbeList::probeMain(std::shared_ptr<applDataStore> record) {
  // The probe's own copy: the record's name is not touched again, but the copy keeps the traces
  // independent of it.
  const std::string applName = record->applName;
  int errors = 0;
  std::shared_ptr<userDataList> definition = buildDefinition(record);
  if (!definition) {
    LOQ1_TRACE(loq1::kError,
               "***Error: allocating userDataList for application <%s>, application will not "
               "come online.",
               applName.c_str());
    errors = 1;
  } else if (definition->getError() != 0) {
    LOQ1_TRACE(loq1::kError, "***Error: invalid userDataList for application <%s>",
               applName.c_str());
    errors = 1;
  }
  if (errors == 0) {
    {
      // Published before the announcement, because the online calls getDefinition() as soon as its
      // wait ends.
      std::lock_guard<std::mutex> guard(lock_);
      record->definition = definition;
    }
    announce(record, definition.get(), true);
  } else {
    // Fail at once: the online waiting for this definition gives up now and frees the slot.
    announce(record, nullptr, false);
  }

  {
    // The predicate also covers an exit requested before the probe got here, as happens when the
    // online timed out during a long build.
    std::unique_lock<std::mutex> guard(record->terminationLock);
    record->terminationCondition.wait(guard, [&] { return record->exitRequested; });
  }
  LOQ1_TRACE(loq1::kFlow, "Exit signal received for applName <%s>", applName.c_str());
  {
    // From here on lookups return null, even if someone else still holds a reference to the
    // definition.
    std::lock_guard<std::mutex> guard(lock_);
    record->definition.reset();
  }
  // The probe's reference goes; the last holder (maybe a framework thread still reading the
  // application's files) destroys the definition, which stops its data-arrival threads.
  definition.reset();
  LOQ1_TRACE(loq1::kFlow, "Leaving startNewProbe for applName <%s> errors=%d", applName.c_str(),
             errors);
  // Set as the last act, so joinRetired(false) can join this thread without a noticeable wait.
  record->probeEnded = true;
}

// Returns null when memory ran out or the list was interrupted, otherwise the last definition
// built, which may carry an error. The caller must therefore check both the pointer and
// getError().
std::shared_ptr<userDataList> applicationProbeList::buildDefinition(
    const std::shared_ptr<applDataStore>& record) {
  const std::string& applName = record->applName;
  // The online waits this long for the definition (WaitForUDL): tries beyond it help no one.
  const zox::Clock::TimePoint givenUp = clock_.now() + kUDLWait * (getWaitUDL() + 1);
  std::chrono::milliseconds pause = kRefetchPauseFirst;
  for (int failures = 0;; ++failures) {
    std::shared_ptr<userDataList> definition;
    try {
      // After an interrupt no new build starts; the definition stays null and the test below
      // returns it.
      if (!interrupted_.load()) definition = options_.buildDefinition(applName);
    } catch (const std::bad_alloc&) {
      definition.reset();
    }
    // Only a definition whose texts could not be fetched is worth another try; any other error
    // would come out the same, so it is returned at once.
    if (!definition || definition->getError() == 0 || !definition->definitionNotFetched()) {
      if (definition && definition->getError() == 0 && failures > 0) {
        LOQ1_TRACE(loq1::kError, "Note: definition of application <%s> fetched after %d failed tries",
                   applName.c_str(), failures);
      }
      return definition;
    }
    // A pause that would reach the limit is not begun. With getWaitUDL() at 0 the limit is 10
    // seconds: quick failures are tried at 0, 1, 3 and 7 seconds, and the next pause of 8 would
    // end at 15, so the fourth failure is returned.
    if (interrupted_.load() || clock_.now() + pause >= givenUp) return definition;
    LOQ1_TRACE(loq1::kError,
               "Error: definition of application <%s> could not be fetched (try %d); trying again "
               "in %lld seconds",
               applName.c_str(), failures + 1, static_cast<long long>(pause.count() / 1000));
    if (!pauseProbe(record, pause)) return definition;
    pause = std::min(pause * 2, kRefetchPauseLongest);
  }
}

// Returns false when the list was interrupted, which tells the builder to give up instead of
// trying again.
bool applicationProbeList::pauseProbe(const std::shared_ptr<applDataStore>& record,
                                      std::chrono::milliseconds duration) {
  if (clock_.isReal()) {
    // interrupt() wakes the init condition of every record.
    std::unique_lock<std::mutex> guard(record->initLock);
    // The predicate looks only at the interrupt, so any other wake-up of this condition does not
    // cut the pause short.
    record->initCondition.wait_for(guard, duration, [this] { return interrupted_.load(); });
  } else if (!interrupted_.load()) {
    clock_.sleepFor(duration);
  }
  return !interrupted_.load();
}

// Returns 0 once the definition is ready and 1 when the build failed, the list was interrupted,
// the time ran out or the record is unknown. With getWaitUDL() at 2 there are three waits of 10
// seconds, two ending in a warning and the last in the error.
int applicationProbeList::WaitForUDL(const std::string& applName) {
  std::shared_ptr<applDataStore> record = getApplDataStore(applName);
  if (!record) {
    LOQ1_TRACE(loq1::kFlow, "No match found using <%s>", applName.c_str());
    return 1;
  }
  // To be called only with initLock held, since announce() writes both flags under it.
  auto settled = [&] {
    return record->initReady || record->initFailed || interrupted_.load();
  };
  const int32_t maxTimeouts = getWaitUDL();
  int32_t timeouts = 0;
  std::unique_lock<std::mutex> guard(record->initLock);
  while (!settled()) {
    LOQ1_TRACE(loq1::kFlow, "Waiting for userDataInfo constructor for applName <%s>",
               applName.c_str());
    const zox::Clock::TimePoint deadline = clock_.now() + kUDLWait;
    if (clock_.isReal()) {
      // Returns at the deadline or as soon as the predicate holds; a spurious wake-up goes back to
      // waiting for the same deadline.
      record->initCondition.wait_until(guard, deadline, settled);
    } else {
      // An injected clock moves only when a test moves it or a pause moves it: each step gives
      // the probe a short real wait, then pauses on the clock.
      while (!settled() && clock_.now() < deadline) {
        record->initCondition.wait_for(guard, std::chrono::milliseconds(1), settled);
        if (settled()) break;
        // announce() needs this lock, so it must be free while the clock sleeps, or the probe
        // could not report.
        guard.unlock();
        clock_.sleepFor(std::chrono::milliseconds(100));
        guard.lock();
      }
    }
    if (settled()) break;
    // Each timeout uses up one allowance and starts a new deadline; when none is left the wait
    // fails.
    if (timeouts < maxTimeouts) {
      ++timeouts;
      LOQ1_TRACE(loq1::kError,
                 "Warning: pthread_cond_wait timeout - errno=%d waitAttempts=%d for application "
                 "<%s>",
                 11, timeouts, applName.c_str());
      continue;
    }
    LOQ1_TRACE(loq1::kError,
               "Error: pthread_cond_wait failed. rc=%d errno=%d waitAttempts=%d for application "
               "<%s>",
               1, 11, timeouts, applName.c_str());
    return 1;
  }
  // The loop also ends on an interrupt, where neither flag need be set, so not being ready has to
  // count as failure too.
  if (record->initFailed || !record->initReady) return 1;
  LOQ1_TRACE(loq1::kFlow, "UDL completion signal received for applName <%s>", applName.c_str());
  return 0;
}

// Returns 1 when the application is unknown, 0 when it stays and -1 when it was removed and its
// probe asked to end. On -1 a caller that passes `removed` takes over the record and must join its
// probe; otherwise the probe goes to retired_ and is joined later. The slot count is left to the
// caller.
int applicationProbeList::cleanUp(const std::string& applName, const std::string& attrGroup,
                                  const std::string& RR, const std::string& sourceName,
                                  std::shared_ptr<applDataStore>* removed) {
  samplesList* samples = getSamplesList();
  std::shared_ptr<applDataStore> record;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = records_.begin();
    while (found != records_.end() && (*found)->applName != applName) ++found;
    if (found == records_.end()) return 1;
    if (samples != nullptr) {
      if (XO_Debug() == 1) samples->printList();
      // A result other than 0 keeps the application online. This runs with lock_ held, and
      // std::mutex is not recursive, so nothing reached from here may call back into this list.
      if (samples->removeEntry(applKeyOf(applName), tableNameOf(applName, attrGroup, RR),
                               sourceName) != 0) {
        return 0;
      }
    }
    record = *found;
    records_.erase(found);
    // Destroying a std::thread that is still joinable ends the process, so a record nobody takes
    // over must be kept until it is joined.
    if (removed == nullptr) retired_.push_back(record);
  }
  // Asked outside lock_, which the probe needs on its way out to drop its definition.
  requestExit(record);
  if (removed != nullptr) *removed = std::move(record);
  return -1;
}

// Takes the application out of the list so that a later online finds PROBE_NOT_FOUND and starts
// afresh. Returns 0 only to the caller that really removed it; that caller gives the slot back.
int applicationProbeList::removeFailed(const std::string& applName) {
  std::shared_ptr<applDataStore> record;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = records_.begin();
    while (found != records_.end() && (*found)->applName != applName) ++found;
    if (found == records_.end()) return 1;
    record = *found;
    // The record may still be shared with its probe, so its state is settled here before it leaves
    // the list.
    record->state = PROBE_ENDED_IN_ERRORS;
    records_.erase(found);
  }
  requestExit(record);
  bool failed;
  {
    std::lock_guard<std::mutex> guard(record->initLock);
    failed = record->initFailed;
  }
  // The second case is a probe whose thread was never created; the join does nothing then.
  if (failed || !record->probe.joinable()) {
    // The probe has given up already and ends at once.
    joinProbe(record);
  } else {
    // Still building (a wait that timed out): joined once it has ended.
    std::lock_guard<std::mutex> guard(lock_);
    // Joining here would hold up the lane for as long as the build takes.
    retired_.push_back(record);
  }
  return 0;
}

// The record must already be out of the list. Blocks until the probe has dropped its definition
// and returned, so the caller must not hold lock_.
void applicationProbeList::endProbe(const std::shared_ptr<applDataStore>& record) {
  if (!record) return;
  requestExit(record);
  joinProbe(record);
}

// With `all` false only probes that have reported their end are collected, so the call is quick
// enough for the start of every online; with `all` true it waits for those still building.
void applicationProbeList::joinRetired(bool all) {
  std::vector<std::shared_ptr<applDataStore>> ending;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || (*it)->probeEnded.load()) {
        ending.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after lock_ is released: a probe that is ending takes that lock itself, and joining
  // under it would deadlock.
  for (const auto& record : ending) joinProbe(record);
}

void applicationProbeList::endAllProbes() {
  // Must come before the lists are emptied, because interrupt() finds the waiting probes through
  // them.
  interrupt();
  std::vector<std::shared_ptr<applDataStore>> ending;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending.assign(records_.begin(), records_.end());
    ending.insert(ending.end(), retired_.begin(), retired_.end());
    records_.clear();
    retired_.clear();
  }
  // All probes are asked to end before the first one is joined, so they wind down side by side
  // rather than one after another.
  for (const auto& record : ending) requestExit(record);
  for (const auto& record : ending) joinProbe(record);
  active_ = 0;
}

// Counts and checks in one atomic step. With a maximum of 2 and 1 active, two lanes may both read
// 1; one sets 2, the other's exchange fails, reloads 2 and is refused. Each true result must be
// matched by addActive(-1) when the application ends or fails.
bool applicationProbeList::reserveActive(int maximum) {
  int active = active_.load();
  do {
    if (active >= maximum) return false;
  } while (!active_.compare_exchange_weak(active, active + 1));
  return true;
}

// Nothing here clears the flag again, so the list builds no further definitions after this call.
void applicationProbeList::interrupt() {
  interrupted_.store(true);
  std::vector<std::shared_ptr<applDataStore>> records;
  {
    // The records are copied so that lock_ is no longer held when each record's initLock is taken.
    std::lock_guard<std::mutex> guard(lock_);
    records.assign(records_.begin(), records_.end());
    records.insert(records.end(), retired_.begin(), retired_.end());
  }
  for (const auto& record : records) {
    // Under the init lock: a wait that has just looked at the flag is asleep before the signal.
    std::lock_guard<std::mutex> guard(record->initLock);
    record->initCondition.notify_all();
  }
  // A probe that is waiting for the DCH's answer sleeps on no condition of ours and has to be
  // released separately.
  dcCancelInformationRequests();
}

// Counts the listed applications only; probes in retired_ that are still ending are left out, and
// the number may differ from activeApplications() while an online is under way.
uint32_t applicationProbeList::getNoOfElements() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(records_.size());
}

void applicationProbeList::printList() {
  std::lock_guard<std::mutex> guard(lock_);
  LOQ1_TRACE(loq1::kFlow, "applicationProbeList @%p", static_cast<void*>(this));
  int count = 0;
  for (const auto& record : records_) {
    ++count;
    LOQ1_TRACE(loq1::kFlow, "  %d: applName <%s> state %d userDataList @%p", count,
               record->applName.c_str(), record->state,
               static_cast<void*>(record->definition.get()));
  }
}

// ---------------------------------------------------------------------------------------------
// Online and offline processing

std::optional<std::string> subnodeAffinity() {
  // The result has 43 characters: the affinity at 0 to 31, the features at 32 to 42, and NULs
  // wherever either is shorter.
  std::optional<std::string> affinity = ZOX0_QueryProductSpec(7);
  std::optional<std::string> features;
  if (isPersonalityMode()) {
    features = ZOX0_QueryProductSpec(8);
    if (!features) {
      features = "00000000000";
      LOQ1_TRACE(loq1::kFlow, "Using default affinity features <%s>", features->c_str());
    }
  } else if (ZOX0_QueryProductSpec(45).has_value()) {
    features = "0000000u071";
  } else {
    features = "0000000m071";
    LOQ1_TRACE(loq1::kFlow, "I18N feature bit removed");
  }
  // Every branch above sets the features, so a null result means the affinity query gave nothing.
  if (!affinity || !features) return std::nullopt;
  std::string result(kAffinityLength, '\0');
  // Replaces exactly as many characters as it inserts, so the features always begin at 32: an
  // affinity of 20 characters leaves NULs at 20 to 31.
  result.replace(0, std::min(affinity->size(), kAffinityStringLength),
                 affinity->substr(0, kAffinityStringLength));
  result.replace(kAffinityStringLength, kAffinityLength - kAffinityStringLength,
                 features->substr(0, kAffinityLength - kAffinityStringLength));
  // Features shorter than 11 characters shorten the string in the step above; this pads it back to
  // 43.
  result.resize(kAffinityLength, '\0');
  return result;
}

namespace {

// Registers the source's subnode with the framework unless it is registered already or is the
// agent's own action node. 0, or 1 when the framework refused it.
int registerSubnode(samplesList& samples, const std::string& subnode, const std::string& attrGroup,
                    const std::string& applName, const userDataList& definition,
                    const std::string& hostAddr, const char* hostInfo,
                    const std::string& affinity) {
  // Held from the status check to the send, so two lanes cannot both find the same subnode
  // unregistered, and one lane's send cannot carry another's half-made requests.
  std::lock_guard<std::mutex> turn(subnodeTurn());
  // Status 3 means registered. Further attribute groups of a source can lead to the same subnode,
  // which must not be registered twice.
  if (samples.getSubnodeStatus(subnode) == 3) {
    if (attrGroup.empty()) {
      LOQ1_TRACE(loq1::kFlow,
                 "Note: Ignoring subnode <%s> registration request.  Subnode already registered.",
                 subnode.c_str());
    } else {
      LOQ1_TRACE(loq1::kFlow,
                 "Note: Ignoring subnode <%s> attrGroup <%s> registration request.  Subnode "
                 "already registered.",
                 subnode.c_str(), attrGroup.c_str());
    }
    samples.markSubnodeRegistered(subnode);
    return 0;
  }
  if (subnode.find(kActionNodeMark) != std::string::npos) {
    LOQ1_TRACE(loq1::kFlow, "Skipping subnode registration of Action Node Name <%s>",
               subnode.c_str());
    return 0;
  }
  std::string productCode = definition.getProductCode();
  // A definition without a product code registers under its application name instead.
  if (productCode.empty()) productCode = applName.substr(0, kApplNameMax);
  if (AGX_Subnode_Register(subnode.c_str(), affinity.c_str(), productCode.c_str(),
                           definition.getVersion()) == zil::kSubnodeFailed) {
    LOQ1_TRACE(loq1::kError, "Error: Subnode <%s> register failed.", subnode.c_str());
    return 1;
  }
  // A failure here is only traced: the subnode is still registered, without its host data.
  if (AGX_SubnodeRegisterHost(subnode.c_str(), hostInfo, 0, hostAddr.c_str()) != 0) {
    if (hostInfo != nullptr) {
      LOQ1_TRACE(loq1::kError,
                 "Error: AGX_SubnodeRegisterHost for subnode <%s> hostAddr <%s> hostInfo <%s> "
                 "failed",
                 subnode.c_str(), hostAddr.c_str(), hostInfo);
    } else {
      LOQ1_TRACE(loq1::kError, "Error: AGX_SubnodeRegisterHost for subnode <%s> hostAddr <%s> failed",
                 subnode.c_str(), hostAddr.c_str());
    }
  }
  // The registration is only pending until this send, so a failed send counts as a failed
  // registration and the subnode stays unmarked.
  if (AGX_Subnode_SendRequest() == 1) {
    LOQ1_TRACE(loq1::kError, "Error: AGX_Subnode_SendRequest/Register failed.");
    return 1;
  }
  // Only now: a registration that failed is tried again by the next online of the source.
  samples.markSubnodeRegistered(subnode);
  return 0;
}

// Deletes the subnode of the application's prior release when the release changed.
void deletePriorReleaseSubnode(const userDataList& definition, const std::string& applName,
                               const std::string& attrGroup, const std::string& sourceName,
                               const std::string& RR, const char* suffix) {
  const std::string prior = definition.getPriorVersion();
  // Only a text of at least 6 characters is used. Its release is the two characters after the
  // first three: ABC0512 gives 05.
  if (prior.size() < 6) return;
  const std::string priorRR = prior.substr(3, 2);
  if (priorRR == RR) return;
  LOQ1_TRACE(loq1::kFlow, "Application versions (RR part) have changed.");
  std::string oldSubnode;
  // The plain form is source, colon, application and release: prov1, PRVA and 00 make
  // prov1:PRVA00, 12 characters. A name that would exceed the limit is built by
  // ZOXA_SetSubnodeName instead.
  if (sourceName.size() + applName.size() + priorRR.size() + 1 <= kSubnodeNameMax) {
    oldSubnode = sourceName + ":" + applName + priorRR;
  } else {
    char name[kSubnodeNameMax + 1] = {};
    if (ZOXA_SetSubnodeName(applName.c_str(), attrGroup.c_str(), sourceName.c_str(),
                            priorRR.c_str(), name, nullptr, suffix) != 0) {
      return;
    }
    oldSubnode = name;
  }
  // registerSubnode() has released the turn by now; the mutex is not recursive, so this must not
  // be called with it held. Failures are only warnings, as the new release is registered already.
  std::lock_guard<std::mutex> turn(subnodeTurn());
  if (AGX_Subnode_Delete(oldSubnode.c_str()) == zil::kSubnodeFailed) {
    LOQ1_TRACE(loq1::kError, "Warning: Subnode <%s> delete failed.", oldSubnode.c_str());
  } else if (AGX_Subnode_SendRequest() == 1) {
    LOQ1_TRACE(loq1::kError, "Warning: AGX_Subnode_SendRequest/Delete failed.");
  }
}

}  // namespace

// Returns 0 when the source is online or was deliberately skipped, 1 on failure and -1 when a new
// application exceeds the maximum. It blocks while the definition is built, which is why it runs
// in a lane and not on the monitor's thread.
int processOnline(const std::string& applName, const std::string& attrGroup,
                  const std::string& sourceName, const std::string& hostAddr,
                  const char* hostInfo, const std::string& affinity) {
  applicationProbeList* probes = getApplicationProbeList();
  samplesList* samples = getSamplesList();
  if (probes == nullptr || samples == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: the probe or sources registry does not exist.");
    return 1;
  }
  if (!ZOX0_QueryProductSpec(14).has_value() && applName == kOwnApplication) {
    if (attrGroup.empty()) {
      LOQ1_TRACE(loq1::kFlow, "Note: Skipping online processing for application <DUDIVE>");
    } else {
      LOQ1_TRACE(loq1::kFlow,
                 "Note: Skipping online processing for application <DUDIVE> attribute group <%s>",
                 attrGroup.c_str());
    }
    return 0;
  }
  // Clears away probes of earlier failed onlines that have ended since, without waiting for those
  // still building.
  probes->joinRetired(false);

  int16_t state = probes->searchProbes(applName);
  // Lanes of other applications count at the same time: the count is taken in one step.
  bool reserved = false;
  switch (state) {
    case PROBE_NOT_FOUND:
      // The slot is taken before the record is added, so a refused application leaves nothing
      // behind. Every failure below has to give the slot back.
      if (!probes->reserveActive(getMaxApplications())) {
        LOQ1_TRACE(loq1::kError, "Error: Maximum<%d> number of applications allowed have been started.",
                   getMaxApplications());
        return -1;
      }
      reserved = true;
      // Texts with the same key go through one lane, so no rival online of this key can come
      // between this check and addEntry().
      if (std::optional<std::string> other = probes->keyTakenBy(applName)) {
        // Both would write the same work, CAT, ATR and ODI files and share one key for lookups.
        LOQ1_TRACE(loq1::kError,
                   "Error: application <%s> has the application key <%s> of application <%s>, "
                   "which is online; <%s> does not come online.",
                   applName.c_str(), applKeyOf(applName).c_str(), other->c_str(),
                   applName.c_str());
        probes->addActive(-1);
        return 1;
      }
      if (probes->addEntry(applName) != 0) {
        LOQ1_TRACE(loq1::kError, "Error: adding entry for applName <%s>", applName.c_str());
        probes->addActive(-1);
        return 1;
      }
      [[fallthrough]];
    case PROBE_NOT_STARTED:
      // An application that falls through from the case above has its slot already; only a record
      // that was merely listed takes one here.
      if (!reserved && !probes->reserveActive(getMaxApplications())) {
        LOQ1_TRACE(loq1::kError, "Error: Maximum<%d> number of applications allowed have been started.",
                   getMaxApplications());
        return 1;
      }
      if (probes->startNewProbe(applName) != 0) {
        // The record already says PROBE_STARTED although no thread runs; left in the list it would
        // make later onlines wait in vain.
        probes->removeFailed(applName);
        probes->addActive(-1);
        return 1;
      }
      break;
    // Another source or attribute group brought the application up. The wait below returns at once
    // if the definition is ready.
    case PROBE_STARTED:
      break;
    case PROBE_ENDED_IN_ERRORS:
      LOQ1_TRACE(loq1::kError, "CASE - PROBE_ENDED_IN_ERRORS for application <%s>",
                 applName.c_str());
      return 1;
    default:
      LOQ1_TRACE(loq1::kError, "Error: unrecognized CASE %d", state);
      return 1;
  }
  if (XO_Debug() == 1) probes->printList();

  int rc = probes->WaitForUDL(applName);
  // Only a caller for whom removeFailed() finds the record gives the slot back, so the count drops
  // once per application.
  if (rc != 0) {
    LOQ1_TRACE(loq1::kError, "Error: WaitForUDL failed, rc: %d", rc);
    // The slot is freed at once, so that a later online tries again.
    if (probes->removeFailed(applName) == 0) probes->addActive(-1);
    return 1;
  }
  std::shared_ptr<userDataList> definition = probes->getDefinition(applName);
  if (!definition) {
    LOQ1_TRACE(loq1::kError, "Error: getUDLPtr <%s> failed.", applName.c_str());
    return 1;
  }

  const std::string applKey = applKeyOf(applName);
  // A newly opened wait replays the sources that are online, so the same text can come again. An
  // entry without status 3 is not skipped: its registration failed earlier and is tried again.
  if (std::shared_ptr<samplesListEntry> entry =
          samples->getSamplesListEntry(applKey, attrGroup, sourceName)) {
    if (entry->getSubnodeStatus() == 3) {
      LOQ1_TRACE(loq1::kFlow,
                 "Note: Skipping duplicate online processing for applName <%s> attrGroup <%s> "
                 "source <%s>",
                 applName.c_str(), attrGroup.c_str(), sourceName.c_str());
      return 0;
    }
  }

  const std::string RR = definition->getRelease();
  const std::string tableName = tableNameOf(applName, attrGroup, RR);
  userDataListEntry* groupEntry = definition->getUserDataListEntry(attrGroup.c_str());
  // An attribute group the definition does not know has no suffix but still goes on.
  const char* suffix = groupEntry != nullptr ? groupEntry->getSubnodeSuffix() : nullptr;
  std::optional<std::string> subnode =
      samples->onlineEntry(applName, tableName, attrGroup, RR, sourceName, suffix);
  if (!subnode) {
    LOQ1_TRACE(loq1::kError,
               "Error: samplesList::onlineEntry failed for applName <%s> tableName <%s> attrGroup "
               "<%s>",
               applName.c_str(), tableName.c_str(), attrGroup.c_str());
    return 1;
  }
  // On failure the source's entry stays listed but unmarked, which lets a repeated online pass the
  // duplicate check above.
  if (registerSubnode(*samples, *subnode, attrGroup, applName, *definition, hostAddr, hostInfo,
                      affinity) != 0) {
    return 1;
  }
  // Comes last, so the old release's subnode is deleted only after the new one has been dealt with
  // successfully.
  deletePriorReleaseSubnode(*definition, applName, attrGroup, sourceName, RR, suffix);
  return 0;
}

// The order matters: the release comes from the definition and the subnode name from the source's
// entry, and cleanUp() may remove both. An application that is unknown or has no definition yet
// counts as done and returns 0.
int processOffline(const std::string& applName, const std::string& attrGroup,
                   const std::string& sourceName, const std::string& affinity) {
  (void)affinity;
  applicationProbeList* probes = getApplicationProbeList();
  samplesList* samples = getSamplesList();
  if (probes == nullptr || samples == nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: the probe or sources registry does not exist.");
    return 1;
  }
  const std::string applKey = applKeyOf(applName);
  // By exact name: an application refused for its key must not take another's sources offline.
  std::shared_ptr<userDataList> definition = probes->getDefinition(applName);
  if (!definition) {
    LOQ1_TRACE(loq1::kFlow, "Warning: getUDLPtr failed for [%s/%s/%s]", applName.c_str(),
               attrGroup.c_str(), sourceName.c_str());
    return 0;
  }
  const std::string RR = definition->getRelease();
  // Holding this reference further would keep the definition and its data-arrival threads alive
  // beyond the end of the probe below.
  definition.reset();
  std::string subnode;
  int result = samples->getSubnodeName(applKey, sourceName, attrGroup, RR, &subnode);
  if (result != 0) {
    LOQ1_TRACE(loq1::kError, "Error: Returned from getSubnodeName[%s/%s/%s/%s]", applKey.c_str(),
               sourceName.c_str(), attrGroup.c_str(), RR.c_str());
    return result;
  }
  if (subnode.empty()) {
    LOQ1_TRACE(loq1::kError, "Error: subNodeNamePtr=NULL");
    return 1;
  }
  samples->removeDeferredReportRequests(applKey, attrGroup, sourceName);
  // The entry going offline is still counted, so 1 means it is the last. With two groups online
  // the first offline sees 2 and keeps the subnode; the second sees 1 and deregisters it.
  int count = samples->countOfAttrGroups(applKey, sourceName);
  if (count <= 1) {
    std::lock_guard<std::mutex> turn(subnodeTurn());
    if (subnode.find(kActionNodeMark) != std::string::npos) {
      LOQ1_TRACE(loq1::kFlow, "Skipping subnode deregistration of Action Node Name <%s>",
                 subnode.c_str());
    } else if (AGX_Subnode_Deregister(subnode.c_str()) == zil::kSubnodeFailed) {
      LOQ1_TRACE(loq1::kError, "Warning: Subnode <%s> deregister failed.", subnode.c_str());
    } else {
      LOQ1_TRACE(loq1::kFlow, "Subnode <%s> deregistered.", subnode.c_str());
      if (AGX_Subnode_SendRequest() == 1) {
        LOQ1_TRACE(loq1::kError, "Warning: AGX_Subnode_SendRequest/deregister failed.");
      }
    }
  } else {
    LOQ1_TRACE(loq1::kFlow, "Note: Subnode <%s> not deregistered because it had %d sources still online.",
               subnode.c_str(), count);
  }

  std::shared_ptr<applDataStore> removed;
  int cleaned = probes->cleanUp(applName, attrGroup, RR, sourceName, &removed);
  if (cleaned < 0) {
    // The probe ends at once; joining it here keeps an online that follows from ever meeting it.
    applicationProbeList::endProbe(removed);
    // The slot is returned only after the probe has been joined, so a new application cannot take
    // it while the old one is still running.
    probes->addActive(-1);
    LOQ1_TRACE(loq1::kFlow, "Application <%s> removed. Number of applications currently active: %d",
               applName.c_str(), probes->activeApplications());
  } else if (cleaned > 0) {
    LOQ1_TRACE(loq1::kError, "Error: cleanUp[%s/%s/%s/%s]", applName.c_str(), attrGroup.c_str(),
               RR.c_str(), sourceName.c_str());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The provider-status monitor

namespace {

// Ends the process without running destructors or exit handlers, so the streams are flushed by
// hand first.
void endAgent(int code) {
  std::fflush(stderr);
  std::fflush(stdout);
  ::sleep(1);
  std::_Exit(code);
}

// The fields of a text that does not split into a status, for the parse error.
void traceFields(const std::string& text) {
  static const char* const kNames[] = {"applName", "attrGroup", "sourceName", "hostAddr",
                                       "hostInfo", "requestType"};
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) break;
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // The rest after the fifth comma becomes the sixth field, further commas included. With fewer
  // commas the last piece is not listed: PRVA,G1,prov1 shows PRVA and G1 and the other fields as
  // missing.
  if (start <= text.size() && fields.size() == 5) fields.push_back(text.substr(start));
  LOQ1_TRACE(loq1::kError, "Error: parsing DP status message:");
  for (size_t i = 0; i < 6; ++i) {
    const bool present = i < fields.size() && !fields[i].empty();
    LOQ1_TRACE(loq1::kError, "  %s <%s>", kNames[i], present ? fields[i].c_str() : "<NULL>");
  }
}

}  // namespace

DPStatusMonitor::DPStatusMonitor(MonitorOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : zox::systemClock()) {
  // The default never returns, but an injected handler may, so the code that calls it has to
  // return afterwards.
  if (!options_.fatal) options_.fatal = endAgent;
  if (options_.maxFailures < 1) options_.maxFailures = 1;
}

DPStatusMonitor::~DPStatusMonitor() { stop(); }

// Works once: refused while a thread is still joinable and after stop(), since stopping_ is never
// reset here.
int DPStatusMonitor::start() {
  if (thread_.joinable() || stopping_.load()) return 1;
  try {
    thread_ = std::thread([this] { monitorDPStatus(*this); });
  } catch (const std::system_error&) {
    LOQ1_TRACE(loq1::kError, "Error: monitorDPStatus thread failed creation");
    return 1;
  }
  return 0;
}

// Ends the monitor's thread first, so no new lanes appear, then releases whatever the lanes wait
// for and joins them. A second call finds nothing left to join.
void DPStatusMonitor::stop() {
  {
    // openWait() and closeWait() change wait_ under the same mutex, so the wait cannot be
    // destroyed during the cancel, and one opened afterwards sees stopping_ and is dropped.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    if (wait_ != nullptr) dc_waitForDPStatusCancel(wait_);
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // A lane may wait for a definition, or its probe for the DCH's answer: neither outlasts stop.
  bool lanesLeft;
  {
    std::lock_guard<std::mutex> guard(lanesMutex_);
    lanesLeft = !lanes_.empty();
  }
  // Interrupting the probe list is final for that list, so it is done only when a lane could still
  // be waiting.
  if (lanesLeft) {
    if (applicationProbeList* probes = getApplicationProbeList()) probes->interrupt();
  }
  joinLanes(true);
}

// Called on the monitor's thread; it only queues the text, so a slow online of one application
// does not delay the others.
void DPStatusMonitor::dispatch(const std::string& text, const std::string& affinity) {
  std::optional<DchDPStatus> status = dcSplitDPStatus(text);
  if (!status) {
    processStatusText(text, affinity);  // traces why it does not split
    return;
  }
  lastApplName_ = status->applName;
  // Joins lanes that have run dry. It takes lanesMutex_ itself and therefore has to come before
  // the guard below.
  joinLanes(false);
  const std::string key = applKeyOf(status->applName);
  std::lock_guard<std::mutex> guard(lanesMutex_);
  Lane& lane = lanes_[key];
  lane.texts.push_back(text);
  // A running lane will pick the text up: runLane() finds the queue empty and clears `running` in
  // one step under this mutex, so no text falls in between.
  if (lane.running) return;
  if (lane.thread.joinable()) lane.thread.join();  // ended: it no longer touches the lane
  lane.running = true;
  try {
    lane.thread = std::thread([this, key, affinity] { runLane(key, affinity); });
  } catch (const std::system_error&) {
    LOQ1_TRACE(loq1::kError, "Error: thread for the provider-status texts of <%s> failed creation",
               key.c_str());
    // The queued texts are dropped, and with the flag cleared the next text for this key tries to
    // start a thread again.
    lane.running = false;
    lane.texts.clear();
  }
}

void DPStatusMonitor::runLane(const std::string& key, const std::string& affinity) {
  for (;;) {
    std::string text;
    {
      std::lock_guard<std::mutex> guard(lanesMutex_);
      // The entry is sure to exist: joinLanes() erases running lanes only after it has joined
      // their threads.
      Lane& lane = lanes_[key];
      // On stop the texts still queued are dropped; the one in progress is finished first.
      if (lane.texts.empty() || stopping_.load()) {
        lane.texts.clear();
        lane.running = false;
        return;
      }
      text = std::move(lane.texts.front());
      lane.texts.pop_front();
    }
    // Runs without lanesMutex_, so the monitor can go on queueing during a long online.
    processStatusText(text, affinity);
  }
}

// With `all` false only lanes that are no longer running are joined and erased, which does not
// wait for work in progress; with `all` true it waits for every lane.
void DPStatusMonitor::joinLanes(bool all) {
  // A lane's entry stays until its thread is joined: the thread still marks it idle at its end.
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> guard(lanesMutex_);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (all) {
        if (it->second.thread.joinable()) ending.push_back(std::move(it->second.thread));
        ++it;
      } else if (!it->second.running) {
        if (it->second.thread.joinable()) ending.push_back(std::move(it->second.thread));
        it = lanes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the mutex, because a lane needs it to mark itself idle before it ends.
  for (std::thread& thread : ending) thread.join();
  if (all) {
    std::lock_guard<std::mutex> guard(lanesMutex_);
    lanes_.clear();
  }
}

// Returns null both when the DCH gives no wait and when the monitor is stopping; the caller tells
// them apart with stopping().
DchWait* DPStatusMonitor::openWait() {
  DchWait* wait = dc_waitForDPStatusInitialize();
  std::lock_guard<std::mutex> guard(mutex_);
  if (wait == nullptr) return nullptr;
  // A stop() that came during the initialization found no wait to cancel, so the new one must not
  // be handed out: nobody would wake it.
  if (stopping_.load()) {
    dc_waitForDPStatusDestroy(wait);
    return nullptr;
  }
  wait_ = wait;
  ++waitsOpened_;
  return wait;
}

// Detaches the wait under the mutex before destroying it, so stop() can never cancel a destroyed
// one. Harmless when no wait is open.
void DPStatusMonitor::closeWait() {
  DchWait* wait;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wait = wait_;
    wait_ = nullptr;
  }
  if (wait != nullptr) dc_waitForDPStatusDestroy(wait);
}

// Returns false when the monitor is stopping. On the real clock stop() wakes it early through
// wake_.
bool DPStatusMonitor::pause(std::chrono::milliseconds duration) {
  if (clock_.isReal()) {
    std::unique_lock<std::mutex> guard(mutex_);
    wake_.wait_for(guard, duration, [this] { return stopping_.load(); });
  } else if (!stopping_.load()) {
    clock_.sleepFor(duration);
  }
  return !stopping_.load();
}

// Returns 0 or 1 only. The first four fields must not be empty, while an empty host info is let
// through.
int DPStatusMonitor::processStatusText(const std::string& text, const std::string& affinity) {
  std::optional<DchDPStatus> status = dcSplitDPStatus(text);
  if (!status || status->applName.empty() || status->attrGroup.empty() ||
      status->sourceName.empty() || status->hostAddr.empty()) {
    traceFields(text);
    return 1;
  }
  // Points into `status`, which lives until the end of this call.
  const char* hostInfo = status->hostInfo.c_str();
  // The word NULL in the text stands for no host info and becomes a null pointer.
  if (status->hostInfo == "NULL") {
    LOQ1_TRACE(loq1::kFlow, "Note: hostInfo is NULL");
    hostInfo = nullptr;
  } else if (getUseHostinfo() == 'N') {
    LOQ1_TRACE(loq1::kFlow, "Setting hostInfo=NULL per ZOXA_USE_HOSTINFO=N env var");
    hostInfo = nullptr;
  }
  if (status->requestType == kDPStatusOnline) {
    int rc = processOnline(status->applName, status->attrGroup, status->sourceName,
                           status->hostAddr, hostInfo, affinity);
    // A negative result, the maximum number of applications, was traced already and gets no second
    // message, but is still returned as 1.
    if (rc > 0) {
      LOQ1_TRACE(loq1::kError, "Error: processing ONLINE request for application <%s> table <%s>",
                 status->applName.c_str(), status->attrGroup.c_str());
    }
    return rc == 0 ? 0 : 1;
  }
  if (status->requestType == kDPStatusOffline) {
    int rc = processOffline(status->applName, status->attrGroup, status->sourceName, affinity);
    if (rc > 0) {
      LOQ1_TRACE(loq1::kError, "Error: processing OFFLINE request for application <%s> table <%s>",
                 status->applName.c_str(), status->attrGroup.c_str());
    }
    return rc == 0 ? 0 : 1;
  }
  LOQ1_TRACE(loq1::kError, "Error: Invalid RequestType <%d>", status->requestType);
  return 1;
}

// Body of the monitor's thread. Returns 0 after a stop and 1 after the fatal handler was called,
// which matters only when that handler returns.
int monitorDPStatus(DPStatusMonitor& monitor) {
  std::optional<std::string> affinity = subnodeAffinity();
  if (!affinity) {
    LOQ1_TRACE(loq1::kError,
               "Error: ZOX0_QueryProductSpec failed for affPtr <@%p> featPtr <@%p>.  Exiting...",
               nullptr, nullptr);
    monitor.options_.fatal(1);
    return 1;
  }
  DchWait* wait = monitor.openWait();
  if (wait == nullptr) {
    // No wait because of a stop is a normal end, not an error.
    if (monitor.stopping()) return 0;
    LOQ1_TRACE(loq1::kError, "Error: dc_waitForDPStatusInitialize failed.");
    monitor.options_.fatal(1);
    return 1;
  }
  int failures = 0;
  while (!monitor.stopping()) {
    std::optional<std::string> text = dc_waitForDPStatus(wait);
    // stop() cancels the wait, so its return must not be counted as a failure or dispatched.
    if (monitor.stopping()) break;
    if (text) {
      monitor.dispatch(*text, *affinity);
      continue;
    }
    // Texts received in between do not reset the count; it runs until a new wait is opened. With
    // maxFailures at 3, the third failure of a wait closes it.
    ++failures;
    LOQ1_TRACE(loq1::kError, "Error: dc_waitForDPStatus failed: errors=%d", failures);
    if (failures < monitor.options_.maxFailures) continue;

    // The wait is no use any more: close it, pause and open a new one, whose first messages
    // replay the sources online now (duplicates are skipped by the online processing).
    if (monitor.lastApplName_.empty()) {
      LOQ1_TRACE(loq1::kError, "Error: dc_waitForDPStatus reached maximum errors; opening a new wait");
    } else {
      LOQ1_TRACE(loq1::kError,
                 "Error: dc_waitForDPStatus reached maximum errors for applName <%s>; opening a "
                 "new wait",
                 monitor.lastApplName_.c_str());
    }
    monitor.closeWait();
    wait = nullptr;
    // Each entry gives one pause followed by one try. When the entries are used up, or there are
    // none, the agent ends through the fatal handler.
    for (std::chrono::milliseconds backoff : monitor.options_.reopenBackoff) {
      if (!monitor.pause(backoff)) break;
      wait = monitor.openWait();
      if (wait != nullptr) break;
    }
    if (monitor.stopping()) break;
    if (wait == nullptr) {
      LOQ1_TRACE(loq1::kError,
                 "Error: Exiting monitorDPStatus thread, no provider-status wait could be opened "
                 "again; the agent cannot follow its data providers.  Exiting...");
      monitor.options_.fatal(1);
      return 1;
    }
    failures = 0;
  }
  // Reached after a stop; if the wait was closed before a pause that the stop cut short, there is
  // nothing left to destroy.
  monitor.closeWait();
  return 0;
}
