// Application probes: the agent follows the data providers' sources as they come online and go
// offline in the DCH server.
//
// One monitor thread (DPStatusMonitor, running monitorDPStatus) waits for provider-status
// messages. For a source that comes online, processOnline makes sure the application has a
// probe: a thread (startNewProbe) that builds the application's definition (userDataList: the
// definition from the DCH, checksums, version, the CAT/ATR/ODI files, one table definition with
// its manager and data-arrival thread per attribute group), announces it, and waits until it is
// told to end. processOnline then enters the source in the sources registry (samplesList) and
// registers its subnode with the framework. For a source that goes offline, processOffline
// deregisters the subnode when the source has no other group online, removes the source from the
// registry, and ends the application's probe when no source of the application is left.
//
// Who owns what:
//  - applicationProbeList (one per agent, created by start-up and published with
//    setApplicationProbeList) holds one record (applDataStore) per application. Records are
//    shared: the registry and the probe thread each hold a reference, so a record removed from
//    the registry stays valid for its probe, and a new record for the same application (offline
//    then online again) is another object.
//  - A definition is shared too: the probe holds it, the record hands out references through
//    getUDLPtr, and it is destroyed with its last holder (a framework thread that still reads the
//    generated files keeps it alive). The probe drops its reference when it ends.
//  - Every probe thread is joined: by processOffline when it ends the application's probe, by
//    processOnline when the definition failed, and by endAllProbes (also the destructor) for the
//    rest.
//
// Threads and locks: processOnline and processOffline run on the monitor's lanes, one thread per
// application key at a time (tests call them directly). The registry lock guards the records'
// list, their states and definitions; a record's init lock carries "definition ready or failed"
// from the probe to the lane, its termination lock carries "end" from the lane to the probe (a
// flag, so a signal given before the probe waits is kept). Order: registry lock, then a record's
// lock; never the other way. The framework's subnode requests of different lanes take turns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/agentutil/clock.h"

class userDataList;
class DchWait;

// Probe states.
constexpr int16_t PROBE_NOT_FOUND = 0;        // no record (also when the lock cannot be taken)
constexpr int16_t PROBE_NOT_STARTED = 1;      // a record, no probe thread yet
constexpr int16_t PROBE_STARTED = 2;          // the probe thread was started
constexpr int16_t PROBE_ENDED_IN_ERRORS = -1; // the definition did not become ready

// Request types of the provider-status text.
constexpr int kDPStatusOnline = 4117;   // 0x1015
constexpr int kDPStatusOffline = 4133;  // 0x1025

// The probe record of one application.
struct applDataStore {
  std::string applName;  // at most 20 characters
  int16_t state = PROBE_NOT_STARTED;
  std::shared_ptr<userDataList> definition;  // guarded by the registry lock

  // Init: the probe tells the monitor that the definition is ready (or failed).
  std::mutex initLock;
  std::condition_variable initCondition;
  bool initReady = false;
  bool initFailed = false;

  // Termination: the monitor tells the probe to end.
  std::mutex terminationLock;
  std::condition_variable terminationCondition;
  bool exitRequested = false;

  std::thread probe;                 // joined by whoever removed the record
  std::atomic<bool> probeEnded{false};
};

struct ProbeOptions {
  // Builds an application's definition on its probe thread; the default constructs
  // userDataList(applName), which activates it. Null or a definition with getError() != 0 is
  // a failure.
  std::function<std::shared_ptr<userDataList>(const std::string& applName)> buildDefinition;
  // Deadlines of WaitForUDL (null: the system clock).
  zox::Clock* clock = nullptr;
};

class applicationProbeList {
 public:
  explicit applicationProbeList(ProbeOptions options = {});
  // Ends and joins every probe (endAllProbes).
  ~applicationProbeList();
  applicationProbeList(const applicationProbeList&) = delete;
  applicationProbeList& operator=(const applicationProbeList&) = delete;

