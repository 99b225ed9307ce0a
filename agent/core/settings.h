// Agent settings and the agent's process-wide objects.
//
// The agent is tuned by 29 environment variables. Start-up reads them once per process
// (readAgentSettings), settles each value (default, range, first letter), echoes it at flow level
// and stores it in one process-wide record. Everything else reads the settled values through the
// getters below, without locking: the record is written by the start-up thread before any reader
// exists and is read-only afterwards, except for the demand-report flag, which is atomic.
//
// Start-up sequence (agent main routine):
//   readAgentSettings();             // first thing; later calls keep the first results
//   ...
//   settleGlobalizationEnabled();    // during the framework registration
//   ...
//   settleAgentSettings(assignAgentLocale);  // all other settings, before the DCH server exists
//
// The 29 variables, in the order start-up settles and echoes them (settings.cpp does so from one
// table in this order; the globalization letter is settled earlier, on its own). Each setting's
// range is documented here and nowhere else.
//
// Numbers are read by the one rule for numbers in settings (platform/agentutil/setting_number.h):
// blanks and a sign may lead; the number the text starts with counts, whatever follows ("42 rows"
// is 42); a text without one counts as 0; values beyond 32 bits saturate. Because these values
// size arrays, queues and buffers, each has a range; a value outside it (non-numeric text, which
// counts as 0, included where 0 is below the minimum) takes the default and writes, at error level,
//   "Warning: <VARIABLE> value %d is out of range %d to %d.  Default %d is in effect."
//
//   Variable                           Default  Minimum  Maximum  Why the bounds
//   ZOXA_MAX_EVENT_ENTRIES                 100        0   100000  rows kept per event table
//   ZOXA_MAX_APPLICATIONS                   64        1     1024  probes held at a time (below)
//   ZOXA_WAIT_UDL                           15        0      720  10-second waits (about 2.6 hours)
//   ZOXA_EMIT_DUP_REC                        1        0        1  a mode: 0 or 1
//   ZOG_MAXCOLS                             64        1     1024  columns of a table
//   AGENT_LOCALE                   ICU default   the first 16 characters
//   ZOXA_VALUES_BUF_SIZE                  8192     1024  1048576  bytes of the values buffer
//   ZOXA_MAX_DEFERRED_REQUEST              512        0    16384  queue slots per source (0: none)
//   ZOXA_MAX_DEFERRED_REPORT_REQUEST       256        0    16384  queue slots per source (0: none)
//   ZOXA_REPORT_REQUEST_EXPIRATION          15        1    86400  seconds
//   ZOXA_MAX_ATTRGROUPS_PER_APPL     64 (256)         2      256  rules of its own, below
//   ZOXA_CLEANUP_TRIGGER                    10        1    32767  a 16-bit counter reaches it
//   ZOXA_WRITE_OPTLOG                      'Y'   a letter
//   ZOXA_PYR_COMMAND                       'N'   a letter
//   ZOXA_NODENAME_USAGE_NORMAL             'N'   a letter
//   ZOXA_TIMESTAMP_FORMAT                  'Y'   a letter
//   ZOXA_DEMAND_REPORT                     'N'   a letter; setDemandReport replaces it later
//   ZOXA_IGNORE_CLEAR_PRIOR_DATA           'N'   a letter
//   ZOXA_ACTION_TABLE_NAME        "XOG6034300"   the first 10 characters
//   ZOXA_TAKE_ACTION_LOGONID               'N'   a letter
//   ZOXA_HTTP_USE_QOP_LOGONID              'Y'   a letter
//   ZOXP_OUTPUT_DEBUG                      'N'   a letter
//   ZOXA_USE_HOSTINFO                      'N'   a letter
//   ZOXA_ENUMINT_FORMAT                    'N'   a letter
//   ZOXA_GLOBALIZATION_ENABLED             'Y'   a letter, settled on its own
//   ZOXA_STARTUP_DP, ZOXA_CLIENT_PROCESS, ZOXA_ATOMIC_SITUATIONS, ZOXA_WAIT_FOR_API_SERVER:
//                                                 kept as given (getRawAgentSetting), not echoed
//
// ZOXA_MAX_APPLICATIONS has two ranges, by design. The getter's 1 to 1024 bounds the application
// probes the agent core starts. The DCH server reads the variable again for itself with 1 to 128
// (settleMaxApplications in agent/dch/server/dch_server.h: the applications it registers; above
// 128 gives 128, below 1 gives 64, with trace lines of its own). Each bounds its own table, so
// neither range is to be made the other.
//
// ZOXA_MAX_ATTRGROUPS_PER_APPL: above 256 gives 256 with
//   "Warning: ZOXA_MAX_ATTRGROUPS_PER_APPL value %d exceeds maximum of %d.  %d is in effect.";
// 1 or less gives 64 with
//   "Warning: ZOXA_MAX_ATTRGROUPS_PER_APPL value %d is too low.  Default %d is in effect.";
// unset gives 256 when product-specification item 0 (personality) is present, else 64.
//
// Letters keep the first character of the value unchanged (no case folding); readers compare
// with 'Y'. Texts keep their first characters as listed (the agent locale is also handed to the
// AgentLocaleAssigner).
//
// An empty variable counts as unset, for numbers, letters and texts alike: on the system the agent
// was first written for, setting a variable to nothing removes it, and a letter taken from an
// empty value would be the terminating zero.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

