/*
 * Checks the helpers declared in zoxa.h by calling them with chosen input and comparing results,
 * trace text and buffers. The instance name and the two environment settings belong to the whole
 * process, so tests that change them clear them before they end; the first test relies on finding
 * no name. The lock and name tests use several threads and read plain results after joining them.
 * The subnode tests pair a table of worked names with a sweep over many lengths, then feed built
 * names back through the two inverse functions.
 */
#include "platform/dchshared/zoxa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace_capture.h"

namespace {

TEST(Zoxa, InstanceName) {
  EXPECT_EQ(ZOXA_GetInstanceName(), "");
  ZOXA_SetInstanceName("INST1");
  EXPECT_EQ(ZOXA_GetInstanceName(), "INST1");
  ZOXA_SetInstanceName("");
  EXPECT_EQ(ZOXA_GetInstanceName(), "");
  // A name is set first, so that the empty result below can only come from the null call.
  ZOXA_SetInstanceName("other");
  ZOXA_SetInstanceName(nullptr);
  EXPECT_EQ(ZOXA_GetInstanceName(), "");
}

// Readers never see a half-written name while another thread sets it.
TEST(Zoxa, InstanceNameIsReadWholeWhileSet) {
  // The two names share no letter and differ in length, 1 against 200, so a mixture of both would
  // equal neither and be counted.
  const std::string names[] = {"A", std::string(200, 'B')};
  std::atomic<bool> running{true};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) ZOXA_SetInstanceName(names[i % 2].c_str());
    running = false;
  });
  std::thread reader([&] {
    while (running.load()) {
      std::string name = ZOXA_GetInstanceName();
      // An empty name is accepted because the reader may run before the writer's first call.
      if (!name.empty() && name != names[0] && name != names[1]) ++bad;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // The name outlives the test in the process, so it is cleared for tests that expect none.
  ZOXA_SetInstanceName(nullptr);
}

TEST(Zoxa, SettingsForIPCtypeAndDebugLevel) {
  // Each value goes to both settings, which judge it differently: "0" is a valid debug level but
  // an IPC type that warns. An empty value is not the same as an unset one, since it warns for
  // both.
  struct Case {
    const char* value;  // nullptr: unset
    int ipcType;
    bool ipcWarns;
    int debug;
    bool debugWarns;
  } cases[] = {
      {nullptr, 1, false, 0, false}, {"1", 1, false, 1, false}, {"2", 2, false, 2, false},
      {"0", 1, true, 0, false},      {"3", 1, true, 0, true},   {"", 1, true, 0, true},
      {" 2", 1, true, 0, true},      {"LPC", 1, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("ZOXA_DCH_IPCTYPE", c.value, 1);
      setenv("ZOXA_DEBUG", c.value, 1);
    } else {
      unsetenv("ZOXA_DCH_IPCTYPE");
      unsetenv("ZOXA_DEBUG");
    }
    // The capture lives for one round, so the warnings looked for are those of the two calls just
    // below.
    TraceCapture capture("error");
    EXPECT_EQ(ZOXA_GetIPCtype(), c.ipcType);
    EXPECT_EQ(XO_Debug(), c.debug);
    EXPECT_EQ(capture.contains("Warning: ZOXA_DCH_IPCTYPE"), c.ipcWarns);
    EXPECT_EQ(capture.contains("Warning: ZOXA_DEBUG"), c.debugWarns);
  }
  // Both settings are read at every call, so a value left here would reach later tests in this
  // process.
  unsetenv("ZOXA_DCH_IPCTYPE");
  unsetenv("ZOXA_DEBUG");
}

TEST(Zoxa, LocksExcludeEachOtherAndTraceTheirOwner) {
  zeg::Mutex mutex;
  int owner = 0;
  {
    TraceCapture capture("all");
    ASSERT_EQ(ZOXA_GetLock(mutex, &owner), 0);
    // The refused attempt shows that ZOXA_GetLock holds this very mutex and does not merely report
    // success.
    EXPECT_FALSE(mutex.try_lock());
    ASSERT_EQ(ZOXA_ReleaseLock(mutex, &owner), 0);
    EXPECT_TRUE(capture.contains("taken by", loq1::kStorage));
    EXPECT_TRUE(capture.contains("released by", loq1::kStorage));
  }
  // The mutex must be free again after the release. It is unlocked at once, since the threads
  // below would otherwise wait for it forever.
  ASSERT_TRUE(mutex.try_lock());
  mutex.unlock();

  // Plain increments under the lock from several threads: none is lost.
  long counter = 0;
  std::vector<std::thread> threads;
  // Failures are counted in an atomic because the increments after a failed lock or release are
  // not covered by the mutex.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (ZOXA_GetLock(&mutex, "counter") != 0) ++failures;
        // The counter is deliberately not atomic: only the mutex keeps two threads from reading
        // the same old value and losing an increment. Four threads of 5000 rounds must end at
        // 20000.
        ++counter;
        if (ZOXA_ReleaseLock(&mutex, "counter") != 0) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, 4 * 5000);

  TraceCapture capture("error");
  // The cast names the pointer overload, the one that can be given a null mutex.
  EXPECT_NE(ZOXA_GetLock(static_cast<zeg::Mutex*>(nullptr), nullptr), 0);
  EXPECT_NE(ZOXA_ReleaseLock(static_cast<zeg::Mutex*>(nullptr), nullptr), 0);
  EXPECT_TRUE(capture.contains("Error: lock is NULL"));
}

TEST(Zoxa, EnvVarsInitLockIsOneForTheProcess) {
  // Each thread writes its own element, and both are joined before the comparison, so the array
  // needs no lock.
  zeg::Mutex* seen[2] = {};
  std::thread first([&] { seen[0] = &ZOXA_GetEnvVarsInitLock(); });
  std::thread second([&] { seen[1] = &ZOXA_GetEnvVarsInitLock(); });
  first.join();
  second.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &ZOXA_GetEnvVarsInitLock());
}