  // The definition of the application whose first three characters (the application key) equal
  // those of `applName`, or null. Any thread; the reference keeps the definition alive.
  std::shared_ptr<userDataList> getUDLPtr(const std::string& applName);
  // The definition of the application with exactly this name, or null.
  std::shared_ptr<userDataList> getDefinition(const std::string& applName);

  // A new record for `applName` in state PROBE_NOT_STARTED: 0 stored, 1 when it exists or cannot
  // be allocated.
  int addEntry(const std::string& applName);
  // The record with exactly this name, or null.
  std::shared_ptr<applDataStore> getApplDataStore(const std::string& applName);
  // The record's state; PROBE_NOT_FOUND when there is none.
  int16_t searchProbes(const std::string& applName);
  // The name of an application with another name whose key equals that of `applName`.
  std::optional<std::string> keyTakenBy(const std::string& applName);
  // Starts the probe thread of the record (state PROBE_STARTED). 0, 1 on failure.
  int startNewProbe(const std::string& applName);
  // Sets the record's definition; 0, 1 without a record.
  int setUserDataList(const std::string& applName, std::shared_ptr<userDataList> definition);
  // The probe: the definition is ready (ok) or failed. 0, 1 without a record.
  int signalWaiters(const std::string& applName, bool ok = true);
  // The monitor: waits until the definition is ready; 0 ready, 1 failed, timed out (ZOXA_WAIT_UDL
  // waits of 10 seconds and one more) or no record.
  int WaitForUDL(const std::string& applName);
  // The source of (applName, attrGroup, release, sourceName) leaves the sources registry; when it
  // was the application's last, the record leaves the registry, its probe is told to end and the
  // record is handed out in `removed`. -1 probe removed, 0 probe kept, 1 not found.
  int cleanUp(const std::string& applName, const std::string& attrGroup, const std::string& RR,
              const std::string& sourceName, std::shared_ptr<applDataStore>* removed = nullptr);
  // Takes the record out of the registry, tells its probe to end and joins it when it has ended
  // already (else it is joined later). For a definition that failed. 0, 1 without a record.
  int removeFailed(const std::string& applName);
  // Tells the record's probe to end (a flag under the termination lock) and joins it.
  static void endProbe(const std::shared_ptr<applDataStore>& record);
  // Tells every probe to end and joins them all; the registry is empty afterwards. Start-up's
  // teardown calls it after the monitor has stopped.
  void endAllProbes();

  // Joins the probes taken out of the registry that have ended (all of them with `all`).
  void joinRetired(bool all);

  // Applications whose probe was started and not yet removed: counted by processOnline and
  // processOffline; any thread reads.
  int activeApplications() const { return active_.load(); }
  void addActive(int delta) { active_ += delta; }
  // Counts one more application unless `maximum` are active already: false then.
  bool reserveActive(int maximum);

  // Ends every wait for a definition at once (WaitForUDL gives 1) and the definition fetches in
  // progress, and has later probes fail at once: a stopping agent waits for none of them. Any
  // thread; endAllProbes begins with it.
  void interrupt();
  uint32_t getNoOfElements();
  void printList();

 private:
  void probeMain(std::shared_ptr<applDataStore> record);
  // Builds the application's definition; a definition whose texts could not be fetched from the
  // DCH is built again after a growing pause, for as long as the online waits for it.
  std::shared_ptr<userDataList> buildDefinition(const std::shared_ptr<applDataStore>& record);
  // Pauses the probe of `record` for `duration` of the probes' clock; false when interrupted.
  bool pauseProbe(const std::shared_ptr<applDataStore>& record,
                  std::chrono::milliseconds duration);

  ProbeOptions options_;
  zox::Clock& clock_;
  std::mutex lock_;
  std::list<std::shared_ptr<applDataStore>> records_;
  // Records taken out of the registry whose probe may still run.
  std::vector<std::shared_ptr<applDataStore>> retired_;
  std::atomic<int> active_{0};
  std::atomic<bool> interrupted_{false};
};