class samplesList;
class applicationProbeList;
class tableManagerList;
class atomicSituationList;

// Reads the 29 variables from the environment (VEN1_GetEnv) the first time it is called; later
// calls in the same process do nothing, so a second run of the agent main routine uses the first
// results. Call from the start-up thread before any settle function.
void readAgentSettings();

// Settles the globalization letter from ZOXA_GLOBALIZATION_ENABLED (default 'Y'), echoes
// "GLOBALIZATION_ENABLED=%c" and returns the letter. Acting on it is the caller's job.
char settleGlobalizationEnabled();

// Called with the whole value of AGENT_LOCALE when that variable is set and not empty, after the
// agent locale was taken from it and before its echo line (start-up stores it as the instance's
// locale item there).
using AgentLocaleAssigner = std::function<void(const char* value)>;

// Settles every setting except globalization, in start-up order, each followed by its echo line.
// Unset ZOXA_MAX_ATTRGROUPS_PER_APPL asks the product specification for item 0.
void settleAgentSettings(const AgentLocaleAssigner& assignAgentLocale = {});

// The value of one of the 29 variables as the environment gave it: null when unset or when `name`
// is not one of them. Start-up uses it for ZOXA_STARTUP_DP, ZOXA_CLIENT_PROCESS,
// ZOXA_ATOMIC_SITUATIONS and ZOXA_WAIT_FOR_API_SERVER. Valid for the life of the process.
const char* getRawAgentSetting(const char* name);

// Settled numbers (zero before start-up settled them).
int32_t getMaxEventEntries();
int32_t getMaxApplications();
int32_t getMaxAttrGroupsPerAppl();
int32_t getCleanupTrigger();
int32_t getWaitUDL();
int32_t getValuesBufSize();
int32_t getMaxAttrsPerTable();
int32_t getEmitDupRec();
int32_t getMaxDeferredRequest();
int32_t getMaxDeferredReportRequest();
int32_t getReportRequestExpiration();

// Settled letters ('\0' before start-up settled them).
char getWriteOptlog();
char getPyrCommand();
char getNodenameUsageNormal();
char getTimestampFormat();
char getDemandReport();
char getGlobalizationEnabled();
char getIgnoreClearPriorData();
char getTakeActionLogonid();
char getHttpUseQopLogonid();
char getOutputDebug();
char getUseHostinfo();
char getEnumintFormat();

// Replaces the demand-report flag; any thread (the DCH request thread sets it on request).
void setDemandReport(char letter);

// The action table name: at most 10 characters, terminated. Never null.
const char* getActionTableName();

// The agent locale: at most 16 characters, terminated; empty when neither AGENT_LOCALE nor the
// ICU default gave one. Never null.
const char* getAgentLocale();

// The ICU default locale name taken when the program started; empty when ICU gave none.
const char* getDefaultLocale();

// Time of the last take action passed on, in seconds since the epoch; the current time when the
// program started. Any thread.
std::time_t getLastActionTime();
void setLastActionTime(std::time_t seconds);

// Next take-action identifier: 1, 2, ..., 2147483647, 1, ...; never 0, never the same value twice
// between wraps. Any thread.
int32_t getNextActionID();

// The process-wide lists: null until start-up creates them and again once shutdown is deleting
// them. The pointers are atomic because threads poll them while start-up and shutdown set them;
// the lists themselves are owned by start-up, not by these accessors.
samplesList* getSamplesList();
applicationProbeList* getApplicationProbeList();
tableManagerList* getTableManagerList();
atomicSituationList* getAtomicSituationList();
void setSamplesList(samplesList* list);
void setApplicationProbeList(applicationProbeList* list);
void setTableManagerList(tableManagerList* list);
void setAtomicSituationList(atomicSituationList* list);

// Test only: replaces the 29 raw values with what `getEnv` gives (null: unset), then settles
// globalization and all other settings as start-up would, with `personality` standing in for the
// product specification's item 0. Leaves readAgentSettings' once-per-process reading alone.
using AgentEnvironmentReader = std::function<const char*(const char* name)>;
void settleAgentSettingsForTest(const AgentEnvironmentReader& getEnv, bool personality,
                                const AgentLocaleAssigner& assignAgentLocale = {});

// Test only: makes the counter stand at `value`, so the next identifier is `value` + 1 (or 1).
void setNextActionIDForTest(int32_t value);