// Table names and files keep these texts: the values are pinned.
TEST(Zoxa, AttrGroupChecksumPinnedValues) {
  // The empty name shows the arithmetic: its hash is the FNV-1a start value 2166136261, which
  // leaves 49820101 modulo 36^5 (60466176). In base 36 that has the digits 29, 23, 29, 15, 25,
  // written TNTFP.
  struct Case {
    const char* group;
    const char* checksum;
  } cases[] = {
      {"", "TNTFP"},      {"a", "9WI7G"},       {"ACTION", "U4TRZ"}, {"DPLOG", "YVDD1"},
      {"MYGROUP", "YAHL6"}, {"foobar", "5YXYG"}, {"ACTIONX", "1DF39"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(ZOXA_ComputeChecksumOnAttrGroup(c.group), c.checksum);
  }
  EXPECT_EQ(ZOXA_ComputeChecksumOnAttrGroup(nullptr), "");
}

TEST(Zoxa, AttrGroupChecksumIsFiveUpperCaseLettersOrDigits) {
  // By chance alone, 2000 names among 60466176 texts give about 0.03 colliding pairs, so the bound
  // of 1995 distinct texts below leaves ample room.
  std::set<std::string> distinct;
  for (int i = 0; i < 2000; ++i) {
    std::string group = "GROUP_" + std::to_string(i);
    std::string sum = ZOXA_ComputeChecksumOnAttrGroup(group.c_str());
    ASSERT_EQ(sum.size(), 5u) << group;
    for (char c : sum) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << sum;
    distinct.insert(sum);
  }
  // Similar names spread out; a handful of collisions at most among 2000 of 60 million texts.
  EXPECT_GE(distinct.size(), 1995u);
}

TEST(Zoxa, SubnodeNames) {
  // The rows follow the order of shortening. In "application down to its key, then suffix" the
  // full name has 4 + 1 + 20 + 2 + 30 = 57 characters, 25 too many: the source gives 3, the
  // application 17 and the suffix the last 5. In "untouched name cut at 70" the full name has 75
  // characters, so the second buffer loses the last 5.
  struct Case {
    const char* name;
    const char* application;
    const char* source;
    const char* suffix;
    const char* subnode;
    const char* untouched;
  } cases[] = {
      {"short", "MYAPP", "host1", nullptr, "host1:MYAPP02", "host1:MYAPP02"},
      {"with suffix", "MYAPP", "host1", "SNMP", "host1:MYAPP02SNMP", "host1:MYAPP02SNMP"},
      {"exactly 32", "APPLICATION1", "source-name-of-16", nullptr,
       "source-name-of-16:APPLICATION102", "source-name-of-16:APPLICATION102"},
      {"source cut from the left", "APPLICATION1", "xsource-name-of-17", nullptr,
       "source-name-of-17:APPLICATION102", "xsource-name-of-17:APPLICATION102"},
      {"long source, suffix kept", "DUDIVE", "averyveryverylonghostname.example.com", "_X",
       "ghostname.example.com:DUDIVE02_X", "averyveryverylonghostname.example.com:DUDIVE02_X"},
      {"source down to one, then application", "APPLICATIONNAMEOF20C",
       "0123456789012345678901234567890Z", "SUFFIX1234",
       "Z:APPLICATIONNAMEOF202SUFFIX1234",
       "0123456789012345678901234567890Z:APPLICATIONNAMEOF20C02SUFFIX1234"},
      {"application down to its key, then suffix", "APPLICATIONNAMEOF20C", "host",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "t:APP02ABCDEFGHIJKLMNOPQRSTUVWXY",
       "host:APPLICATIONNAMEOF20C02ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
      {"untouched name cut at 70", "APPLICATIONNAMEOF20C", "0123456789012345678901234567890Z",
       "SUFFIX12345678901234", "Z:APPLICAT02SUFFIX12345678901234",
       "0123456789012345678901234567890Z:APPLICATIONNAMEOF20C02SUFFIX123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each buffer has one byte more than the function may use. Filled with "#", that last byte,
    // index 33 here and 71 below, reveals a write past the end.
    char subnode[kSubnodeNameMax + 2];
    char untouched[kSubnodeNameUntouchedMax + 2];
    std::memset(subnode, '#', sizeof subnode);
    std::memset(untouched, '#', sizeof untouched);
    // No expected text holds "GROUP", which checks that the group stays out of the name.
    ASSERT_EQ(ZOXA_SetSubnodeName(c.application, "GROUP", c.source, "02", subnode, untouched,
                                  c.suffix),
              0);
    EXPECT_STREQ(subnode, c.subnode);
    EXPECT_LE(std::strlen(subnode), kSubnodeNameMax);
    EXPECT_EQ(subnode[kSubnodeNameMax + 1], '#');  // nothing written past the 33 bytes
    EXPECT_STREQ(untouched, c.untouched);
    EXPECT_EQ(untouched[kSubnodeNameUntouchedMax + 1], '#');
  }
}

TEST(Zoxa, SubnodeNameOfAnyLengthFitsAndKeepsItsParts) {
  for (size_t sourceLength = 1; sourceLength <= 40; ++sourceLength) {
    // The length starts at 3 because the application always begins with the key "KEY"; a smaller
    // value would wrap around in the subtraction below.
    for (size_t applicationLength = 3; applicationLength <= 20; ++applicationLength) {
      for (const char* suffix : {static_cast<const char*>(nullptr), "S", "LONGSUFFIX0123456789"}) {
        std::string source(sourceLength, 's');
        source.back() = 'E';  // the end of the source survives every cut
        std::string application = "KEY" + std::string(applicationLength - 3, 'a');
        char subnode[kSubnodeNameMax + 1];
        ASSERT_EQ(ZOXA_SetSubnodeName(application.c_str(), "G", source.c_str(), "07", subnode,
                                      nullptr, suffix),
                  0);
        std::string name(subnode);
        std::string full = source + ":" + application + "07" + (suffix != nullptr ? suffix : "");
        ASSERT_LE(name.size(), kSubnodeNameMax);
        // A name that fits must come back untouched; the checks after this block concern shortened
        // names.
        if (full.size() <= kSubnodeNameMax) {
          EXPECT_EQ(name, full);
          continue;
        }
        // Shortening stops as soon as the name fits, so the result has exactly 32 characters and
        // not fewer.
        EXPECT_EQ(name.size(), kSubnodeNameMax) << name;
        // The first colon is also the last one here, since no generated part contains another.
        size_t colon = name.find(':');
        ASSERT_NE(colon, std::string::npos) << name;
        EXPECT_EQ(name[colon - 1], 'E') << name;
        EXPECT_EQ(name.compare(colon + 1, 3, "KEY"), 0) << name;
        // The release can start no earlier than four characters after the colon, behind the key.
        // No suffix used here contains "07", so a match is the release itself.
        EXPECT_NE(name.find("07", colon + 4), std::string::npos) << name;
      }
    }
  }
}

TEST(Zoxa, SubnodeNameRefusesUnusableArguments) {
  // Each row spoils one argument and keeps the others usable, so a refusal can be traced to that
  // argument.
  struct Case {
    const char* name;
    const char* application;
    const char* source;
    const char* release;
  } cases[] = {
      {"no application", nullptr, "host", "02"}, {"empty application", "", "host", "02"},
      {"no source", "APP", nullptr, "02"},       {"empty source", "APP", "", "02"},
      {"no release", "APP", "host", nullptr},    {"short release", "APP", "host", "2"},
      {"long release", "APP", "host", "020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset text shows that a refused call writes to neither buffer, not even a terminating
    // zero.
    char subnode[kSubnodeNameMax + 1] = "unchanged";
    char untouched[kSubnodeNameUntouchedMax + 1] = "unchanged";
    EXPECT_NE(ZOXA_SetSubnodeName(c.application, "G", c.source, c.release, subnode, untouched,
                                  nullptr),
              0);
    EXPECT_STREQ(subnode, "unchanged");
    EXPECT_STREQ(untouched, "unchanged");
  }
  // All other arguments are valid here, so the refusal comes from the missing result buffer.
  EXPECT_NE(ZOXA_SetSubnodeName("APP", "G", "host", "02", nullptr, nullptr, nullptr), 0);
}

TEST(Zoxa, SourceAndApplicationKeyComeBackFromTheSubnodeName) {
  // Sources with ":" (kept by the server's source-name rules), short and shortened names.
  for (const char* source : {"host1", "a:b", "inst:host:7", "h", "0123456789012345678901234567890Z"}) {
    for (const char* suffix : {static_cast<const char*>(nullptr), "SFX"}) {
      SCOPED_TRACE(std::string(source) + (suffix != nullptr ? suffix : ""));
      char subnode[kSubnodeNameMax + 1];
      ASSERT_EQ(ZOXA_SetSubnodeName("MYAPPL", "G", source, "02", subnode, nullptr, suffix), 0);
      std::string name(subnode);
      std::string expected(source);
      // A long name loses characters from the start of its source.
      const std::string full = expected + ":MYAPPL02" + (suffix != nullptr ? suffix : "");
      // The 32-character source gives a full name of 41 characters and loses 9, or 44 with the
      // suffix and loses 12. Erasing from the source alone is enough because at least 20 of its
      // characters remain, so the application is not cut.
      if (full.size() > kSubnodeNameMax) expected.erase(0, full.size() - kSubnodeNameMax);
      EXPECT_EQ(ZOXA_GetSrcNameFromSubNodeName(subnode), expected);
      EXPECT_EQ(ZOXA_GetApplKeyFromSubNodeName(subnode), "MYA");
    }
  }
  // "host:AP" has only two characters after the colon, so even its source comes back empty.
  // "a:b:APP02" shows that the split is at the last colon.
  struct Case {
    const char* name;
    const char* source;
    const char* key;
  } cases[] = {
      {"no colon", "", ""}, {":APP02", "", ""}, {"host:AP", "", ""}, {"", "", ""},
      {"host:APP02", "host", "APP"}, {"a:b:APP02", "a:b", "APP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZOXA_GetSrcNameFromSubNodeName(c.name), c.source);
    EXPECT_EQ(ZOXA_GetApplKeyFromSubNodeName(c.name), c.key);
  }
  EXPECT_EQ(ZOXA_GetSrcNameFromSubNodeName(nullptr), "");
  EXPECT_EQ(ZOXA_GetApplKeyFromSubNodeName(nullptr), "");
}

}  // namespace