// The 43-character subnode affinity (product-specification item 7, zeros up to position 32, then
// the 11-character feature string), or none when item 7 or the feature string is missing.
std::optional<std::string> subnodeAffinity();

// The online and offline processing of one source (monitor thread). They use the process-wide
// probe registry and sources registry (getApplicationProbeList, getSamplesList).
// processOnline: 0 done or skipped, 1 failure, -1 the application limit is reached.
int processOnline(const std::string& applName, const std::string& attrGroup,
                  const std::string& sourceName, const std::string& hostAddr,
                  const char* hostInfo, const std::string& affinity);
// 0 done or skipped, non-zero on failure.
int processOffline(const std::string& applName, const std::string& attrGroup,
                   const std::string& sourceName, const std::string& affinity);

struct MonitorOptions {
  // Failed waits after which the wait is closed and opened again.
  int maxFailures = 100;
  // Pauses before a new wait is opened, one per attempt; when every attempt fails the agent
  // ends through `fatal`.
  std::vector<std::chrono::milliseconds> reopenBackoff = {std::chrono::seconds(1),
                                                          std::chrono::seconds(5),
                                                          std::chrono::seconds(30)};
  // The pauses (null: the system clock).
  zox::Clock* clock = nullptr;
  // Ends the agent with exit status `code` after the message was traced; the default flushes
  // standard error and output, sleeps one second and exits. Tests record the call instead.
  std::function<void(int code)> fatal;
};

// The provider-status monitor. start() runs monitorDPStatus on a thread of its own, which hands
// each provider-status text to the lane of its application key: a thread that processes that
// key's texts in order (processStatusText) and ends when none is left. Applications therefore
// never wait on each other (an application whose definition takes long holds up only its own
// lane), while the texts of one application, and of applications sharing a key, keep their
// order. stop() cancels the DCH wait (and a pause), joins the monitor, interrupts the waits of
// the probe registry (applicationProbeList::interrupt) and joins the lanes, whose queued texts
// are dropped. The destructor stops.
class DPStatusMonitor {
 public:
  explicit DPStatusMonitor(MonitorOptions options = {});
  ~DPStatusMonitor();
  DPStatusMonitor(const DPStatusMonitor&) = delete;
  DPStatusMonitor& operator=(const DPStatusMonitor&) = delete;

  // 0 started, 1 already started or the thread could not be created.
  int start();
  // Any thread except the monitor's own; idempotent.
  void stop();
  bool stopping() const { return stopping_.load(); }

  // One provider-status text: splits it and runs processOnline or processOffline. 0 handled,
  // 1 refused (malformed, unknown request type) or the processing failed.
  int processStatusText(const std::string& text, const std::string& affinity);

  // Waits opened so far (the first one included).
  int waitsOpened() const { return waitsOpened_.load(); }

 private:
  friend int monitorDPStatus(DPStatusMonitor& monitor);
  struct Lane {
    std::deque<std::string> texts;
    bool running = false;
    std::thread thread;
  };
  // Hands `text` to the lane of its application key, starting the lane's thread when it is idle.
  void dispatch(const std::string& text, const std::string& affinity);
  void runLane(const std::string& key, const std::string& affinity);
  // Joins the lanes whose thread has ended (all of them, stopping, with `all`).
  void joinLanes(bool all);
  // Opens a new wait unless stopping; null on failure or stop.
  DchWait* openWait();
  void closeWait();
  // Pauses for `duration` unless stop() comes first; false when stopping.
  bool pause(std::chrono::milliseconds duration);

  MonitorOptions options_;
  zox::Clock& clock_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards wait_ and the pause
  std::condition_variable wake_;
  DchWait* wait_ = nullptr;
  std::thread thread_;
  std::atomic<int> waitsOpened_{0};
  std::string lastApplName_;  // monitor thread only
  std::mutex lanesMutex_;     // guards lanes_
  std::map<std::string, Lane> lanes_;
};

// The monitor thread's body. 0 when stopped, 1 when it could not go on (the fatal handler was
// called).
int monitorDPStatus(DPStatusMonitor& monitor);
